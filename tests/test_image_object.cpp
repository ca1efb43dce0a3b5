// The image object on its own: defaults, shared ownership and the pixel buffer.

#include <gtest/gtest.h>

#include <cstdint>

#include "codec/LibpngConventions.h"
#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "support/ImageChecks.h"

// An allocation the sanitizer cannot serve must come back as a failure, not end the run.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

TEST(ImageObject, FreshObjectHoldsTheDefaults) {
    TPngImage Image;
    EXPECT_EQ(Image.Width, 0u);
    EXPECT_EQ(Image.Height, 0u);
    EXPECT_EQ(Image.BitDepth, 0);
    EXPECT_EQ(Image.ColorType, 2);
    EXPECT_EQ(Image.Channels, 0);
    EXPECT_EQ(Image.RowBytes, 0u);
    EXPECT_EQ(Image.InterlaceType, 0);
    EXPECT_EQ(Image.CompressionType, 0);
    EXPECT_EQ(Image.FilterType, 0);
    EXPECT_EQ(Image.RefCount, 1);
    EXPECT_EQ(Image.CompressionLevel, 3);
    EXPECT_EQ(Image.WriteFilters, PngFilterNone | PngFilterSub | PngFilterUp);
    EXPECT_TRUE(Image.ExpandToRGB);
    EXPECT_EQ(Image.BackgroundColor, 0u);
    EXPECT_FALSE(Image.HasBackground);
    EXPECT_EQ(Image.FileGamma, 0.0);
    EXPECT_EQ(Image.ScreenGamma, 0.0);
    EXPECT_EQ(Image.PassCount, 0);
    EXPECT_EQ(Image.PaletteCount, 0);
    EXPECT_EQ(Image.Texts.Count(), 0);
    EXPECT_EQ(Image.TimeStamp, 0.0);
    EXPECT_EQ(Image.Pixels, nullptr);
    EXPECT_EQ(Image.RowPointers, nullptr);
    EXPECT_TRUE(NoLibpngHandles(Image));
    EXPECT_EQ(Image.OnReadRow, nullptr);
    EXPECT_EQ(Image.OnWriteRow, nullptr);
    EXPECT_FALSE(Image.OnProgress);
    EXPECT_TRUE(Image.Title.empty() && Image.Author.empty() && Image.Description.empty() &&
                Image.Software.empty());
    for (const auto& Entry : Image.Palette)
        ASSERT_TRUE(Entry.red == 0 && Entry.green == 0 && Entry.blue == 0);
}

// Reports its own destruction, so that Release can be watched.
class TWatchedImage : public TPngImage {
public:
    explicit TWatchedImage(bool& Destroyed) : FDestroyed(Destroyed) {}
    ~TWatchedImage() override { FDestroyed = true; }

private:
    bool& FDestroyed;
};

TEST(ImageObject, AddRefAndReleaseShareTheObject) {
    bool Destroyed = false;
    auto* Image = new TWatchedImage(Destroyed);
    EXPECT_EQ(Image->AddRef(), Image);
    EXPECT_EQ(Image->RefCount, 2);
    Image->Release();
    EXPECT_FALSE(Destroyed);
    EXPECT_EQ(Image->RefCount, 1);
    Image->Release();
    EXPECT_TRUE(Destroyed);
}

TEST(ImageObject, ReleaseDestroysAtOrBelowZero) {
    bool Destroyed = false;
    auto* Image = new TWatchedImage(Destroyed);
    Image->Height = 2;
    Image->RowBytes = 4;
    Image->AllocatePixels(); // freed with the object; the leak checker would see it otherwise
    Image->RefCount = 0;
    Image->Release();
    EXPECT_TRUE(Destroyed);
}

TEST(ImageObject, AllocatePixelsLaysRowsOutBackToBack) {
    TPngImage Image;
    Image.Height = 3;
    Image.RowBytes = 12;
    Image.AllocatePixels();
    ASSERT_NE(Image.Pixels, nullptr);
    ASSERT_NE(Image.RowPointers, nullptr);
    for (uint32_t Y = 0; Y < 3; ++Y)
        EXPECT_EQ(Image.RowPointers[Y], Image.Pixels + Y * 12);
    // Every byte of Height x RowBytes belongs to the buffer (the sanitizer checks the bounds).
    for (uint32_t I = 0; I < 36; ++I)
        Image.Pixels[I] = uint8_t(I);

    // A second call replaces both blocks; nothing is lost (the leak checker sees to that).
    Image.Height = 2;
    Image.RowBytes = 5;
    Image.AllocatePixels();
    ASSERT_NE(Image.Pixels, nullptr);
    EXPECT_EQ(Image.RowPointers[1], Image.Pixels + 5);
    Image.RowPointers[1][4] = 1;
}

TEST(ImageObject, ZeroSizedRequestsYieldNoBuffer) {
    TPngImage Image;
    Image.Height = 4;
    Image.RowBytes = 4;
    Image.AllocatePixels();

    Image.Height = 0;
    Image.AllocatePixels();
    EXPECT_EQ(Image.Pixels, nullptr);
    EXPECT_EQ(Image.RowPointers, nullptr);

    // Rows of no bytes: a row table but no pixels, which counts as no image.
    Image.Height = 3;
    Image.RowBytes = 0;
    Image.AllocatePixels();
    EXPECT_EQ(Image.Pixels, nullptr);
    EXPECT_NE(Image.RowPointers, nullptr);
}

// Height x RowBytes beyond 32 bits must never give a buffer cut down to the wrapped product:
// either the whole size is there, or the request fails as out of memory.
TEST(ImageObject, OversizedBuffersFailAsOutOfMemory) {
    struct Case {
        uint32_t Height, RowBytes;
    };
    const Case Cases[] = {
        {0xFFFFFFFFu, 0xFFFFFFFFu}, // past any address range
        {1000000, 8000000},         // libpng's largest RGBA 16-bit image: 8 TB
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Height) + " x " + std::to_string(C.RowBytes));
        TPngImage Image;
        Image.Height = 2;
        Image.RowBytes = 2;
        Image.AllocatePixels();
        Image.Height = C.Height;
        Image.RowBytes = C.RowBytes;
        EXPECT_THROW(Image.AllocatePixels(), EOutOfMemory);
        // The old buffer went before the new request.
        EXPECT_EQ(Image.Pixels, nullptr);
    }
}

TEST(ImageObject, ProductPastThirtyTwoBitsIsNeverShortened) {
    TPngImage Image;
    // 65536 x 65537 wraps to 65536 in 32 bits.
    Image.Height = 65536;
    Image.RowBytes = 65537;
    try {
        Image.AllocatePixels();
    } catch (const EOutOfMemory&) {
        SUCCEED() << "refused, which is sound";
        return;
    }
    ASSERT_NE(Image.Pixels, nullptr);
    ASSERT_NE(Image.RowPointers, nullptr);
    uint8_t* Last = Image.RowPointers[Image.Height - 1];
    EXPECT_EQ(Last, Image.Pixels + uint64_t(65535) * 65537);
    // Touch the last byte: inside the buffer only when it is not the wrapped size.
    Last[Image.RowBytes - 1] = 0xAB;
    EXPECT_EQ(Last[Image.RowBytes - 1], 0xAB);
}

} // namespace
