#include "ViewerInput.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>

#include "PictureLoad.h"
#include "Unit1.h"
#include "platform/Picture.h"

namespace {

// Each level is a little over a third more than the one before, and every enlargement is
// a whole or a half number, so that the blocks of pixels stay alike.
constexpr double ZoomSteps[] = {1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4, 1.0 / 3, 1.0 / 2,
                                2.0 / 3,  1.0,      1.5,     2.0,     3.0,     4.0,     6.0,
                                8.0,      12.0,     16.0,    24.0,    32.0,    48.0,    64.0};
// The zoomed picture's longest side, so that the control stays well within what Qt lays out.
constexpr double MaxZoomedSide = 1 << 20;
// Space left around a fitted picture on the right and at the foot, as on the left.
constexpr int FitMargin = 8;

// The one local picture file of a format the picture registry knows, or empty.
QString DroppedPicture(const QMimeData* Data) {
    if (Data == nullptr || !Data->hasUrls() || Data->urls().size() != 1)
        return {};
    const QUrl Url = Data->urls().first();
    if (!Url.isLocalFile())
        return {};
    const QFileInfo File(Url.toLocalFile());
    if (!File.isFile())
        return {};
    const QString Suffix = File.suffix();
    for (const TFileFormat& Format : TPicture::FileFormats())
        if (Suffix.compare(QString::fromStdString(Format.Extension), Qt::CaseInsensitive) == 0)
            return File.absoluteFilePath();
    return {};
}

class TViewerInput : public QObject {
public:
    explicit TViewerInput(TForm1& Form) : QObject(&Form), FForm(Form) {
        const auto Key = [this](QKeySequence Keys, auto Action) {
            connect(new QShortcut(Keys, &FForm), &QShortcut::activated, this, Action);
        };
        Key(QKeySequence(Qt::CTRL | Qt::Key_O),
            [this] { CallHandler(FForm.Button1, [this] { FForm.Button1Click(FForm.Button1); }); });
        Key(QKeySequence::ZoomIn, [this] { Step(+1, ViewCentre()); });
        Key(QKeySequence(Qt::CTRL | Qt::Key_Equal), [this] { Step(+1, ViewCentre()); });
        Key(QKeySequence::ZoomOut, [this] { Step(-1, ViewCentre()); });
        Key(QKeySequence(Qt::CTRL | Qt::Key_0), [this] { ZoomTo(1.0, ViewCentre()); });
        Key(QKeySequence(Qt::Key_F), [this] { Fit(); });

        FForm.setAcceptDrops(true);
        // A read-only box takes no text, so drops on it go to the window.
        FForm.Edit1->setAcceptDrops(false);
        FForm.installEventFilter(this);
        FForm.Image1->installEventFilter(this);
        FForm.Image1->setFocusPolicy(Qt::NoFocus);
    }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        switch (Event->type()) {
        case QEvent::Show:
            // The scroll area exists once the form is built; a wheel over the window outside
            // the picture reaches its viewport.
            if (Watched == &FForm && !FViewportWatched && FForm.ScrollBox() != nullptr) {
                FForm.ScrollBox()->viewport()->installEventFilter(this);
                FViewportWatched = true;
            }
            break;
        case QEvent::DragEnter:
        case QEvent::DragMove:
            if (Watched == &FForm) {
                auto* Drag = static_cast<QDragMoveEvent*>(Event);
                if (DroppedPicture(Drag->mimeData()).isEmpty())
                    Drag->ignore();
                else
                    Drag->acceptProposedAction();
                return true;
            }
            break;
        case QEvent::Drop:
            if (Watched == &FForm) {
                auto* Drop = static_cast<QDropEvent*>(Event);
                const QString File = DroppedPicture(Drop->mimeData());
                if (File.isEmpty()) {
                    Drop->ignore();
                } else {
                    Drop->acceptProposedAction();
                    CallHandler(&FForm, [&] {
                        LoadPicture(FForm, *FForm.Image1, QFile::encodeName(File).toStdString(),
                                    &FForm);
                    });
                }
                return true;
            }
            break;
        case QEvent::Wheel:
            return Watched != &FForm &&
                   Wheel(*static_cast<QWidget*>(Watched), *static_cast<QWheelEvent*>(Event));
        case QEvent::KeyPress:
            return Watched == FForm.Image1 && ScrollKey(*static_cast<QKeyEvent*>(Event));
        default:
            break;
        }
        return false;
    }

private:
    QScrollBar* Across() const { return FForm.ScrollBox()->horizontalScrollBar(); }
    QScrollBar* Down() const { return FForm.ScrollBox()->verticalScrollBar(); }

    QPoint ViewCentre() const { return FForm.ScrollBox()->viewport()->rect().center(); }

    bool HasPicture() const {
        if (FForm.ScrollBox() == nullptr)
            return false;
        const TPicture& Picture = FForm.Image1->Picture();
        return Picture.Graphic() != nullptr && Picture.Width() > 0 && Picture.Height() > 0;
    }

    bool Wheel(QWidget& Over, QWheelEvent& Event) {
        if (!(Event.modifiers() & Qt::ControlModifier))
            return false;
        // A notch is 120; touch pads send parts of one, which add up.
        FWheelRest += Event.angleDelta().y();
        const int Notches = FWheelRest / 120;
        FWheelRest -= Notches * 120;
        const QPoint At = Over.mapTo(FForm.ScrollBox()->viewport(), Event.position().toPoint());
        for (int I = 0; I < std::abs(Notches); ++I)
            Step(Notches > 0 ? +1 : -1, At);
        Event.accept();
        return true;
    }

    bool ScrollKey(const QKeyEvent& Event) {
        if (Event.modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier))
            return false;
        switch (Event.key()) {
        case Qt::Key_Up:
            Down()->triggerAction(QAbstractSlider::SliderSingleStepSub);
            return true;
        case Qt::Key_Down:
            Down()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            return true;
        case Qt::Key_Left:
            Across()->triggerAction(QAbstractSlider::SliderSingleStepSub);
            return true;
        case Qt::Key_Right:
            Across()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            return true;
        case Qt::Key_PageUp:
            Down()->triggerAction(QAbstractSlider::SliderPageStepSub);
            return true;
        case Qt::Key_PageDown:
            Down()->triggerAction(QAbstractSlider::SliderPageStepAdd);
            return true;
        case Qt::Key_Home:
            Down()->triggerAction(QAbstractSlider::SliderToMinimum);
            return true;
        case Qt::Key_End:
            Down()->triggerAction(QAbstractSlider::SliderToMaximum);
            return true;
        default:
            return false;
        }
    }

    void Step(int Direction, QPoint Anchor) {
        if (HasPicture())
            ZoomTo(NextZoomStep(FForm.Image1->Zoom(), Direction), Anchor);
    }

    void Fit() {
        if (!HasPicture())
            return;
        TImage& Image = *FForm.Image1;
        const int Wide = FForm.width() - Image.x() - FitMargin;
        const int High = FForm.height() - Image.y() - FitMargin;
        if (Wide <= 0 || High <= 0)
            return;
        ZoomTo(std::min(double(Wide) / Image.Picture().Width(),
                        double(High) / Image.Picture().Height()),
               QPoint(0, 0));
        Across()->setValue(0);
        Down()->setValue(0);
    }

    // Keeps the picture's point under Anchor (a point of the viewport) where it is.
    void ZoomTo(double Zoom, QPoint Anchor) {
        if (!HasPicture())
            return;
        TImage& Image = *FForm.Image1;
        const double Side = std::max(Image.Picture().Width(), Image.Picture().Height());
        Zoom = std::min(Zoom, MaxZoomedSide / Side);
        const QPointF Content = QPointF(Anchor) + QPointF(Across()->value(), Down()->value());
        const QPointF OnPicture = (Content - QPointF(Image.pos())) / Image.Zoom();
        Image.SetZoom(Zoom);
        Across()->setValue(int(std::lround(OnPicture.x() * Zoom + Image.x() - Anchor.x())));
        Down()->setValue(int(std::lround(OnPicture.y() * Zoom + Image.y() - Anchor.y())));
    }

    TForm1& FForm;
    int FWheelRest = 0;
    bool FViewportWatched = false;
};

// Runs an action once, when a window is first exposed; a child of the form.
class TOnFirstExposure : public QObject {
public:
    TOnFirstExposure(QWindow& Window, QObject& Owner, std::function<void()> Action)
        : QObject(&Owner), FWindow(Window), FAction(std::move(Action)) {
        Window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Watched == &FWindow && Event->type() == QEvent::Expose && FWindow.isExposed() &&
            FAction) {
            FWindow.removeEventFilter(this);
            // After the exposure has been handled; the action may open a box.
            QTimer::singleShot(0, this, [this, Action = std::move(FAction)] {
                Action();
                deleteLater();
            });
            FAction = nullptr;
        }
        return false;
    }

private:
    QWindow& FWindow;
    std::function<void()> FAction;
};

} // namespace

double NextZoomStep(double Zoom, int Direction) {
    if (Direction > 0) {
        for (double Step : ZoomSteps)
            if (Step > Zoom * 1.001)
                return Step;
    } else {
        for (auto Step = std::rbegin(ZoomSteps); Step != std::rend(ZoomSteps); ++Step)
            if (*Step < Zoom / 1.001)
                return *Step;
    }
    return Zoom;
}

void InstallViewerInput(TForm1& Form) {
    new TViewerInput(Form); // the form owns it
}

void OpenCommandLinePicture(TForm1& Form, int argc, char** argv) {
    int First = 1;
    if (First < argc && std::string(argv[First]) == "--")
        ++First;
    if (First >= argc)
        return;
    // A full path, as the dialog gives, so that the next dialog starts in its folder.
    const std::string Path =
        QFile::encodeName(QFileInfo(QFile::decodeName(argv[First])).absoluteFilePath())
            .toStdString();
    const auto Open = [&Form, Path] {
        CallHandler(&Form, [&] { LoadPicture(Form, *Form.Image1, Path, &Form); });
    };
    // Started once the window is on the screen: a failure's box is placed over the window,
    // which before that has no place yet.
    Form.winId();
    QWindow* Window = Form.windowHandle();
    if (Window == nullptr || Window->isExposed()) {
        Open();
        return;
    }
    new TOnFirstExposure(*Window, Form, Open);
}
