#include "PictureLoad.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Picture.h"

namespace {

// A load that has not ended by then shows its progress and its Cancel button.
constexpr int ProgressAfterMs = 500;
// How often the bar takes the decode's latest percentage.
constexpr int ProgressPollMs = 50;

QSettings ViewerSettings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "PngImage", "pngviewer");
}

std::string BaseName(const std::string& FileName) {
    const size_t Slash = FileName.find_last_of('/');
    return Slash == std::string::npos ? FileName : FileName.substr(Slash + 1);
}

bool IsEmptyFile(const std::string& FileName) {
    std::error_code Error;
    return std::filesystem::is_regular_file(FileName, Error) &&
           std::filesystem::file_size(FileName, Error) == 0 && !Error;
}

// The well-known picture format whose signature the file starts with; null for none.
const char* OtherPictureKind(const std::string& FileName) {
    char Head[12] = {};
    std::ifstream File(FileName, std::ios::binary);
    File.read(Head, sizeof Head);
    const auto Starts = [&](const char* Magic, size_t Length, size_t At = 0) {
        return size_t(File.gcount()) >= At + Length && std::memcmp(Head + At, Magic, Length) == 0;
    };
    if (Starts("\xFF\xD8\xFF", 3))
        return "JPEG";
    if (Starts("GIF87a", 6) || Starts("GIF89a", 6))
        return "GIF";
    if (Starts("RIFF", 4) && Starts("WEBP", 4, 8))
        return "WebP";
    if (Starts("II*\0", 4) || Starts("MM\0*", 4))
        return "TIFF";
    if (Starts("BM", 2))
        return "BMP";
    return nullptr;
}

// The decoder's refusals of a picture beyond its size or metadata limits, and a heap that
// cannot hold the picture.
bool IsOverALimit(const Exception& E) {
    if (dynamic_cast<const EOutOfMemory*>(&E) != nullptr)
        return true;
    const std::string& Said = E.Message();
    for (const char* Words : {"exceeds the limit", "exceeds user limit", "too large"})
        if (Said.find(Words) != std::string::npos)
            return true;
    return false;
}

// Raised from the progress handler of a load that nobody waits for any more; the codec
// ends the decode and hands it back unchanged.
class ELoadCancelled : public Exception {
public:
    ELoadCancelled() : Exception("Load cancelled") {}
};

// One load: what the decoding thread and the GUI thread share. The thread writes Picture
// and Error, then hands the whole over to the GUI thread; until then the GUI thread only
// touches the two atomics.
struct TLoadJob {
    std::string FileName;
    TObject* Sender = nullptr;
    TPictureSource Source = TPictureSource::Chosen;
    std::atomic<bool> Cancelled = false;
    std::atomic<int> Percent = 0;
    std::unique_ptr<TPicture> Picture;
    std::exception_ptr Error;
    std::thread Thread;
};

void Decode(TLoadJob& Job) noexcept {
    try {
        auto Picture = std::make_unique<TPicture>();
        // Runs on the decoding thread: it touches the job's atomics and nothing else.
        Picture->OnProgress = [&Job](TObject*, TProgressStage Stage, uint8_t Percent, bool,
                                     const TRect&, const std::string&) {
            if (Job.Cancelled)
                throw ELoadCancelled();
            if (Stage == psRunning)
                Job.Percent = Percent;
        };
        Picture->LoadFromFile(Job.FileName);
        Picture->OnProgress = nullptr;
        Job.Picture = std::move(Picture);
    } catch (...) {
        Job.Error = std::current_exception();
    }
}

// The loads of one form and its busy state: a child of the form, made on its first load.
class TPictureLoader : public QObject {
public:
    TPictureLoader(TForm& Form, TImage& Image)
        : QObject(&Form), FForm(Form), FImage(Image), FBar(new QProgressBar(&Form)),
          FCancel(new QPushButton("Cancel", &Form)), FEscape(new QShortcut(Qt::Key_Escape, &Form)) {
        setObjectName("PictureLoader");
        FBar->setObjectName("LoadProgress");
        FBar->setRange(0, 100);
        FBar->hide();
        FCancel->setObjectName("CancelLoad");
        FCancel->setFocusPolicy(Qt::NoFocus); // the focus stays where the user left it
        FCancel->setCursor(Qt::ArrowCursor);
        FCancel->hide();
        connect(FCancel, &QPushButton::clicked, this, [this] { Cancel(); });
        FEscape->setEnabled(false);
        connect(FEscape, &QShortcut::activated, this, [this] { Cancel(); });
        FShowTimer.setSingleShot(true);
        connect(&FShowTimer, &QTimer::timeout, this, [this] { ShowProgress(); });
        FPollTimer.setInterval(ProgressPollMs);
        connect(&FPollTimer, &QTimer::timeout, this, [this] {
            if (FCurrent)
                FBar->setValue(FCurrent->Percent);
        });
        Form.installEventFilter(this);
    }

    // Every decode still running is cancelled and waited for: each holds a picture of its
    // own, and the picture formats must outlive them.
    ~TPictureLoader() override {
        for (const std::shared_ptr<TLoadJob>& Job : FJobs)
            Job->Cancelled = true;
        for (const std::shared_ptr<TLoadJob>& Job : FJobs)
            if (Job->Thread.joinable())
                Job->Thread.join();
    }

    TImage& Image() const { return FImage; }
    bool Loading() const { return FCurrent != nullptr; }

    void Start(const std::string& FileName, TObject* Sender, TPictureSource Source) {
        auto Job = std::make_shared<TLoadJob>();
        Job->FileName = FileName;
        Job->Sender = Sender;
        Job->Source = Source;
        FJobs.push_back(Job);
        try {
            Job->Thread = std::thread([this, Job] {
                Decode(*Job);
                QMetaObject::invokeMethod(
                    this, [this, Job] { Finished(Job); }, Qt::QueuedConnection);
            });
        } catch (...) {
            FJobs.pop_back();
            throw;
        }
        if (FCurrent)
            FCurrent->Cancelled = true; // it ends on its own and is not seen
        FCurrent = std::move(Job);
        BeginBusy();
    }

    bool Cancel() {
        if (!FCurrent)
            return false;
        FCurrent->Cancelled = true;
        FCurrent.reset();
        EndBusy();
        return true;
    }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Watched == &FForm && Event->type() == QEvent::Resize && FBar->isVisible())
            PlaceProgress();
        return false;
    }

private:
    void BeginBusy() {
        FBar->setValue(0);
        if (FBusy)
            return;
        FBusy = true;
        FForm.setCursor(Qt::WaitCursor);
        FEscape->setEnabled(true);
        FShowTimer.start(ProgressAfterMs);
        FPollTimer.start();
    }

    void EndBusy() {
        FBusy = false;
        FShowTimer.stop();
        FPollTimer.stop();
        FEscape->setEnabled(false);
        FBar->hide();
        FCancel->hide();
        FForm.unsetCursor();
    }

    void ShowProgress() {
        PlaceProgress();
        FBar->show();
        FCancel->show();
        FBar->raise();
        FCancel->raise();
    }

    // At the foot of the client area, over the scrolling page: the bar, and the button
    // beside it on the right.
    void PlaceProgress() {
        const int W = FForm.width();
        const int H = FForm.height();
        FCancel->setGeometry(W - 8 - 75, H - 8 - 25, 75, 25);
        FBar->setGeometry(8, H - 8 - 22, std::max(0, W - 8 - 75 - 6 - 8), 18);
    }

    void Finished(const std::shared_ptr<TLoadJob>& Job) {
        Job->Thread.join(); // it has nothing left to do but end
        std::erase(FJobs, Job);
        if (Job != FCurrent)
            return; // cancelled or replaced
        FCurrent.reset();
        EndBusy();
        try {
            if (Job->Error)
                std::rethrow_exception(Job->Error);
            Show(*Job);
        } catch (const ELoadCancelled&) {
            // Only a load nobody waits for is cancelled.
        } catch (const Exception& E) {
            Report(*Job, Exception(LoadFailureMessage(Job->FileName, E)));
        } catch (const std::exception& E) {
            Report(*Job, Exception(LoadFailureMessage(Job->FileName, Exception(E.what()))));
        }
    }

    void Report(const TLoadJob& Job, const Exception& E) {
        Application->HandleException(Job.Sender, std::make_exception_ptr(E));
    }

    void Show(TLoadJob& Job) {
        FImage.SetZoom(1.0);
        // The decoded image is shared with the control's graphic, not copied.
        FImage.Picture().Assign(Job.Picture.get());
        Job.Picture.reset();
        // Shown, the picture takes the focus by a click or Tab, for its scrolling keys; it
        // takes it at once when no button asked for it (a drop, the command line).
        if (FImage.focusPolicy() != Qt::StrongFocus) {
            FImage.setFocusPolicy(Qt::StrongFocus);
            // After the window's other stops, so that the layout's tab order stays.
            QWidget* Last = nullptr;
            for (QWidget* W = FForm.nextInFocusChain(); W != &FForm; W = W->nextInFocusChain())
                if (W != &FImage && W->window() == &FForm && (W->focusPolicy() & Qt::TabFocus))
                    Last = W;
            // Qt takes the chain as a ring and sees the picture after the last stop already
            // when only the form, which takes no focus, lies between; a form that does lets
            // the picture move behind the last stop of the window's own order.
            if (Last != nullptr) {
                const Qt::FocusPolicy Policy = FForm.focusPolicy();
                FForm.setFocusPolicy(Qt::TabFocus);
                QWidget::setTabOrder(Last, &FImage);
                FForm.setFocusPolicy(Policy);
            }
        }
        if (Job.Sender == &FForm)
            FImage.setFocus();
        if (QScrollArea* Scroller = FForm.ScrollBox()) {
            Scroller->horizontalScrollBar()->setValue(0);
            Scroller->verticalScrollBar()->setValue(0);
        }
        if (Job.Source == TPictureSource::Chosen) {
            const QString Folder =
                QFileInfo(QFile::decodeName(Job.FileName.c_str())).absoluteDir().absolutePath();
            ViewerSettings().setValue("LastFolder", Folder);
        }
    }

    TForm& FForm;
    TImage& FImage;
    // Children of the form, which owns them.
    QProgressBar* FBar;
    QPushButton* FCancel;
    QShortcut* FEscape;
    QTimer FShowTimer;
    QTimer FPollTimer;
    bool FBusy = false;
    std::shared_ptr<TLoadJob> FCurrent;
    // Every load whose thread has not been joined yet, the current one among them.
    std::vector<std::shared_ptr<TLoadJob>> FJobs;
};

TPictureLoader* LoaderOf(TForm& Form) {
    return Form.findChild<TPictureLoader*>("PictureLoader", Qt::FindDirectChildrenOnly);
}

} // namespace

void LoadPicture(TForm& Form, TImage& Image, const std::string& FileName, TObject* Sender,
                 TPictureSource Source) {
    TPictureLoader* Loader = LoaderOf(Form);
    if (Loader == nullptr)
        Loader = new TPictureLoader(Form, Image); // the form owns it
    Loader->Start(FileName, Sender, Source);
}

bool CancelPictureLoad(TForm& Form) {
    TPictureLoader* Loader = LoaderOf(Form);
    return Loader != nullptr && Loader->Cancel();
}

bool PictureLoading(TForm& Form) {
    const TPictureLoader* Loader = LoaderOf(Form);
    return Loader != nullptr && Loader->Loading();
}

std::string LastPictureFolder() {
    return QFile::encodeName(ViewerSettings().value("LastFolder").toString()).toStdString();
}

std::string LoadFailureMessage(const std::string& FileName, const Exception& E) {
    const std::string Name = BaseName(FileName);
    const std::string& Said = E.Message();
    if (dynamic_cast<const EFOpenError*>(&E) != nullptr)
        return Said; // names the file already, with the system's reason
    if (dynamic_cast<const EInvalidGraphic*>(&E) != nullptr)
        return Name + " is not a kind of picture this viewer opens: " + Said;
    if (IsEmptyFile(FileName))
        return Name + " is empty: " + Said;
    if (IsOverALimit(E))
        return Name + " is too big to open: " + Said;
    if (dynamic_cast<const EStreamError*>(&E) != nullptr)
        return Name + " is cut short: " + Said;
    if (Said == "Is not a valid PNG !") {
        if (const char* Kind = OtherPictureKind(FileName))
            return Name + " is a " + Kind + " picture, not a PNG file: " + Said;
        return Name + " is not a PNG file: " + Said;
    }
    return Name + " is damaged: " + Said;
}
