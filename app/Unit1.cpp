/*
 * Builds the form from its layout, ties handler names to methods, and sends both picture buttons
 * through LoadPicture into one image control.
 */
#include "Unit1.h"

#include <cstdint>

#include "MainIcon.h"
#include "PictureLoad.h"
#include "platform/StrUtils.h"
#include "ui_Unit1.h"

TForm1* Form1 = nullptr;

namespace {

uint64_t AsUInt64(const FILETIME& Time) {
    // Widened before the shift, since shifting 32 bits by 32 is undefined: high 1, low 2 gives
    // 4294967298.
    return (uint64_t(Time.dwHighDateTime) << 32) | Time.dwLowDateTime;
}

} // namespace

TForm1::TForm1(QWidget* Owner) : TForm(Owner) {
    Ui::TForm1 Layout;
    Layout.setupUi(this);
    // Layout is a local, so the pointers are copied out before it goes.
    Image1 = Layout.Image1;
    Button1 = Layout.Button1;
    OpenPictureDialog1 = Layout.OpenPictureDialog1;
    Edit1 = Layout.Edit1;
    Button2 = Layout.Button2;
    setWindowIcon(MainIcon());
    BindEvents({
        {"Button1Click", [this](TObject* Sender) { Button1Click(Sender); }},
        {"FormCreate", [this](TObject* Sender) { FormCreate(Sender); }},
        {"Button2Click", [this](TObject* Sender) { Button2Click(Sender); }},
    });
}

void TForm1::Button1Click(TObject*) {
    if (OpenPictureDialog1->Execute()) {
        LoadPicture(*this, *Image1, OpenPictureDialog1->FileName());
    }
}

void TForm1::FormCreate(TObject*) {
    // Both constants are valid dates, so the conversions cannot fail.
    FILETIME A{};
    FILETIME B{};
    SystemTimeToFileTime(&UnixEpoch, &A);
    SystemTimeToFileTime(&FileTimeEpoch, &B);
    // Counts 100 ns steps from 1601 to 1970: 134774 days, or 116444736000000000.
    Edit1->SetText(IntToStr(int64_t(AsUInt64(A) - AsUInt64(B))));
}

void TForm1::Button2Click(TObject*) {
    LoadPicture(*this, *Image1, TestImagePath);
}
