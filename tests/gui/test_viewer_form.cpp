// The viewer's main form as the user meets it: start-up state, layout, keyboard order,
// loading through the dialog and the test path, failures, and the pixels on screen.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PictureLoad.h"
#include "Unit1.h"
#include "ViewerInput.h"
#include "codec/pixels/PngRender.h"
#include "platform/Color.h"
#include "platform/Graphics.h"
#include "platform/Picture.h"
#include "support/PngFixture.h"

namespace {

// The handler set in initTestCase appends one of these for an exception handed to
// Application->OnException, so a failed load can be checked for its sender as well as its words.
// init empties the list before a test's form is created.
struct Report {
    TObject* Sender;
    std::string Message;
};

// An RGB picture whose pixels tell their position apart.
Bytes RgbPng(uint32_t Width, uint32_t Height) {
    PngBuilder B;
    // Bit depth 8 and colour type 2, which in PNG is plain RGB, so a row is three bytes for each
    // pixel.
    B.Image = {Width, Height, 8, 2, 0, {}};
    for (uint32_t Y = 0; Y < Height; ++Y) {
        Bytes Row;
        for (uint32_t X = 0; X < Width; ++X) {
            // The samples wrap at 256: X = 37 gives 259, stored as 3. Tests that read pixels back
            // from wide pictures must therefore mask their expected values with 255.
            Row.insert(Row.end(), {uint8_t(X * 7), uint8_t(Y * 11), uint8_t(X + Y)});
        }
        B.Image.Rows.push_back(Row);
    }
    return B.Build();
}

// Flips the stored CRC of the first chunk of the given type.
Bytes WithBadCrc(Bytes Png, const std::string& Type) {
    // Starts after the 8-byte PNG signature and steps from chunk to chunk. A chunk is a 4-byte
    // big-endian length, a 4-byte type, the data and a 4-byte CRC, hence 12 + Length. The lengths
    // are taken as they stand, so Png must be well formed; a type that is not found leaves the
    // bytes unchanged.
    for (size_t At = 8; At + 12 <= Png.size();) {
        const uint32_t Length =
            (uint32_t(Png[At]) << 24) | (Png[At + 1] << 16) | (Png[At + 2] << 8) | Png[At + 3];
        if (std::string(Png.begin() + At + 4, Png.begin() + At + 8) == Type) {
            // The last of the four CRC bytes. For IHDR at offset 8 with 13 data bytes that is 8 +
            // 8 + 13 + 3 = 32, just before the next chunk at 33. Flipping every bit makes sure
            // that the stored value differs.
            Png[At + 8 + Length + 3] ^= 0xFF;
            return Png;
        }
        At += 12 + Length;
    }
    return Png;
}

// A picture and the straight colours and alphas of its pixels; the control must show each
// one mixed with the window's colour exactly as the renderer mixes (opaque pixels as they
// are, clear ones as the window).
struct PaintCase {
    Bytes Png;
    QImage Expected;
};

// Pixel carries straight, not premultiplied, colour. With alpha 255 the mix gives the sample
// itself and with alpha 0 the window's, both exactly.
QRgb OverWindow(QRgb Pixel, QRgb Window) {
    const int Inverted = 255 - qAlpha(Pixel);
    const auto Mix = [&](int Sample, int Behind) {
        // The division truncates, and paintsThePicturesPixels compares for equality, so this
        // rounding must stay the same as the renderer's. Sample 0 at alpha 128 over 240 gives 240
        // * 127 / 255 = 119, not 120.
        return (Behind * Inverted + (255 - Inverted) * Sample) / 255;
    };
    return qRgb(Mix(qRed(Pixel), qRed(Window)), Mix(qGreen(Pixel), qGreen(Window)),
                Mix(qBlue(Pixel), qBlue(Window)));
}

// PNG stores the background of a truecolour picture as three 2-byte big-endian samples, even at
// bit depth 8, so the data is six bytes long.
Chunk Bkgd16(uint16_t R, uint16_t G, uint16_t B) {
    Bytes Data;
    for (uint16_t V : {R, G, B}) {
        const Bytes Part = Be16(V);
        Data.insert(Data.end(), Part.begin(), Part.end());
    }
    return {"bKGD", Data};
}

PaintCase OpaqueRgb() {
    PngBuilder B;
    // Seven pixels of three bytes make 21, not a multiple of four, so a row kept on 4-byte
    // boundaries needs padding. A renderer that steps by 21 where the stride is 24 would shear the
    // picture.
    B.Image = {7, 5, 8, 2, 0, {}};
    QImage E(7, 5, QImage::Format_ARGB32);
    for (int Y = 0; Y < 5; ++Y) {
        Bytes Row;
        for (int X = 0; X < 7; ++X) {
            // The factors keep the samples within a byte: at most 180 for red and 200 for green,
            // and blue runs from 255 down to 165. The bytes and the expected colour therefore
            // agree without masking.
            const int R = 30 * X, G = 50 * Y, Bl = 255 - 9 * (X + Y);
            Row.insert(Row.end(), {uint8_t(R), uint8_t(G), uint8_t(Bl)});
            E.setPixel(X, Y, qRgb(R, G, Bl));
        }
        B.Image.Rows.push_back(Row);
    }
    return {B.Build(), E};
}

// Black bars on white with a background chunk: the bottom-left pixel is black, and so is
// every bar pixel, which must all stay black.
PaintCase OpaqueWithBackgroundChunk() {
    PngBuilder B;
    B.Image = {8, 4, 8, 2, 0, {}};
    B.BeforeIdat.push_back(Bkgd16(255, 255, 255));
    QImage E(8, 4, QImage::Format_ARGB32);
    for (int Y = 0; Y < 4; ++Y) {
        Bytes Row;
        for (int X = 0; X < 8; ++X) {
            // Columns 0, 3 and 6 are black. Should black be taken as clear, the white background
            // chunk or the window's colour would show in them.
            const uint8_t V = X % 3 == 0 ? 0 : 255;
            Row.insert(Row.end(), {V, V, V});
            E.setPixel(X, Y, qRgb(V, V, V));
        }
        B.Image.Rows.push_back(Row);
    }
    return {B.Build(), E};
}

PaintCase PaletteImage() {
    const QRgb Colors[4] = {qRgb(255, 0, 0), qRgb(0, 128, 0), qRgb(1, 2, 250), qRgb(90, 80, 70)};
    PngBuilder B;
    // Colour type 3: a pixel is one byte that indexes the palette, and the colours themselves go
    // into PLTE below, three bytes for each entry.
    B.Image = {5, 3, 8, 3, 0, {}};
    for (QRgb C : Colors) {
        B.Plte.insert(B.Plte.end(), {uint8_t(qRed(C)), uint8_t(qGreen(C)), uint8_t(qBlue(C))});
    }
    QImage E(5, 3, QImage::Format_ARGB32);
    for (int Y = 0; Y < 3; ++Y) {
        Bytes Row;
        for (int X = 0; X < 5; ++X) {
            // The index shifts by one from row to row (0 1 2 3 0, then 1 2 3 0 1), so a row drawn
            // at the wrong height shows as a wrong colour.
            Row.push_back(uint8_t((X + Y) % 4));
            E.setPixel(X, Y, Colors[(X + Y) % 4]);
        }
        B.Image.Rows.push_back(Row);
    }
    return {B.Build(), E};
}

// tRNS gives entry 0 no opacity, entry 1 half, and leaves the others opaque.
PaintCase PaletteWithTransparency() {
    // These are the expected colours, alpha included. PLTE has no room for alpha, so the loop
    // below writes the three colour samples and the tRNS chunk brings the opacity.
    const QRgb Colors[4] = {qRgba(255, 0, 0, 0), qRgba(0, 128, 0, 128), qRgb(1, 2, 250),
                            qRgb(90, 80, 70)};
    PngBuilder B;
    B.Image = {5, 3, 8, 3, 0, {}};
    for (QRgb C : Colors) {
        B.Plte.insert(B.Plte.end(), {uint8_t(qRed(C)), uint8_t(qGreen(C)), uint8_t(qBlue(C))});
    }
    // Two bytes for four entries: PNG takes the entries beyond the end of tRNS as opaque, which is
    // why the last two colours are built with qRgb.
    B.BeforeIdat.push_back({"tRNS", Bytes{0, 128}});
    QImage E(5, 3, QImage::Format_ARGB32);
    for (int Y = 0; Y < 3; ++Y) {
        Bytes Row;
        for (int X = 0; X < 5; ++X) {
            // Stepping by two for each row gives 0 1 2 3 0, then 2 3 0 1 2, then the first again,
            // so clear, half clear and opaque pixels occur in all three rows.
            Row.push_back(uint8_t((X + 2 * Y) % 4));
            E.setPixel(X, Y, Colors[(X + 2 * Y) % 4]);
        }
        B.Image.Rows.push_back(Row);
    }
    return {B.Build(), E};
}

PaintCase GreyImage() {
    PngBuilder B;
    B.Image = {6, 4, 8, 0, 0, {}};
    QImage E(6, 4, QImage::Format_ARGB32);
    for (int Y = 0; Y < 4; ++Y) {
        Bytes Row;
        for (int X = 0; X < 6; ++X) {
            // At most 40 * 5 + 3 = 203, so it fits a byte. The Y term makes the rows differ by one
            // level, enough for the exact comparison to notice swapped rows.
            const int G = 40 * X + Y;
            Row.push_back(uint8_t(G));
            E.setPixel(X, Y, qRgb(G, G, G));
        }
        B.Image.Rows.push_back(Row);
    }
    return {B.Build(), E};
}

// A soft edge: alpha from opaque to clear in every step, with or without a background chunk
// of a colour far from the window's (which must then show nowhere).
PaintCase SoftEdge(bool WithBackgroundChunk) {
    PngBuilder B;
    // Colour type 6, RGB with an alpha sample: four bytes for each pixel.
    B.Image = {16, 3, 8, 6, 0, {}};
    if (WithBackgroundChunk) {
        B.BeforeIdat.push_back(Bkgd16(0, 0, 255));
    }
    // ARGB32 holds straight colours, so a pixel set with a low alpha reads back with its colour
    // unchanged. A premultiplied format would lose colour precision there and spoil the expected
    // mix.
    QImage E(16, 3, QImage::Format_ARGB32);
    for (int Y = 0; Y < 3; ++Y) {
        Bytes Row;
        for (int X = 0; X < 16; ++X) {
            const int R = 200 - 10 * X, G = 100 + 40 * Y, Bl = 10 * X;
            // Alpha falls by 17 a column and by one a row: column 14 has 17, 16 and 15. Column 15
            // would give 0, -1 and -2, and the negative ones would wrap to nearly opaque, so it is
            // set to 0 outright.
            const int A = X == 15 ? 0 : 255 - 17 * X - Y;
            Row.insert(Row.end(), {uint8_t(R), uint8_t(G), uint8_t(Bl), uint8_t(A)});
            E.setPixel(X, Y, qRgba(R, G, Bl, A));
        }
        B.Image.Rows.push_back(Row);
    }
    return {B.Build(), E};
}

// A picture format of the tests' own, for ".scripted" files: a load runs the test's script,
// a paint notes the canvas's clip rectangle.
class TScriptedGraphic : public TGraphic {
public:
    static constexpr const char* StaticClassName = "TScriptedGraphic";
    // Static because the tests hand over the class, not an object, and so have no instance to set
    // up before a load. It runs on the load's thread, so it has to be set before the load starts;
    // cleanup clears it.
    static inline std::function<void(TScriptedGraphic&)> Script;
    // Static for the same reason as Script. It grows with each Draw, so a test that counts paints
    // must clear it first.
    static inline std::vector<TRect> Clips;

    std::string ClassName() const override { return StaticClassName; }
    void Draw(TCanvas& Canvas, const TRect&) override { Clips.push_back(Canvas.ClipRect()); }
    bool GetEmpty() override { return false; }
    // Fixed at 300 x 200 whatever the file holds. Tests tell by this size that a scripted load was
    // shown, and the setters below leave it alone.
    int32_t GetHeight() override { return 200; }
    int32_t GetWidth() override { return 300; }
    void SetHeight(int32_t) override {}
    void SetWidth(int32_t) override {}
    // The file is not read, so the tests can write empty ones. Without a script the load ends at
    // once; an exception from the script passes on to the caller as a failed decode would.
    void LoadFromFile(const std::string&) override {
        if (Script) {
            Script(*this);
        }
    }
    // There is no state to copy between two of these, so accepting the source is enough. Another
    // kind of source goes to the base class to deal with.
    void Assign(TPersistent* Source) override {
        if (dynamic_cast<TScriptedGraphic*>(Source) == nullptr) {
            TGraphic::Assign(Source);
        }
    }
    void LoadFromStream(TStream&) override {}
    void SaveToStream(TStream&) override {}
    void LoadFromClipboardFormat(uint16_t, THandle, HPALETTE) override {}
    void SaveToClipboardFormat(uint16_t&, THandle&, HPALETTE&) override {}

    // Reports as a decoder would, on the thread that runs the script. The handler may throw to
    // stop the load, and the exception passes through here into the script.
    void Progress(uint8_t Percent) {
        if (OnProgress) {
            OnProgress(this, psRunning, Percent, false, Rect(0, 0, 0, 0), "");
        }
    }
};

// Counts the paints a widget gets.
class PaintCounter : public QObject {
public:
    int Paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* Event) override {
        if (Event->type() == QEvent::Paint) {
            ++Paints;
        }
        // False lets the event go on to the widget, so counting does not suppress the paint.
        return false;
    }
};

} // namespace

// Both types are columns of data-driven tests. QTest keeps such values by their meta-type, and the
// declaration has to stand at global scope before its first use.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(PaintCase)

class TestViewerForm : public QObject {
    Q_OBJECT

    QTemporaryDir Folder;
    std::vector<Report> Reports;
    // One entry for each dialog that ScriptDialog's executor handled, so its size also proves that
    // a dialog really opened.
    std::vector<QStringList> DialogFilters;

    // Opening for writing truncates, so a test may reuse a name for new content. The file is
    // closed when the function returns, before a caller can hand the path to the viewer. A
    // subfolder in Name has to exist already.
    QString Write(const QString& Name, const Bytes& Content) {
        const QString Path = Folder.filePath(Name);
        QFile File(Path);
        if (!File.open(QIODevice::WriteOnly) ||
            File.write(reinterpret_cast<const char*>(Content.data()), qint64(Content.size())) !=
                qint64(Content.size())) {
            // QVERIFY returns without a value and so cannot be used in a function that returns
            // one. qFatal ends the run instead.
            qFatal("cannot write the fixture %s", qPrintable(Path));
        }
        return Path;
    }

    // The next Execute picks Path as a user would (empty: the user cancels).
    void ScriptDialog(const QString& Path) {
        // The executor outlives this call, so Path is captured by value. It stays in force until
        // another one replaces it or cleanup removes it.
        TOpenPictureDialog::SetExecutor([this, Path](QFileDialog& Dialog) {
            DialogFilters.push_back(Dialog.nameFilters());
            if (Path.isEmpty()) {
                Dialog.reject();
            } else {
                Dialog.selectFile(Path);
                // QFileDialog makes accept() protected, while QDialog has it public. The call is
                // virtual, so it still runs the file dialog's own checks of the chosen name.
                static_cast<QDialog&>(Dialog).accept();
            }
            // accept() may refuse the file and leave the dialog open, so the answer is read from
            // the result and not assumed.
            return Dialog.result() == QDialog::Accepted;
        });
    }

    // Loads run on a thread of their own; the picture arrives through the event loop.
    static void WaitForLoad() { QTRY_VERIFY_WITH_TIMEOUT(!PictureLoading(*Form1), 20000); }

    // The click runs the scripted dialog before it returns, and the load then goes on in the
    // background. The wait ends on success and failure alike, so callers look at Reports to tell
    // which it was. After a cancelled dialog there is nothing to wait for.
    void LoadThroughDialog(const QString& Path) {
        ScriptDialog(Path);
        QTest::mouseClick(Form1->Button1, Qt::LeftButton);
        WaitForLoad();
    }

    // Answers the next modal box as a user would, noting what it showed.
    struct BoxSeen {
        QString Text;
        QString Title;
        const QWidget* Parent = nullptr;
        QPoint Centre;
    };
    // Must be called before the box appears, because a modal box holds up its caller until it is
    // closed; the timer still ticks in the box's own event loop. Seen has to outlive the timer.
    // Context owns the timer in case no box comes.
    static void AnswerNextBox(BoxSeen& Seen, QObject* Context) {
        auto* Poll = new QTimer(Context);
        QObject::connect(Poll, &QTimer::timeout, [&Seen, Poll] {
            if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // Noted before accept(), after which the box may be gone.
                Seen = {Box->text(), Box->windowTitle(), Box->parentWidget(),
                        Box->geometry().center()};
                // The timer is still delivering its signal here, so it must not be deleted on the
                // spot.
                Poll->deleteLater();
                Box->accept();
            }
        });
        Poll->start(10);
    }

    static QScrollArea& Scroller() {
        auto* Area = Form1->findChild<QScrollArea*>();
        if (Area == nullptr) {
            // The function returns a reference and so has nothing to give back when there is no
            // scroll area. Ending the run is clearer than a crash in a caller.
            qFatal("the form has no scroll area");
        }
        return *Area;
    }

    // One notch of the wheel over the picture. Qt hands a real wheel event that the picture
    // leaves unused on to its parents, up to the scroll area; a test cannot make a real one,
    // so the notch goes to the picture, which must leave it, and then to the scroll area.
    static void WheelDown() {
        const auto Notch = [](QWidget* Target) {
            // The event carries both the local and the global position, so the point is mapped
            // anew for each target.
            const QPoint At(5, 5);
            QWheelEvent Wheel(At, Target->mapToGlobal(At), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(Target, &Wheel);
            // The answer tells whether the target used the notch: the picture has to leave a plain
            // one, the viewport has to take it.
            return Wheel.isAccepted();
        };
        QVERIFY(!Notch(Form1->Image1));
        QVERIFY(Notch(Scroller().viewport()));
    }

    // A scripted load that reports its progress for about Ms milliseconds or until its
    // progress handler ends it; notes the thread it ran on and how it ended.
    struct SlowLoad {
        // The flags are set on the load's thread and polled on the GUI thread, hence atomic.
        std::atomic<bool> Started = false;
        std::atomic<bool> Ended = false;
        std::atomic<bool> EndedByHandler = false;
        // Not atomic itself: it is written before Started is set and may be read once Started or
        // Ended has been seen.
        std::thread::id Thread;
    };
    // The script keeps a reference to Load and runs on another thread. A test must therefore wait
    // for Ended or EndedByHandler before its Load goes out of scope.
    static void ScriptSlowLoad(SlowLoad& Load, int Ms) {
        TScriptedGraphic::Script = [&Load, Ms](TScriptedGraphic& Graphic) {
            Load.Thread = std::this_thread::get_id();
            Load.Started = true;
            QElapsedTimer Clock;
            Clock.start();
            try {
                while (Clock.elapsed() < Ms) {
                    // The clock is read again after the loop's test and may have passed Ms by
                    // then, so the value is capped at 100. With Ms = 1200, 600 milliseconds give
                    // 50.
                    Graphic.Progress(uint8_t(std::min<qint64>(100, Clock.elapsed() * 100 / Ms)));
                    QThread::msleep(5);
                }
            } catch (...) {
                // Set before Ended, so whoever sees Ended also sees how the load ended.
                Load.EndedByHandler = true;
                Load.Ended = true;
                // Passed on so that the loader learns that its own handler stopped the decode.
                // Swallowed here, the load would look like a success.
                throw;
            }
            Load.Ended = true;
        };
    }

    // Found by object name among all the form's descendants, so the bar may sit at any depth, but
    // renaming it breaks the lookup.
    static QProgressBar& Bar() { return *Form1->findChild<QProgressBar*>("LoadProgress"); }
    static QPushButton& CancelButton() { return *Form1->findChild<QPushButton*>("CancelLoad"); }

private slots:
    void initTestCase() {
        QVERIFY(Folder.isValid());
        // The test path is a relative name here; nothing may lie at it unless a test puts
        // it there.
        QVERIFY(QDir::setCurrent(Folder.path()));
        // Errors land in a list instead of a modal box, which would wait for an answer. One test
        // takes this handler out for a while to see that box.
        Application->OnException = [this](TObject* Sender, const Exception& E) {
            Reports.push_back({Sender, E.Message()});
        };
        // Registered for the whole run so that the viewer picks this class by the file's
        // extension; cleanupTestCase takes it back.
        TPicture::RegisterFileFormat("scripted", "Scripted", GraphicClassOf<TScriptedGraphic>());
    }

    void cleanupTestCase() { TPicture::UnregisterGraphicClass(GraphicClassOf<TScriptedGraphic>()); }

    // Runs before each test and each data row. The list is emptied before the form is created, so
    // an error raised during start-up counts against the test that follows.
    void init() {
        Reports.clear();
        DialogFilters.clear();
        Application->CreateForm(Form1);
        Form1->show();
        // Grabs, paint counts and visibility checks need a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(Form1));
    }

    void cleanup() {
        Form1->hide();
        // The executor and the script may hold references to locals of the test that has just
        // ended, such as Started or a SlowLoad. Both are dropped before the next test can trigger
        // them.
        TOpenPictureDialog::SetExecutor(nullptr);
        TScriptedGraphic::Script = nullptr;
    }

    void startUpShowsTheEpochDistanceReadOnly() {
        QCOMPARE(Form1->Edit1->Text(), std::string("116444736000000000"));
        QVERIFY(Form1->Edit1->ReadOnly());
        Form1->Edit1->setFocus();
        // Typing and erasing are both tried, since the property alone does not prove that the box
        // refuses edits.
        QTest::keyClicks(Form1->Edit1, "12");
        QTest::keyClick(Form1->Edit1, Qt::Key_Backspace);
        QCOMPARE(Form1->Edit1->Text(), std::string("116444736000000000"));
        QVERIFY(Reports.empty());
    }

    // The positions are relative to each control's parent. An empty caption belongs to a control
    // that is not a button, and layout does not compare it.
    void layout_data() {
        QTest::addColumn<QString>("Name");
        QTest::addColumn<QRect>("Geometry");
        QTest::addColumn<QString>("Caption");
        QTest::newRow("Image1") << "Image1" << QRect(8, 35, 105, 105) << "";
        QTest::newRow("Button1") << "Button1" << QRect(8, 4, 75, 25) << "Button1";
        QTest::newRow("Edit1") << "Edit1" << QRect(170, 6, 233, 21) << "";
        QTest::newRow("Button2") << "Button2" << QRect(89, 4, 75, 25) << "Button2";
    }

    void layout() {
        QFETCH(QString, Name);
        QFETCH(QRect, Geometry);
        QFETCH(QString, Caption);
        auto* Control = Form1->findChild<QWidget*>(Name);
        QVERIFY(Control != nullptr);
        QCOMPARE(Control->geometry(), Geometry);
        if (auto* Button = qobject_cast<TButton*>(Control)) {
            QCOMPARE(QString::fromStdString(Button->Caption()), Caption);
        }
    }

    void formAndNonVisualParts() {
        QCOMPARE(Form1->size(), QSize(426, 293));
        QCOMPARE(Form1->Caption(), std::string("Form1"));
        QCOMPARE(Form1->objectName(), QString("Form1"));
        QVERIFY(Form1->Image1->AutoSize());
        // There is no graphic at all before the first load. Other tests rely on this null to tell
        // that nothing was opened.
        QVERIFY(Form1->Image1->Picture().Graphic() == nullptr);
        QCOMPARE(Form1->OpenPictureDialog1->Options(),
                 TOpenPictureDialog::ofHideReadOnly | TOpenPictureDialog::ofPathMustExist |
                     TOpenPictureDialog::ofFileMustExist | TOpenPictureDialog::ofEnableSizing);
        QVERIFY(Application->MainForm() != nullptr);
    }

    void windowCarriesTheApplicationIcon() {
        const QIcon Icon = Form1->windowIcon();
        QCOMPARE(Icon.availableSizes(), QList<QSize>{QSize(32, 32)});
        // A device pixel ratio of 1 is asked for, so a high-resolution screen does not change the
        // size of the image that is checked.
        const QImage Image = Icon.pixmap(QSize(32, 32), 1.0).toImage();
        QCOMPARE(Image.size(), QSize(32, 32));
        QCOMPARE(Image.depth(), 32);
        QVERIFY(Image.hasAlphaChannel());
        // Clear corners around an opaque picture of more than one colour.
        QCOMPARE(qAlpha(Image.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(Image.pixel(16, 16)), 255);
        QVERIFY(Image.pixel(16, 6) != Image.pixel(16, 26));
    }

    void keyboardFocusOrder() {
        QCOMPARE(Form1->Button1->TabOrder(), 0);
        QCOMPARE(Form1->Edit1->TabOrder(), 1);
        QCOMPARE(Form1->Button2->TabOrder(), 2);
        Form1->activateWindow();
        // Without an active window Qt reports no focus widget, and the key presses below would
        // have no target.
        QVERIFY(QTest::qWaitForWindowActive(Form1));
        Form1->Button1->setFocus();
        // Three presses from Button1. The last wraps round to it, so with no picture loaded the
        // picture control is not a stop on the way.
        const QWidget* Expected[] = {Form1->Edit1, Form1->Button2, Form1->Button1};
        for (const QWidget* Next : Expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), Next);
        }
    }

    void enterClicksAFocusedButton() {
        const Qt::Key Keys[] = {Qt::Key_Return, Qt::Key_Enter};
        // Raised before each load, so the two keys open pictures 21 and 22 wide, and neither can
        // pass on the picture the other left behind.
        int Width = 20;
        for (Qt::Key Key : Keys) {
            ScriptDialog(Write("enter.png", RgbPng(++Width, 10)));
            Form1->Button1->setFocus();
            // Key_Enter is the one on the number pad, and Qt delivers it with the keypad modifier.
            QTest::keyClick(Form1->Button1, Key,
                            Key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            WaitForLoad();
            QCOMPARE(Form1->Image1->size(), QSize(Width, 10));
        }
        // Space still clicks; Enter in the edit box clicks nothing.
        ScriptDialog(Write("space.png", RgbPng(31, 10)));
        QTest::keyClick(Form1->Button1, Qt::Key_Space);
        WaitForLoad();
        QCOMPARE(Form1->Image1->size(), QSize(31, 10));
        // The dialog is prepared with a picture 32 wide. Had Enter clicked a button that opens it,
        // the size below would change from 31.
        ScriptDialog(Write("edit.png", RgbPng(32, 10)));
        QTest::keyClick(Form1->Edit1, Qt::Key_Return);
        WaitForLoad();
        QCOMPARE(Form1->Image1->size(), QSize(31, 10));
        QVERIFY(Reports.empty());
    }

    void testImageShipsWithTheViewer() {
        // Found beside the program (the build puts a copy beside this test), and shown as
        // the demo means it: 320 x 200, clear rounded corners over the window's colour.
        QTest::mouseClick(Form1->Button2, Qt::LeftButton);
        WaitForLoad();
        // The message may be evaluated even when the check holds, so it must not index an empty
        // list.
        QVERIFY2(Reports.empty(), Reports.empty() ? "" : Reports[0].Message.c_str());
        QCOMPARE(Form1->Image1->geometry(), QRect(8, 35, 320, 200));
        // RGB32 reads back with alpha 255, so the pixels compare directly with values from qRgb
        // and with the palette's colour.
        const QImage Shot =
            Form1->grab(Form1->Image1->geometry()).toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(Shot.pixel(0, 0), Form1->palette().color(QPalette::Window).rgb());
        // The expected colour follows from the position: red 160 * 255 / 319 = 127, green 40 * 255
        // / 199 = 51, and blue 255 - (127 + 51) / 2 = 166.
        QCOMPARE(Shot.pixel(160, 40), qRgb(160 * 255 / 319, 40 * 255 / 199,
                                           255 - (160 * 255 / 319 + 40 * 255 / 199) / 2));
    }

    void standardHandlingShowsTheMessageAndCarriesOn() {
        // Without OnException the message goes to a modal box of the main form, over it and
        // under its caption, even when no window is active (as right after a dialog); the
        // user closes it.
        const TExceptionEvent Saved = std::exchange(Application->OnException, nullptr);
        Form1->move(150, 120);
        QApplication::setActiveWindow(nullptr);
        BoxSeen Seen;
        // Started before the load, because the box blocks whatever opened it until somebody
        // answers.
        AnswerNextBox(Seen, this);
        LoadThroughDialog(Write("fake.png", Bytes{'G', 'I', 'F', '8', '9', 'a'}));
        // The load may count as finished before its box is up, so the text is waited for on its
        // own.
        QTRY_VERIFY(!Seen.Text.isEmpty());
        // Put back before the comparisons: a failing one leaves the function at once, and later
        // tests would then run without the handler.
        Application->OnException = Saved;
        QCOMPARE(Seen.Text,
                 QString("fake.png is a GIF picture, not a PNG file: Is not a valid PNG !"));
        QCOMPARE(Seen.Parent, static_cast<QWidget*>(Form1));
        QCOMPARE(Seen.Title, QString("Form1"));
        const QPoint Off = Seen.Centre - Form1->geometry().center();
        QVERIFY2(Off.manhattanLength() < 60,
                 qPrintable(QString("%1, %2").arg(Off.x()).arg(Off.y())));

        // A good load after the box shows that the form still works. Reports is empty because the
        // failure went to the box and not to the handler.
        LoadThroughDialog(Write("after.png", RgbPng(25, 15)));
        QVERIFY(Reports.empty());
        QCOMPARE(Form1->Image1->geometry(), QRect(8, 35, 25, 15));
    }

    void dialogLoadSizesTheImageControl() {
        LoadThroughDialog(Write("big.png", RgbPng(300, 200)));
        QVERIFY2(Reports.empty(), Reports.empty() ? "" : Reports[0].Message.c_str());
        QCOMPARE(Form1->Image1->geometry(), QRect(8, 35, 300, 200));
        QCOMPARE(Form1->OpenPictureDialog1->FileName(),
                 QFile::encodeName(Folder.filePath("big.png")).toStdString());

        // The second picture is the smaller one, so the control has to shrink as well as grow.
        LoadThroughDialog(Write("small.png", RgbPng(40, 30)));
        QVERIFY(Reports.empty());
        QCOMPARE(Form1->Image1->geometry(), QRect(8, 35, 40, 30));

        // The dialog offers the registered picture types and all files.
        QCOMPARE(DialogFilters.size(), size_t(2));
        QVERIFY2(DialogFilters[0].contains("Portable Network Graphics (*.png)"),
                 qPrintable(DialogFilters[0].join(" | ")));
        QCOMPARE(DialogFilters[0].last(), QString("All files (*)"));
    }

    void cancelledDialogChangesNothing() {
        LoadThroughDialog(Write("first.png", RgbPng(30, 20)));
        const TGraphic* Before = Form1->Image1->Picture().Graphic();
        QVERIFY(Before != nullptr);
        LoadThroughDialog(QString());
        // Two dialogs were handled, so the second one did open and was cancelled, and the click
        // was not simply ignored.
        QCOMPARE(DialogFilters.size(), size_t(2));
        QVERIFY(Reports.empty());
        // The same object, not an equal one: the picture was neither reloaded nor replaced.
        QCOMPARE(Form1->Image1->Picture().Graphic(), Before);
        QCOMPARE(Form1->Image1->geometry(), QRect(8, 35, 30, 20));
    }

    void dialogRefusesAMissingFile() {
        // Qt's own warning about the missing file is closed as a user would.
        TOpenPictureDialog::SetExecutor([this](QFileDialog& Dialog) {
            Dialog.selectFile(Folder.filePath("missing.png"));
            // Queued before accept(), which shows the warning and does not return until it is
            // closed. The timer fires inside the warning's event loop and finds it as the active
            // modal widget.
            QTimer::singleShot(0, [] {
                if (QWidget* Box = QApplication::activeModalWidget()) {
                    Box->close();
                }
            });
            static_cast<QDialog&>(Dialog).accept();
            // After the refused name the dialog is not accepted, so the viewer is told that
            // nothing was chosen.
            return Dialog.result() == QDialog::Accepted;
        });
        QTest::mouseClick(Form1->Button1, Qt::LeftButton);
        QVERIFY(Reports.empty());
        QVERIFY(Form1->Image1->Picture().Graphic() == nullptr);
    }

    void failedLoadKeepsThePicture_data() {
        QTest::addColumn<QString>("Name");
        QTest::addColumn<Bytes>("Content");
        // The message names the file in its first words; the library's own follow.
        QTest::addColumn<QString>("Starts");
        QTest::addColumn<QString>("Then");
        const Bytes Good = RgbPng(12, 9);
        // Pads a signature to 64 bytes with a neutral filler, so these cases differ in their first
        // bytes and not in length.
        const auto Signed = [](std::initializer_list<uint8_t> Head) {
            Bytes Content(Head);
            Content.resize(64, 0x11);
            return Content;
        };
        const QString NotPng = "Is not a valid PNG !";
        QTest::newRow("GIF") << "fake.png" << Signed({'G', 'I', 'F', '8', '9', 'a'})
                             << "fake.png is a GIF picture, not a PNG file: " << NotPng;
        QTest::newRow("JPEG") << "photo.png" << Signed({0xFF, 0xD8, 0xFF, 0xE0})
                              << "photo.png is a JPEG picture, not a PNG file: " << NotPng;
        QTest::newRow("BMP") << "b.png" << Signed({'B', 'M'})
                             << "b.png is a BMP picture, not a PNG file: " << NotPng;
        QTest::newRow("WebP") << "w.png"
                              << Signed({'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'})
                              << "w.png is a WebP picture, not a PNG file: " << NotPng;
        QTest::newRow("TIFF") << "t.png" << Signed({'M', 'M', 0, '*'})
                              << "t.png is a TIFF picture, not a PNG file: " << NotPng;
        QTest::newRow("no known signature") << "junk.png" << Signed({'j', 'u', 'n', 'k'})
                                            << "junk.png is not a PNG file: " << NotPng;
        // The picture is sound except for the stored checksum of its first IDAT chunk.
        QTest::newRow("bad CRC") << "damaged.png" << WithBadCrc(Good, "IDAT")
                                 << "damaged.png is damaged: "
                                 << "CRC error";
        PngBuilder Huge;
        // The header claims 70000 x 70000 but no rows are given. At three bytes a pixel the
        // picture would need 14.7 thousand million bytes, so it has to be refused on its stated
        // size.
        Huge.Image = {70000, 70000, 8, 2, 0, {}};
        QTest::newRow("over the size limit")
            << "huge.png" << Huge.Build() << "huge.png is too big to open: "
            << "70000 x 70000";
        QTest::newRow("unknown extension")
            << "picture.xyz" << Good << "picture.xyz is not a kind of picture this viewer opens: "
            << "Unknown picture file extension (.xyz)";
        // The signature takes 8 bytes and IHDR 25, so the next chunk starts at 33 and its data at
        // 41. Fifty bytes end nine bytes into that data. An empty last column matches any words,
        // and the length check in the test still asks for some.
        QTest::newRow("ends inside IDAT")
            << "short.png" << Bytes(Good.begin(), Good.begin() + 50) << "short.png is cut short: "
            << "";
        QTest::newRow("empty") << "empty.png" << Bytes{} << "empty.png is empty: "
                               << "";
    }

    void failedLoadKeepsThePicture() {
        QFETCH(QString, Name);
        QFETCH(Bytes, Content);
        QFETCH(QString, Starts);
        QFETCH(QString, Then);
        // A good picture comes first, so there is something to keep when the second load fails.
        LoadThroughDialog(Write("kept.png", RgbPng(30, 20)));
        const TGraphic* Before = Form1->Image1->Picture().Graphic();
        QVERIFY(Reports.empty());

        LoadThroughDialog(Write(Name, Content));
        QCOMPARE(Reports.size(), size_t(1));
        // The load ends later, through the event loop, yet the error still has to name the button
        // that started it.
        QCOMPARE(Reports[0].Sender, static_cast<TObject*>(Form1->Button1));
        const QString Got = QString::fromStdString(Reports[0].Message);
        // Every message carries the library's own words after the sentence.
        QVERIFY2(Got.startsWith(Starts) && Got.mid(Starts.size()).contains(Then) &&
                     Got.size() > Starts.size(),
                 qPrintable(Got));
        QCOMPARE(Form1->Image1->Picture().Graphic(), Before);
        QCOMPARE(Form1->Image1->geometry(), QRect(8, 35, 30, 20));
    }

    void slowLoadLeavesTheWindowAlive() {
        SlowLoad Load;
        // Long enough for the bar to appear, be watched and go away again within one load.
        ScriptSlowLoad(Load, 1200);
        PaintCounter Painted;
        Form1->Image1->installEventFilter(&Painted);
        ScriptDialog(Write("slow.scripted", Bytes{}));
        QElapsedTimer Clock;
        Clock.start();
        QTest::mouseClick(Form1->Button1, Qt::LeftButton);
        // The click has returned while the script is still running, so the decode did not hold up
        // the caller.
        QVERIFY(PictureLoading(*Form1));
        QCOMPARE(Form1->cursor().shape(), Qt::WaitCursor);
        bool BarTooEarly = false;
        int BarChecks = 0;
        int LastValue = -1;
        while (PictureLoading(*Form1) && Clock.elapsed() < 10000) {
            // Asks for a paint on every round, about every 20 milliseconds. Should the GUI thread
            // be blocked, these would not be served and the count below would stay low.
            Form1->Image1->update();
            QTest::qWait(20);
            const qint64 At = Clock.elapsed();
            if (At < 400 && Bar().isVisible())
                BarTooEarly = true;
            // Checked between 700 and 1050 milliseconds, clear of the end at 1200. From 400 to 700
            // nothing is asked, which leaves the exact moment of appearance open.
            if (At > 700 && At < 1050 && PictureLoading(*Form1)) {
                QVERIFY(Bar().isVisible() && CancelButton().isVisible());
                QVERIFY(Bar().value() >= LastValue);
                LastValue = Bar().value();
                ++BarChecks;
            }
        }
        Form1->Image1->removeEventFilter(&Painted);
        QVERIFY(!BarTooEarly);
        QVERIFY(BarChecks > 3);
        // The first check comes after 700 of 1200 milliseconds, when the script reports at least
        // 58 percent, so 50 leaves room for a late update.
        QVERIFY2(LastValue >= 50, qPrintable(QString::number(LastValue)));
        // The GUI thread kept painting while another thread decoded.
        QVERIFY2(Painted.Paints > 20, qPrintable(QString::number(Painted.Paints)));
        // The script ran to its own end and was not stopped from outside. Having seen Ended, the
        // test may read Thread.
        QVERIFY(Load.Ended && !Load.EndedByHandler);
        QVERIFY(Load.Thread != std::this_thread::get_id());
        QVERIFY2(Reports.empty(), Reports.empty() ? "" : Reports[0].Message.c_str());
        QCOMPARE(Form1->Image1->size(), QSize(300, 200));
        QCOMPARE(Form1->cursor().shape(), Qt::ArrowCursor);
        QVERIFY(!Bar().isVisible() && !CancelButton().isVisible());
    }

    void cancelKeepsThePreviousPicture_data() {
        QTest::addColumn<bool>("ByEscape");
        QTest::newRow("Escape") << true;
        QTest::newRow("Cancel button") << false;
    }

    void cancelKeepsThePreviousPicture() {
        QFETCH(bool, ByEscape);
        LoadThroughDialog(Write("kept.png", RgbPng(30, 20)));
        const TGraphic* Before = Form1->Image1->Picture().Graphic();
        Form1->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Form1));

        SlowLoad Load;
        // Twenty seconds is far longer than the test needs, so an early end can come from the
        // cancellation.
        ScriptSlowLoad(Load, 20000);
        ScriptDialog(Write("endless.scripted", Bytes{}));
        QTest::mouseClick(Form1->Button1, Qt::LeftButton);
        // The button appears some time after the load starts, and it cannot be clicked before
        // that.
        QTRY_VERIFY(CancelButton().isVisible());
        if (ByEscape)
            QTest::keyClick(Form1->Button1, Qt::Key_Escape);
        else
            QTest::mouseClick(&CancelButton(), Qt::LeftButton);
        // Checked without waiting: the form drops the load at once, although its thread may still
        // be on the way to its next progress report.
        QVERIFY(!PictureLoading(*Form1));
        QVERIFY(!Bar().isVisible() && !CancelButton().isVisible());
        QCOMPARE(Form1->cursor().shape(), Qt::ArrowCursor);
        // The decode itself ends through its progress handler, and shows nothing.
        QTRY_VERIFY(Load.EndedByHandler);
        // Gives a late result or error from the ended thread time to arrive, so the checks below
        // would catch it.
        QTest::qWait(50);
        QVERIFY(Reports.empty());
        QCOMPARE(Form1->Image1->Picture().Graphic(), Before);
        QCOMPARE(Form1->Image1->geometry(), QRect(8, 35, 30, 20));
    }

    void aNewOpenReplacesARunningLoad() {
        // A click during a load is answered at once, not replayed after it.
        SlowLoad Load;
        ScriptSlowLoad(Load, 20000);
        ScriptDialog(Write("endless.scripted", Bytes{}));
        QTest::mouseClick(Form1->Button1, Qt::LeftButton);
        // The second click must meet a decode that is under way, not one that has yet to start.
        QTRY_VERIFY(Load.Started);
        QTest::mouseClick(Form1->Button2, Qt::LeftButton);
        WaitForLoad();
        QTRY_VERIFY(Load.EndedByHandler);
        QTest::qWait(50);
        QVERIFY2(Reports.empty(), Reports.empty() ? "" : Reports[0].Message.c_str());
        // The viewer's own picture is 320 x 200 and the scripted one 300 x 200, so the size tells
        // which load won.
        QCOMPARE(Form1->Image1->size(), QSize(320, 200));
    }

    void paintsOnlyTheExposedPart() {
        LoadThroughDialog(Write("clip.scripted", Bytes{}));
        QVERIFY(Reports.empty());
        QApplication::processEvents(); // the load's own repaint of the whole control
        TScriptedGraphic::Clips.clear();
        // repaint() paints before it returns, so the note is there for the next line. QRect takes
        // a width and a height while TRect holds edges: 10 + 200 = 210 and 50 + 20 = 70.
        Form1->Image1->repaint(QRect(10, 50, 200, 20));
        QCOMPARE(TScriptedGraphic::Clips.size(), size_t(1));
        const TRect Got = TScriptedGraphic::Clips[0];
        QVERIFY2(
            Got == Rect(10, 50, 210, 70),
            qPrintable(
                QString("%1 %2 %3 %4").arg(Got.Left).arg(Got.Top).arg(Got.Right).arg(Got.Bottom)));
    }

    void bigPaintMemoryGoesWithThePicture() {
        // A window big enough for a paint whose memory is kept for the next one.
        Form1->resize(1500, 1100);
        LoadThroughDialog(Write("big.png", RgbPng(1600, 1200)));
        Form1->repaint();
        // The shift binds tighter than the comparison, so the limit is 4 * 1048576 = 4194304
        // bytes.
        QVERIFY(PngRender::KeptPaintBytes() > size_t(4) << 20);
        LoadThroughDialog(Write("dot.png", RgbPng(1, 1)));
        Form1->repaint();
        // A small picture has been painted since, so the memory must not merely be reused: it has
        // to be given back.
        QCOMPARE(PngRender::KeptPaintBytes(), size_t(0));
        QVERIFY(Reports.empty());
    }

    void bigPictureScrollsToItsLastPixels() {
        LoadThroughDialog(Write("big.png", RgbPng(2000, 1500)));
        QVERIFY(Reports.empty());
        QCOMPARE(Form1->Image1->geometry(), QRect(8, 35, 2000, 1500));
        QScrollBar* Across = Scroller().horizontalScrollBar();
        QScrollBar* Down = Scroller().verticalScrollBar();
        QTRY_VERIFY(Across->isVisible() && Down->isVisible());
        // The range covers the 35 pixels above the picture and its 1500 rows, less what the
        // viewport shows at once, with no margin at the foot.
        QCOMPARE(Down->maximum(), 35 + 1500 - Scroller().viewport()->height());

        // The wheel takes the picture up to its last row; the bar across to its last column.
        for (int Notch = 0; Notch < 200 && Down->value() < Down->maximum(); ++Notch) {
            // A failed check inside WheelDown leaves that function but not this loop. The limit of
            // 200 notches ends it if the bar does not move.
            WheelDown();
        }
        QCOMPARE(Down->value(), Down->maximum());
        Across->setValue(Across->maximum());

        const QImage Shot = Form1->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect Visible(Scroller().viewport()->mapTo(Form1, QPoint(0, 0)),
                            Scroller().viewport()->size());
        for (int Y = 1497; Y < 1500; ++Y) {
            for (int X = 1997; X < 2000; ++X) {
                const QPoint At = Form1->Image1->mapTo(Form1, QPoint(X, Y));
                // The pixel has to lie inside the viewport. Under a scroll bar or outside the form
                // the grab would hold something else.
                QVERIFY2(Visible.contains(At), qPrintable(QString("(%1, %2)").arg(X).arg(Y)));
                // The mask repeats the wrapping of RgbPng: for X = 1999 red is 13993 & 255 = 169,
                // and for Y = 1499 green is 16489 & 255 = 105.
                QCOMPARE(Shot.pixel(At), qRgb((X * 7) & 255, (Y * 11) & 255, (X + Y) & 255));
            }
        }
        // Scrolling leaves the control's place within its parent as it was; what moves is the
        // parent.
        QCOMPARE(Form1->Image1->geometry(), QRect(8, 35, 2000, 1500));
    }

    void smallPictureAfterABigOneNeedsNoBars() {
        LoadThroughDialog(Write("big.png", RgbPng(2000, 1500)));
        QTRY_VERIFY(Scroller().verticalScrollBar()->isVisible());
        // Scrolls away from the top first, so an offset left over from the big picture would show
        // in the position checked below.
        WheelDown();
        LoadThroughDialog(Write("small.png", RgbPng(40, 30)));
        QVERIFY(Reports.empty());
        QTRY_VERIFY(!Scroller().verticalScrollBar()->isVisible());
        QVERIFY(!Scroller().horizontalScrollBar()->isVisible());
        QCOMPARE(Form1->Image1->mapTo(Form1, QPoint(0, 0)), QPoint(8, 35));
        // With both bars gone the viewport has the form's whole client size again.
        QCOMPARE(Scroller().viewport()->size(), QSize(426, 293));
    }

    void paintsThePicturesPixels_data() {
        QTest::addColumn<PaintCase>("Case");
        QTest::newRow("RGB, rows padded") << OpaqueRgb();
        QTest::newRow("opaque, background chunk") << OpaqueWithBackgroundChunk();
        QTest::newRow("palette") << PaletteImage();
        QTest::newRow("palette with tRNS") << PaletteWithTransparency();
        QTest::newRow("grey") << GreyImage();
        QTest::newRow("soft edge") << SoftEdge(false);
        QTest::newRow("soft edge, background chunk") << SoftEdge(true);
    }

    void paintsThePicturesPixels() {
        QFETCH(PaintCase, Case);
        LoadThroughDialog(Write("paint.png", Case.Png));
        QVERIFY2(Reports.empty(), Reports.empty() ? "" : Reports[0].Message.c_str());
        QCOMPARE(Form1->Image1->size(), Case.Expected.size());

        // The window as the user sees it, cut to where the control lies on it.
        const QRect Where(Form1->Image1->mapTo(Form1, QPoint(0, 0)), Form1->Image1->size());
        const QImage Shot = Form1->grab(Where).toImage().convertToFormat(QImage::Format_RGB32);
        const QRgb Window = Form1->palette().color(QPalette::Window).rgb();
        // The pixel loop takes its limits from Shot, so both sizes must agree. A screen scale
        // other than 1 would also show here.
        QCOMPARE(Shot.size(), Case.Expected.size());
        for (int Y = 0; Y < Shot.height(); ++Y) {
            for (int X = 0; X < Shot.width(); ++X) {
                const QRgb Want = OverWindow(Case.Expected.pixel(X, Y), Window);
                // Compared by hand, so a mismatch is reported with its position and both colours
                // in hexadecimal.
                if (Shot.pixel(X, Y) != Want) {
                    QFAIL(qPrintable(QString("pixel (%1, %2) is %3, expected %4")
                                         .arg(X)
                                         .arg(Y)
                                         .arg(Shot.pixel(X, Y), 8, 16)
                                         .arg(Want, 8, 16)));
                }
            }
        }
    }

    void newPictureStartsAtTheTopLeft() {
        LoadThroughDialog(Write("big.png", RgbPng(2000, 1500)));
        QScrollBar* Across = Scroller().horizontalScrollBar();
        QScrollBar* Down = Scroller().verticalScrollBar();
        QTRY_VERIFY(Down->isVisible());
        Across->setValue(Across->maximum());
        Down->setValue(Down->maximum());
        // Still larger than the window both ways, so the bars stay in use and their zeros come
        // from a reset, not from a range that vanished.
        LoadThroughDialog(Write("other.png", RgbPng(1800, 1400)));
        QVERIFY(Reports.empty());
        QCOMPARE(Across->value(), 0);
        QCOMPARE(Down->value(), 0);
    }

    void zoomKeysStepFitAndReturn() {
        LoadThroughDialog(Write("zoom.png", RgbPng(40, 30)));
        Form1->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Form1));
        const auto Press = [](Qt::Key Key, Qt::KeyboardModifiers Modifiers) {
            // The keys go to Button1 and not to the picture, so they must work wherever the focus
            // is in the form.
            QTest::keyClick(Form1->Button1, Key, Modifiers);
            return Form1->Image1->size();
        };
        // The levels met here are 1.5 and 2 going up and two thirds going down: 40 x 30 becomes 60
        // x 45, 80 x 60 and, rounded, 27 x 20. The equals key acts as plus.
        QCOMPARE(Press(Qt::Key_Plus, Qt::ControlModifier), QSize(60, 45));
        QCOMPARE(Press(Qt::Key_Equal, Qt::ControlModifier), QSize(80, 60));
        QCOMPARE(Press(Qt::Key_Minus, Qt::ControlModifier), QSize(60, 45));
        QCOMPARE(Press(Qt::Key_Minus, Qt::ControlModifier), QSize(40, 30));
        QCOMPARE(Press(Qt::Key_Minus, Qt::ControlModifier), QSize(27, 20));
        QCOMPARE(Press(Qt::Key_0, Qt::ControlModifier), QSize(40, 30));
        // Fitted within the client area with the layout's margin of 8 on the right and foot.
        QCOMPARE(Press(Qt::Key_F, Qt::NoModifier), QSize(333, 250));
        QCOMPARE(Form1->Image1->mapTo(Form1, QPoint(0, 0)), QPoint(8, 35));
        QTRY_VERIFY(!Scroller().verticalScrollBar()->isVisible());

        // Ctrl+wheel: the next level above, the picture's point under the pointer kept.
        const QPoint At(100, 60);
        QWidget* View = Scroller().viewport();
        // Taken before the wheel event, since the zoom changes both the control's size and the
        // scroll position.
        const QPoint Anchor = Form1->Image1->mapTo(View, At);
        const QPointF OnPicture = QPointF(At) * 30 / 250; // the fitted zoom is 250 / 30
        QWheelEvent Wheel(At, Form1->Image1->mapToGlobal(At), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(Form1->Image1, &Wheel);
        QVERIFY(Wheel.isAccepted());
        QCOMPARE(Form1->Image1->size(), QSize(480, 360));
        // The point (100, 60) is (12, 7.2) on the picture, and at zoom 12 it lies at (144, 86) in
        // the control. That place must be where the pointer was, give or take two pixels for
        // rounding to whole ones.
        const QPoint Now = Form1->Image1->mapTo(View, (OnPicture * 12).toPoint());
        QVERIFY2((Now - Anchor).manhattanLength() <= 2,
                 qPrintable(QString("%1, %2").arg(Now.x()).arg(Now.y())));
        QVERIFY(Reports.empty());
    }

    void zoomedPicturesShowEveryPixel() {
        // Enlarged: blocks of the pixel's own colour, to the picture's last pixel once
        // scrolled; reduced: neighbours averaged.
        LoadThroughDialog(Write("zoom.png", RgbPng(300, 200)));
        TImage& Image = *Form1->Image1;
        for (double Zoom : {2.0, 1.5, 4.0}) {
            Image.SetZoom(Zoom);
            QCOMPARE(Image.size(), QSize(int(300 * Zoom), int(200 * Zoom)));
            QScrollBar* Across = Scroller().horizontalScrollBar();
            QScrollBar* Down = Scroller().verticalScrollBar();
            QTRY_VERIFY(Down->isVisible());
            Across->setValue(Across->maximum());
            Down->setValue(Down->maximum());
            // The viewport's top left corner in the picture's own coordinates, so that the grab
            // covers the part on screen.
            const QRect Shown(Image.mapFrom(Scroller().viewport(), QPoint(0, 0)),
                              Scroller().viewport()->size());
            const QRect Part = Shown.intersected(Image.rect());
            // Scrolled to the end, the visible part must reach the last enlarged pixel.
            QCOMPARE(Part.bottomRight(), Image.rect().bottomRight());
            const QImage Shot = Image.grab(Part).toImage().convertToFormat(QImage::Format_RGB32);
            // Steps of 7 and 5 keep the number of samples down while still reaching different
            // places within the blocks.
            for (int Y = 0; Y < Shot.height(); Y += 7) {
                for (int X = 0; X < Shot.width(); X += 5) {
                    // Truncation finds the source pixel of a screen pixel. At zoom 1.5 columns 3
                    // and 4 both come from source column 2, and column 5 from 3.
                    const int Px = int((Part.x() + X) / Zoom);
                    const int Py = int((Part.y() + Y) / Zoom);
                    const QRgb Want = qRgb((Px * 7) & 255, (Py * 11) & 255, (Px + Py) & 255);
                    if (Shot.pixel(X, Y) != Want)
                        QFAIL(qPrintable(QString("zoom %1: (%2, %3)").arg(Zoom).arg(X).arg(Y)));
                }
            }
        }

        // A small reduction is kept whole, a big one reduced as it is exposed.
        for (uint32_t Side : {64u, 6000u}) {
            PngBuilder B;
            B.Image = {Side, Side / 2, 8, 0, 0, {}};
            for (uint32_t Y = 0; Y < Side / 2; ++Y) {
                Bytes Row;
                // A chequerboard of single pixels: any 2 x 2 block holds two black and two white
                // ones. At half size the average is 127.5, while a reduction that picks one pixel
                // would show 0 or 255.
                for (uint32_t X = 0; X < Side; ++X)
                    Row.push_back((X + Y) % 2 == 0 ? 0 : 255);
                B.Image.Rows.push_back(Row);
            }
            LoadThroughDialog(Write("checks.png", B.Build()));
            Image.SetZoom(0.5);
            QCOMPARE(Image.size(), QSize(int(Side / 2), int(Side / 4)));
            // Limits the grab to 300 x 200. The small picture is 32 x 16 at half size and is taken
            // whole.
            const QRect Part = QRect(0, 0, 300, 200).intersected(Image.rect());
            const QImage Shot = Image.grab(Part).toImage().convertToFormat(QImage::Format_RGB32);
            for (int Y = 0; Y < Shot.height(); ++Y)
                for (int X = 0; X < Shot.width(); ++X)
                    QVERIFY2(std::abs(qGray(Shot.pixel(X, Y)) - 128) <= 2,
                             qPrintable(QString("%1: (%2, %3) is %4")
                                            .arg(Side)
                                            .arg(X)
                                            .arg(Y)
                                            .arg(qGray(Shot.pixel(X, Y)))));
        }
        QVERIFY(Reports.empty());
    }

    void pictureKeysScrollIt() {
        LoadThroughDialog(Write("big.png", RgbPng(2000, 1500)));
        QScrollBar* Across = Scroller().horizontalScrollBar();
        QScrollBar* Down = Scroller().verticalScrollBar();
        QTRY_VERIFY(Down->isVisible());
        Form1->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Form1));
        // The picture comes after the layout's three stops, and takes the focus by a click.
        QCOMPARE(Form1->Button2->TabOrder(), 2);
        QCOMPARE(TabOrderOf(*Form1->Image1), 3);
        // The keys below go to the picture, so it must first hold the focus.
        QTest::mouseClick(Form1->Image1, Qt::LeftButton, {}, QPoint(20, 20));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Form1->Image1));

        const auto Press = [](Qt::Key Key) { QTest::keyClick(Form1->Image1, Key); };
        Press(Qt::Key_Down);
        QCOMPARE(Down->value(), Down->singleStep());
        Press(Qt::Key_Right);
        QCOMPARE(Across->value(), Across->singleStep());
        Press(Qt::Key_PageDown);
        // The single step from the Down key is still in the value, so the page is added to it.
        QCOMPARE(Down->value(), Down->singleStep() + Down->pageStep());
        Press(Qt::Key_End);
        QCOMPARE(Down->value(), Down->maximum());
        Press(Qt::Key_Up);
        QCOMPARE(Down->value(), Down->maximum() - Down->singleStep());
        Press(Qt::Key_Home);
        QCOMPARE(Down->value(), 0);
        Press(Qt::Key_Left);
        QCOMPARE(Across->value(), 0);
        // The arrow keys were used for scrolling and did not carry the focus to another control.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Form1->Image1));
    }

    void dropOpensOnePngFile_data() {
        QTest::addColumn<QList<QUrl>>("Urls");
        QTest::addColumn<bool>("Taken");
        // Writes a valid PNG under whatever name is given. The text file therefore has picture
        // content too, and is refused for its name.
        const auto Local = [this](const QString& Name) {
            return QUrl::fromLocalFile(Write(Name, RgbPng(33, 22)));
        };
        // A folder whose name ends like a picture's: the extension alone must not be enough.
        QDir(Folder.path()).mkdir("folder.png");
        QTest::newRow("a PNG file") << QList<QUrl>{Local("drop.png")} << true;
        QTest::newRow("capital extension") << QList<QUrl>{Local("DROP2.PNG")} << true;
        QTest::newRow("a text file") << QList<QUrl>{Local("notes.txt")} << false;
        QTest::newRow("two files") << QList<QUrl>{Local("a.png"), Local("b.png")} << false;
        QTest::newRow("a folder") << QList<QUrl>{QUrl::fromLocalFile(Folder.filePath("folder.png"))}
                                  << false;
        QTest::newRow("a remote file") << QList<QUrl>{QUrl("https://example.org/x.png")} << false;
        QTest::newRow("text only") << QList<QUrl>{} << false;
    }

    void dropOpensOnePngFile() {
        QFETCH(QList<QUrl>, Urls);
        QFETCH(bool, Taken);
        // The events keep a pointer to the data, so it has to live until both have been handled.
        QMimeData Data;
        if (Urls.isEmpty())
            Data.setText("some text");
        else
            Data.setUrls(Urls);
        const QPoint At(200, 150);
        QDragEnterEvent Enter(At, Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Form1, &Enter);
        QCOMPARE(Enter.isAccepted(), Taken);
        // Sent even when the enter event was refused, so the drop handler has to judge the data
        // for itself.
        QDropEvent Drop(At, Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Form1, &Drop);
        QCOMPARE(Drop.isAccepted(), Taken);
        WaitForLoad();
        QVERIFY(Reports.empty());
        QCOMPARE(Form1->Image1->Picture().Graphic() != nullptr, Taken);
        if (Taken) {
            QCOMPARE(Form1->Image1->size(), QSize(33, 22));
            QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Form1->Image1));
        }
    }

    void commandLineOpensTheFirstPicture_data() {
        QTest::addColumn<QStringList>("Arguments");
        QTest::addColumn<QSize>("Size");
        QTest::addColumn<QString>("Failure");
        Write("cmd.png", RgbPng(41, 17));
        // A leading dash looks like an option; after a bare -- it has to be taken as a file name.
        Write("-dash.png", RgbPng(19, 23));
        QTest::newRow("a relative name") << QStringList{"cmd.png"} << QSize(41, 17) << "";
        // The names are relative and resolve because initTestCase made Folder the current
        // directory. An invalid QSize marks the rows that open no picture.
        QTest::newRow("after --") << QStringList{"--", "-dash.png"} << QSize(19, 23) << "";
        QTest::newRow("a missing file") << QStringList{"missing.png"} << QSize() << "missing.png";
        QTest::newRow("none") << QStringList{} << QSize() << "";
    }

    void commandLineOpensTheFirstPicture() {
        QFETCH(QStringList, Arguments);
        QFETCH(QSize, Size);
        QFETCH(QString, Failure);
        std::vector<QByteArray> Storage{"pngviewer"};
        for (const QString& A : Arguments)
            Storage.push_back(A.toLocal8Bit());
        // The pointers are taken once Storage is complete, and Storage has to stay alive for the
        // call. The list ends with a null that the count leaves out, as for main.
        std::vector<char*> Argv;
        for (QByteArray& A : Storage)
            Argv.push_back(A.data());
        Argv.push_back(nullptr);
        OpenCommandLinePicture(*Form1, int(Storage.size()), Argv.data());
        WaitForLoad();
        if (Failure.isEmpty()) {
            QVERIFY(Reports.empty());
        } else {
            QCOMPARE(Reports.size(), size_t(1));
            QCOMPARE(Reports[0].Sender, static_cast<TObject*>(Form1));
            // The argument was a relative name, but the message must give the full path so that
            // the user can see where the viewer looked.
            QVERIFY2(QString::fromStdString(Reports[0].Message).contains(Folder.filePath(Failure)),
                     Reports[0].Message.c_str());
        }
        QCOMPARE(Form1->Image1->Picture().Graphic() != nullptr, Size.isValid());
        if (Size.isValid())
            QCOMPARE(Form1->Image1->size(), Size);
    }

    void dialogStartsWhereTheLastPictureCameFrom() {
        QVERIFY(QDir(Folder.path()).mkpath("elsewhere"));
        const QString Picture = Write("elsewhere/last.png", RgbPng(12, 12));
        const std::string Arg = QFile::encodeName(Picture).toStdString();
        char* Argv[] = {const_cast<char*>("pngviewer"), const_cast<char*>(Arg.c_str()), nullptr};
        OpenCommandLinePicture(*Form1, 2, Argv);
        WaitForLoad();
        QVERIFY(Reports.empty());
        const QString Elsewhere = QDir(Folder.filePath("elsewhere")).absolutePath();
        // Kept in the user's settings file, for the next run.
        QFile Settings(qEnvironmentVariable("XDG_CONFIG_HOME") + "/PngImage/pngviewer.conf");
        // main points XDG_CONFIG_HOME at a temporary folder, so this is the file of the present
        // run.
        QVERIFY(Settings.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(Settings.readAll()).contains(Elsewhere));

        // The test image is the viewer's own, not a picture of the user's folders.
        QTest::mouseClick(Form1->Button2, Qt::LeftButton);
        WaitForLoad();
        // Button2 has just loaded a picture from another place, and the remembered folder must not
        // have followed it.
        QCOMPARE(QString::fromStdString(LastPictureFolder()), Elsewhere);

        // Ctrl+O opens the dialog there.
        QString Started;
        // Notes the folder and answers as a cancelled dialog would, so no load follows.
        TOpenPictureDialog::SetExecutor([&Started](QFileDialog& Dialog) {
            Started = Dialog.directory().absolutePath();
            return false;
        });
        Form1->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(Form1));
        // The dialog runs within the key press, so Started is filled in when the call returns.
        QTest::keyClick(Form1->Button1, Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(Started, Elsewhere);
        QVERIFY(Reports.empty());
    }
};

int main(int argc, char** argv) {
    // The viewer's settings go to a folder of this run's own.
    QTemporaryDir Settings;
    // Set before Initialize, so the variable is in place before any of the viewer's code can look
    // for its settings.
    if (!Settings.isValid() || !qputenv("XDG_CONFIG_HOME", QFile::encodeName(Settings.path())))
        return 1;
    Application->Initialize();
    int Result = 0;
    {
        // A block of its own, so the test object and its temporary folder are gone before Finalize
        // takes the application down.
        TestViewerForm Test;
        Result = QTest::qExec(&Test, argc, argv);
    }
    Application->Finalize();
    // QTest's count of failures becomes the exit code, so a run that passes ends with 0.
    return Result;
}

#include "test_viewer_form.moc"
