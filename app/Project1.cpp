// The viewer's entry: the PNG format was registered before main by the codec library's unit
// start, and is removed after the forms are gone by its unit end.

#include "Unit1.h"

int main() {
    Application->Initialize();
    Application->MainFormOnTaskBar = true;
    Application->CreateForm(Form1);
    Application->Run();
    return 0;
}
