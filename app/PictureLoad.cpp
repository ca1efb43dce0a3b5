#include "PictureLoad.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

namespace {

// A load that has not ended by then shows its progress.
constexpr qint64 ProgressAfterMs = 500;

std::string BaseName(const std::string& FileName) {
    const size_t Slash = FileName.find_last_of('/');
    return Slash == std::string::npos ? FileName : FileName.substr(Slash + 1);
}

bool IsEmptyFile(const std::string& FileName) {
    std::error_code Error;
    return std::filesystem::is_regular_file(FileName, Error) &&
           std::filesystem::file_size(FileName, Error) == 0 && !Error;
}

// The busy state of one load, undone on every way out. Nothing here runs the event loop:
// the bar is painted at once, so no click can come in and start another load meanwhile.
class TBusyLoad {
public:
    TBusyLoad(TForm& Form, TPicture& Picture)
        : FForm(Form), FPicture(Picture), FSaved(std::move(Picture.OnProgress)) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // The pixels that the closed dialog covered are redrawn before the decode. Each
        // control is painted by itself: the form's repaint leaves out controls that lie
        // on its scrolling page.
        FForm.repaint();
        for (QWidget* Control : FForm.findChildren<QWidget*>())
            if (Control->isVisible())
                Control->repaint();
        FStarted.start();
        FPicture.OnProgress = [this](TObject*, TProgressStage Stage, uint8_t Percent, bool,
                                     const TRect&, const std::string&) {
            if (Stage == psRunning)
                Show(Percent);
        };
    }
    ~TBusyLoad() {
        FPicture.OnProgress = std::move(FSaved);
        FBar.reset();
        QApplication::restoreOverrideCursor();
    }
    TBusyLoad(const TBusyLoad&) = delete;
    TBusyLoad& operator=(const TBusyLoad&) = delete;

private:
    void Show(int Percent) {
        if (FStarted.elapsed() < ProgressAfterMs)
            return;
        if (!FBar) {
            FBar = std::make_unique<QProgressBar>(&FForm);
            FBar->setObjectName("LoadProgress");
            FBar->setRange(0, 100);
            FBar->setGeometry(8, FForm.height() - 8 - 18, FForm.width() - 16, 18);
            FBar->show();
            FBar->raise();
        }
        FBar->setValue(Percent);
        FBar->repaint();
    }

    TForm& FForm;
    TPicture& FPicture;
    TProgressEvent FSaved;
    QElapsedTimer FStarted;
    std::unique_ptr<QProgressBar> FBar;
};

// Set while a load runs; a click that reaches a button meanwhile loads nothing.
bool Loading = false;

class TLoadingMark {
public:
    TLoadingMark() { Loading = true; }
    ~TLoadingMark() { Loading = false; }
    TLoadingMark(const TLoadingMark&) = delete;
    TLoadingMark& operator=(const TLoadingMark&) = delete;
};

} // namespace

std::string LoadFailureMessage(const std::string& FileName, const Exception& E) {
    const std::string Name = BaseName(FileName);
    const std::string& Said = E.Message();
    if (dynamic_cast<const EFOpenError*>(&E) != nullptr)
        return Said; // names the file already, with the system's reason
    if (dynamic_cast<const EInvalidGraphic*>(&E) != nullptr)
        return Name + " is not a kind of picture this viewer opens: " + Said;
    if (IsEmptyFile(FileName))
        return Name + " is empty";
    if (dynamic_cast<const EOutOfMemory*>(&E) != nullptr)
        return Name + " is too big to open: " + Said;
    if (dynamic_cast<const EStreamError*>(&E) != nullptr)
        return Name + " is cut short: " + Said;
    if (Said == "Is not a valid PNG !")
        return Name + " is not a PNG file: " + Said;
    return Name + " is damaged: " + Said;
}

void LoadPicture(TForm& Form, TImage& Image, const std::string& FileName) {
    if (Loading)
        return;
    const TLoadingMark Mark;
    const TBusyLoad Busy(Form, Image.Picture());
    try {
        Image.Picture().LoadFromFile(FileName);
    } catch (const Exception& E) {
        throw Exception(LoadFailureMessage(FileName, E));
    } catch (const std::exception& E) {
        throw Exception(LoadFailureMessage(FileName, Exception(E.what())));
    }
}
