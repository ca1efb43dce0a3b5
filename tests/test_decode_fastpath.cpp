// Palette and grey images are widened to RGB by the codec's own row loops, not by libpng's:
// the pixels must be those of libpng's own png_set_expand and png_set_gray_to_rgb, for
// every stored depth, narrow widths (the first pixel of a row takes its own path), Adam7
// passes and gamma correction. The reference images add their own cases through the corpus
// test; these cover the widths and gammas it lacks.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "codec/PngImage.h"
#include "platform/Stream.h"
#include "support/Noise.h"
#include "support/PlainDecode.h"
#include "support/PngFixture.h"

namespace {

struct Stored {
    uint8_t ColorType;
    uint8_t BitDepth;
    int PaletteEntries; // palette images: entries in PLTE; every index stays below it
};

Bytes Build(const Stored& S, uint32_t Width, uint8_t Interlace, uint32_t Gamma) {
    TNoise Noise(0x1234567u + Width * 31u + S.BitDepth);
    PngBuilder B;
    B.Image.Width = Width;
    B.Image.Height = 9; // every Adam7 pass has rows
    B.Image.BitDepth = S.BitDepth;
    B.Image.ColorType = S.ColorType;
    B.Image.Interlace = Interlace;
    for (uint32_t Y = 0; Y < B.Image.Height; ++Y) {
        Bytes Row(StoredRowBytes(Width, S.BitDepth, S.ColorType));
        for (auto& Byte : Row)
            Byte = uint8_t(Noise.Next() >> 7);
        if (S.ColorType == 3 && S.BitDepth == 8)
            for (auto& Index : Row)
                Index = uint8_t(Index % S.PaletteEntries);
        B.Image.Rows.push_back(Row);
    }
    for (int I = 0; I < S.PaletteEntries * 3; ++I)
        B.Plte.push_back(uint8_t(Noise.Next() >> 7));
    if (Gamma != 0) {
        Chunk G;
        G.Type = "gAMA";
        G.Data = Be32(Gamma);
        B.BeforePlte.push_back(G);
    }
    return B.Build();
}

TEST(DecodeWidening, MatchesLibpngsOwnTransformations) {
    const Stored Formats[] = {{3, 1, 2}, {3, 2, 4}, {3, 4, 16}, {3, 8, 256}, {3, 8, 37},
                              {0, 1, 0}, {0, 2, 0}, {0, 4, 0},  {0, 8, 0},   {0, 16, 0}};
    for (const Stored& S : Formats)
        for (uint32_t Width : {1u, 2u, 3u, 7u, 33u})
            for (uint8_t Interlace : {0, 1})
                for (uint32_t Gamma : {0u, 45455u, 100000u}) {
                    SCOPED_TRACE("type " + std::to_string(S.ColorType) + " depth " +
                                 std::to_string(S.BitDepth) + " entries " +
                                 std::to_string(S.PaletteEntries) + " width " +
                                 std::to_string(Width) + " interlace " + std::to_string(Interlace) +
                                 " gamma " + std::to_string(Gamma));
                    const Bytes Png = Build(S, Width, Interlace, Gamma);
                    const plain::TDecoded Ref = plain::Decode(Png, true);
                    ASSERT_TRUE(Ref.Ok) << Ref.Error;

                    TPngImage Image;
                    TMemoryStream Stream(Png.data(), Png.size());
                    Image.LoadFromStream(Stream);
                    ASSERT_EQ(Image.Channels, 3);
                    ASSERT_EQ(Image.RowBytes, Ref.RowBytes);
                    ASSERT_NE(Image.Pixels, nullptr);
                    EXPECT_EQ(Bytes(Image.Pixels, Image.Pixels + Ref.Pixels.size()), Ref.Pixels);
                }
}

} // namespace
