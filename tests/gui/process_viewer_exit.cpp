// The program's start and stop as the entry runs them: closing the main form ends the
// message loop, the forms are destroyed while the PNG format is still registered, and
// the process exits with 0. With --while-loading the form is closed during a load that
// would run for a minute: the loop ends at once, the decode is ended by its progress
// handler, and the exit code is still 0.

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PictureLoad.h"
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

std::atomic<bool> LoadStarted = false;
std::atomic<bool> LoadEndedByHandler = false;

// A picture format whose load reports progress for a minute unless its handler ends it.
class TMinuteGraphic : public TGraphic {
public:
    static constexpr const char* StaticClassName = "TMinuteGraphic";
    std::string ClassName() const override { return StaticClassName; }
    void Draw(TCanvas&, const TRect&) override {}
    bool GetEmpty() override { return false; }
    int32_t GetHeight() override { return 10; }
    int32_t GetWidth() override { return 10; }
    void SetHeight(int32_t) override {}
    void SetWidth(int32_t) override {}
    void LoadFromFile(const std::string&) override {
        LoadStarted = true;
        QElapsedTimer Clock;
        Clock.start();
        try {
            while (Clock.elapsed() < 60000) {
                if (OnProgress)
                    OnProgress(this, psRunning, 1, false, Rect(0, 0, 0, 0), "");
                QThread::msleep(10);
            }
        } catch (...) {
            LoadEndedByHandler = true;
            throw;
        }
    }
    void LoadFromStream(TStream&) override {}
    void SaveToStream(TStream&) override {}
    void LoadFromClipboardFormat(uint16_t, THandle, HPALETTE) override {}
    void SaveToClipboardFormat(uint16_t&, THandle&, HPALETTE&) override {}
};

} // namespace

int main(int argc, char** argv) {
    const bool WhileLoading = argc > 1 && std::strcmp(argv[1], "--while-loading") == 0;
    if (!PngRegistered()) {
        Fail("the PNG format is not registered before main");
    }
    TPicture::RegisterFileFormat("minute", "Minute", GraphicClassOf<TMinuteGraphic>());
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
    if (WhileLoading) {
        LoadPicture(*Form1, *Form1->Image1, "long.minute", Form1);
        QTimer::singleShot(300, Form1, [] {
            if (!LoadStarted || !PictureLoading(*Form1)) {
                Fail("the load did not run");
            }
            Form1->close();
        });
    } else {
        QTimer::singleShot(0, Form1, [] { Form1->close(); });
    }
    Application->Run();
    // A load left to run its minute would end without its handler's exception.
    if (WhileLoading && !LoadEndedByHandler) {
        Fail("the load was not ended by its progress handler");
    }
    TPicture::UnregisterGraphicClass(GraphicClassOf<TMinuteGraphic>());
    return 0;
}
