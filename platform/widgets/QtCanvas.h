#pragma once
// A canvas on Qt's painter, through which graphics draw onto the window controls.

#include "platform/Graphics.h"

class QPainter;

class TQtCanvas : public TCanvas {
public:
    // Backdrop: the colour beneath what the painter draws, for the pictures' clear parts.
    explicit TQtCanvas(QPainter& Painter, TColor Backdrop = clWhite)
        : TCanvas(Backdrop), FPainter(Painter) {}
    std::string ClassName() const override { return "TQtCanvas"; }

    // 8-, 24- and 32-bit rows (and 15-bit X1R5G5B5 ones) go to Qt as they lie, with the
    // bitmap's row stride. 16-bit rows hold a grey byte and an inverted alpha byte, shown as
    // grey over what is already painted. Transparent leaves no colour out.
    void Draw(int32_t X, int32_t Y, const TBitmap& Bitmap) override;

private:
    QPainter& FPainter;
};
