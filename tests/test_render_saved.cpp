// Rendering shows what saving writes: the bitmap of an image is computed here from the
// datastream its save wrote (decoded by plain libpng), for 16-bit rows that pass through the
// renderer's working chunk several times, and for a row table of the program's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/PngImage.h"
#include "platform/Graphics.h"
#include "support/ExpectedRender.h"
#include "support/ImageIo.h"
#include "support/Noise.h"
#include "support/PlainDecode.h"
#include "support/PngFixture.h"

namespace {

struct TCase {
    int Channels;
    int BitDepth;
    uint32_t Width;
    bool Flipped; // row y at the place of row Height - 1 - y
    int32_t X;    // where DrawToBitmap puts the image; negative clips
};

std::string NameOf(const TCase& C) {
    return std::to_string(C.Channels) + " channels of " + std::to_string(C.BitDepth) +
           " bits, width " + std::to_string(C.Width) + (C.Flipped ? ", flipped" : "") + ", at " +
           std::to_string(C.X);
}

// Grey, grey and alpha, RGB, RGBA.
const int ColorTypes[] = {0, 4, 2, 6};

void MakeImage(TPngImage& Image, const TCase& C) {
    Image.Width = C.Width;
    Image.Height = 5;
    Image.Channels = C.Channels;
    Image.BitDepth = C.BitDepth;
    Image.ColorType = ColorTypes[C.Channels - 1];
    Image.RowBytes = C.Width * uint32_t(C.Channels) * (C.BitDepth == 16 ? 2 : 1);
    Image.BackgroundColor = RGB(9, 99, 199);
    Image.AllocatePixels();
    TNoise().Fill(Image.Pixels, size_t(Image.Height) * Image.RowBytes);
    if (C.Flipped)
        for (uint32_t Y = 0; Y < Image.Height; ++Y)
            Image.RowPointers[Y] = Image.Pixels + size_t(Image.Height - 1 - Y) * Image.RowBytes;
}

TEST(RenderShowsWhatIsSaved, WideSixteenBitRowsAndOwnRowTables) {
    const TCase Cases[] = {
        {3, 16, 2900, false, 0},     {4, 16, 2900, false, 0}, {3, 16, 2900, false, -1500},
        {4, 16, 2900, false, -1100}, {3, 16, 2100, false, 7}, {4, 16, 2100, false, 7},
        {2, 16, 2900, false, -100},  {1, 16, 4500, false, 0}, {3, 16, 2900, true, 0},
        {4, 16, 2900, true, -1100},  {3, 8, 40, true, 2},     {4, 8, 40, true, 0},
        {1, 8, 40, true, 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(NameOf(C));
        TPngImage Image;
        MakeImage(Image, C);
        const plain::TDecoded Saved = plain::Decode(Save(Image), false);
        ASSERT_TRUE(Saved.Ok) << Saved.Error;
        ASSERT_EQ(Saved.RowBytes, Image.RowBytes);

        // What the bitmap held before shows through partly clear pixels and around the image.
        TBitmap Bitmap;
        Bitmap.SetPixelFormat(C.Channels == 1 ? pf8bit : C.Channels == 2 ? pf16bit : pf24bit);
        const int32_t BitmapWidth = int32_t(C.Width) + std::max(C.X, 0) + 3;
        Bitmap.SetSize(BitmapWidth, 6);
        TNoise Before(3);
        for (int32_t Y = 0; Y < Bitmap.Height(); ++Y)
            Before.Fill(Bitmap.ScanLine(Y), Bitmap.RowStride());
        TBitmap Old;
        Old.SetPixelFormat(Bitmap.PixelFormat());
        Old.SetSize(Bitmap.Width(), Bitmap.Height());
        for (int32_t Y = 0; Y < Bitmap.Height(); ++Y)
            std::memcpy(Old.ScanLine(Y), Bitmap.ScanLine(Y), Bitmap.RowStride());

        Image.DrawToBitmap(Bitmap, C.X, 0);
        ASSERT_EQ(Bitmap.Width(), BitmapWidth);
        const size_t Step = C.BitDepth == 16 ? 2 : 1;
        const size_t Bytes = size_t(Bitmap.BytesPerPixel());
        for (int32_t Y = 0; Y < Bitmap.Height(); ++Y) {
            const uint8_t* New = Bitmap.ScanLine(Y);
            const uint8_t* Was = Old.ScanLine(Y);
            for (int32_t BX = 0; BX < BitmapWidth; ++BX) {
                const int64_t X = int64_t(BX) - C.X;
                uint8_t Want[3] = {Was[BX * Bytes], Bytes > 1 ? Was[BX * Bytes + 1] : uint8_t(0),
                                   Bytes > 2 ? Was[BX * Bytes + 2] : uint8_t(0)};
                if (Y < int32_t(Image.Height) && X >= 0 && X < int64_t(C.Width)) {
                    // Each sample as the save wrote it, in the decoded layout.
                    const uint8_t* P = Saved.Pixels.data() + size_t(Y) * Saved.RowBytes +
                                       size_t(X) * size_t(C.Channels) * Step;
                    ExpectedPixel(P, C.Channels, C.BitDepth, Image.BackgroundColor, Want, Want);
                }
                for (size_t K = 0; K < Bytes; ++K)
                    ASSERT_EQ(New[BX * Bytes + K], Want[K])
                        << "bitmap pixel " << BX << "," << Y << " byte " << K;
            }
        }
    }
}

} // namespace
