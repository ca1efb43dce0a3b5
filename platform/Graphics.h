#pragma once
// Stand-ins for the graphics unit's bitmap and canvas.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Color.h"
#include "platform/Object.h"
#include "platform/Windows.h"

enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

// A device-independent bitmap: rows counted from the top, each padded to 4 bytes.
// pf8bit rows hold palette indices, pf15bit and pf16bit rows two bytes a pixel (X1R5G5B5,
// little-endian, when read as a colour), pf24bit rows blue, green, red, pf32bit rows blue,
// green, red, 0xFF. An area the bitmap grows into is white (in pf8bit the index of the
// palette entry nearest to white, 255 with the grey ramp); changing the pixel format
// converts the pixels through their colours (to pf8bit: the nearest palette entry); an 8-bit
// bitmap never given a palette has a grey ramp (entry i = grey i), so Palette() is never
// null in pf8bit. When Transparent is set, the colour of the bottom-left pixel counts as
// transparent. pfDevice, pf1bit and pf4bit are not supported (Exception).
// Sizes are checked: negative ones raise Exception, ones that cannot be met EOutOfMemory.
class TBitmap : public TObject {
public:
    TBitmap();
    ~TBitmap() override;
    std::string ClassName() const override { return "TBitmap"; }

    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    void SetWidth(int32_t Value);
    void SetHeight(int32_t Value);
    void SetSize(int32_t NewWidth, int32_t NewHeight);

    TPixelFormat PixelFormat() const { return FPixelFormat; }
    void SetPixelFormat(TPixelFormat Value);

    // The first byte of a row; rows outside 0..Height-1 raise an Exception.
    uint8_t* ScanLine(int32_t Row);
    const uint8_t* ScanLine(int32_t Row) const;
    // Bytes from one row to the next (a multiple of 4).
    size_t RowStride() const { return FStride; }
    // Bytes of one pixel in the current format: 1, 2 or 3 (4 for pf32bit).
    int BytesPerPixel() const;

    // The bitmap owns a palette handed to it and deletes the one it replaces. The pixels
    // keep their indices, so a new palette recolours an 8-bit bitmap.
    HPALETTE Palette() const { return FPalette; }
    void SetPalette(HPALETTE Value);

    bool Transparent() const { return FTransparent; }
    void SetTransparent(bool Value) { FTransparent = Value; }
    TColor TransparentColor() const;

    // The colour of one pixel, whatever the format (palette looked up, 16-bit as X1R5G5B5;
    // an index past the end of the palette reads as black). Outside the bitmap: Exception.
    TColor Pixel(int32_t X, int32_t Y) const;
    // Stores a colour in the current format (pf8bit: the nearest palette entry).
    void SetPixel(int32_t X, int32_t Y, TColor Color);

private:
    void Reshape(int32_t NewWidth, int32_t NewHeight, TPixelFormat NewFormat);
    void CheckPixel(int32_t X, int32_t Y) const;

    int32_t FWidth = 0;
    int32_t FHeight = 0;
    TPixelFormat FPixelFormat = pf24bit;
    size_t FStride = 0;
    // FHeight x FStride bytes from the memory manager, which reports a request it cannot
    // meet as EOutOfMemory (where a container would abort under the sanitizers).
    uint8_t* FBits = nullptr;
    HPALETTE FPalette = nullptr;
    bool FTransparent = false;
};

// A drawing surface.
class TCanvas : public TObject {
public:
    std::string ClassName() const override { return "TCanvas"; }
    // Draws the whole bitmap at its natural size with its top-left corner at (X, Y).
    virtual void Draw(int32_t X, int32_t Y, const TBitmap& Bitmap) = 0;
};

// A canvas that draws into a 24-bit bitmap, for embedding programs and tests. A bitmap
// drawn with Transparent set leaves the pixels of its transparent colour undrawn.
class TBitmapCanvas : public TCanvas {
public:
    explicit TBitmapCanvas(TBitmap& Target) : FTarget(Target) {}
    std::string ClassName() const override { return "TBitmapCanvas"; }
    void Draw(int32_t X, int32_t Y, const TBitmap& Bitmap) override;

private:
    TBitmap& FTarget;
};
