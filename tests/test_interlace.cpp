// Adam7 images decode exactly as libpng's own interlace handling leaves them: the same pixels,
// the same row callbacks with the same numbers, the same partial buffer when a decode fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <png.h>

#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "support/ImageChecks.h"
#include "support/ImageIo.h"
#include "support/LayoutCases.h"
#include "support/Noise.h"
#include "support/PngFixture.h"
#include "support/ProgressRecorder.h"
#include "support/PlainDecode.h"

namespace {

using TFormat = TLayoutCase;

// Noise in every sample, a full palette so that every index is valid, and a tRNS colour
// that some pixels carry: the first stored pixel's.
Bytes BuildAdam7(const TFormat& F, uint32_t Width, uint32_t Height, uint32_t Seed = 1) {
    PngBuilder B;
    B.Image = Ramp(Width, Height, F.BitDepth, F.ColorType, 1, 0, 0);
    TNoise Noise(Seed);
    for (auto& Row : B.Image.Rows)
        Noise.Fill(Row.data(), Row.size());
    const Bytes& First = B.Image.Rows[0];
    if (F.ColorType == 3)
        for (unsigned I = 0; I < (1u << F.BitDepth); ++I)
            B.Plte.insert(B.Plte.end(), {uint8_t(I * 7), uint8_t(255 - I), uint8_t(I * 91)});
    if (F.Gamma)
        B.BeforeIdat.push_back({"gAMA", Be32(100000), true});
    if (F.Trns) {
        Bytes T;
        if (F.ColorType == 3) {
            for (unsigned I = 0; I < (1u << F.BitDepth) && I < 5; ++I)
                T.push_back(uint8_t(I * 60));
        } else if (F.BitDepth < 8) {
            T = Be16(uint16_t(First[0] >> (8 - F.BitDepth)));
        } else {
            for (unsigned S = 0; S < SamplesPerPixel(F.ColorType); ++S) {
                const Bytes V = Be16(
                    uint16_t(F.BitDepth == 16 ? First[2 * S] << 8 | First[2 * S + 1] : First[S]));
                T.insert(T.end(), V.begin(), V.end());
            }
        }
        B.BeforeIdat.push_back({"tRNS", T, true});
    }
    return B.Build();
}

// The codec's row callback, recording what it is given.
std::vector<std::pair<uint32_t, int>> RowCalls;
void RecordRow(png_struct_def*, uint32_t Row, int Pass) {
    RowCalls.emplace_back(Row, Pass);
}

std::vector<std::pair<uint32_t, int>> CallsOf(const plain::TDecoded& R) {
    std::vector<std::pair<uint32_t, int>> Calls;
    for (size_t I = 0; I < R.RowNumbers.size(); ++I)
        Calls.emplace_back(R.RowNumbers[I], R.Passes[I]);
    return Calls;
}

// Every width and height up to 9 leaves some passes empty in one or both directions; the
// larger sizes run several 8 x 8 blocks and a partial last block.
std::vector<std::pair<uint32_t, uint32_t>> Sizes() {
    std::vector<std::pair<uint32_t, uint32_t>> List;
    for (uint32_t W = 1; W <= 9; ++W)
        for (uint32_t H = 1; H <= 9; ++H)
            List.emplace_back(W, H);
    List.insert(List.end(), {{17, 13}, {33, 2}, {2, 33}, {64, 64}});
    return List;
}

class Adam7 : public ProgressTest, public ::testing::WithParamInterface<TFormat> {};

TEST_P(Adam7, PixelsRowCallsAndProgressAreLibpngsOwn) {
    const TFormat& F = GetParam();
    Step = 101; // every row reaches the progress handler
    for (const auto& [Width, Height] : Sizes()) {
        SCOPED_TRACE(std::to_string(Width) + " x " + std::to_string(Height));
        const Bytes Png = BuildAdam7(F, Width, Height);
        const plain::TDecoded Want = plain::Decode(Png, F.ExpandToRGB);
        ASSERT_TRUE(Want.Ok) << Want.Error;

        TPngImage Image;
        Image.ExpandToRGB = F.ExpandToRGB;
        Image.OnReadRow = RecordRow;
        RowCalls.clear();
        Decode(Image, Png);
        EXPECT_EQ(Image.PassCount, 7);
        ASSERT_EQ(Image.RowBytes, Want.RowBytes);
        ASSERT_EQ(PixelsOf(Image), Want.Pixels);
        ASSERT_EQ(RowCalls, CallsOf(Want));

        Record(Image);
        Events.clear();
        Decode(Image, Png);
        std::vector<int> Percents;
        for (uint32_t Row : Want.RowNumbers)
            Percents.push_back(int(Row * 100 / Height));
        ASSERT_EQ(RunningPercents(), Percents);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, Adam7,
                         ::testing::ValuesIn(LayoutCases({.Gamma = {false, true},
                                                          .Interlace = {1}})),
                         [](const auto& Info) { return LayoutCaseName(Info.param); });

// The pixels a decode has written once Rows pass rows are complete, in the order libpng
// reads them.
std::vector<bool> WrittenPixels(uint32_t Width, uint32_t Height, size_t Rows) {
    std::vector<bool> Written(size_t(Width) * Height, false);
    for (int Pass = 0; Pass < 7 && Rows > 0; ++Pass) {
        if (PNG_PASS_COLS(Width, Pass) == 0)
            continue;
        for (uint32_t K = 0; K < PNG_PASS_ROWS(Height, Pass) && Rows > 0; ++K, --Rows)
            for (uint32_t I = 0; I < PNG_PASS_COLS(Width, Pass); ++I)
                Written[size_t(PNG_ROW_FROM_PASS_ROW(K, Pass)) * Width +
                        PNG_COL_FROM_PASS_COL(I, Pass)] = true;
    }
    return Written;
}

// A datastream cut anywhere in its image data fails as libpng's own decode does, with the
// rows read so far in place and the same callbacks made up to there.
TEST(Adam7Failures, CutImageDataLeavesLibpngsPartialBuffer) {
    const uint32_t Width = 37, Height = 29;
    for (const TFormat F : {TFormat{2, 8, false, false, true}, TFormat{3, 2, true, false, true},
                            TFormat{6, 16, false, true, true}}) {
        SCOPED_TRACE(LayoutCaseName(F));
        const Bytes Png = BuildAdam7(F, Width, Height, 7);
        for (size_t Cut = 60; Cut + 12 < Png.size(); Cut += 97) {
            SCOPED_TRACE("cut at " + std::to_string(Cut));
            const Bytes Short(Png.begin(), Png.begin() + long(Cut));
            const plain::TDecoded Want = plain::Decode(Short, true);
            ASSERT_FALSE(Want.Ok);

            TPngImage Image;
            Image.OnReadRow = RecordRow;
            RowCalls.clear();
            EXPECT_THROW(Decode(Image, Short), EReadError);
            ASSERT_EQ(RowCalls, CallsOf(Want));
            if (Image.Pixels == nullptr)
                continue; // cut before the buffer
            ASSERT_EQ(Image.RowBytes, Want.RowBytes);
            const size_t PixelBytes = Want.RowBytes / Width;
            const std::vector<bool> Written = WrittenPixels(Width, Height, RowCalls.size());
            const Bytes Got = PixelsOf(Image);
            for (size_t P = 0; P < Written.size(); ++P) {
                if (!Written[P])
                    continue;
                ASSERT_TRUE(std::equal(Got.begin() + long(P * PixelBytes),
                                       Got.begin() + long((P + 1) * PixelBytes),
                                       Want.Pixels.begin() + long(P * PixelBytes)))
                    << "pixel " << P % Width << "," << P / Width;
            }
        }
    }
}

class ERowHookFailure : public Exception {
public:
    using Exception::Exception;
};

void FailInPassFour(png_struct_def*, uint32_t, int Pass) {
    if (Pass == 4)
        throw ERowHookFailure("row hook failed");
}

// A row callback's exception leaves the decode mid-pass and reaches the caller unchanged.
TEST(Adam7Failures, RowHookExceptionEndsTheDecodeUnchanged) {
    TPngImage Image;
    Image.OnReadRow = FailInPassFour;
    try {
        Decode(Image, BuildAdam7({2, 8, false, false, true}, 20, 20));
        ADD_FAILURE() << "the decode completed";
    } catch (const ERowHookFailure& X) {
        EXPECT_STREQ(X.what(), "row hook failed");
    }
    EXPECT_TRUE(NoLibpngHandles(Image));
}

} // namespace
