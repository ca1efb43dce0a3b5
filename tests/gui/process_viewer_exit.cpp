// The program's start and stop as the entry runs them: closing the main form ends the
// message loop, the forms are destroyed while the PNG format is still registered, and
// the process exits with 0.

#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Unit1.h"
#include "platform/Picture.h"

namespace {

bool PngRegistered() {
    const auto Formats = TPicture::FileFormats();
    return std::any_of(Formats.begin(), Formats.end(),
                       [](const TFileFormat& F) { return F.Extension == "PNG"; });
}

void Fail(const char* Why) {
    std::fprintf(stderr, "%s\n", Why);
    std::_Exit(1);
}

} // namespace

int main() {
    if (!PngRegistered()) {
        Fail("the PNG format is not registered before main");
    }
    Application->Initialize();
    Application->MainFormOnTaskBar = true;
    Application->CreateForm(Form1);
    if (Form1 == nullptr || Form1->Edit1->Text() != "116444736000000000") {
        Fail("the form was not created with its start-up text");
    }
    QObject::connect(Form1, &QObject::destroyed, [] {
        if (!PngRegistered()) {
            Fail("the PNG format was removed before the form was destroyed");
        }
        std::fprintf(stderr, "main form destroyed\n");
    });
    QTimer::singleShot(0, Form1, [] { Form1->close(); });
    Application->Run();
    return 0;
}
