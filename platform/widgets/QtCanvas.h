#pragma once
// A canvas on Qt's painter, through which graphics draw onto the window controls.

#include "platform/Graphics.h"

class QPainter;

class TQtCanvas : public TCanvas {
public:
    explicit TQtCanvas(QPainter& Painter) : FPainter(Painter) {}
    std::string ClassName() const override { return "TQtCanvas"; }

    // 8-, 24- and 32-bit rows (and 15-bit X1R5G5B5 ones) go to Qt as they lie, with the
    // bitmap's row stride. 16-bit rows hold a grey byte and an inverted alpha byte, shown as
    // grey over what is already painted. With Transparent set, pixels of the transparent
    // colour are not drawn.
    void Draw(int32_t X, int32_t Y, const TBitmap& Bitmap) override;

private:
    QPainter& FPainter;
};
