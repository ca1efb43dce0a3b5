/*
 * Builds a 2x2 RGB PNG in memory, decodes it and checks the packed rows: with 6 bytes each,
 * Pixels[7] is row 1's second byte.
 */
#include <gtest/gtest.h>

#include "codec/PngImage.h"
#include "platform/Stream.h"
#include "support/PngFixture.h"

TEST(SmokeDecode, Rgb2x2) {
    PngBuilder B;
    B.Image = {2, 2, 8, 2, 0, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}};
    const Bytes Png = B.Build();
    TMemoryStream S(Png.data(), Png.size());
    TPngImage Image;
    Image.LoadFromStream(S);
    EXPECT_EQ(Image.Width, 2u);
    EXPECT_EQ(Image.Channels, 3);
    EXPECT_EQ(Image.RowBytes, 6u);
    EXPECT_EQ(Image.Pixels[7], 8);
}
