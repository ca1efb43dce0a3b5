// The canvas on Qt's painter: each bitmap format lands on the painted surface with the
// colours the bitmap itself reports, at the given offset, and transparency leaves the
// surface alone where it should.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <memory>

#include "platform/Graphics.h"
#include "platform/Windows.h"
#include "platform/widgets/QtCanvas.h"

namespace {

constexpr QRgb Surface = 0xFF123456u;

QImage Paint(const TBitmap& Bitmap, int X, int Y, QSize Size) {
    QImage Target(Size, QImage::Format_RGB32);
    Target.fill(Surface);
    QPainter Painter(&Target);
    TQtCanvas Canvas(Painter);
    Canvas.Draw(X, Y, Bitmap);
    return Target;
}

QRgb AsRgb(TColor C) {
    return qRgb(GetRValue(C), GetGValue(C), GetBValue(C));
}

// A pattern that differs from pixel to pixel and row to row.
TColor PatternColor(int X, int Y) {
    return RGB(uint8_t(37 * X + 5), uint8_t(23 * Y), uint8_t(X * Y + 100));
}

void ExpectPixel(const QImage& Shot, int X, int Y, QRgb Want, int Tolerance = 0) {
    const QRgb Got = Shot.pixel(X, Y);
    const bool Near = qAbs(qRed(Got) - qRed(Want)) <= Tolerance &&
                      qAbs(qGreen(Got) - qGreen(Want)) <= Tolerance &&
                      qAbs(qBlue(Got) - qBlue(Want)) <= Tolerance;
    QVERIFY2(Near, qPrintable(QString("pixel (%1, %2) is %3, expected %4")
                                  .arg(X)
                                  .arg(Y)
                                  .arg(Got, 8, 16)
                                  .arg(Want, 8, 16)));
}

HPALETTE MakePalette(std::initializer_list<QRgb> Colors) {
    LOGPALETTE P{0x300, uint16_t(Colors.size()), {}};
    int I = 0;
    for (QRgb C : Colors) {
        P.palPalEntry[I++] = {uint8_t(qRed(C)), uint8_t(qGreen(C)), uint8_t(qBlue(C)), 0};
    }
    return CreatePalette(&P);
}

} // namespace

Q_DECLARE_METATYPE(TPixelFormat)

class TestQtCanvas : public QObject {
    Q_OBJECT

private slots:
    void drawsTheBitmapsColoursAtTheOffset_data() {
        QTest::addColumn<TPixelFormat>("Format");
        QTest::addColumn<int>("Tolerance");
        QTest::newRow("24-bit") << pf24bit << 0;
        QTest::newRow("32-bit") << pf32bit << 0;
        QTest::newRow("8-bit, grey ramp") << pf8bit << 0;
        // Five bits a channel: Qt and the bitmap may widen them differently.
        QTest::newRow("15-bit") << pf15bit << 7;
    }

    void drawsTheBitmapsColoursAtTheOffset() {
        QFETCH(TPixelFormat, Format);
        QFETCH(int, Tolerance);
        // Width 5: 24-bit rows of 15 bytes are padded to 16, so the stride must be honoured.
        TBitmap Bitmap;
        Bitmap.SetPixelFormat(Format);
        Bitmap.SetSize(5, 3);
        for (int Y = 0; Y < 3; ++Y) {
            for (int X = 0; X < 5; ++X) {
                Bitmap.SetPixel(X, Y, PatternColor(X, Y));
            }
        }
        const QImage Shot = Paint(Bitmap, 2, 1, QSize(9, 6));
        for (int Y = 0; Y < 6; ++Y) {
            for (int X = 0; X < 9; ++X) {
                const bool Inside = X >= 2 && X < 7 && Y >= 1 && Y < 4;
                ExpectPixel(Shot, X, Y, Inside ? AsRgb(Bitmap.Pixel(X - 2, Y - 1)) : Surface,
                            Inside ? Tolerance : 0);
            }
        }
    }

    void indexedRowsUseThePalette() {
        TBitmap Bitmap;
        Bitmap.SetPixelFormat(pf8bit);
        Bitmap.SetSize(4, 2);
        Bitmap.SetPalette(MakePalette({qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(7, 8, 9)}));
        // Indices written directly, one past the palette's end among them.
        const uint8_t Rows[2][4] = {{0, 1, 2, 3}, {2, 2, 1, 0}};
        for (int Y = 0; Y < 2; ++Y) {
            std::copy_n(Rows[Y], 4, Bitmap.ScanLine(Y));
        }
        const QImage Shot = Paint(Bitmap, 0, 0, QSize(4, 2));
        const QRgb Expected[2][4] = {
            {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(7, 8, 9), qRgb(0, 0, 0)},
            {qRgb(7, 8, 9), qRgb(7, 8, 9), qRgb(0, 255, 0), qRgb(255, 0, 0)}};
        for (int Y = 0; Y < 2; ++Y) {
            for (int X = 0; X < 4; ++X) {
                ExpectPixel(Shot, X, Y, Expected[Y][X]);
            }
        }
    }

    void greyAndInvertedAlphaOverTheSurface() {
        TBitmap Bitmap;
        Bitmap.SetPixelFormat(pf16bit);
        Bitmap.SetSize(3, 1);
        // Grey byte, then inverted alpha: opaque, half, clear. The flag changes nothing: the
        // alpha alone decides, and the opaque bottom-left pixel is drawn.
        const uint8_t Row[6] = {200, 0, 100, 128, 50, 255};
        std::copy_n(Row, 6, Bitmap.ScanLine(0));
        Bitmap.SetTransparent(true);
        const QImage Shot = Paint(Bitmap, 0, 0, QSize(3, 1));
        ExpectPixel(Shot, 0, 0, qRgb(200, 200, 200), 1);
        const auto Mix = [](int Grey, int SurfaceSample) {
            return (Grey * 127 + SurfaceSample * 128) / 255;
        };
        ExpectPixel(
            Shot, 1, 0,
            qRgb(Mix(100, qRed(Surface)), Mix(100, qGreen(Surface)), Mix(100, qBlue(Surface))), 2);
        ExpectPixel(Shot, 2, 0, Surface);
    }

    void transparentBitmapIsDrawnWhole_data() {
        QTest::addColumn<TPixelFormat>("Format");
        QTest::newRow("24-bit") << pf24bit;
        QTest::newRow("8-bit") << pf8bit;
    }

    // The flag leaves no colour out: a key would drop every opaque pixel of its colour.
    void transparentBitmapIsDrawnWhole() {
        QFETCH(TPixelFormat, Format);
        TBitmap Bitmap;
        Bitmap.SetPixelFormat(Format);
        Bitmap.SetSize(3, 2);
        const TColor Key = RGB(40, 40, 40);
        const TColor Other = RGB(250, 250, 250);
        // The bottom-left pixel's colour occurs once more in the top row.
        const TColor Colors[2][3] = {{Other, Key, Other}, {Key, Other, Other}};
        for (int Y = 0; Y < 2; ++Y) {
            for (int X = 0; X < 3; ++X) {
                Bitmap.SetPixel(X, Y, Colors[Y][X]);
            }
        }
        Bitmap.SetTransparent(true);
        const QImage Shot = Paint(Bitmap, 1, 1, QSize(4, 3));
        for (int Y = 0; Y < 2; ++Y) {
            for (int X = 0; X < 3; ++X) {
                ExpectPixel(Shot, X + 1, Y + 1, AsRgb(Bitmap.Pixel(X, Y)));
            }
        }
        ExpectPixel(Shot, 0, 0, Surface);
    }

    void emptyBitmapDrawsNothing() {
        TBitmap Bitmap;
        const QImage Shot = Paint(Bitmap, 0, 0, QSize(2, 2));
        ExpectPixel(Shot, 0, 0, Surface);
        ExpectPixel(Shot, 1, 1, Surface);
    }
};

QTEST_MAIN(TestQtCanvas)
#include "test_qtcanvas.moc"
