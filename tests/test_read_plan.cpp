// The decisions of a decode as a table: header facts and ExpandToRGB in, the plan out. That
// the plan's rows come out as libpng's own transformations would make them is checked by
// test_decode_fastpath and test_gamma; this table pins which decision each fact leads to.

#include <gtest/gtest.h>

#include <string>

#include "codec/pixels/PngGamma.h"
#include "codec/pixels/ReadPlan.h"

namespace {

// The plan in words: the decisions taken, in the order of the struct, then the gamma table
// and what the row transform makes of a pixel.
std::string Describe(const TReadPlan& P) {
    std::string S;
    const std::pair<bool, const char*> Flags[] = {
        {P.ExpandPalette, "ExpandPalette"},   {P.ExpandGrey, "ExpandGrey"},
        {P.TrnsToAlpha, "TrnsToAlpha"},       {P.GreyToRgb, "GreyToRgb"},
        {P.InvertAlpha, "InvertAlpha"},       {P.BytePerSample, "BytePerSample"},
        {P.SwapBytes, "SwapBytes"},           {P.Widen, "Widen"},
        {P.CorrectSamples, "CorrectSamples"}, {P.KeepPalette, "KeepPalette"},
        {P.PlacePasses, "PlacePasses"},
    };
    for (const auto& [On, Name] : Flags)
        if (On)
            S += std::string(S.empty() ? "" : " ") + Name;
    if (P.Gamma.Table == TGammaTableKind::Levels8)
        S += " | gamma 8-bit " + std::to_string(P.Gamma.Exponent);
    if (P.Gamma.Table == TGammaTableKind::Samples16)
        S += " | gamma 16-bit " + std::to_string(P.Gamma.Exponent) + " dropping " +
             std::to_string(P.Gamma.DroppedBits);
    if (P.HasRowTransform())
        S += " | transform " + std::to_string(P.TransformDepth) + "x" +
             std::to_string(P.TransformChannels);
    return S;
}

struct PlanCase {
    const char* Name;
    THeaderFacts Facts; // colour type, depth, Adam7, tRNS, file gamma, sBIT
    bool ExpandToRGB;
    const char* Plan;
};

const PlanCase PlanCases[] = {
    {"Rgb8", {2, 8, false, false, 0, 0}, true, "InvertAlpha"},
    {"Rgb16", {2, 16, false, false, 0, 0}, true, "InvertAlpha SwapBytes"},
    {"RgbAdam7", {2, 8, true, false, 0, 0}, true, "InvertAlpha PlacePasses"},
    {"RgbTrns", {2, 8, false, true, 0, 0}, false, "TrnsToAlpha InvertAlpha"},
    {"Grey1Widened",
     {0, 1, false, false, 0, 0},
     true,
     "ExpandGrey InvertAlpha BytePerSample Widen | transform 8x3"},
    {"Grey1Kept", {0, 1, false, false, 0, 0}, false, "ExpandGrey InvertAlpha BytePerSample"},
    {"Grey16Widened",
     {0, 16, false, false, 0, 0},
     true,
     "InvertAlpha SwapBytes Widen | transform 16x3"},
    {"GreyTrnsByLibpng", {0, 8, false, true, 0, 0}, true, "TrnsToAlpha GreyToRgb InvertAlpha"},
    {"GreyAlpha", {4, 8, false, false, 0, 0}, true, "GreyToRgb InvertAlpha"},
    {"GreyAlphaKept", {4, 16, false, false, 0, 0}, false, "InvertAlpha SwapBytes"},
    {"Palette4Widened",
     {3, 4, false, false, 0, 0},
     true,
     "InvertAlpha BytePerSample Widen | transform 8x3"},
    {"PaletteTrnsByLibpng",
     {3, 8, false, true, 0, 0},
     true,
     "ExpandPalette TrnsToAlpha InvertAlpha"},
    {"Palette4Kept", {3, 4, false, false, 0, 0}, false, "InvertAlpha BytePerSample KeepPalette"},
    {"PaletteKeptTrns", {3, 8, false, true, 0, 0}, false, "TrnsToAlpha InvertAlpha KeepPalette"},
    // Gamma: 45455 is 1 / (1.0 x 2.2) in fixed point. 0.45455 on a 2.2 screen is close enough to 1
    // for no correction at all.
    {"GammaCancelled", {2, 16, false, false, 0.45455, 12}, true, "InvertAlpha SwapBytes"},
    {"Gamma8",
     {2, 8, false, false, 1.0, 0},
     true,
     "InvertAlpha CorrectSamples | gamma 8-bit 45455 | transform 0x0"},
    {"GammaGreyWidened",
     {0, 2, false, false, 1.0, 2},
     true,
     "ExpandGrey InvertAlpha BytePerSample Widen CorrectSamples | gamma 8-bit 45455 | "
     "transform 8x3"},
    // Palette entries carry the correction of widened rows; kept indices get none.
    {"GammaPaletteWidened",
     {3, 8, false, false, 1.0, 0},
     true,
     "InvertAlpha Widen | gamma 8-bit 45455 | transform 8x3"},
    {"GammaPaletteKept",
     {3, 8, false, false, 1.0, 0},
     false,
     "InvertAlpha KeepPalette | gamma 8-bit 45455"},
    {"GammaPaletteKeptTrns",
     {3, 8, false, true, 1.0, 0},
     false,
     "TrnsToAlpha InvertAlpha CorrectSamples KeepPalette | gamma 8-bit 45455 | transform 0x0"},
    // A 16-bit table looks at the significant bits, and at no fewer than 8.
    {"Gamma16",
     {2, 16, false, false, 1.0, 0},
     true,
     "InvertAlpha SwapBytes CorrectSamples | gamma 16-bit 45455 dropping 0 | transform 0x0"},
    {"Gamma16Sbit12",
     {6, 16, false, false, 1.0, 12},
     true,
     "InvertAlpha SwapBytes CorrectSamples | gamma 16-bit 45455 dropping 4 | transform 0x0"},
    {"Gamma16Sbit5",
     {0, 16, false, false, 1.0, 5},
     true,
     "InvertAlpha SwapBytes Widen CorrectSamples | gamma 16-bit 45455 dropping 8 | "
     "transform 16x3"},
    {"Gamma16Sbit16",
     {2, 16, false, false, 1.0, 16},
     true,
     "InvertAlpha SwapBytes CorrectSamples | gamma 16-bit 45455 dropping 0 | transform 0x0"},
    // Just past the edge the product calls for a correction, its inverse is close to 1:
    // 8-bit samples stay, 16-bit ones are rescaled from their significant bits alone.
    {"GammaEdge8", {2, 8, false, false, 0.47728, 0}, true, "InvertAlpha"},
    {"GammaEdge16Sbit11",
     {2, 16, false, false, 0.47728, 11},
     true,
     "InvertAlpha SwapBytes CorrectSamples | gamma 16-bit 95237 dropping 5 | transform 0x0"},
    {"GammaEdge16", {2, 16, false, false, 0.47728, 0}, true, "InvertAlpha SwapBytes"},
    // From 128 on libpng takes a gamma as fixed point already: 128 is 0.00128.
    {"GammaOf128",
     {2, 8, false, false, 128.0, 0},
     true,
     "InvertAlpha CorrectSamples | gamma 8-bit 35511364 | transform 0x0"},
};

class ReadPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ReadPlan, FollowsFromTheHeaderFacts) {
    const PlanCase& C = GetParam();
    EXPECT_EQ(Describe(PlanRead(C.Facts, C.ExpandToRGB)), C.Plan);
}

INSTANTIATE_TEST_SUITE_P(Facts, ReadPlan, ::testing::ValuesIn(PlanCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(FixedGamma, AsLibpngReadsADouble) {
    const std::pair<double, TFixedGamma> Cases[] = {
        {2.2, 220000},     {0.45455, 45455}, {0.00016, 16},
        {127.9, 12790000}, {128.0, 128},     {6250.0, 6250},
    };
    for (const auto& [Gamma, Fixed] : Cases)
        EXPECT_EQ(FixedGammaOf(Gamma), Fixed) << Gamma;
}

} // namespace
