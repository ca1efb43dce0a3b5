// A decode into an object that held another image: every field the decode always writes
// must come out as a decode into a fresh object gives it, whatever the first image, or
// embedding code after it, left there. (The fields a decode only writes when the image has
// the matching part carry over; test_decode covers those.)

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "codec/PngImage.h"
#include "platform/Graphics.h"
#include "support/ImageIo.h"
#include "support/PngFixture.h"

namespace {

// 6 x 3, every pixel an index below 6 into six colours far from any grey.
Bytes PaletteImage() {
    PngBuilder B;
    B.Image = Ramp(6, 3, 8, 3, 0, 1, 1);
    for (auto& Row : B.Image.Rows)
        for (auto& Index : Row)
            Index %= 6;
    B.Plte = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 255, 0, 255, 0, 255, 255};
    return B.Build();
}

// 6 x 3 grey of low levels, as the indices above: 0 to 7.
Bytes GreyImage() {
    PngBuilder B;
    B.Image = Ramp(6, 3, 8, 0, 0, 1, 1);
    return B.Build();
}

Bytes GreyWithTrns() {
    PngBuilder B;
    B.Image = Ramp(6, 3, 8, 0, 0, 1, 1);
    B.BeforeIdat.push_back({"tRNS", Be16(2)});
    return B.Build();
}

// Every header field and every chunk the decode reads unlike the image below.
Bytes RichImage() {
    PngBuilder B;
    B.Image = Ramp(9, 7, 16, 6, 1, 31, 7);
    B.BeforePlte.push_back({"gAMA", Be32(35000)});
    B.BeforeIdat.push_back({"bKGD", Bytes{0x0A, 0, 0x14, 0, 0x1E, 0}});
    B.BeforeIdat.push_back({"tEXt", Text("Comment", "first")});
    return B.Build();
}

// 5 x 2 one-bit grey, not interlaced, without ancillary chunks.
Bytes PlainImage() {
    PngBuilder B;
    B.Image = Ramp(5, 2, 1, 0, 0, 0x55, 0x33);
    return B.Build();
}

Bytes Rgb(uint8_t Interlace, uint32_t Gamma, unsigned First) {
    PngBuilder B;
    B.Image = Ramp(9, 7, 8, 2, Interlace, 29, 5, First);
    if (Gamma != 0)
        B.BeforePlte.push_back({"gAMA", Be32(Gamma)});
    return B.Build();
}

std::string Number(double Value) {
    return std::to_string(Value);
}

std::string PixelBytes(const TPngImage& Image) {
    const Bytes P = PixelsOf(Image);
    return std::string(P.begin(), P.end());
}

// What DrawToBitmap makes of the image in a new bitmap: its format, flag and colours.
std::string Rendered(TPngImage& Image) {
    TBitmap Bitmap;
    Image.DrawToBitmap(Bitmap, 0, 0);
    std::string Out = std::to_string(int(Bitmap.PixelFormat())) +
                      (Bitmap.Transparent() ? " transparent:" : " opaque:");
    for (int32_t Y = 0; Y < Bitmap.Height(); ++Y)
        for (int32_t X = 0; X < Bitmap.Width(); ++X)
            Out += " " + std::to_string(Bitmap.Pixel(X, Y));
    return Out;
}

struct RedecodeCase {
    std::string Name;
    std::function<Bytes()> First;
    bool FirstExpand;
    std::function<Bytes()> Second;
    bool SecondExpand;
    std::function<std::string(TPngImage&)> Field;
    std::function<void(TPngImage&)> Then = nullptr; // embedding code between the decodes
};

void PrintTo(const RedecodeCase& C, std::ostream* Out) {
    *Out << C.Name;
}

class Redecode : public ::testing::TestWithParam<RedecodeCase> {};

TEST_P(Redecode, FieldIsAsAFreshObjectGetsIt) {
    const RedecodeCase& C = GetParam();
    TPngImage Fresh;
    Fresh.ExpandToRGB = C.SecondExpand;
    Decode(Fresh, C.Second());
    const std::string Expected = C.Field(Fresh);

    TPngImage Image;
    Image.ExpandToRGB = C.FirstExpand;
    Decode(Image, C.First());
    if (C.Then)
        C.Then(Image);
    ASSERT_NE(C.Field(Image), Expected) << "the first image must leave another value behind";
    Image.ExpandToRGB = C.SecondExpand;
    Decode(Image, C.Second());
    EXPECT_EQ(C.Field(Image), Expected);
}

const RedecodeCase Cases[] = {
    // Grey levels would be looked up in the first image's palette.
    {"GreyRenderedAfterAKeptPalette", PaletteImage, false, GreyImage, false, Rendered},
    {"PaletteCountWhenThePaletteIsExpanded", PaletteImage, false, PaletteImage, true,
     [](TPngImage& I) { return std::to_string(I.PaletteCount); }},
    {"Width", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.Width); }},
    {"Height", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.Height); }},
    {"BitDepth", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.BitDepth); }},
    {"ColorType", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.ColorType); }},
    {"InterlaceType", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.InterlaceType); }},
    {"Channels", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.Channels); }},
    {"RowBytes", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.RowBytes); }},
    {"BackgroundColor", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.BackgroundColor); }},
    {"HasBackground", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.HasBackground); }},
    {"FileGamma", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return Number(I.FileGamma); }},
    {"Texts", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.Texts.Count()); }},
    // Header fields that no PNG file sets otherwise, and the display gamma.
    {"CompressionType", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.CompressionType); },
     [](TPngImage& I) { I.CompressionType = 1; }},
    {"FilterType", RichImage, true, PlainImage, true,
     [](TPngImage& I) { return std::to_string(I.FilterType); },
     [](TPngImage& I) { I.FilterType = 64; }},
    {"ScreenGammaAndItsPixels", [] { return Rgb(0, 35000, 0); }, true,
     [] { return Rgb(0, 35000, 0); }, true,
     [](TPngImage& I) { return Number(I.ScreenGamma) + PixelBytes(I); },
     [](TPngImage& I) { I.ScreenGamma = 1.0; }},
    {"PixelsAfterGammaCorrection", [] { return Rgb(0, 35000, 0); }, true,
     [] { return Rgb(0, 0, 0); }, true, PixelBytes},
    {"PixelsAfterTrns", GreyWithTrns, false, GreyImage, false, PixelBytes},
    {"PixelsAfterAdam7", [] { return Rgb(1, 0, 0); }, true, [] { return Rgb(0, 0, 3); }, true,
     PixelBytes},
};

INSTANTIATE_TEST_SUITE_P(Fields, Redecode, ::testing::ValuesIn(Cases),
                         [](const auto& Info) { return Info.param.Name; });

} // namespace
