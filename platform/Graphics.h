#pragma once
// Stand-ins for the graphics unit's bitmap and canvas.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Color.h"
#include "platform/Object.h"
#include "platform/Rect.h"
#include "platform/Windows.h"

enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

// A device-independent bitmap: rows counted from the top, each padded to 4 bytes.
// pf8bit rows hold palette indices, pf15bit and pf16bit rows two bytes a pixel (X1R5G5B5,
// little-endian, when read as a colour), pf24bit rows blue, green, red, pf32bit rows blue,
// green, red, 0xFF. An area the bitmap grows into is white (in pf8bit the index of the
// palette entry nearest to white, 255 with the grey ramp); changing the pixel format
// converts the pixels through their colours (to pf8bit: the nearest palette entry); an 8-bit
// bitmap never given a palette has a grey ramp (entry i = grey i), so Palette() is never
// null in pf8bit. Transparent is a mark for whoever reads the bitmap; drawing leaves no
// colour out, because a colour key would also drop every opaque pixel of that colour.
// Transparency is mixed into the pixels when they are written. pfDevice, pf1bit and pf4bit
// are not supported (Exception).
// Sizes are checked: negative ones raise Exception, ones that cannot be met EOutOfMemory.

// Where a bitmap's pixel memory comes from and goes back to.
struct TBitmapStorage {
    void* (*Allocate)(size_t Size); // raises EOutOfMemory when it cannot
    void (*Free)(void* Block, size_t Size) noexcept;
};

class TBitmap : public TObject {
public:
    // Pixel memory from the memory manager.
    TBitmap();
    explicit TBitmap(const TBitmapStorage& Storage);
    ~TBitmap() override;
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;
    std::string ClassName() const override { return "TBitmap"; }

    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    void SetWidth(int32_t Value);
    void SetHeight(int32_t Value);
    void SetSize(int32_t NewWidth, int32_t NewHeight);

    TPixelFormat PixelFormat() const { return FPixelFormat; }
    void SetPixelFormat(TPixelFormat Value);

    // Gives the bitmap a new shape whose pixels are all Fill, or, without Fill, left unset
    // for a caller that writes every one of them (row padding is zeroed either way). The
    // old pixels are dropped, not converted; palette and Transparent stay. A row's fill is
    // written when the row is first reached (ScanLine, Pixel, SetPixel, a reshape).
    void NewPixels(int32_t NewWidth, int32_t NewHeight, TPixelFormat NewFormat,
                   std::optional<TColor> Fill);

    // The first byte of a row; rows outside 0..Height-1 raise an Exception. Code that goes
    // past one row from there fetches every row it reaches first.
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

    // The colour of one pixel, whatever the format (palette looked up, 16-bit as X1R5G5B5;
    // an index past the end of the palette reads as black). Outside the bitmap: Exception.
    TColor Pixel(int32_t X, int32_t Y) const;
    // Stores a colour in the current format (pf8bit: the nearest palette entry).
    void SetPixel(int32_t X, int32_t Y, TColor Color);

private:
    void Reshape(int32_t NewWidth, int32_t NewHeight, TPixelFormat NewFormat);
    void CheckPixel(int32_t X, int32_t Y) const;
    void Adopt(uint8_t* Bits, size_t Size, int32_t NewWidth, int32_t NewHeight,
               TPixelFormat NewFormat, size_t NewStride) noexcept;
    void FillPending(int32_t Row) const;

    TBitmapStorage FStorage;
    size_t FSize = 0; // bytes behind FBits

    int32_t FWidth = 0;
    int32_t FHeight = 0;
    TPixelFormat FPixelFormat = pf24bit;
    size_t FStride = 0;
    // FHeight x FStride bytes from FStorage, which reports a request it cannot meet as
    // EOutOfMemory (where a container would abort under the sanitizers).
    uint8_t* FBits = nullptr;
    HPALETTE FPalette = nullptr;
    bool FTransparent = false;
    // Rows whose fill NewPixels left to their first fetch; empty once none is left.
    mutable std::vector<bool> FUnfilled;
    mutable size_t FUnfilledCount = 0;
    uint8_t FFillPixel[4] = {};
};

// A drawing surface.
class TCanvas : public TObject {
public:
    explicit TCanvas(TColor Backdrop = clWhite) : FBackdrop(Backdrop) {}
    std::string ClassName() const override { return "TCanvas"; }
    // Draws the whole bitmap at its natural size with its top-left corner at (X, Y).
    virtual void Draw(int32_t X, int32_t Y, const TBitmap& Bitmap) = 0;
    // The colour behind what is drawn, which the transparent parts of a picture show.
    TColor Backdrop() const { return FBackdrop; }
    void SetBackdrop(TColor Value) { FBackdrop = Value; }
    // The part of the canvas that needs drawing, such as a paint's exposed area: a graphic
    // may leave out what lies beyond it (the canvas itself does not clip). Unbounded unless
    // set.
    TRect ClipRect() const { return FClipRect; }
    void SetClipRect(const TRect& Value) { FClipRect = Value; }

private:
    TColor FBackdrop;
    TRect FClipRect = UnboundedRect;
};

// A canvas that draws into a 24-bit bitmap, for embedding programs and tests.
class TBitmapCanvas : public TCanvas {
public:
    explicit TBitmapCanvas(TBitmap& Target, TColor Backdrop = clWhite)
        : TCanvas(Backdrop), FTarget(Target) {}
    std::string ClassName() const override { return "TBitmapCanvas"; }
    void Draw(int32_t X, int32_t Y, const TBitmap& Bitmap) override;

private:
    TBitmap& FTarget;
};
