// 16-bit gamma where libpng only rescales. libpng asks twice whether a gamma is worth
// correcting: for its gamma step as a whole, from file gamma x screen gamma, and for its
// 16-bit table, from the reciprocal of that product. Between the two bounds (gAMA 47728 to
// 47847 against the screen gamma of 2.2) the step runs, but its table only stretches the
// significant bits that sBIT gives to the full 16 bits, with rounding; without sBIT it leaves
// the samples as they are. The codec's samples must be libpng's there and on both sides.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "codec/PngImage.h"
#include "platform/Stream.h"
#include "support/Noise.h"
#include "support/PlainDecode.h"
#include "support/PngFixture.h"

namespace {

// Both sides of libpng's step bound (47727 | 47728), the band, both sides of its table bound
// (47847 | 47848), and the lower step bound (43181 | 43182).
const uint32_t Gammas[] = {43181, 43182, 45455, 47727, 47728, 47729,
                           47787, 47846, 47847, 47848, 50000};
// 0: no sBIT chunk. Eight bits or fewer give libpng's smallest table (a shift of 8); 16
// gives none at all.
const uint8_t SigBitCounts[] = {0, 1, 7, 8, 9, 11, 12, 15, 16};

struct Format {
    std::string Name;
    uint8_t ColorType;
    bool Trns;
};

void PrintTo(const Format& F, std::ostream* Out) {
    *Out << F.Name;
}

const Format Formats[] = {
    {"Grey16", 0, false},       {"Grey16WithTrns", 0, true}, {"Rgb16", 2, false},
    {"Rgb16WithTrns", 2, true}, {"GreyAlpha16", 4, false},   {"Rgba16", 6, false},
};

// sBIT data with Bits for the colour channels (the channels differ by one where there are
// several: libpng's table follows the largest) and all 16 for alpha.
Bytes SigBitsChunk(uint8_t ColorType, uint8_t Bits) {
    const uint8_t Less = Bits > 1 ? uint8_t(Bits - 1) : Bits;
    switch (ColorType) {
    case 2:
        return {Less, Bits, Less};
    case 4:
        return {Bits, 16};
    case 6:
        return {Bits, Less, Less, 16};
    default:
        return {Bits};
    }
}

// Gamma 0: no gAMA chunk.
Bytes Build(const Format& F, uint32_t Gamma, uint8_t SigBits) {
    PngBuilder B;
    B.Image.Width = 16;
    B.Image.Height = 8;
    B.Image.BitDepth = 16;
    B.Image.ColorType = F.ColorType;
    TNoise Noise(0x5EED0000u + F.ColorType);
    const size_t RowBytes = StoredRowBytes(16, 16, F.ColorType);
    for (uint32_t Y = 0; Y < 8; ++Y) {
        Bytes Row(RowBytes);
        Noise.Fill(Row.data(), Row.size());
        B.Image.Rows.push_back(Row);
    }
    // Big-endian samples at the ends of the range and next to them, where rounding shows.
    const uint16_t Edges[] = {0x0000, 0x0001, 0x00FF, 0x0100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
    for (size_t I = 0; I < RowBytes / 2; ++I) {
        B.Image.Rows[0][2 * I] = uint8_t(Edges[I % 8] >> 8);
        B.Image.Rows[0][2 * I + 1] = uint8_t(Edges[I % 8]);
    }
    if (Gamma != 0)
        B.BeforePlte.push_back({"gAMA", Be32(Gamma)});
    if (SigBits != 0)
        B.BeforePlte.push_back({"sBIT", SigBitsChunk(F.ColorType, SigBits)});
    if (F.Trns) // the first pixel of row 1, so that some pixels match it
        B.BeforeIdat.push_back(
            {"tRNS",
             Bytes(B.Image.Rows[1].begin(), B.Image.Rows[1].begin() + (F.ColorType == 2 ? 6 : 2))});
    return B.Build();
}

Bytes CodecPixels(const Bytes& Png, bool ExpandToRGB) {
    TPngImage Image;
    Image.ExpandToRGB = ExpandToRGB;
    TMemoryStream Stream(Png.data(), Png.size());
    Image.LoadFromStream(Stream);
    if (Image.Pixels == nullptr)
        return {};
    return Bytes(Image.Pixels, Image.Pixels + size_t(Image.Height) * Image.RowBytes);
}

class GammaRescale : public ::testing::TestWithParam<Format> {};

TEST_P(GammaRescale, SamplesAreLibpngsAcrossTheThreshold) {
    const Format& F = GetParam();
    for (uint32_t Gamma : Gammas)
        for (uint8_t SigBits : SigBitCounts)
            for (bool Expand : {true, false}) {
                if (!Expand && (F.ColorType & 2) != 0)
                    continue; // the same transformations for colour images
                SCOPED_TRACE("gAMA " + std::to_string(Gamma) + " sBIT " + std::to_string(SigBits) +
                             " ExpandToRGB " + std::to_string(Expand));
                const Bytes Png = Build(F, Gamma, SigBits);
                const plain::TDecoded Ref = plain::Decode(Png, Expand);
                ASSERT_TRUE(Ref.Ok) << Ref.Error;
                EXPECT_EQ(CodecPixels(Png, Expand), Ref.Pixels);
            }
}

INSTANTIATE_TEST_SUITE_P(Formats16, GammaRescale, ::testing::ValuesIn(Formats),
                         [](const auto& Info) { return Info.param.Name; });

// The sweep above means something only where libpng treats its gammas as the comment at the
// top says: left alone outside the step bound, rescaled from sBIT's bits inside the band
// (unchanged without sBIT), corrected beyond it.
TEST(GammaRescale, LibpngRescalesOnlyInsideTheBand) {
    const Format Rgb{"Rgb16", 2, false};
    const Bytes Stored = plain::Decode(Build(Rgb, 0, 0)).Pixels;
    enum Outcome { Unchanged, Rescaled, Corrected };
    auto OutcomeOf = [&](uint32_t Gamma) {
        const bool Plain = plain::Decode(Build(Rgb, Gamma, 0)).Pixels == Stored;
        const bool WithSigBits = plain::Decode(Build(Rgb, Gamma, 12)).Pixels == Stored;
        return WithSigBits ? Unchanged : Plain ? Rescaled : Corrected;
    };
    EXPECT_EQ(OutcomeOf(47727), Unchanged);
    EXPECT_EQ(OutcomeOf(47728), Rescaled);
    EXPECT_EQ(OutcomeOf(47847), Rescaled);
    EXPECT_EQ(OutcomeOf(47848), Corrected);
    EXPECT_EQ(OutcomeOf(43182), Unchanged);
    EXPECT_EQ(OutcomeOf(43181), Corrected);
}

} // namespace
