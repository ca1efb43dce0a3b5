/*
 * Builds the main window and answers its buttons. The constructor sets up the layout, keeps
 * pointers to its components and binds the handlers by name. Both buttons end in LoadPicture,
 * which starts a decode on another thread and returns before the picture is shown.
 */
#include "Unit1.h"

#include <cstdint>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "MainIcon.h"
#include "PictureLoad.h"
#include "ViewerInput.h"
#include "platform/StrUtils.h"
#include "ui_Unit1.h"

TForm1* Form1 = nullptr;

namespace {

uint64_t AsUInt64(const FILETIME& Time) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and low 5
    // give 4294967301.
    return (uint64_t(Time.dwHighDateTime) << 32) | Time.dwLowDateTime;
}

} // namespace

TForm1::TForm1(QWidget* Owner) : TForm(Owner) {
    Ui::TForm1 Layout;
    Layout.setupUi(this);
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
    // Has to follow the assignments above: it dereferences Image1 and Edit1 at once.
    InstallViewerInput(*this);
}

std::string TestImagePath() {
    const QDir Program(QCoreApplication::applicationDirPath());
    const QString Name = QString::fromStdString(TestImageName);
    // The copy beside the program wins when both exist.
    for (const QString& Candidate :
         {Program.filePath(Name), Program.filePath(PNGVIEWER_DATA_FROM_PROGRAM "/" + Name)}) {
        if (QFile::exists(Candidate)) {
            return QFile::encodeName(QDir::cleanPath(Candidate)).toStdString();
        }
    }
    return QFile::encodeName(Program.filePath(Name)).toStdString();
}

void TForm1::Button1Click(TObject* Sender) {
    // The dialog starts where the last picture came from, in this run or an earlier one.
    const std::string Folder = LastPictureFolder();
    if (!Folder.empty()) {
        OpenPictureDialog1->SetInitialDir(Folder);
    }
    if (OpenPictureDialog1->Execute()) {
        LoadPicture(*this, *Image1, OpenPictureDialog1->FileName(), Sender);
    }
}

void TForm1::FormCreate(TObject*) {
    // Both constants are valid dates, so the conversions cannot fail.
    FILETIME A{};
    FILETIME B{};
    SystemTimeToFileTime(&UnixEpoch, &A);
    SystemTimeToFileTime(&FileTimeEpoch, &B);
    // In units of 100 ns: 134774 days of 864000000000 each, so the box shows 116444736000000000.
    Edit1->SetText(IntToStr(int64_t(AsUInt64(A) - AsUInt64(B))));
}

void TForm1::Button2Click(TObject* Sender) {
    // Shipped leaves the remembered dialog folder unchanged.
    LoadPicture(*this, *Image1, TestImagePath(), Sender, TPictureSource::Shipped);
}
