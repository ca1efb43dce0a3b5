#include "platform/widgets/ExtCtrls.h"

#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

#include "platform/widgets/Forms.h"
#include "platform/widgets/QtCanvas.h"

TImage::TImage(QWidget* Parent) : QWidget(Parent), FPicture(std::make_unique<TPicture>()) {
    FPicture->OnChange = [this](TObject*) { PictureChanged(); };
}

TImage::~TImage() = default;

void TImage::SetAutoSize(bool Value) {
    FAutoSize = Value;
    PictureChanged();
}

void TImage::PictureChanged() {
    FDrawFailed = false;
    const int32_t W = FPicture->Width();
    const int32_t H = FPicture->Height();
    // An empty picture leaves the size as it is; resize keeps the top-left corner.
    if (FAutoSize && W > 0 && H > 0) {
        resize(W, H);
    }
    update();
}

void TImage::paintEvent(QPaintEvent* Event) {
    TGraphic* Graphic = FPicture->Graphic();
    if (Graphic == nullptr || FDrawFailed) {
        return;
    }
    try {
        QPainter Painter(this);
        // What shows beneath the control: the window's colour, which the form paints.
        const QColor Behind = palette().color(backgroundRole());
        TQtCanvas Canvas(
            Painter, RGB(uint8_t(Behind.red()), uint8_t(Behind.green()), uint8_t(Behind.blue())));
        // Only the exposed part is drawn: a wheel step over a big picture costs the strip
        // that scrolls into view, not the picture.
        const QRect Exposed = Event->rect();
        Canvas.SetClipRect(
            Rect(Exposed.left(), Exposed.top(), Exposed.right() + 1, Exposed.bottom() + 1));
        Graphic->Draw(Canvas, Rect(0, 0, Graphic->Width(), Graphic->Height()));
    } catch (...) {
        FDrawFailed = true;
        // Reported once the paint is over: a message box inside a paint event would
        // start another event loop in the middle of painting.
        QTimer::singleShot(0, this, [this, Error = std::current_exception()] {
            Application->HandleException(this, Error);
        });
    }
}
