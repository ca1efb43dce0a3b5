/*
 * Lets the user choose a picture file in a Qt file dialog and keeps the chosen name. Execute
 * builds the dialog from the stored options, folder and name, then hands it to a replaceable
 * executor shared by the whole process, which shows it and reports whether it was accepted. The
 * filters are rebuilt from the registered picture formats for each dialog.
 */
#include "platform/widgets/ExtDlgs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

#include <utility>

#include "platform/Picture.h"

namespace {

bool RunModally(QFileDialog& Dialog) {
    return Dialog.exec() == QDialog::Accepted;
}

// Returned by reference so that SetExecutor can swap the stored function in place.
TOpenPictureDialog::TExecutor& Executor() {
    static TOpenPictureDialog::TExecutor Current = RunModally;
    return Current;
}

// "Portable Network Graphics (*.png)", after one entry for every registered picture
// type together and before all files.
QStringList NameFilters() {
    QStringList Filters;
    QStringList AllPatterns;
    for (const TFileFormat& Format : TPicture::FileFormats()) {
        const QString Pattern = "*." + QString::fromStdString(Format.Extension).toLower();
        AllPatterns << Pattern;
        Filters << QString::fromStdString(Format.Description) + " (" + Pattern + ")";
    }
    // With no formats registered, the list holds just the entry for all files.
    if (!AllPatterns.isEmpty()) {
        Filters.prepend("All pictures (" + AllPatterns.join(' ') + ")");
    }
    Filters << "All files (*)";
    return Filters;
}

// Qt's own dialog, so that the path checks below hold on every desktop.
class TOpenFileDialog : public QFileDialog {
public:
    TOpenFileDialog(QWidget* Parent, TOpenPictureDialog::TOpenOptions Options)
        : QFileDialog(Parent), FOptions(Options) {
        setOption(QFileDialog::DontUseNativeDialog);
        setAcceptMode(QFileDialog::AcceptOpen);
        setFileMode(Options & TOpenPictureDialog::ofFileMustExist ? QFileDialog::ExistingFile
                                                                  : QFileDialog::AnyFile);
        setNameFilters(NameFilters());
        setSizeGripEnabled(Options & TOpenPictureDialog::ofEnableSizing);
    }

    void accept() override {
        // Qt checks the file itself in ExistingFile mode; the folder is checked here so
        // that ofPathMustExist also holds without ofFileMustExist.
        const QStringList Files = selectedFiles();
        // Returning without calling the base accept keeps the dialog open, so the user can correct
        // the path.
        if ((FOptions & TOpenPictureDialog::ofPathMustExist) && !Files.isEmpty() &&
            !QFileInfo(Files.first()).absoluteDir().exists()) {
            QMessageBox::warning(this, windowTitle(),
                                 tr("%1\nPath does not exist.").arg(Files.first()));
            return;
        }
        QFileDialog::accept();
    }

    void showEvent(QShowEvent* Event) override {
        QFileDialog::showEvent(Event);
        // Removing the size grip alone would still let the window's edges be dragged, so the size
        // is frozen once the dialog has one.
        if (!(FOptions & TOpenPictureDialog::ofEnableSizing)) {
            setFixedSize(size());
        }
    }

private:
    TOpenPictureDialog::TOpenOptions FOptions;
};

} // namespace

TOpenPictureDialog::TOpenPictureDialog(QObject* Owner) : QObject(Owner) {}

TOpenPictureDialog::TExecutor TOpenPictureDialog::SetExecutor(TExecutor Value) {
    // An empty Value is replaced by RunModally, so Execute can call the stored function without
    // testing it. The previous executor is returned, so a caller can restore it.
    return std::exchange(Executor(), Value ? std::move(Value) : TExecutor(RunModally));
}

bool TOpenPictureDialog::Execute() {
    TOpenFileDialog Dialog(QApplication::activeWindow(), FOptions);
    const QString Name = QFile::decodeName(FFileName.c_str());
    const QString Folder = QFile::decodeName(FInitialDir.c_str());
    if (!Folder.isEmpty()) {
        Dialog.setDirectory(Folder);
    }
    // Selecting a file with a full path also moves the dialog to that file's folder. A name in /b
    // is therefore skipped when the initial folder is /a, so that the folder wins.
    if (!Name.isEmpty() && (Folder.isEmpty() || QFileInfo(Name).absoluteDir() == QDir(Folder))) {
        Dialog.selectFile(Name);
    }
    // On cancel the stored file name keeps its earlier value.
    if (!Executor()(Dialog) || Dialog.selectedFiles().isEmpty()) {
        return false;
    }
    FFileName = QFile::encodeName(Dialog.selectedFiles().first()).toStdString();
    return true;
}
