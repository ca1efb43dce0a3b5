#include "platform/widgets/QtCanvas.h"

#include <QImage>
#include <QList>
#include <QPainter>

namespace {

// The bitmap's palette, or the grey ramp it has without one; indices past the palette's
// end show black.
QList<QRgb> ColorTable(const TBitmap& Bitmap) {
    PALETTEENTRY Entries[256] = {};
    const uint16_t Count = GetPaletteEntries(Bitmap.Palette(), 0, 256, Entries);
    QList<QRgb> Table(256, qRgb(0, 0, 0));
    for (int I = 0; I < 256; ++I) {
        Table[I] = Count == 0  ? qRgb(I, I, I)
                   : I < Count ? qRgb(Entries[I].peRed, Entries[I].peGreen, Entries[I].peBlue)
                               : qRgb(0, 0, 0);
    }
    return Table;
}

// Grey and inverted alpha (0 = opaque) as a non-premultiplied ARGB image.
QImage GreyAlphaImage(const TBitmap& Bitmap) {
    const int W = Bitmap.Width();
    const int H = Bitmap.Height();
    QImage Image(W, H, QImage::Format_ARGB32);
    for (int Y = 0; Y < H; ++Y) {
        const uint8_t* Src = Bitmap.ScanLine(Y);
        auto* Dst = reinterpret_cast<QRgb*>(Image.scanLine(Y));
        for (int X = 0; X < W; ++X, Src += 2)
            Dst[X] = qRgba(Src[0], Src[0], Src[0], 255 - Src[1]);
    }
    return Image;
}

// The formats Qt has no match for, through the bitmap's own colour lookup.
QImage ImageByPixel(const TBitmap& Bitmap) {
    QImage Image(Bitmap.Width(), Bitmap.Height(), QImage::Format_RGB32);
    for (int Y = 0; Y < Bitmap.Height(); ++Y) {
        auto* Dst = reinterpret_cast<QRgb*>(Image.scanLine(Y));
        for (int X = 0; X < Bitmap.Width(); ++X) {
            const TColor C = Bitmap.Pixel(X, Y);
            Dst[X] = qRgb(GetRValue(C), GetGValue(C), GetBValue(C));
        }
    }
    return Image;
}

QImage RowsAsTheyLie(const TBitmap& Bitmap, QImage::Format Format) {
    // Every row is fetched once, so that each is complete (see TBitmap::ScanLine).
    for (int Y = 1; Y < Bitmap.Height(); ++Y) {
        Bitmap.ScanLine(Y);
    }
    // The image refers to the bitmap's memory; it is drawn before the bitmap can change.
    return QImage(Bitmap.ScanLine(0), Bitmap.Width(), Bitmap.Height(),
                  qsizetype(Bitmap.RowStride()), Format);
}

} // namespace

void TQtCanvas::Draw(int32_t X, int32_t Y, const TBitmap& Bitmap) {
    if (Bitmap.Width() <= 0 || Bitmap.Height() <= 0) {
        return;
    }
    QImage Image;
    switch (Bitmap.PixelFormat()) {
    case pf8bit:
        Image = RowsAsTheyLie(Bitmap, QImage::Format_Indexed8);
        Image.setColorTable(ColorTable(Bitmap));
        break;
    case pf15bit:
        Image = RowsAsTheyLie(Bitmap, QImage::Format_RGB555);
        break;
    case pf16bit:
        Image = GreyAlphaImage(Bitmap);
        break;
    case pf24bit:
        Image = RowsAsTheyLie(Bitmap, QImage::Format_BGR888);
        break;
    case pf32bit:
        Image = RowsAsTheyLie(Bitmap, QImage::Format_RGB32);
        break;
    default:
        Image = ImageByPixel(Bitmap);
        break;
    }
    FPainter.drawImage(QPoint(X, Y), Image);
}
