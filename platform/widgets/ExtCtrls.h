#pragma once
// Stand-in for the image control on Qt Widgets.

#include <QWidget>

#include <memory>
#include <string>

#include "platform/Picture.h"

// Shows its picture at its natural size, top-left corner at the control's origin; with
// AutoSize the control takes the picture's width and height, its top-left corner fixed.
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

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    void PictureChanged();

    std::unique_ptr<TPicture> FPicture;
    bool FAutoSize = false;
    // Set when drawing the current picture failed, so that the failure is reported once
    // and not on every repaint; cleared by the next picture.
    bool FDrawFailed = false;
};
