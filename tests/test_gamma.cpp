// Gamma correction is the codec's own, with tables shared between decodes; its samples must
// be those of libpng's own gamma step for every colour type and depth, with and without
// tRNS and sBIT (which changes the precision of libpng's 16-bit table), interlaced or not.
// The reference images cover the common gammas through the corpus test; these add the
// gammas and chunk combinations it lacks, and decodes running side by side.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "codec/PngImage.h"
#include "platform/Stream.h"
#include "support/Noise.h"
#include "support/PlainDecode.h"
#include "support/PngFixture.h"

namespace {

struct Format {
    uint8_t ColorType;
    uint8_t BitDepth;
};

// sBIT data of the image's sample layout, every channel given Bits (capped at the depth).
Bytes SigBits(const Format& F, uint8_t Bits) {
    const uint8_t Depth = F.ColorType == 3 ? 8 : F.BitDepth;
    const uint8_t B = Bits < Depth ? Bits : Depth;
    switch (F.ColorType) {
    case 2:
    case 3:
        return {B, uint8_t(B > 1 ? B - 1 : B), B}; // colours differ: libpng takes the largest
    case 4:
        return {B, Depth};
    case 6:
        return {uint8_t(B > 1 ? B - 1 : B), B, B, Depth};
    default:
        return {B};
    }
}

struct Variant {
    bool Trns;
    uint8_t SigBits; // 0: no sBIT chunk
};

Bytes Build(const Format& F, const Variant& V, uint8_t Interlace, uint32_t Gamma) {
    TNoise Noise(0x9E3779B9u ^ (F.ColorType * 131u + F.BitDepth * 7u + Gamma));
    PngBuilder B;
    B.Image.Width = 13;
    B.Image.Height = 9; // every Adam7 pass has rows
    B.Image.BitDepth = F.BitDepth;
    B.Image.ColorType = F.ColorType;
    B.Image.Interlace = Interlace;
    const int Entries = F.BitDepth == 8 ? 200 : 1 << F.BitDepth;
    for (uint32_t Y = 0; Y < B.Image.Height; ++Y) {
        Bytes Row(StoredRowBytes(B.Image.Width, F.BitDepth, F.ColorType));
        for (auto& Byte : Row)
            Byte = Noise.NextByte();
        if (F.ColorType == 3 && F.BitDepth == 8)
            for (auto& Index : Row)
                Index = uint8_t(Index % Entries);
        if (Y == 0) // the ends of the range, which libpng's tables keep as they are
            for (size_t I = 0; I < Row.size() / 2; ++I)
                Row[I] = I % 4 < 2 ? 0x00 : 0xFF;
        B.Image.Rows.push_back(Row);
    }
    if (F.ColorType == 3)
        for (int I = 0; I < Entries * 3; ++I)
            B.Plte.push_back(Noise.NextByte());
    if (Gamma != 0)
        B.BeforePlte.push_back({"gAMA", Be32(Gamma)});
    if (V.SigBits != 0)
        B.BeforePlte.push_back({"sBIT", SigBits(F, V.SigBits)});
    if (V.Trns) {
        Chunk T{"tRNS", {}};
        if (F.ColorType == 3) {
            for (int I = 0; I < Entries / 2; ++I)
                T.Data.push_back(Noise.NextByte());
        } else {
            // The first sample value of the image, so some pixels match it.
            const Bytes& First = B.Image.Rows[1];
            for (int C = 0; C < int(SamplesPerPixel(F.ColorType)); ++C) {
                uint16_t Sample = F.BitDepth == 16  ? uint16_t(First[2 * C] << 8 | First[2 * C + 1])
                                  : F.BitDepth == 8 ? First[C]
                                                    : uint16_t(First[0] >> (8 - F.BitDepth));
                const Bytes S = Be16(Sample);
                T.Data.insert(T.Data.end(), S.begin(), S.end());
            }
        }
        B.BeforeIdat.push_back(T);
    }
    return B.Build();
}

void ExpectAsLibpng(const Bytes& Png, bool ExpandToRGB) {
    const plain::TDecoded Ref = plain::Decode(Png, ExpandToRGB);
    ASSERT_TRUE(Ref.Ok) << Ref.Error;
    TPngImage Image;
    Image.ExpandToRGB = ExpandToRGB;
    TMemoryStream Stream(Png.data(), Png.size());
    Image.LoadFromStream(Stream);
    ASSERT_EQ(Image.RowBytes, Ref.RowBytes);
    ASSERT_NE(Image.Pixels, nullptr);
    EXPECT_EQ(Bytes(Image.Pixels, Image.Pixels + Ref.Pixels.size()), Ref.Pixels);
}

class GammaAsLibpng : public ::testing::TestWithParam<Format> {};

TEST_P(GammaAsLibpng, ForEveryChunkCombination) {
    const Format F = GetParam();
    std::vector<Variant> Variants = {{false, 0}, {false, 5}, {false, 12}};
    if (F.ColorType == 0 || F.ColorType == 2 || F.ColorType == 3) {
        Variants.push_back({true, 0});
        Variants.push_back({true, 12});
    }
    for (const Variant& V : Variants)
        for (uint32_t Gamma : {35000u, 45455u, 100000u, 250000u})
            for (uint8_t Interlace : {0, 1})
                for (bool Expand : {true, false}) {
                    SCOPED_TRACE("tRNS " + std::to_string(V.Trns) + " sBIT " +
                                 std::to_string(V.SigBits) + " gamma " + std::to_string(Gamma) +
                                 " interlace " + std::to_string(Interlace) + " expand " +
                                 std::to_string(Expand));
                    ExpectAsLibpng(Build(F, V, Interlace, Gamma), Expand);
                }
}

INSTANTIATE_TEST_SUITE_P(Formats, GammaAsLibpng,
                         ::testing::Values(Format{0, 1}, Format{0, 2}, Format{0, 4}, Format{0, 8},
                                           Format{0, 16}, Format{2, 8}, Format{2, 16}, Format{3, 1},
                                           Format{3, 2}, Format{3, 4}, Format{3, 8}, Format{4, 8},
                                           Format{4, 16}, Format{6, 8}, Format{6, 16}),
                         [](const auto& Info) {
                             return "type" + std::to_string(Info.param.ColorType) + "_depth" +
                                    std::to_string(Info.param.BitDepth);
                         });

// Where libpng's reading of the gamma value is easy to get wrong: the smallest gAMA it
// accepts, the edges of its "close enough to need no correction" test, and values of 128
// and more, which png_set_gamma takes as fixed point already.
TEST(GammaAsLibpng, AtTheEdgesOfLibpngsArithmetic) {
    for (uint32_t Gamma : {16u, 43181u, 43182u, 47727u, 47728u, 12800000u, 20000000u, 625000000u})
        for (const Format& F : {Format{0, 8}, Format{2, 16}, Format{3, 8}, Format{6, 16}}) {
            SCOPED_TRACE("gamma " + std::to_string(Gamma) + " type " + std::to_string(F.ColorType) +
                         " depth " + std::to_string(F.BitDepth));
            ExpectAsLibpng(Build(F, {false, 0}, 0, Gamma), true);
        }
}

// More distinct tables than the cache keeps, decoded on several threads at once: tables
// dropped from the cache while a decode still uses them must stay intact.
TEST(GammaAsLibpng, DecodesOnSeveralThreadsWithMoreTablesThanKept) {
    std::vector<Bytes> Files;
    std::vector<plain::TDecoded> Expected;
    for (uint32_t I = 0; I < 12; ++I)
        for (const Format& F : {Format{2, 8}, Format{6, 16}}) {
            Files.push_back(
                Build(F, {false, I % 3 == 0 ? uint8_t(12) : uint8_t(0)}, 0, 30000u + 9000u * I));
            Expected.push_back(plain::Decode(Files.back(), true));
        }
    std::atomic<int> Mismatches{0};
    std::vector<std::thread> Threads;
    for (int T = 0; T < 4; ++T)
        Threads.emplace_back([&, T] {
            for (int Round = 0; Round < 20; ++Round)
                for (size_t I = 0; I < Files.size(); ++I) {
                    const size_t K = (I + size_t(T) * 5 + size_t(Round)) % Files.size();
                    TPngImage Image;
                    TMemoryStream Stream(Files[K].data(), Files[K].size());
                    Image.LoadFromStream(Stream);
                    const auto& Ref = Expected[K].Pixels;
                    if (Bytes(Image.Pixels, Image.Pixels + Ref.size()) != Ref)
                        ++Mismatches;
                }
        });
    for (auto& T : Threads)
        T.join();
    EXPECT_EQ(Mismatches.load(), 0);
}

} // namespace
