#include "platform/widgets/ExtCtrls.h"

#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/widgets/Forms.h"
#include "platform/widgets/QtCanvas.h"

namespace {

// A reduced picture up to this size (in screen pixels) is kept whole between paints; a larger
// one is reduced part by part as it is exposed, so the kept copy stays small.
constexpr int64_t MaxReducedPixels = int64_t(4) << 20;

} // namespace

TImage::TImage(QWidget* Parent) : QWidget(Parent), FPicture(std::make_unique<TPicture>()) {
    FPicture->OnChange = [this](TObject*) { PictureChanged(); };
}

TImage::~TImage() = default;

void TImage::SetAutoSize(bool Value) {
    FAutoSize = Value;
    PictureChanged();
}

void TImage::SetZoom(double Value) {
    if (!(Value > 0.0) || Value == FZoom) {
        return;
    }
    FZoom = Value;
    PictureChanged();
}

void TImage::PictureChanged() {
    FDrawFailed = false;
    FReduced = QImage();
    const int32_t W = FPicture->Width();
    const int32_t H = FPicture->Height();
    // An empty picture leaves the size as it is; resize keeps the top-left corner.
    if (FAutoSize && W > 0 && H > 0) {
        resize(std::max(1, int(std::lround(W * FZoom))), std::max(1, int(std::lround(H * FZoom))));
    }
    update();
}

TColor TImage::Backdrop() const {
    // What shows beneath the control: the window's colour, which the form paints.
    const QColor Behind = palette().color(backgroundRole());
    return RGB(uint8_t(Behind.red()), uint8_t(Behind.green()), uint8_t(Behind.blue()));
}

void TImage::paintEvent(QPaintEvent* Event) {
    TGraphic* Graphic = FPicture->Graphic();
    if (Graphic == nullptr || FDrawFailed || Graphic->Width() <= 0 || Graphic->Height() <= 0) {
        return;
    }
    try {
        QPainter Painter(this);
        const QRect Exposed = Event->rect();
        if (FZoom > 1.0) {
            PaintEnlarged(Painter, Exposed, *Graphic);
        } else if (FZoom < 1.0) {
            PaintReduced(Painter, Exposed, *Graphic);
        } else {
            TQtCanvas Canvas(Painter, Backdrop());
            // Only the exposed part is drawn: a wheel step over a big picture costs the strip
            // that scrolls into view, not the picture.
            Canvas.SetClipRect(
                Rect(Exposed.left(), Exposed.top(), Exposed.right() + 1, Exposed.bottom() + 1));
            Graphic->Draw(Canvas, Rect(0, 0, Graphic->Width(), Graphic->Height()));
        }
    } catch (...) {
        FDrawFailed = true;
        // Reported once the paint is over: a message box inside a paint event would
        // start another event loop in the middle of painting.
        QTimer::singleShot(0, this, [this, Error = std::current_exception()] {
            Application->HandleException(this, Error);
        });
    }
}

void TImage::PaintReducedPart(QPainter& Painter, const QRect& Exposed, TGraphic& Graphic) {
    // The picture pixels under the exposed part, averaged down to its size.
    const int W = Graphic.Width();
    const int H = Graphic.Height();
    const double ScaleX = double(width()) / W;
    const double ScaleY = double(height()) / H;
    const QRect Source = QRectF(Exposed.x() / ScaleX, Exposed.y() / ScaleY,
                                Exposed.width() / ScaleX, Exposed.height() / ScaleY)
                             .toAlignedRect()
                             .intersected(QRect(0, 0, W, H));
    if (Source.isEmpty()) {
        return;
    }
    QImage Part(Source.size(), QImage::Format_RGB32);
    Part.fill(palette().color(backgroundRole()));
    {
        QPainter PartPainter(&Part);
        PartPainter.translate(-Source.topLeft());
        TQtCanvas Canvas(PartPainter, Backdrop());
        Canvas.SetClipRect(
            Rect(Source.left(), Source.top(), Source.right() + 1, Source.bottom() + 1));
        Graphic.Draw(Canvas, Rect(0, 0, W, H));
    }
    const qreal Ratio = devicePixelRatioF();
    const QRectF Where(Source.x() * ScaleX, Source.y() * ScaleY, Source.width() * ScaleX,
                       Source.height() * ScaleY);
    QImage Reduced = Part.scaled(std::max(1, int(std::lround(Where.width() * Ratio))),
                                 std::max(1, int(std::lround(Where.height() * Ratio))),
                                 Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    Reduced.setDevicePixelRatio(Ratio);
    Painter.drawImage(Where.topLeft(), Reduced);
}

void TImage::PaintEnlarged(QPainter& Painter, const QRect& Exposed, TGraphic& Graphic) {
    // The painter scales each picture pixel to a block (no smoothing is asked for), and only
    // the picture pixels under the exposed part are rendered.
    const double ScaleX = double(width()) / Graphic.Width();
    const double ScaleY = double(height()) / Graphic.Height();
    const QRect Source = QRectF(Exposed.x() / ScaleX, Exposed.y() / ScaleY,
                                Exposed.width() / ScaleX, Exposed.height() / ScaleY)
                             .toAlignedRect();
    Painter.scale(ScaleX, ScaleY);
    TQtCanvas Canvas(Painter, Backdrop());
    Canvas.SetClipRect(Rect(Source.left(), Source.top(), Source.right() + 1, Source.bottom() + 1));
    Graphic.Draw(Canvas, Rect(0, 0, Graphic.Width(), Graphic.Height()));
}

void TImage::PaintReduced(QPainter& Painter, const QRect& Exposed, TGraphic& Graphic) {
    const qreal Ratio = devicePixelRatioF();
    const QSize Target(std::max(1, int(std::lround(width() * Ratio))),
                       std::max(1, int(std::lround(height() * Ratio))));
    if (int64_t(Target.width()) * Target.height() > MaxReducedPixels) {
        PaintReducedPart(Painter, Exposed, Graphic);
        return;
    }
    if (FReduced.size() != Target) {
        // Rendered and averaged in strips of rows, so that a big picture never needs a
        // bitmap of its full size.
        const int W = Graphic.Width();
        const int H = Graphic.Height();
        const QColor Behind = palette().color(backgroundRole());
        QImage Reduced(Target, QImage::Format_RGB32);
        QPainter Into(&Reduced);
        const int StripRows = std::max(1, (4 << 20) / W);
        const int TargetRows = std::max(1, int(int64_t(StripRows) * Target.height() / H));
        for (int Top = 0; Top < Target.height(); Top += TargetRows) {
            const int Bottom = std::min(Target.height(), Top + TargetRows);
            const int First = int(int64_t(Top) * H / Target.height());
            const int End = std::max(
                First + 1, int((int64_t(Bottom) * H + Target.height() - 1) / Target.height()));
            QImage Strip(W, End - First, QImage::Format_RGB32);
            Strip.fill(Behind);
            {
                QPainter StripPainter(&Strip);
                StripPainter.translate(0, -First);
                TQtCanvas Canvas(StripPainter, Backdrop());
                Canvas.SetClipRect(Rect(0, First, W, End));
                Graphic.Draw(Canvas, Rect(0, 0, W, H));
            }
            Into.drawImage(QPoint(0, Top),
                           Strip.scaled(Target.width(), Bottom - Top, Qt::IgnoreAspectRatio,
                                        Qt::SmoothTransformation));
        }
        Into.end();
        Reduced.setDevicePixelRatio(Ratio);
        FReduced = std::move(Reduced);
    }
    Painter.drawImage(QPoint(0, 0), FReduced);
}
