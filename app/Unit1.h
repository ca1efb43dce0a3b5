#pragma once
// The viewer's main form: an image control that sizes itself to the picture, a button that
// opens a picture through the dialog, one that opens the test image, and an edit box with
// the distance between the FILETIME and Unix epochs.

#include <string>

#include "platform/Windows.h"
#include "platform/widgets/ExtCtrls.h"
#include "platform/widgets/ExtDlgs.h"
#include "platform/widgets/Forms.h"
#include "platform/widgets/StdCtrls.h"

class TForm1 : public TForm {
    Q_OBJECT

public:
    // Components, created and owned by the form when it is built from its layout.
    TImage* Image1 = nullptr;
    TButton* Button1 = nullptr;
    TOpenPictureDialog* OpenPictureDialog1 = nullptr;
    TEdit* Edit1 = nullptr;
    TButton* Button2 = nullptr;

    void Button1Click(TObject* Sender);
    void FormCreate(TObject* Sender);
    void Button2Click(TObject* Sender);

    explicit TForm1(QWidget* Owner);
    std::string ClassName() const override { return "TForm1"; }
};

// The main form, filled in by the application object when it creates the form.
extern TForm1* Form1;

inline constexpr SYSTEMTIME UnixEpoch = {1970, 1, 0, 1, 0, 0, 0, 0};
inline constexpr SYSTEMTIME FileTimeEpoch = {1601, 1, 0, 1, 0, 0, 0, 0};
// The test image that Button2 loads: the file of this name that ships with the viewer,
// beside the program or in the share folder of its install prefix.
inline const std::string TestImageName = "pngtest.png";
// Where the test image is found relative to the running program; where it is missing, the
// name beside the program, which then fails like any other missing file.
std::string TestImagePath();
