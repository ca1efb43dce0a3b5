#pragma once
// Stand-in for the image control on Qt Widgets.

#include <QImage>
#include <QWidget>

#include <memory>
#include <string>

#include "platform/Color.h"
#include "platform/Picture.h"

class QPainter;

// Shows its picture at Zoom times its natural size (1 by default), top-left corner at the
// control's origin; with AutoSize the control takes the picture's zoomed width and height,
// its top-left corner fixed. Enlarged pictures show each pixel as a block of one colour;
// reduced ones are averaged.
class TImage : public QWidget, public TObject {
    Q_OBJECT
    Q_PROPERTY(bool AutoSize READ AutoSize WRITE SetAutoSize)

public:
    explicit TImage(QWidget* Parent = nullptr);
    ~TImage() override;
    std::string ClassName() const override { return "TImage"; }

    TPicture& Picture() { return *FPicture; }
    bool AutoSize() const { return FAutoSize; }
    void SetAutoSize(bool Value);
    double Zoom() const { return FZoom; }
    // Positive; the zoomed picture takes at least one pixel each way.
    void SetZoom(double Value);

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    void PictureChanged();
    void PaintEnlarged(QPainter& Painter, const QRect& Exposed, TGraphic& Graphic);
    void PaintReduced(QPainter& Painter, const QRect& Exposed, TGraphic& Graphic);
    void PaintReducedPart(QPainter& Painter, const QRect& Exposed, TGraphic& Graphic);
    TColor Backdrop() const;

    std::unique_ptr<TPicture> FPicture;
    bool FAutoSize = false;
    double FZoom = 1.0;
    // The picture reduced to its zoomed size, made once per picture and zoom when that is
    // small: reducing it whole means rendering the whole picture, not for every paint.
    QImage FReduced;
    // Set when drawing the current picture failed, so that the failure is reported once
    // and not on every repaint; cleared by the next picture.
    bool FDrawFailed = false;
};
