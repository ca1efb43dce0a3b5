// Rendering into a bitmap: the steps of DrawToBitmap, the exact mix of partly transparent
// pixels in every row kernel, Draw onto a canvas, and the reference images.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/PngImage.h"
#include "codec/pixels/PngRender.h"
#include "platform/Exception.h"
#include "platform/Graphics.h"
#include "platform/Memory.h"
#include "platform/Stream.h"
#include "platform/WinPalette.h"
#include "platform/Windows.h"
#include "support/Corpus.h"
#include "support/CorpusPresence.h"
#include "support/ExpectedRender.h"
#include "support/ImageIo.h"
#include "support/MessageOf.h"
#include "support/PngFixture.h"

using PngRender::TRowKernels;

namespace {

// The portable set comes first, so results of the vector set are compared with it. VectorKernels
// may return null; the list then holds one set and the loops over it run once.
std::vector<const TRowKernels*> AllKernels() {
    std::vector<const TRowKernels*> Sets{&PngRender::PortableKernels()};
    if (PngRender::VectorKernels() != nullptr)
        Sets.push_back(PngRender::VectorKernels());
    return Sets;
}

// Makes DrawToBitmap use one kernel set while it lives.
class TKernelScope {
public:
    // SetActiveKernels installs the new set and returns the one it replaces, so the previous set
    // is remembered in the same step. The choice outlives the call, which is why it has to be
    // undone.
    explicit TKernelScope(const TRowKernels& Kernels)
        : FPrevious(PngRender::SetActiveKernels(Kernels)) {}
    // Runs as well when a failed ASSERT returns from the test early, so the next test doesn't
    // inherit this set. Nested scopes must end in reverse order, which block scope ensures.
    ~TKernelScope() { PngRender::SetActiveKernels(FPrevious); }

private:
    const TRowKernels& FPrevious;
};

// An 8-bit (or 16-bit) image with its buffer allocated and zeroed.
void Shape(TPngImage& Image, uint32_t Width, uint32_t Height, int32_t Channels,
           int32_t BitDepth = 8) {
    // The fields must be set before AllocatePixels, which sizes the buffer and the row table by
    // them.
    Image.Width = Width;
    Image.Height = Height;
    Image.Channels = Channels;
    Image.BitDepth = BitDepth;
    // Rows are packed without padding: 20 pixels of 4 channels at 16 bits take 20 * 4 * 2 = 160
    // bytes.
    Image.RowBytes = Width * uint32_t(Channels) * (BitDepth == 16 ? 2 : 1);
    Image.AllocatePixels();
    // All zero means black in 3 channels. In 4 channels it means opaque black, because the buffer
    // holds alpha inverted: 0 is opaque and 255 is clear.
    if (Image.Pixels != nullptr)
        std::memset(Image.Pixels, 0, size_t(Height) * Image.RowBytes);
}

// The bitmap gets its final size here, so an image that fits inside it is later drawn without
// growing it, and partly transparent pixels mix with Color.
void FillBitmap(TBitmap& Bitmap, int32_t Width, int32_t Height, TColor Color) {
    Bitmap.SetSize(Width, Height);
    for (int32_t Y = 0; Y < Height; ++Y)
        for (int32_t X = 0; X < Width; ++X)
            Bitmap.SetPixel(X, Y, Color);
}

// Copies only the bytes that hold pixels. Whatever the row stride adds behind them stays out, so
// comparisons don't depend on padding.
std::vector<uint8_t> RowBytesOf(const TBitmap& Bitmap, int32_t Row) {
    const uint8_t* P = Bitmap.ScanLine(Row);
    return {P, P + size_t(Bitmap.Width()) * size_t(Bitmap.BytesPerPixel())};
}

// Three unlike samples, neither white nor black: a pixel left alone can be told from one that
// growing made white and from one that a zeroed image made black.
constexpr TColor Marker = RGB(12, 34, 56);

} // namespace

// ---- The mix -----------------------------------------------------------------------------

struct MixCase {
    // Inverted alpha: 0 takes the sample alone, 255 takes the background colour, and anything
    // between mixes the sample with the bitmap.
    uint8_t A;
    // The value each byte of the bitmap holds before drawing; it counts only where A lies between
    // 0 and 255.
    uint8_t D;
    uint8_t Sample;
    // (D * A + (255 - A) * Sample) / 255, rounded down. For A = 255 the test ignores this field
    // and expects the background instead.
    uint8_t Expected;
};

// Every kernel, through DrawToBitmap, on a row long enough for the vector steps and a tail.
TEST(RenderMix, TableOfCases) {
    // Three different samples, so that a clear pixel also proves the byte order: the bitmap runs
    // blue, green, red, hence 9, 8, 7.
    const TColor Background = RGB(7, 8, 9);
    // The rows pin the rounding. For A = 64, D = 10, Sample = 250 the sum is 640 + 47750 = 48390,
    // and 48390 / 255 = 189.76 must give 189, not 190.
    std::vector<MixCase> Cases = {
        {0, 37, 99, 99},      {0, 255, 0, 0},     {255, 37, 99, 0xFF}, // 0xFF: background
        {128, 200, 100, 150}, {64, 10, 250, 189}, {1, 0, 255, 254},    {254, 255, 0, 254},
    };
    // Where bitmap and sample are equal the mix must return that same value for every partial
    // alpha, as V * 255 / 255 = V. An approximate division that comes out one too low fails here.
    for (int A = 1; A <= 254; ++A)
        for (int V : {0, 1, 77, 128, 254, 255})
            Cases.push_back({uint8_t(A), uint8_t(V), uint8_t(V), uint8_t(V)});

    for (const TRowKernels* Kernels : AllKernels()) {
        TKernelScope Scope(*Kernels);
        for (const MixCase& C : Cases) {
            TPngImage Image;
            // 37 is odd, so a vector step of any even number of pixels leaves a remainder for the
            // tail code.
            Shape(Image, 37, 1, 4);
            Image.BackgroundColor = Background;
            for (uint32_t X = 0; X < 37; ++X) {
                uint8_t* P = Image.Pixels + 4 * X;
                P[0] = P[1] = P[2] = C.Sample;
                P[3] = C.A;
            }
            TBitmap Bitmap;
            // Already as large as the image, so DrawToBitmap doesn't grow it and D is what the
            // pixels mix with.
            FillBitmap(Bitmap, 37, 1, RGB(C.D, C.D, C.D));
            Image.DrawToBitmap(Bitmap, 0, 0);
            const uint8_t* Row = Bitmap.ScanLine(0);
            for (int I = 0; I < 37 * 3; ++I) {
                // Clear pixels show Background whatever D is. The position within the pixel picks
                // the sample: byte 0 is blue (9), byte 1 green (8), byte 2 red (7).
                const uint8_t Want =
                    C.A == 255 ? uint8_t(I % 3 == 0 ? 9 : (I % 3 == 1 ? 8 : 7)) : C.Expected;
                ASSERT_EQ(Row[I], Want) << Kernels->Name << " a=" << int(C.A) << " D=" << int(C.D)
                                        << " s=" << int(C.Sample) << " byte " << I;
            }
        }
    }
}

// All (D, s, a): rows of 256 pixels, one row per (a, D), the sample running along the row.
TEST(RenderMix, EveryKernelIsExactOnAllInputs) {
    // Unequal samples, so that a kernel which swaps red and blue is caught on clear pixels too.
    const TColor Background = RGB(200, 100, 50);
    std::vector<uint8_t> Src(256 * 4), Dest(256 * 3);
    for (const TRowKernels* Kernels : AllKernels()) {
        for (int A = 0; A < 256; ++A) {
            // Each of the three colour samples passes through all 256 values as S does, since 255
            // - S and S ^ 0x5A only reorder them. One row thus covers every sample in every
            // channel.
            for (int S = 0; S < 256; ++S) {
                Src[4 * S] = uint8_t(S);
                Src[4 * S + 1] = uint8_t(255 - S);
                Src[4 * S + 2] = uint8_t(S ^ 0x5A);
                Src[4 * S + 3] = uint8_t(A);
            }
            // The source depends on the alpha alone and is reused for all D. The destination has
            // to be refilled each time, because the mix reads it and writes over it.
            for (int D = 0; D < 256; ++D) {
                std::memset(Dest.data(), D, Dest.size());
                Kernels->MixRgba(Dest.data(), Src.data(), 256, Background);
                for (int S = 0; S < 256; ++S) {
                    const uint8_t* P = &Dest[3 * S];
                    const uint8_t* Q = &Src[4 * S];
                    // The source runs red, green, blue and the bitmap blue, green, red, so P[0] is
                    // compared with Q[2] and with the background's blue, 50.
                    if (P[0] != ExpectedMix(uint8_t(D), Q[2], uint8_t(A), 50) ||
                        P[1] != ExpectedMix(uint8_t(D), Q[1], uint8_t(A), 100) ||
                        P[2] != ExpectedMix(uint8_t(D), Q[0], uint8_t(A), 200))
                        FAIL() << Kernels->Name << " D=" << D << " s=" << S << " a=" << A;
                }
            }
        }
    }
}

// Random lengths and start offsets against a plain pixel-by-pixel computation. The seed is fixed,
// so with the same standard library a failing round comes back under the same number.
TEST(RenderMix, KernelsAgreeOnRandomRows) {
    std::mt19937 Random(20240611);
    std::uniform_int_distribution<int> Byte(0, 255);
    std::uniform_int_distribution<int> Length(0, 100);
    std::uniform_int_distribution<int> Offset(0, 15);
    // Room for the largest draw: offset 15 plus 100 pixels needs 415 of 480 source bytes and 315
    // of 360 destination bytes. The rest is there to show writes beyond the row.
    std::vector<uint8_t> Src(4 * 120), Start(3 * 120), Expected(3 * 120), Got(3 * 120);
    for (int Round = 0; Round < 20000; ++Round) {
        // Count may be 0; the kernels must then leave the destination as it was.
        const size_t Count = size_t(Length(Random));
        const size_t SrcOffset = size_t(Offset(Random)), DestOffset = size_t(Offset(Random));
        for (auto& B : Src)
            B = uint8_t(Byte(Random));
        // About a quarter of the pixels get alpha 0 or 255, half of them each. Uniform bytes alone
        // would give each extreme once in 256 pixels, and the background case would hardly meet
        // the others in one vector step.
        for (size_t I = 0; I < Count; ++I) // make the extremes frequent
            if (Byte(Random) < 64)
                Src[SrcOffset + 4 * I + 3] = Byte(Random) < 128 ? 0 : 255;
        for (auto& B : Start)
            B = uint8_t(Byte(Random));
        const TColor Background =
            RGB(uint8_t(Byte(Random)), uint8_t(Byte(Random)), uint8_t(Byte(Random)));
        // Starting from a copy of the whole buffer keeps the bytes before DestOffset and after the
        // last pixel in the comparison, so a kernel that writes outside its row fails too.
        Expected = Start;
        for (size_t I = 0; I < Count; ++I) {
            const uint8_t* Q = &Src[SrcOffset + 4 * I];
            uint8_t* P = &Expected[DestOffset + 3 * I];
            P[0] = ExpectedMix(P[0], Q[2], Q[3], GetBValue(Background));
            P[1] = ExpectedMix(P[1], Q[1], Q[3], GetGValue(Background));
            P[2] = ExpectedMix(P[2], Q[0], Q[3], GetRValue(Background));
        }
        // CopyRgb has no alpha: each 3-byte pixel is only reversed, so destination byte 0 comes
        // from source byte 2. It reads the same random source, taken here as 3 bytes per pixel.
        std::vector<uint8_t> CopyExpected = Start;
        for (size_t I = 0; I < Count; ++I)
            for (int C = 0; C < 3; ++C)
                CopyExpected[DestOffset + 3 * I + C] = Src[SrcOffset + 3 * I + 2 - C];
        for (const TRowKernels* Kernels : AllKernels()) {
            Got = Start;
            Kernels->MixRgba(Got.data() + DestOffset, Src.data() + SrcOffset, Count, Background);
            ASSERT_EQ(Got, Expected) << Kernels->Name << " round " << Round;
            // The destination is reset because MixRgba has just written to it.
            Got = Start;
            Kernels->CopyRgb(Got.data() + DestOffset, Src.data() + SrcOffset, Count);
            ASSERT_EQ(Got, CopyExpected) << Kernels->Name << " round " << Round;
        }
    }
}

// ---- The steps of DrawToBitmap -----------------------------------------------------------

TEST(DrawToBitmap, SizesAboveSigned32BitAreRefused) {
    // The bitmap starts in a format and size that a 3-channel image would change, so the checks at
    // the end prove that the refusal comes before any step that alters it.
    TBitmap Bitmap;
    Bitmap.SetPixelFormat(pf8bit);
    Bitmap.SetSize(3, 2);
    TPngImage Image;
    Image.Channels = 3;
    // One more than the largest signed 32-bit value. Height and width are both too large here, and
    // the message shows that the height is tested first.
    Image.Height = 0x80000000u;
    Image.Width = 0x80000000u;
    EXPECT_EQ(MessageOf([&] { Image.DrawToBitmap(Bitmap, 0, 0); }), "Image too high");
    // The largest height that passes, which lets the width check be reached. No buffer is
    // allocated for these sizes.
    Image.Height = 0x7FFFFFFFu;
    EXPECT_EQ(MessageOf([&] { Image.DrawToBitmap(Bitmap, 0, 0); }), "Image too wide");
    EXPECT_EQ(Bitmap.Width(), 3);
    EXPECT_EQ(Bitmap.Height(), 2);
    EXPECT_EQ(Bitmap.PixelFormat(), pf8bit);
}

// Width and height grow independently, each to offset plus image size and only when that exceeds
// what the bitmap has. New pixels are white, while old ones outside the image keep their colour.
TEST(DrawToBitmap, GrowsOnlyWhereTooSmall) {
    TPngImage Image;
    Shape(Image, 20, 30, 3);
    {
        TBitmap Bitmap; // wide enough, too low
        FillBitmap(Bitmap, 50, 10, Marker);
        Image.DrawToBitmap(Bitmap, 0, 0);
        EXPECT_EQ(Bitmap.Width(), 50);
        EXPECT_EQ(Bitmap.Height(), 30);
        EXPECT_EQ(Bitmap.Pixel(49, 9), Marker);
        // Row 10 is the first added one, and column 49 lies right of the 20-column image, so the
        // white of growing is still visible there.
        EXPECT_EQ(Bitmap.Pixel(49, 10), clWhite);
        EXPECT_EQ(Bitmap.Pixel(19, 29), clBlack);
    }
    {
        TBitmap Bitmap; // high enough, too narrow
        FillBitmap(Bitmap, 10, 40, Marker);
        Image.DrawToBitmap(Bitmap, 0, 0);
        EXPECT_EQ(Bitmap.Width(), 20);
        EXPECT_EQ(Bitmap.Height(), 40);
        EXPECT_EQ(Bitmap.Pixel(5, 35), Marker);
        // Column 15 was added and row 35 lies below the 30 image rows: white from growing, not
        // drawn over.
        EXPECT_EQ(Bitmap.Pixel(15, 35), clWhite);
    }
    {
        TBitmap Bitmap; // large enough: size and the pixels outside kept
        FillBitmap(Bitmap, 60, 70, Marker);
        Image.DrawToBitmap(Bitmap, 3, 4);
        EXPECT_EQ(Bitmap.Width(), 60);
        EXPECT_EQ(Bitmap.Height(), 70);
        for (int32_t Y = 0; Y < 70; ++Y)
            for (int32_t X = 0; X < 60; ++X) {
                // The image covers columns 3 to 22 and rows 4 to 33: offset plus size, 3 + 20 and
                // 4 + 30, is the first position outside.
                const bool Inside = X >= 3 && X < 23 && Y >= 4 && Y < 34;
                ASSERT_EQ(Bitmap.Pixel(X, Y), Inside ? clBlack : Marker) << X << "," << Y;
            }
    }
}

TEST(DrawToBitmap, OffsetsLeaveRowsAboveAndColumnsLeftUntouched) {
    TPngImage Image;
    Shape(Image, 20, 30, 3);
    // Numbers the pixels so that a shifted row or column shows. 600 pixels don't fit one byte, so
    // green carries the high part: pixel 300 is red 44, green 1.
    for (uint32_t I = 0; I < 20 * 30; ++I) {
        Image.Pixels[3 * I] = uint8_t(I);
        Image.Pixels[3 * I + 1] = uint8_t(I >> 8);
        Image.Pixels[3 * I + 2] = 0x42;
    }
    // Starts without any size and must grow to 10 + 20 columns and 5 + 30 rows. The strip above
    // and to the left of the image then shows the white of growing.
    TBitmap Empty;
    Image.DrawToBitmap(Empty, 10, 5);
    EXPECT_EQ(Empty.Width(), 30);
    EXPECT_EQ(Empty.Height(), 35);

    TBitmap Marked; // the same size, every pixel marked beforehand
    FillBitmap(Marked, 30, 35, Marker);
    Image.DrawToBitmap(Marked, 10, 5);
    for (int32_t Y = 0; Y < 35; ++Y)
        for (int32_t X = 0; X < 30; ++X) {
            if (Y < 5 || X < 10) {
                ASSERT_EQ(Empty.Pixel(X, Y), clWhite) << X << "," << Y;
                ASSERT_EQ(Marked.Pixel(X, Y), Marker) << X << "," << Y;
            } else {
                // Undoes the offset to get back to the pixel's number: bitmap position (10, 5) is
                // pixel 0, (10, 6) is pixel 20.
                const uint32_t I = uint32_t(Y - 5) * 20 + uint32_t(X - 10);
                const TColor Want = RGB(uint8_t(I), uint8_t(I >> 8), 0x42);
                ASSERT_EQ(Empty.Pixel(X, Y), Want) << X << "," << Y;
                ASSERT_EQ(Marked.Pixel(X, Y), Want) << X << "," << Y;
            }
        }
}

// A negative offset cuts the image's first columns and rows. The source has to be advanced by the
// same amount, or the visible part would show the wrong pixels.
TEST(DrawToBitmap, NegativeOffsetsClip) {
    TPngImage Image;
    Shape(Image, 40, 3, 4); // long enough rows for the vector steps
    for (uint32_t I = 0; I < 40 * 3; ++I) {
        Image.Pixels[4 * I] = uint8_t(I);
        Image.Pixels[4 * I + 1] = 1;
        Image.Pixels[4 * I + 2] = 2;
        Image.Pixels[4 * I + 3] = 0;
    }
    TBitmap Bitmap;
    Image.DrawToBitmap(Bitmap, -3, -1);
    // 40 - 3 = 37 columns and 3 - 1 = 2 rows remain, and the bitmap grows to that part only.
    EXPECT_EQ(Bitmap.Width(), 37);
    EXPECT_EQ(Bitmap.Height(), 2);
    // Bitmap position (0, 0) shows image pixel (3, 1), number 1 * 40 + 3 = 43. The highest number
    // is 119, so red alone identifies the pixel.
    for (int32_t Y = 0; Y < 2; ++Y)
        for (int32_t X = 0; X < 37; ++X)
            ASSERT_EQ(Bitmap.Pixel(X, Y), RGB(uint8_t((Y + 1) * 40 + X + 3), 1, 2));

    TBitmap Far; // entirely outside: nothing written, no row fetched outside
    FillBitmap(Far, 5, 5, Marker);
    // Offset -40 ends the 40 columns exactly at column 0 and -3 ends the 3 rows at row 0, so this
    // is the nearest position with nothing visible.
    Image.DrawToBitmap(Far, -40, -3);
    // Here the rows do fall on bitmap rows 2 to 4 and only the columns lie outside, so the row
    // walk has to cope with an empty width.
    Image.DrawToBitmap(Far, -100, 2);
    for (int32_t Y = 0; Y < 5; ++Y)
        for (int32_t X = 0; X < 5; ++X)
            ASSERT_EQ(Far.Pixel(X, Y), Marker);
}

// With one channel the buffer holds indices. They are copied as they are into an 8-bit bitmap, and
// the colours travel separately as a palette that the bitmap owns afterwards.
TEST(DrawToBitmap, OneChannelHandsOverTheWholePalette) {
    TPngImage Image;
    Shape(Image, 3, 1, 1);
    Image.Pixels[0] = 0;
    Image.Pixels[1] = 128;
    Image.Pixels[2] = 255;
    Image.PaletteCount = 256;
    for (int I = 0; I < 256; ++I)
        Image.Palette[I] = {uint8_t(I), uint8_t(255 - I), uint8_t(I / 2)};
    // Taken before the bitmap exists, so that the counts below cover exactly the palettes that
    // drawing creates.
    const size_t Before = LivePaletteCount();
    {
        TBitmap Bitmap;
        Image.DrawToBitmap(Bitmap, 0, 0);
        EXPECT_EQ(Bitmap.PixelFormat(), pf8bit);
        PALETTEENTRY Entries[256];
        // With no entries requested and no buffer given, the call returns the number of entries in
        // the palette.
        ASSERT_EQ(GetPaletteEntries(Bitmap.Palette(), 0, 0, nullptr), 256);
        ASSERT_EQ(GetPaletteEntries(Bitmap.Palette(), 0, 256, Entries), 256);
        for (int I = 0; I < 256; ++I) {
            ASSERT_EQ(Entries[I].peRed, I);
            ASSERT_EQ(Entries[I].peGreen, 255 - I);
            ASSERT_EQ(Entries[I].peBlue, I / 2);
            ASSERT_EQ(Entries[I].peFlags, 0);
        }
        EXPECT_EQ(Bitmap.ScanLine(0)[1], 128); // the index itself
        // Index 255 looked up in the palette filled above: red 255, green 255 - 255 = 0, blue 255
        // / 2 = 127.
        EXPECT_EQ(Bitmap.Pixel(2, 0), RGB(255, 0, 127));
        Image.DrawToBitmap(Bitmap, 0, 0); // the second palette replaces the first
        // Still one palette after two draws, so the replaced one was freed; without that, each
        // repaint would leak a handle.
        EXPECT_EQ(LivePaletteCount(), Before + 1);
    }
    EXPECT_EQ(LivePaletteCount(), Before);
}

// PaletteCount stays 0 here, so drawing has no colours to hand over and must not replace or drop
// those the bitmap already has.
TEST(DrawToBitmap, NoPaletteLeavesTheBitmapsPalette) {
    TPngImage Image;
    Shape(Image, 2, 1, 1);
    Image.Pixels[0] = 1;
    TBitmap Bitmap;
    Bitmap.SetPixelFormat(pf8bit);
    LOGPALETTE Log{};
    Log.palVersion = LogPaletteVersion;
    Log.palNumEntries = 2;
    // Only entry 1 gets a colour. The image's first pixel is index 1, so reading the colour back
    // proves that this palette is still the one in use.
    Log.palPalEntry[1] = {9, 9, 200, 0};
    HPALETTE Own = CreatePalette(&Log);
    Bitmap.SetPalette(Own);
    Image.DrawToBitmap(Bitmap, 0, 0);
    EXPECT_EQ(Bitmap.Palette(), Own);
    EXPECT_EQ(Bitmap.Pixel(0, 0), RGB(9, 9, 200));

    TBitmap Fresh; // never given one: grey levels show as grey
    Image.Pixels[1] = 200;
    Image.DrawToBitmap(Fresh, 0, 0);
    EXPECT_EQ(Fresh.Pixel(1, 0), RGB(200, 200, 200));
}

TEST(DrawToBitmap, TransparentFollowsTheBackgroundChunk) {
    TPngImage With;
    Shape(With, 1, 1, 3);
    With.HasBackground = true;
    TPngImage Without;
    Shape(Without, 1, 1, 3);
    // The image needs a 24-bit bitmap, so one start changes the format and the other doesn't. The
    // flag must follow HasBackground on both paths, and the second draw must clear what the first
    // one set.
    for (TPixelFormat Start : {pf8bit, pf24bit}) {
        TBitmap Bitmap;
        Bitmap.SetPixelFormat(Start);
        With.DrawToBitmap(Bitmap, 0, 0);
        EXPECT_TRUE(Bitmap.Transparent());
        Without.DrawToBitmap(Bitmap, 0, 0);
        EXPECT_FALSE(Bitmap.Transparent());
    }
}

// With no size and no channels there are no pixels to write, but the format and the transparent
// flag are still set, so nothing of the bitmap's former state shows through.
TEST(DrawToBitmap, NeverDecodedImageGivesAnEmpty24BitBitmap) {
    TPngImage Image;
    TBitmap Bitmap;
    Bitmap.SetPixelFormat(pf8bit);
    Bitmap.SetTransparent(true);
    Image.DrawToBitmap(Bitmap, 0, 0);
    EXPECT_EQ(Bitmap.Width(), 0);
    EXPECT_EQ(Bitmap.Height(), 0);
    EXPECT_EQ(Bitmap.PixelFormat(), pf24bit);
    EXPECT_FALSE(Bitmap.Transparent());
}

TEST(DrawToBitmap, ImageWithoutBufferOrRowTableHasNothingToRead) {
    // The fields are consistent with each other, so the bitmap is grown to 2 x 2 and stays white;
    // the missing buffer is no error.
    TPngImage Image; // sized, but no buffer at all
    Image.Width = 2;
    Image.Height = 2;
    Image.Channels = 3;
    Image.RowBytes = 6;
    TBitmap Bitmap;
    Image.DrawToBitmap(Bitmap, 0, 0);
    EXPECT_EQ(Bitmap.Width(), 2);
    EXPECT_EQ(Bitmap.Pixel(1, 1), clWhite);

    Image.AllocatePixels(); // a buffer, but the row table missing
    std::memset(Image.Pixels, 0, 12);
    // The table is kept aside and put back afterwards, since the image still needs it for the last
    // draw and for its own cleanup.
    uint8_t** Rows = Image.RowPointers;
    Image.RowPointers = nullptr;
    Image.DrawToBitmap(Bitmap, 0, 0);
    Image.RowPointers = Rows;
    EXPECT_EQ(Bitmap.Pixel(1, 1), clWhite);
    // The same image with its table back: black now, which shows that only the missing table held
    // back the pixels before.
    Image.DrawToBitmap(Bitmap, 0, 0);
    EXPECT_EQ(Bitmap.Pixel(1, 1), clBlack);
}

TEST(DrawToBitmap, InconsistentImagesAreRefused) {
    TPngImage Image;
    Shape(Image, 4, 2, 3);
    // 4 pixels of 4 channels need 16 bytes, while the rows were allocated with 12.
    Image.Channels = 4; // rows now too short for what the walk would read
    TBitmap Bitmap;
    EXPECT_EQ(MessageOf([&] { Image.DrawToBitmap(Bitmap, 0, 0); }),
              "Pixel buffer rows of 12 bytes are shorter than 16 bytes of pixels");
    // Rows would be too short for 5 channels as well (20 bytes), but the message names the channel
    // count, so that check comes first.
    Image.Channels = 5;
    EXPECT_EQ(MessageOf([&] { Image.DrawToBitmap(Bitmap, 0, 0); }),
              "Cannot render an image of 5 channels");
    // Both refusals came before the bitmap was sized.
    EXPECT_EQ(Bitmap.Width(), 0);
}

// Rows longer than their pixels (RowBytes set wider before AllocatePixels) are found through
// the row table, the padding skipped, by rendering as by saving.
TEST(DrawToBitmap, PaddedRowsRenderAndSaveTheirOwnPixels) {
    struct {
        int32_t Channels, BitDepth;
    } const Cases[] = {{1, 8}, {3, 8}, {4, 8}, {3, 16}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Channels) + " channels, " + std::to_string(C.BitDepth) +
                     " bits");
        const uint32_t Width = 3, Height = 4, Padding = 5;
        // The bytes of a row that hold samples. For 3 channels at 16 bits that is 3 * 3 * 2 = 18,
        // and the rows are then 23 bytes apart.
        const uint32_t Used = Width * uint32_t(C.Channels) * (C.BitDepth == 16 ? 2 : 1);
        TPngImage Image;
        Image.Width = Width;
        Image.Height = Height;
        Image.Channels = C.Channels;
        Image.BitDepth = C.BitDepth;
        // The PNG colour type that matches the channel count, which saving needs: 0 is grey, 2 is
        // RGB, 6 is RGBA.
        Image.ColorType = C.Channels == 1 ? 0 : C.Channels == 3 ? 2 : 6;
        Image.RowBytes = Used + Padding;
        Image.AllocatePixels();
        // The padding keeps this value, while the samples written below reach 30 + 30 + 17 = 77 at
        // most, so a padding byte taken for a sample is noticed.
        std::memset(Image.Pixels, 0xEE, size_t(Height) * Image.RowBytes);
        Bytes Unpadded;
        for (uint32_t Y = 0; Y < Height; ++Y)
            for (uint32_t I = 0; I < Used; ++I) {
                // Opaque (inverted alpha 0) so that the bitmap shows the samples themselves.
                const bool Alpha = C.Channels == 4 && I % 4 == 3;
                Image.RowPointers[Y][I] = Alpha ? 0 : uint8_t(30 + 10 * Y + I);
                Unpadded.push_back(Image.RowPointers[Y][I]);
            }

        TBitmap Bitmap;
        Image.DrawToBitmap(Bitmap, 0, 0);
        const size_t SampleBytes = C.BitDepth == 16 ? 2 : 1;
        for (uint32_t Y = 0; Y < Height; ++Y)
            for (uint32_t X = 0; X < Width; ++X) {
                // The high byte of each 16-bit sample, which comes second.
                const uint8_t* P = Image.RowPointers[Y] + (X * C.Channels + 1) * SampleBytes - 1;
                // For pixel 1 in 16-bit RGB, P starts at byte (3 + 1) * 2 - 1 = 7, the high byte
                // of its red; green and blue follow 2 bytes apart. One-channel images are compared
                // by index, not by colour.
                const TColor Want =
                    C.Channels == 1 ? TColor(P[0]) : RGB(P[0], P[SampleBytes], P[2 * SampleBytes]);
                const TColor Got = C.Channels == 1 ? TColor(Bitmap.ScanLine(int32_t(Y))[X])
                                                   : Bitmap.Pixel(int32_t(X), int32_t(Y));
                ASSERT_EQ(Got, Want) << "pixel " << X << "," << Y;
            }

        TPngImage Back;
        // Keeps the decoder from expanding grey to RGB, so that the buffer comes back in the
        // layout it was saved from.
        Back.ExpandToRGB = false;
        Decode(Back, Save(Image));
        // The decoded rows have no padding, so the saved file must hold the used bytes alone, and
        // the two pixel buffers can be compared directly.
        ASSERT_EQ(Back.RowBytes, Used);
        EXPECT_EQ(PixelsOf(Back), Unpadded);
    }
}

TEST(DrawToBitmap, RowTableThatNoLongerHoldsTheRowsIsRefused) {
    TPngImage Image;
    Shape(Image, 2, 2, 3);
    // Twice the rows at half the length still fit the buffer, but the table has two entries.
    Image.Width = 1;
    // 4 rows of 3 bytes are 12 bytes, exactly the size of the buffer, so a check of the byte count
    // alone would let this pass and row 2 would be read from behind the table.
    Image.Height = 4;
    Image.RowBytes = 3;
    TBitmap Bitmap;
    EXPECT_EQ(MessageOf([&] { Image.DrawToBitmap(Bitmap, 0, 0); }),
              "Row table does not hold 4 rows inside the pixel buffer");
    Image.Height = 2; // the table's own rows
    // Rows need not be evenly spaced: bytes 4 to 6 lie inside the 12-byte buffer, so this table is
    // accepted.
    Image.RowPointers[1] = Image.Pixels + 4;
    EXPECT_NO_THROW(Image.DrawToBitmap(Bitmap, 0, 0));
    // The one 3-byte pixel would end at 10 + 3 = 13, one byte past the 12 that were allocated.
    Image.RowPointers[1] = Image.Pixels + 10; // its last pixel past the buffer
    EXPECT_EQ(MessageOf([&] { Image.DrawToBitmap(Bitmap, 0, 0); }),
              "Row table does not hold 2 rows inside the pixel buffer");
}

TEST(DrawToBitmap, SixteenBitSamplesShowTheirHighByte) {
    for (const TRowKernels* Kernels : AllKernels()) {
        TKernelScope Scope(*Kernels);
        TPngImage Rgba;
        Shape(Rgba, 20, 1, 4, 16);
        for (uint32_t X = 0; X < 20; ++X) {
            uint8_t* P = Rgba.Pixels + 8 * X; // little-endian: low byte first
            // The low bytes are far from the high ones, so a mix-up would show. Alpha has 0xFF as
            // its low byte even where the pixel is opaque, so only its high byte may decide.
            const uint8_t Samples[8] = {0xAA, uint8_t(X), 0xBB, 0x10,
                                        0xCC, 0x20,       0xFF, uint8_t(X % 2 == 0 ? 0 : 128)};
            std::memcpy(P, Samples, 8);
        }
        TBitmap Bitmap;
        FillBitmap(Bitmap, 20, 1, RGB(200, 200, 200));
        Rgba.DrawToBitmap(Bitmap, 0, 0);
        for (int32_t X = 0; X < 20; ++X) {
            const uint8_t A = X % 2 == 0 ? 0 : 128;
            // For X = 1 red is (200 * 128 + 127 * 1) / 255 = 100. Alpha is never 255 here, so the
            // background passed as the last argument has no effect.
            EXPECT_EQ(Bitmap.Pixel(X, 0),
                      RGB(ExpectedMix(200, uint8_t(X), A, 0), ExpectedMix(200, 0x10, A, 0),
                          ExpectedMix(200, 0x20, A, 0)))
                << Kernels->Name << " " << X;
        }
    }
}

// The 16-bit bitmap serves as plain storage for two bytes per pixel. Nothing is mixed and no
// palette is set: alpha 255 arrives as 255, next to a grey that is copied all the same.
TEST(DrawToBitmap, TwoChannelsCopyGreyThenAlphaInto16Bit) {
    TPngImage Eight;
    Shape(Eight, 2, 1, 2);
    const uint8_t Samples[4] = {10, 0, 200, 255};
    std::memcpy(Eight.Pixels, Samples, 4);
    TBitmap Bitmap;
    Eight.DrawToBitmap(Bitmap, 0, 0);
    EXPECT_EQ(Bitmap.PixelFormat(), pf16bit);
    EXPECT_EQ(Bitmap.Palette(), nullptr);
    EXPECT_EQ(RowBytesOf(Bitmap, 0), std::vector<uint8_t>(Samples, Samples + 4));

    TPngImage Sixteen;
    Shape(Sixteen, 1, 1, 2, 16);
    const uint8_t Wide[4] = {0x01, 0x80, 0x02, 0x7F};
    std::memcpy(Sixteen.Pixels, Wide, 4);
    // Drawn one pixel to the right, into the second pixel of the 2-pixel bitmap, so nothing grows.
    // Of each sample only the high byte arrives: 0x80 and 0x7F.
    Sixteen.DrawToBitmap(Bitmap, 1, 0);
    EXPECT_EQ(Bitmap.ScanLine(0)[2], 0x80);
    EXPECT_EQ(Bitmap.ScanLine(0)[3], 0x7F);
    EXPECT_EQ(Bitmap.ScanLine(0)[0], 10); // the pixel before stays
}

TEST(DrawToBitmap, DecodedPngWithBackgroundChunk) {
    PngBuilder B; // RGBA 8-bit, one row: opaque, clear, half
    B.Image = {3, 1, 8, 6, 0, {{10, 20, 30, 255, 40, 50, 60, 0, 100, 100, 100, 128}}};
    // For colour images bKGD holds three 16-bit samples, high byte first, so this is red 1, green
    // 2, blue 3 at 8 bits.
    B.BeforeIdat.push_back({"bKGD", Bytes{0, 1, 0, 2, 0, 3}});
    TPngImage Image;
    Decode(Image, B.Build());
    ASSERT_EQ(Image.Channels, 4);
    ASSERT_TRUE(Image.HasBackground);
    TBitmap Bitmap;
    Image.DrawToBitmap(Bitmap, 0, 0);
    EXPECT_TRUE(Bitmap.Transparent());
    EXPECT_EQ(Bitmap.Pixel(0, 0), RGB(10, 20, 30));
    // The clear pixel's own colour (40, 50, 60) is dropped for the background colour.
    EXPECT_EQ(Bitmap.Pixel(1, 0), RGB(1, 2, 3));
    // Stored alpha 128 is inverted to 127: (255 * 127 + 128 * 100) / 255 = 177.
    EXPECT_EQ(Bitmap.Pixel(2, 0), RGB(177, 177, 177));
}

// ---- Draw -------------------------------------------------------------------------------

TEST(Draw, AlwaysAtTheCanvasOrigin) {
    TPngImage Image;
    Shape(Image, 3, 2, 3);
    for (int I = 0; I < 18; ++I)
        Image.Pixels[I] = uint8_t(I + 1);
    TBitmap Target;
    FillBitmap(Target, 6, 5, Marker);
    TBitmapCanvas Canvas(Target);
    Image.Draw(Canvas);
    // A second draw must land on the same place, so drawing leaves no moved origin behind.
    Image.Draw(Canvas);
    for (int32_t Y = 0; Y < 5; ++Y)
        for (int32_t X = 0; X < 6; ++X) {
            // The samples count from 1, with 9 bytes per row and 3 per pixel: pixel (2, 1) is 16,
            // 17, 18.
            const TColor Want = X < 3 && Y < 2
                                    ? RGB(uint8_t(9 * Y + 3 * X + 1), uint8_t(9 * Y + 3 * X + 2),
                                          uint8_t(9 * Y + 3 * X + 3))
                                    : Marker;
            ASSERT_EQ(Target.Pixel(X, Y), Want) << X << "," << Y;
        }
}

// DrawToBitmap still changes a bitmap for such an image; the canvas, by contrast, must stay
// exactly as it was.
TEST(Draw, NeverDecodedImageDrawsNothing) {
    TPngImage Image;
    TBitmap Target;
    FillBitmap(Target, 2, 2, Marker);
    TBitmapCanvas Canvas(Target);
    Image.Draw(Canvas);
    for (int32_t Y = 0; Y < 2; ++Y)
        for (int32_t X = 0; X < 2; ++X)
            EXPECT_EQ(Target.Pixel(X, Y), Marker);
}

TEST(Draw, ImageWithBackgroundIsDrawnWhole) {
    TPngImage Image;
    Shape(Image, 2, 2, 3);
    Image.HasBackground = true;
    const uint8_t Samples[12] = {1, 1, 1, 9, 9, 9, 9, 9, 9, 2, 2, 2};
    // The background makes the intermediate bitmap transparent. A blit that took the bottom-left
    // pixel's colour as the transparent one would leave both (9, 9, 9) pixels showing Marker.
    std::memcpy(Image.Pixels, Samples, 12); // bottom-left is (9, 9, 9), and so is (1, 0)
    TBitmap Target;
    FillBitmap(Target, 2, 2, Marker);
    TBitmapCanvas Canvas(Target);
    Image.Draw(Canvas);
    EXPECT_EQ(Target.Pixel(0, 0), RGB(1, 1, 1));
    EXPECT_EQ(Target.Pixel(1, 0), RGB(9, 9, 9));
    EXPECT_EQ(Target.Pixel(0, 1), RGB(9, 9, 9));
    EXPECT_EQ(Target.Pixel(1, 1), RGB(2, 2, 2));
}

// Clear and partly clear pixels both show the canvas's backdrop, whatever the image's own
// background colour; DrawToBitmap still writes that colour, and the image keeps it.
TEST(Draw, TransparentPixelsShowTheBackdrop) {
    TPngImage Image;
    Shape(Image, 4, 1, 4);
    Image.HasBackground = true;
    Image.BackgroundColor = RGB(255, 0, 0);
    const uint8_t Samples[16] = {10, 20, 30, 0, 10, 20, 30, 255, 100, 100, 100, 128, 0, 0, 0, 1};
    std::memcpy(Image.Pixels, Samples, 16);
    TBitmap Target;
    // The target holds Marker but the canvas is given another backdrop colour, so the results
    // below tell whether pixels mix with the backdrop or with what the target contains.
    FillBitmap(Target, 4, 1, Marker);
    TBitmapCanvas Canvas(Target, RGB(200, 40, 60));
    Image.Draw(Canvas);
    EXPECT_EQ(Target.Pixel(0, 0), RGB(10, 20, 30));
    EXPECT_EQ(Target.Pixel(1, 0), RGB(200, 40, 60));
    // (D * 128 + 127 * 100) / 255 over the backdrop's samples.
    EXPECT_EQ(Target.Pixel(2, 0), RGB(150, 69, 79));
    EXPECT_EQ(Target.Pixel(3, 0), RGB(0, 0, 0)); // (D * 1 + 254 * 0) / 255 truncates to 0
    // Drawing uses the backdrop in place of the background colour, but that must not show in the
    // image's field.
    EXPECT_EQ(Image.BackgroundColor, RGB(255, 0, 0));

    TBitmap Own;
    Image.DrawToBitmap(Own, 0, 0);
    EXPECT_EQ(Own.Pixel(1, 0), RGB(255, 0, 0));
}

// Big enough for the paint memory that a thread keeps between paints: whatever the previous
// picture left there, each paint shows only its own.
TEST(Draw, EveryPaintShowsOnlyItsOwnPicture) {
    constexpr uint32_t Side = 1200; // 1200 x 1200 x 3 bytes: over the size that is kept
    const TColor Backdrop = RGB(7, 8, 9);
    TPngImage Image;
    TBitmap Target;
    TBitmapCanvas Canvas(Target, Backdrop);
    Target.SetSize(int32_t(Side), int32_t(Side));
    // The backdrop again as red, green, blue, so that it can be indexed by channel.
    const uint8_t Behind[3] = {7, 8, 9};
    // Four pictures need 24-bit memory of equal size and one needs 8-bit memory in between, so
    // memory is met both straight after a picture of the same size and after one of another size.
    // The seed makes each picture's samples different.
    for (const auto& [Channels, Seed] : {std::pair{4, 1}, {3, 2}, {4, 3}, {1, 4}, {3, 5}}) {
        Shape(Image, Side, Side, Channels);
        const size_t Count = size_t(Side) * Side;
        for (size_t I = 0; I < Count; ++I)
            for (int C = 0; C < Channels; ++C)
                Image.Pixels[I * Channels + C] = uint8_t(I * (C == 3 ? 13 : 7) + C * 50 + Seed);
        Image.Draw(Canvas);
        for (uint32_t Y = 0; Y < Side; ++Y) {
            const uint8_t* Row = Target.ScanLine(int32_t(Y));
            for (uint32_t X = 0; X < Side; ++X) {
                const uint8_t* P = Image.Pixels + (size_t(Y) * Side + X) * Channels;
                for (int C = 0; C < 3; ++C) {
                    // One channel without a palette shows as grey, so the same sample is expected
                    // in all three colours.
                    const uint32_t Sample = Channels == 1 ? P[0] : P[C];
                    const uint32_t A = Channels == 4 ? P[3] : 0;
                    // Bitmap bytes run blue, green, red.
                    const uint32_t Want = (Behind[C] * A + (255 - A) * Sample) / 255;
                    ASSERT_EQ(Row[3 * X + 2 - C], Want)
                        << "channels " << Channels << " at " << X << "," << Y << " sample " << C;
                }
            }
        }
    }
}

TEST(Draw, TemporaryBitmapIsFreedOnEveryPath) {
    TPngImage Image;
    Shape(Image, 2, 1, 1);
    // Two palette entries make the temporary bitmap receive a palette, which gives the count
    // something to miss if that bitmap were not freed.
    Image.PaletteCount = 2;
    TBitmap Target;
    FillBitmap(Target, 1, 1, Marker);
    const size_t Before = LivePaletteCount();
    TBitmapCanvas Canvas(Target);
    Image.Draw(Canvas);
    EXPECT_EQ(LivePaletteCount(), Before); // the temporary bitmap took its palette along
    Image.Height = 0x80000000u;
    EXPECT_EQ(MessageOf([&] { Image.Draw(Canvas); }), "Image too high");
    // Height matches the allocated buffer again before the image is destroyed.
    Image.Height = 1;
}

// A canvas with a clip rectangle gets only the image's part inside it, at the place the
// whole image would put it; the rest of the canvas is not written (the canvas itself does
// not clip, so what lands outside would show).
TEST(Draw, OnlyThePartInsideTheClipRectangle) {
    struct Case {
        const char* Name;
        TRect Clip;
        // The clip rectangle cut to the image, with Right and Bottom exclusive. Rect(-4, 5, 40,
        // 50) leaves columns 0 to 8 and rows 5 and 6.
        TRect Drawn; // of the 9 x 7 image
    };
    const Case Cases[] = {
        {"rows", Rect(0, 2, 9, 4), Rect(0, 2, 9, 4)},
        {"inner block", Rect(3, 1, 5, 6), Rect(3, 1, 5, 6)},
        {"beyond the image", Rect(-4, 5, 40, 50), Rect(0, 5, 9, 7)},
        {"outside the image", Rect(20, 0, 30, 7), Rect(0, 0, 0, 0)},
        {"unbounded", UnboundedRect, Rect(0, 0, 9, 7)},
    };
    const TColor Backdrop = RGB(200, 100, 50);
    for (int32_t Channels : {3, 4}) {
        TPngImage Image;
        Shape(Image, 9, 7, Channels);
        for (size_t I = 0; I < size_t(9 * 7 * Channels); ++I)
            Image.Pixels[I] = uint8_t(I * 5 + 1);
        for (const Case& C : Cases) {
            TBitmap Target;
            // Larger than the 9 x 7 image on both sides, so writes beyond the image would show as
            // well.
            FillBitmap(Target, 12, 10, Marker);
            TBitmapCanvas Canvas(Target, Backdrop);
            Canvas.SetClipRect(C.Clip);
            Image.Draw(Canvas);
            TBitmap Whole; // what DrawToBitmap gives over the backdrop
            FillBitmap(Whole, 9, 7, Backdrop);
            // Clear pixels take the background colour and partly clear ones mix with the bitmap.
            // Setting both to the backdrop makes DrawToBitmap give what Draw shows.
            Image.BackgroundColor = Backdrop;
            Image.DrawToBitmap(Whole, 0, 0);
            for (int32_t Y = 0; Y < 10; ++Y)
                for (int32_t X = 0; X < 12; ++X) {
                    const bool Inside = X >= C.Drawn.Left && X < C.Drawn.Right &&
                                        Y >= C.Drawn.Top && Y < C.Drawn.Bottom;
                    // Whole is read only where Inside is true, so the positions beyond its 9 x 7
                    // pixels are never asked for.
                    ASSERT_EQ(Target.Pixel(X, Y), Inside ? Whole.Pixel(X, Y) : Marker)
                        << C.Name << ", " << Channels << " channels, at " << X << "," << Y;
                }
        }
    }
}

// The paint memory a thread keeps goes back as soon as a paint of another size comes, small
// ones included, and a block bigger than a screen is never kept.
TEST(Draw, KeptPaintMemoryIsGivenBack) {
    TBitmap Target;
    // The memory follows the image's size, not the target's: a single target pixel is enough for
    // the counts below.
    Target.SetSize(1, 1);
    TBitmapCanvas Canvas(Target);
    TPngImage Big;
    Shape(Big, 1500, 1000, 3); // 4.5 MB of bitmap: kept
    Big.Draw(Canvas);
    // 1500 * 3 = 4500 bytes per row is a multiple of 4, so a row aligned to 4 bytes has no padding
    // and the product is exact.
    EXPECT_EQ(PngRender::KeptPaintBytes(), size_t(1500) * 3 * 1000);

    TPngImage Small;
    Shape(Small, 1, 1, 3);
    Small.Draw(Canvas);
    // The tiny paint isn't kept either, and it releases the 4.5 MB of the one before.
    EXPECT_EQ(PngRender::KeptPaintBytes(), 0u);

    TPngImage Huge;
    Shape(Huge, 3600, 3600, 3); // 38.9 MB
    Huge.Draw(Canvas);
    EXPECT_EQ(PngRender::KeptPaintBytes(), 0u);
}

// ---- The reference images -----------------------------------------------------------------

namespace {

// The bitmap bytes of pixel X of row Y as the rendering defines them, from the decoded
// buffer through the row table, over the bytes D that the bitmap held before.
void ExpectedPixel(const TPngImage& Image, uint32_t X, uint32_t Y, const uint8_t* D, uint8_t* Out) {
    // Bytes per sample: at 16 bits and 3 channels, pixel 5 starts at byte 5 * 3 * 2 = 30 of its
    // row. The leading :: below is needed because this function hides the shared helper of the
    // same name.
    const size_t Step = Image.BitDepth == 16 ? 2 : 1;
    ::ExpectedPixel(Image.RowPointers[Y] + size_t(X) * Image.Channels * Step, Image.Channels,
                    Image.BitDepth, Image.BackgroundColor, D, Out);
}

// Before and After must have the same format and cover the image from (0, 0), since one pixel size
// serves to index both. A failed ASSERT leaves only this function, so the calling test goes on.
void CheckRendering(const TPngImage& Image, const TBitmap& Before, const TBitmap& After,
                    const std::string& Label) {
    const int Bytes = After.BytesPerPixel();
    for (uint32_t Y = 0; Y < Image.Height; ++Y) {
        const uint8_t* Old = Before.ScanLine(int32_t(Y));
        const uint8_t* New = After.ScanLine(int32_t(Y));
        for (uint32_t X = 0; X < Image.Width; ++X) {
            uint8_t Want[4] = {};
            ExpectedPixel(Image, X, Y, Old + X * Bytes, Want);
            for (int C = 0; C < Bytes; ++C)
                ASSERT_EQ(New[X * Bytes + C], Want[C])
                    << Label << " pixel " << X << "," << Y << " byte " << C;
        }
    }
}

// Format and size come first, since they fix the row stride; with both equal, whole rows can be
// copied by From's stride.
void CopyBitmap(const TBitmap& From, TBitmap& To) {
    To.SetPixelFormat(From.PixelFormat());
    To.SetSize(From.Width(), From.Height());
    for (int32_t Y = 0; Y < From.Height(); ++Y)
        std::memcpy(To.ScanLine(Y), From.ScanLine(Y), From.RowStride());
}

} // namespace

class RenderCorpus : public ::testing::TestWithParam<std::string> {};

// Each file is decoded with and without expansion and drawn twice with each kernel set: over a new
// bitmap and over its own result. Every byte is checked against the decoded buffer, then the sets
// against each other.
TEST_P(RenderCorpus, PixelsMatchTheDecodedBuffer) {
    for (bool Expand : {true, false}) {
        TPngImage Image;
        Image.ExpandToRGB = Expand;
        Image.LoadFromFile(CorpusDir() + "/" + GetParam());
        const std::string Label = GetParam() + (Expand ? " expanded" : " kept");
        const TPixelFormat Format =
            Image.Channels == 1 ? pf8bit : (Image.Channels == 2 ? pf16bit : pf24bit);

        std::vector<std::vector<uint8_t>> Results;
        for (const TRowKernels* Kernels : AllKernels()) {
            TKernelScope Scope(*Kernels);
            TBitmap Bitmap;
            Image.DrawToBitmap(Bitmap, 0, 0);
            ASSERT_EQ(Bitmap.Width(), int32_t(Image.Width)) << Label;
            ASSERT_EQ(Bitmap.Height(), int32_t(Image.Height)) << Label;
            ASSERT_EQ(Bitmap.PixelFormat(), Format) << Label;
            EXPECT_EQ(Bitmap.Transparent(), Image.HasBackground) << Label;

            TBitmap White; // what the grown bitmap held before the pixels came
            // The format is set before the size, so the new pixels are filled in the format that
            // DrawToBitmap ends up with.
            White.SetPixelFormat(Format);
            White.SetSize(Bitmap.Width(), Bitmap.Height());
            CheckRendering(Image, White, Bitmap, Label + " " + Kernels->Name);

            // Once more over the first result: partly transparent pixels mix with it.
            TBitmap First;
            // The second draw overwrites Bitmap, so its old bytes have to be kept to work out the
            // expected mix. A grey of 100 with stored alpha 127 gives 177 over white, then (177 *
            // 127 + 128 * 100) / 255 = 138.
            CopyBitmap(Bitmap, First);
            Image.DrawToBitmap(Bitmap, 0, 0);
            CheckRendering(Image, First, Bitmap, Label + " again " + Kernels->Name);

            if (Image.Channels == 1) {
                PALETTEENTRY Entries[256];
                const uint16_t Count = GetPaletteEntries(Bitmap.Palette(), 0, 256, Entries);
                if (Image.PaletteCount > 0) {
                    ASSERT_EQ(Count, Image.PaletteCount) << Label;
                    for (int I = 0; I < Count; ++I) {
                        EXPECT_EQ(Entries[I].peRed, Image.Palette[I].red) << Label;
                        EXPECT_EQ(Entries[I].peGreen, Image.Palette[I].green) << Label;
                        EXPECT_EQ(Entries[I].peBlue, Image.Palette[I].blue) << Label;
                    }
                } else {
                    // A grey image brings no palette, so the new 8-bit bitmap must still have its
                    // default one, where entry 200 is grey level 200.
                    ASSERT_EQ(Count, 256) << Label; // the grey ramp
                    EXPECT_EQ(Entries[200].peGreen, 200) << Label;
                }
            }
            // Joins the rows without stride padding, which the kernel sets need not leave alike.
            std::vector<uint8_t> All;
            for (int32_t Y = 0; Y < Bitmap.Height(); ++Y) {
                const std::vector<uint8_t> Row = RowBytesOf(Bitmap, Y);
                All.insert(All.end(), Row.begin(), Row.end());
            }
            Results.push_back(std::move(All));
        }
        // With a single kernel set there is nothing to compare and the loop doesn't run.
        for (size_t I = 1; I < Results.size(); ++I)
            EXPECT_EQ(Results[I], Results[0]) << Label << ": kernel sets differ";
    }
}

namespace {

// In PngSuite a name starting with x marks a deliberately corrupt file, which has no rendering to
// check. The test for an empty name must come first, as Name[0] needs a character.
std::vector<std::string> ValidCorpusFiles() {
    std::vector<std::string> Names;
    for (const std::string& Name : CorpusFiles())
        if (!Name.empty() && Name[0] != 'x')
            Names.push_back(Name);
    return Names;
}

// gtest accepts only letters, digits and underscores in a test name, so the extension is cut at
// the first dot and other characters become underscores. Names that differ only in those
// characters would collide.
std::string ParamName(const ::testing::TestParamInfo<std::string>& Info) {
    std::string Name = Info.param.substr(0, Info.param.find('.'));
    for (char& C : Name)
        if (!std::isalnum(static_cast<unsigned char>(C)))
            C = '_';
    return Name;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(PngSuite, RenderCorpus, ::testing::ValuesIn(ValidCorpusFiles()),
                         ParamName);
// Without the corpus the list of files is empty, and gtest would report the suite without
// parameters as a failure. Whether the files are there is left to the test below.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RenderCorpus);

TEST(RenderCorpusPresence, CorpusIsThere) {
    CheckCorpusPresent();
    // With no files at all, the result of the presence check stands alone.
    if (CorpusFiles().empty())
        return;
    // Guards against a partial corpus or a filter that drops too much, either of which would
    // quietly shrink the suite above.
    EXPECT_GT(ValidCorpusFiles().size(), 100u);
}
