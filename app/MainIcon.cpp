/*
 * Paints a small picture in memory, back to front, and wraps it as an icon, afresh on each call.
 */
#include "MainIcon.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int Side = 32;

// A framed picture: sky, a sun and two hills, on a rounded frame with clear corners.
QImage MainIconImage() {
    QImage Image(Side, Side, QImage::Format_ARGB32);
    // A new QImage starts uninitialised; without this the corners would hold garbage.
    Image.fill(Qt::transparent);
    QPainter Painter(&Image);
    Painter.setRenderHint(QPainter::Antialiasing);

    Painter.setPen(Qt::NoPen);
    Painter.setBrush(QColor(40, 60, 110));
    Painter.drawRoundedRect(QRectF(1, 1, 30, 30), 5, 5);
    const QRectF Picture(4, 4, 24, 24);
    Painter.setBrush(QColor(130, 190, 240));
    Painter.drawRect(Picture);

    // The near hill runs to x = 30, past the picture's right edge at 28; the clip keeps it off the
    // frame.
    Painter.setClipRect(Picture);
    Painter.setBrush(QColor(255, 205, 60));
    Painter.drawEllipse(QPointF(21, 10), 3.5, 3.5);
    QPainterPath Far;
    Far.moveTo(4, 24);
    Far.quadTo(12, 12, 22, 24);
    Far.closeSubpath();
    Painter.setBrush(QColor(70, 150, 80));
    Painter.drawPath(Far);
    QPainterPath Near;
    Near.moveTo(10, 28);
    Near.quadTo(20, 15, 30, 28);
    Near.closeSubpath();
    Painter.setBrush(QColor(40, 115, 60));
    Painter.drawPath(Near);
    return Image;
}

} // namespace

QIcon MainIcon() {
    // QPixmap needs the application object to exist already.
    return QIcon(QPixmap::fromImage(MainIconImage()));
}
