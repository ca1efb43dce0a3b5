// The bitmap, canvas and palette stand-ins: layout, growing, format changes, checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "platform/Exception.h"
#include "platform/Graphics.h"
#include "platform/WinPalette.h"
#include "platform/Windows.h"
#include "support/MessageOf.h"

namespace {

// Copies the list in order, so an entry's place in the braces becomes its pixel index. The list
// has to fit palPalEntry, and an empty one gives a null handle. The handle belongs to whoever
// receives it; the tests below pass it to SetPalette, which takes it over.
HPALETTE MakePalette(std::initializer_list<PALETTEENTRY> Entries) {
    LOGPALETTE Log{};
    Log.palVersion = LogPaletteVersion;
    Log.palNumEntries = uint16_t(Entries.size());
    int I = 0;
    for (const PALETTEENTRY& E : Entries)
        Log.palPalEntry[I++] = E;
    return CreatePalette(&Log);
}

// Goes through SetPixel, so the colour is converted to the bitmap's own format and row padding is
// left untouched.
void Fill(TBitmap& Bitmap, TColor Color) {
    for (int32_t Y = 0; Y < Bitmap.Height(); ++Y)
        for (int32_t X = 0; X < Bitmap.Width(); ++X)
            Bitmap.SetPixel(X, Y, Color);
}

} // namespace

TEST(Bitmap, StartsEmptyIn24Bit) {
    TBitmap Bitmap;
    EXPECT_EQ(Bitmap.Width(), 0);
    EXPECT_EQ(Bitmap.Height(), 0);
    EXPECT_EQ(Bitmap.PixelFormat(), pf24bit);
    EXPECT_EQ(Bitmap.Palette(), nullptr);
    EXPECT_FALSE(Bitmap.Transparent());
    EXPECT_EQ(Bitmap.RowStride(), 0u);
}

TEST(Bitmap, RowsArePaddedToFourBytes) {
    struct Case {
        TPixelFormat Format;
        int32_t Width;
        size_t Stride;
        int Bytes;
    };
    // The stride is the width times the bytes per pixel, rounded up to a multiple of 4: five
    // 24-bit pixels take 15 bytes and give 16, three 16-bit pixels take 6 and give 8.
    const Case Cases[] = {{pf8bit, 4, 4, 1},   {pf8bit, 5, 8, 1},   {pf16bit, 3, 8, 2},
                          {pf15bit, 2, 4, 2},  {pf24bit, 4, 12, 3}, {pf24bit, 5, 16, 3},
                          {pf32bit, 3, 12, 4}, {pf24bit, 0, 0, 3}};
    for (const Case& C : Cases) {
        TBitmap Bitmap;
        Bitmap.SetPixelFormat(C.Format);
        Bitmap.SetSize(C.Width, 3);
        EXPECT_EQ(Bitmap.RowStride(), C.Stride) << "format " << C.Format << " width " << C.Width;
        EXPECT_EQ(Bitmap.BytesPerPixel(), C.Bytes);
        // With no width the stride is 0 and the rows hold no bytes, so the distance is measured
        // only where there are pixels.
        if (C.Width > 0) {
            // A positive distance of two strides means that row 0 is the top row and that rows
            // follow each other without gaps.
            EXPECT_EQ(Bitmap.ScanLine(2) - Bitmap.ScanLine(0), ptrdiff_t(2 * C.Stride));
        }
    }
}

TEST(Bitmap, GrownAreaIsWhiteAndOldPixelsStay) {
    TBitmap Bitmap;
    // Three 24-bit pixels fill 9 bytes of a 12-byte row. The loop stops at 9 because only pixels,
    // not padding, are promised to be white.
    Bitmap.SetSize(3, 2);
    for (int32_t Y = 0; Y < 2; ++Y)
        for (int X = 0; X < 9; ++X)
            EXPECT_EQ(Bitmap.ScanLine(Y)[X], 0xFF);
    Bitmap.SetPixel(0, 0, RGB(10, 20, 30));
    Bitmap.SetPixel(2, 1, RGB(40, 50, 60));
    // The stride goes from 12 to 16 here, so old rows have to be moved one by one: pixel (2, 1)
    // starts at byte 18 before and at byte 22 after. One block copy would shear the picture.
    Bitmap.SetWidth(5);
    Bitmap.SetHeight(4);
    EXPECT_EQ(Bitmap.ScanLine(0)[0], 30); // blue first
    EXPECT_EQ(Bitmap.ScanLine(0)[1], 20);
    EXPECT_EQ(Bitmap.ScanLine(0)[2], 10);
    EXPECT_EQ(Bitmap.Pixel(2, 1), RGB(40, 50, 60));
    // Checks a pixel in the added columns of an old row; the next line checks one in the added
    // rows.
    EXPECT_EQ(Bitmap.Pixel(4, 1), clWhite);
    EXPECT_EQ(Bitmap.Pixel(0, 3), clWhite);
    Bitmap.SetSize(1, 1); // shrinking keeps the top-left corner
    EXPECT_EQ(Bitmap.Pixel(0, 0), RGB(10, 20, 30));
}

TEST(Bitmap, GrownAreaInOtherFormats) {
    TBitmap Wide;
    Wide.SetPixelFormat(pf16bit);
    Wide.SetSize(2, 1);
    EXPECT_EQ(Wide.ScanLine(0)[0], 0xFF); // X1R5G5B5 white is 0x7FFF
    EXPECT_EQ(Wide.ScanLine(0)[1], 0x7F);
    // The stored 5-bit value 31 widens back to a full 255, so white survives the narrower format.
    EXPECT_EQ(Wide.Pixel(1, 0), clWhite);

    TBitmap Full;
    Full.SetPixelFormat(pf32bit);
    Full.SetSize(1, 1);
    Full.SetPixel(0, 0, RGB(1, 2, 3));
    // Bytes lie as blue, green, red, and the fourth reads 0xFF although the colour passed to
    // SetPixel has nothing there.
    const uint8_t Expected[4] = {3, 2, 1, 0xFF};
    for (int I = 0; I < 4; ++I)
        EXPECT_EQ(Full.ScanLine(0)[I], Expected[I]);
}

TEST(Bitmap, EightBitWithoutPaletteHasGreyRamp) {
    TBitmap Bitmap;
    Bitmap.SetPixelFormat(pf8bit);
    ASSERT_NE(Bitmap.Palette(), nullptr);
    PALETTEENTRY Entries[256];
    // A call with no buffer and a count of 0 returns the size of the palette. Asserting it first
    // keeps the read of 256 entries below meaningful.
    ASSERT_EQ(GetPaletteEntries(Bitmap.Palette(), 0, 0, nullptr), 256);
    ASSERT_EQ(GetPaletteEntries(Bitmap.Palette(), 0, 256, Entries), 256);
    for (int I = 0; I < 256; ++I) {
        EXPECT_EQ(Entries[I].peRed, I);
        EXPECT_EQ(Entries[I].peGreen, I);
        EXPECT_EQ(Entries[I].peBlue, I);
    }
    Bitmap.SetSize(3, 1);
    EXPECT_EQ(Bitmap.ScanLine(0)[2], 255); // white in the grey ramp
    // Writes an index, not a colour; Pixel then looks it up in the ramp, where entry 77 is the
    // grey 77.
    Bitmap.ScanLine(0)[0] = 77;
    EXPECT_EQ(Bitmap.Pixel(0, 0), RGB(77, 77, 77));
}

TEST(Bitmap, GrownAreaIn8BitTakesTheEntryNearestToWhite) {
    TBitmap Bitmap;
    Bitmap.SetPixelFormat(pf8bit);
    // The palette has to be in place before SetSize, since the new area is filled with an index
    // chosen from the palette of that moment.
    Bitmap.SetPalette(MakePalette({{0, 0, 0, 0}, {255, 0, 0, 0}, {250, 240, 250, 0}}));
    Bitmap.SetSize(2, 2);
    // Entry 2 misses white by 5, 15 and 5, while entry 1 misses it by 255 in both green and blue,
    // so index 2 is the nearest.
    EXPECT_EQ(Bitmap.ScanLine(1)[1], 2);
    Bitmap.ScanLine(0)[0] = 200; // past the palette's end
    EXPECT_EQ(Bitmap.Pixel(0, 0), clBlack);
}

TEST(Bitmap, ChangingTheFormatConvertsPixels) {
    TBitmap Bitmap;
    Bitmap.SetSize(3, 1);
    Bitmap.SetPixel(0, 0, RGB(255, 0, 0));
    Bitmap.SetPixel(1, 0, RGB(0, 128, 255));
    Bitmap.SetPixel(2, 0, RGB(77, 77, 77));

    Bitmap.SetPixelFormat(pf16bit);
    const uint8_t* Row = Bitmap.ScanLine(0);
    // Puts the little-endian pair together: red 255 becomes 31 in bits 10 to 14, which is 0x7C00.
    EXPECT_EQ(Row[0] | Row[1] << 8, 0x7C00);         // red
    EXPECT_EQ(Row[2] | Row[3] << 8, (16 << 5) | 31); // green 128, blue 255
    EXPECT_EQ(Bitmap.Pixel(0, 0), RGB(255, 0, 0));
    EXPECT_EQ(Bitmap.Pixel(2, 0), RGB(74, 74, 74)); // 77 >> 3 = 9, widened to 74

    Bitmap.SetPixelFormat(pf24bit);
    // Green 128 was stored as 16, and widening repeats its top bits: 16 << 3 | 16 >> 2 = 132.
    // Going back to 24 bits does not restore what the narrower format dropped.
    EXPECT_EQ(Bitmap.Pixel(1, 0), RGB(0, 132, 255));
    // The pixel had become 74 on its way through 16 bits. Setting it again gives the next step a
    // grey that the ramp holds exactly.
    Bitmap.SetPixel(2, 0, RGB(77, 77, 77));

    Bitmap.SetPixelFormat(pf8bit); // nearest grey of the ramp
    EXPECT_EQ(Bitmap.ScanLine(0)[2], 77);
    // For grey g the squared distance is (255 - g)² + 2g², which is smallest at g = 85. A
    // brightness formula would choose another entry.
    EXPECT_EQ(Bitmap.ScanLine(0)[0], 85); // (255, 0, 0) lies nearest to grey 85
    Bitmap.SetPixelFormat(pf24bit);
    EXPECT_EQ(Bitmap.Pixel(2, 0), RGB(77, 77, 77));
}

TEST(Bitmap, ScanLineRejectsRowsOutside) {
    TBitmap Bitmap;
    Bitmap.SetSize(2, 3);
    EXPECT_EQ(MessageOf([&] { Bitmap.ScanLine(3); }),
              "Scan line index out of range: row 3 of a bitmap 3 rows high");
    EXPECT_EQ(MessageOf([&] { Bitmap.ScanLine(-1); }),
              "Scan line index out of range: row -1 of a bitmap 3 rows high");
    // The const overload is tried on row 2, the last valid one for a height of 3.
    const TBitmap& Const = Bitmap;
    EXPECT_NO_THROW(Const.ScanLine(2));
    TBitmap Empty;
    EXPECT_THROW(Empty.ScanLine(0), Exception);
    // X equal to the width is the first column outside, so this catches a check written with the
    // wrong comparison.
    EXPECT_THROW(Bitmap.Pixel(2, 0), Exception);
    EXPECT_THROW(Bitmap.SetPixel(0, -1, clBlack), Exception);
}

TEST(Bitmap, SizesAreChecked) {
    TBitmap Bitmap;
    Bitmap.SetSize(4, 4);
    Bitmap.SetPixel(1, 1, RGB(1, 2, 3));
    EXPECT_EQ(MessageOf([&] { Bitmap.SetWidth(-1); }), "Bitmap width must not be negative (-1)");
    EXPECT_EQ(MessageOf([&] { Bitmap.SetHeight(-7); }), "Bitmap height must not be negative (-7)");
    const int32_t Max = std::numeric_limits<int32_t>::max();
    // The byte count is far past 32 bits, so a product taken in 32 bits would wrap to a small
    // number and the request would seem to fit.
    EXPECT_THROW(Bitmap.SetSize(Max, Max), EOutOfMemory);         // past the address range
    EXPECT_THROW(Bitmap.SetSize(1000000, 1000000), EOutOfMemory); // 3 TB
    EXPECT_THROW(Bitmap.SetPixelFormat(pf4bit), Exception);
    // A failed change leaves the bitmap as it was.
    EXPECT_EQ(Bitmap.Width(), 4);
    EXPECT_EQ(Bitmap.Height(), 4);
    EXPECT_EQ(Bitmap.PixelFormat(), pf24bit);
    // The old pixel can still be read, so the old block was not given up before the new one had
    // been obtained.
    EXPECT_EQ(Bitmap.Pixel(1, 1), RGB(1, 2, 3));
}

TEST(Bitmap, OwnsThePaletteHandedToIt) {
    // Counts are compared with this starting value, so palettes that are alive elsewhere in the
    // process do not matter.
    const size_t Before = LivePaletteCount();
    {
        TBitmap Bitmap;
        Bitmap.SetPixelFormat(pf8bit); // grey ramp
        EXPECT_EQ(LivePaletteCount(), Before + 1);
        HPALETTE First = MakePalette({{1, 2, 3, 0}});
        Bitmap.SetPalette(First);
        EXPECT_EQ(LivePaletteCount(), Before + 1); // the ramp went
        EXPECT_EQ(Bitmap.Palette(), First);
        Bitmap.SetPalette(First); // the same handle again: kept
        // A deleted handle would report 0 entries, so the 1 shows that setting the same palette
        // twice did not free it.
        EXPECT_EQ(GetPaletteEntries(First, 0, 0, nullptr), 1);
        Bitmap.SetPalette(MakePalette({{4, 5, 6, 0}, {7, 8, 9, 0}}));
        EXPECT_EQ(LivePaletteCount(), Before + 1);
        EXPECT_EQ(GetPaletteEntries(Bitmap.Palette(), 0, 0, nullptr), 2);
        Bitmap.SetPalette(nullptr); // 8-bit falls back to a grey ramp
        EXPECT_EQ(GetPaletteEntries(Bitmap.Palette(), 0, 0, nullptr), 256);
    }
    EXPECT_EQ(LivePaletteCount(), Before);
}

TEST(Palette, CreateAndReadEntries) {
    LOGPALETTE Log{};
    Log.palVersion = LogPaletteVersion;
    EXPECT_EQ(CreatePalette(&Log), nullptr); // no entries
    // One more than the 256 entries that an 8-bit index can address.
    Log.palNumEntries = 257;
    EXPECT_EQ(CreatePalette(&Log), nullptr);
    EXPECT_EQ(CreatePalette(nullptr), nullptr);

    Log.palNumEntries = 3;
    for (int I = 0; I < 3; ++I)
        Log.palPalEntry[I] = {uint8_t(I), uint8_t(10 + I), uint8_t(20 + I), 0};
    HPALETTE Palette = CreatePalette(&Log);
    ASSERT_NE(Palette, nullptr);
    PALETTEENTRY Out[4] = {};
    EXPECT_EQ(GetPaletteEntries(Palette, 0, 0, nullptr), 3);
    // Four entries are asked for from index 1, but only 1 and 2 exist. The result counts what was
    // copied, and Out starts at the first entry asked for.
    EXPECT_EQ(GetPaletteEntries(Palette, 1, 4, Out), 2);
    EXPECT_EQ(Out[0].peRed, 1);
    EXPECT_EQ(Out[1].peBlue, 22);
    // A start equal to the entry count is already past the end and copies nothing.
    EXPECT_EQ(GetPaletteEntries(Palette, 3, 1, Out), 0);
    EXPECT_EQ(GetPaletteEntries(nullptr, 0, 1, Out), 0);
    EXPECT_TRUE(DeleteObject(Palette));
    EXPECT_FALSE(DeleteObject(Palette)); // a stale handle is recognised, not used
    EXPECT_EQ(GetPaletteEntries(Palette, 0, 0, nullptr), 0);
    EXPECT_FALSE(DeleteObject(nullptr));
}

// Storage that records what it hands out, for the bitmap's own bookkeeping.
struct CountingStorage {
    // Counts blocks, not bytes. It is shared by the whole process, so a test that uses this
    // storage has to bring it back to 0.
    static inline size_t Live = 0;
    static inline size_t LastSize = 0;
    static void* Allocate(size_t Size) {
        // Recorded before the test for zero, so LastSize also shows a request for nothing.
        LastSize = Size;
        // An empty request gives null and is not counted; Free ignores null in turn, which keeps
        // Live balanced.
        if (Size == 0)
            return nullptr;
        ++Live;
        // Not zeroed, as heap memory is not: what NewPixels leaves unset shows as 0xAB.
        auto* Block = static_cast<uint8_t*>(::operator new(Size));
        std::memset(Block, 0xAB, Size);
        return Block;
    }
    static void Free(void* Block, size_t) noexcept {
        if (Block == nullptr)
            return;
        --Live;
        ::operator delete(Block);
    }
};

TEST(Bitmap, NewPixelsComeFromTheGivenStorageAndGoBack) {
    const TBitmapStorage Storage{CountingStorage::Allocate, CountingStorage::Free};
    {
        TBitmap Bitmap(Storage);
        Bitmap.SetSize(3, 2);
        EXPECT_EQ(CountingStorage::Live, 1u);
        Bitmap.SetPixel(0, 0, RGB(1, 2, 3));
        Bitmap.SetTransparent(true);

        // Unset: the pixels are the caller's to write, the padding is zeroed.
        Bitmap.NewPixels(5, 2, pf24bit, std::nullopt);
        // Still one block: the one behind the 3 x 2 pixels was given back when the new pixels took
        // its place.
        EXPECT_EQ(CountingStorage::Live, 1u);
        // Five 24-bit pixels take 15 bytes, padded to 16, times two rows.
        EXPECT_EQ(CountingStorage::LastSize, 32u);
        EXPECT_EQ(Bitmap.Width(), 5);
        EXPECT_TRUE(Bitmap.Transparent());
        for (int32_t Y = 0; Y < 2; ++Y) {
            EXPECT_EQ(Bitmap.ScanLine(Y)[0], 0xAB); // the old pixel was dropped, not kept
            // Byte 15 is the one padding byte of the row. It would read 0xAB if NewPixels had not
            // cleared it.
            EXPECT_EQ(Bitmap.ScanLine(Y)[15], 0);
        }

        // The fill reaches every row however the row is first reached: here by a reshape,
        // which keeps the old pixels, with one row already fetched before it.
        Bitmap.NewPixels(2, 3, pf24bit, RGB(10, 20, 30));
        // Fetches the middle row only, so rows 0 and 2 are still unvisited when SetWidth moves the
        // pixels. Byte 2 is the red of the first pixel.
        EXPECT_EQ(Bitmap.ScanLine(1)[2], 10);
        Bitmap.SetWidth(3);
        for (int32_t Y = 0; Y < 3; ++Y) {
            EXPECT_EQ(Bitmap.Pixel(0, Y), RGB(10, 20, 30));
            EXPECT_EQ(Bitmap.Pixel(1, Y), RGB(10, 20, 30));
            // The column added by SetWidth is white, not the colour given to NewPixels: that fill
            // belongs to the old size only.
            EXPECT_EQ(Bitmap.Pixel(2, Y), clWhite);
        }

        // An 8-bit bitmap gets its grey ramp; the fill is the nearest entry.
        Bitmap.NewPixels(3, 1, pf8bit, RGB(7, 7, 7));
        EXPECT_NE(Bitmap.Palette(), nullptr);
        EXPECT_EQ(Bitmap.ScanLine(0)[2], 7);

        EXPECT_THROW(Bitmap.NewPixels(-1, 1, pf24bit, std::nullopt), Exception);
        EXPECT_EQ(Bitmap.Width(), 3); // unchanged by the refusal
        Bitmap.NewPixels(0, 0, pf24bit, std::nullopt);
        EXPECT_EQ(CountingStorage::Live, 0u);
        // Leaves the bitmap holding a block again, so the final count of 0 depends on the
        // destructor giving it back.
        Bitmap.SetSize(4, 4);
    }
    EXPECT_EQ(CountingStorage::Live, 0u);
}

TEST(BitmapCanvas, DrawsAtThePointAndClips) {
    TBitmap Target;
    Target.SetSize(4, 3);
    Fill(Target, RGB(0, 0, 0));
    TBitmap Source;
    Source.SetSize(3, 2);
    for (int32_t Y = 0; Y < 2; ++Y)
        for (int32_t X = 0; X < 3; ++X)
            Source.SetPixel(X, Y, RGB(uint8_t(10 * X + 1), uint8_t(Y + 1), 5));
    TBitmapCanvas Canvas(Target);
    Canvas.Draw(2, 2, Source); // only (0, 0) and (1, 0) of the source land
    for (int32_t Y = 0; Y < 3; ++Y)
        for (int32_t X = 0; X < 4; ++X) {
            // Red carries the source column and green its row plus one, so a misplaced pixel is
            // recognised: target (3, 2) takes source (1, 0) and reads (11, 1, 5).
            const TColor Expected =
                (X >= 2 && Y == 2) ? RGB(uint8_t(10 * (X - 2) + 1), 1, 5) : RGB(0, 0, 0);
            EXPECT_EQ(Target.Pixel(X, Y), Expected) << X << "," << Y;
        }
    Canvas.Draw(-2, -1, Source); // source (2, 1) lands at (0, 0)
    EXPECT_EQ(Target.Pixel(0, 0), RGB(21, 2, 5));
    // This pixel would need source column 3, which does not exist, so it keeps its black.
    EXPECT_EQ(Target.Pixel(1, 0), RGB(0, 0, 0));
    EXPECT_EQ(Target.Width(), 4); // a canvas never resizes its bitmap
    EXPECT_EQ(Target.Height(), 3);
}

// The flag only marks the bitmap: a colour key would also drop opaque pixels of its colour.
TEST(BitmapCanvas, TransparentBitmapIsDrawnWhole) {
    TBitmap Target;
    Target.SetSize(2, 2);
    Fill(Target, RGB(0, 0, 0));
    TBitmap Source;
    Source.SetSize(2, 2);
    Fill(Source, RGB(50, 60, 70));
    Source.SetPixel(1, 0, RGB(1, 2, 3)); // bottom-left stays (50, 60, 70)
    Source.SetTransparent(true);
    TBitmapCanvas(Target).Draw(0, 0, Source);
    EXPECT_EQ(Target.Pixel(1, 0), RGB(1, 2, 3));
    EXPECT_EQ(Target.Pixel(0, 0), RGB(50, 60, 70));
    // These two have the same colour as the source's bottom-left pixel, and they replace the black
    // below them like the others.
    EXPECT_EQ(Target.Pixel(0, 1), RGB(50, 60, 70));
    EXPECT_EQ(Target.Pixel(1, 1), RGB(50, 60, 70));
}

TEST(BitmapCanvas, ConvertsOtherFormatsThroughTheirColours) {
    TBitmap Target;
    Target.SetSize(2, 1);
    TBitmap Source;
    Source.SetPixelFormat(pf8bit);
    Source.SetPalette(MakePalette({{200, 100, 50, 0}, {1, 2, 3, 0}}));
    Source.SetSize(2, 1);
    Source.ScanLine(0)[0] = 1;
    Source.ScanLine(0)[1] = 0;
    TBitmapCanvas(Target).Draw(0, 0, Source);
    // Index 1 is looked up in the source's palette before it is stored in 24 bits; copying the raw
    // bytes would give neither colour.
    EXPECT_EQ(Target.Pixel(0, 0), RGB(1, 2, 3));
    EXPECT_EQ(Target.Pixel(1, 0), RGB(200, 100, 50));
}

TEST(BitmapCanvas, DrawsABitmapOntoItself) {
    TBitmap Bitmap;
    Bitmap.SetSize(3, 1);
    Bitmap.SetPixel(0, 0, RGB(1, 0, 0));
    Bitmap.SetPixel(1, 0, RGB(2, 0, 0));
    Bitmap.SetPixel(2, 0, RGB(3, 0, 0));
    // Copying in place from left to right would overwrite pixels before they are read and give 1,
    // 1, 1. The expected 1, 1, 2 needs the source as it was before the draw; its last pixel is
    // clipped.
    TBitmapCanvas(Bitmap).Draw(1, 0, Bitmap);
    EXPECT_EQ(Bitmap.Pixel(0, 0), RGB(1, 0, 0));
    EXPECT_EQ(Bitmap.Pixel(1, 0), RGB(1, 0, 0));
    EXPECT_EQ(Bitmap.Pixel(2, 0), RGB(2, 0, 0));
}
