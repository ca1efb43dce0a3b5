// The viewer's entry: the PNG format was registered before main by the codec library's unit
// start, and is removed after the forms are gone by its unit end. A file named on the
// command line opens as the first picture.

#include "Unit1.h"
#include "ViewerInput.h"

int main(int argc, char** argv) {
    Application->Initialize();
    Application->MainFormOnTaskBar = true;
    Application->CreateForm(Form1);
    OpenCommandLinePicture(*Form1, argc, argv);
    Application->Run();
    return 0;
}
