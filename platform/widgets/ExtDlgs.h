#pragma once
// Stand-in for the picture-open dialog on Qt Widgets.

#include <QFlags>
#include <QObject>

#include <functional>
#include <string>

#include "platform/Object.h"

class QFileDialog;

// A modal open dialog whose file types are the picture registry's formats plus all files.
// Not a visible control: the dialog itself exists only while Execute runs.
class TOpenPictureDialog : public QObject, public TObject {
    Q_OBJECT

public:
    enum TOpenOption {
        ofHideReadOnly = 0x1,  // the Qt dialog has no read-only check box to hide
        ofPathMustExist = 0x2, // the chosen file's folder must exist
        ofFileMustExist = 0x4, // the chosen file must exist
        ofEnableSizing = 0x8,  // the dialog can be resized
    };
    Q_DECLARE_FLAGS(TOpenOptions, TOpenOption)
    Q_FLAG(TOpenOptions)
    Q_PROPERTY(TOpenOptions Options READ Options WRITE SetOptions)

    explicit TOpenPictureDialog(QObject* Owner = nullptr);
    std::string ClassName() const override { return "TOpenPictureDialog"; }

    // Shows the dialog; true when the user confirmed a file (FileName then holds its full
    // path), false when the dialog was cancelled (FileName unchanged).
    bool Execute();

    std::string FileName() const { return FFileName; }
    // The folder the dialog starts in; FileName is preselected only when it lies there.
    // Empty: the folder of FileName, else the current folder.
    std::string InitialDir() const { return FInitialDir; }
    void SetInitialDir(const std::string& Value) { FInitialDir = Value; }
    void SetFileName(const std::string& Value) { FFileName = Value; }
    TOpenOptions Options() const { return FOptions; }
    void SetOptions(TOpenOptions Value) { FOptions = Value; }

    // Runs the prepared dialog and tells whether it was accepted. The default runs it
    // modally; tests replace it to script the dialog. Returns the executor it replaces.
    using TExecutor = std::function<bool(QFileDialog& Dialog)>;
    static TExecutor SetExecutor(TExecutor Executor);

private:
    std::string FFileName;
    std::string FInitialDir;
    TOpenOptions FOptions;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TOpenPictureDialog::TOpenOptions)
