// Decoding PNG datastreams that the tests build themselves: buffer layouts, metadata,
// progress events, and every way a decode can fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <typeinfo>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "codec/PngDefaults.h"
#include "codec/PngImage.h"
#include "codec/libpng/PngContext.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"
#include "support/FailingStream.h"
#include "support/ImageChecks.h"
#include "support/ImageIo.h"
#include "support/LayoutCases.h"
#include "support/MessageOf.h"
#include "support/Noise.h"
#include "support/PlainDecode.h"
#include "support/PngFixture.h"
#include "support/PngLayout.h"
#include "support/ProgressRecorder.h"
#include "support/TransferLog.h"

// An allocation the sanitizer cannot serve must come back as a failure, not end the run.
extern "C" const char* __asan_default_options() {
    // The AddressSanitizer runtime calls this function by its exact C name at startup, hence
    // extern "C" and the place outside the namespace. Without the option, a request such as the 8
    // TB one in BufferTooLargeForMemory would abort the process before the codec could turn it
    // into EOutOfMemory.
    return "allocator_may_return_null=1";
}

namespace {

Bytes Concat(std::initializer_list<Bytes> Parts) {
    Bytes Out;
    for (const auto& P : Parts)
        Out.insert(Out.end(), P.begin(), P.end());
    return Out;
}

Bytes Repeat(size_t Count, uint8_t Value = 'a') {
    // Parentheses matter here: braces would mean a list of the two values, not Count copies of
    // Value.
    return Bytes(Count, Value);
}

// Rows that do not compress, so that image data takes many bytes.
void FillWithNoise(PngBuilder& B) {
    // One generator runs on through all rows, so a row does not depend on a restarted sequence.
    // B.Image.Rows must already have its final sizes, because the noise overwrites bytes in place
    // and an image without rows stays as it is.
    TNoise Noise;
    for (auto& Row : B.Image.Rows)
        Noise.Fill(Row.data(), Row.size());
}

// A small 8-bit RGB image whose rows differ.
PngBuilder Rgb8(uint32_t Width = 4, uint32_t Height = 3) {
    // With the default 4 x 3 size a row has 4 * 3 = 12 bytes, so the checks on RowPointers[2][11]
    // elsewhere look at the very last byte of the picture. They fail if a decode stops early.
    PngBuilder B;
    B.Image = Ramp(Width, Height, 8, 2, 0, 50, 3);
    return B;
}

using DecodeTest = ProgressTest;

// ---------------------------------------------------------------------------------------
// Buffer layout: every colour type and bit depth, with and without tRNS, ExpandToRGB set
// and clear, plain and interlaced. The expected buffer comes from a model of the layout,
// computed from the stored samples.

using LayoutCase = TLayoutCase;

// Five pixels take 5, 10 and 20 bits at these depths, which leaves 3, 6 and 4 unused bits at the
// end of the row. A decoder that turned padding into pixels would show up in RowBytes or in the
// samples.
constexpr uint32_t LayoutWidth = 5; // a partly filled last byte at 1, 2 and 4 bits
// Interlaced, this height leaves one pass without pixels: the third Adam7 pass starts at row 4,
// and the rows end at 2. The cases thus cover an empty pass too.
constexpr uint32_t LayoutHeight = 3;

unsigned PaletteEntries(uint8_t Depth) {
    // Gives 2 entries at 1 bit, 4 at 2 bits and 6 at 4 and 8 bits, so at the larger depths the
    // palette is shorter than the depth allows.
    return std::min(1u << Depth, 6u);
}
TPngPaletteEntry PaletteColour(unsigned I) {
    // For the indices in use, 0 to 5, nothing wraps: entry 5 is 205, 105, 185. Within one entry
    // the three components differ, so swapped channels cannot go unnoticed.
    return {uint8_t(I * 40 + 5), uint8_t(255 - I * 30), uint8_t(I * 17 + 100)};
}
uint8_t PaletteAlpha(unsigned I) {
    // The product wraps at 256: entries 0 to 4 get 0, 97, 194, 35 and 132. The values are neither
    // sorted nor symmetric, so a wrong index or a missing inversion changes the result.
    return uint8_t(I * 97);
} // entry 0 fully transparent

// Stored sample C of pixel (X, Y); alpha samples run through 0, the maximum and between.
unsigned StoredSample(const LayoutCase& C, uint32_t X, uint32_t Y, unsigned Sample) {
    // The result stays within 0 to Max for each colour type. PackRow relies on this when it ORs
    // samples into a shared byte.
    const unsigned Max = (1u << C.BitDepth) - 1;
    // A palette sample is an index, reduced by the number of entries and not by the depth, so it
    // cannot point past the palette. With 6 entries pixel (4, 2) gives (12 + 10) % 6 = 4.
    if (C.ColorType == 3)
        return (X * 3 + Y * 5) % PaletteEntries(C.BitDepth);
    const bool Alpha = (C.ColorType == 4 && Sample == 1) || (C.ColorType == 6 && Sample == 3);
    // The diagonal X + Y picks the alpha: pixel (0, 0) gets Max, (1, 0) gets 0, and (2, 0) gets
    // Max / 3, which is 85 at 8 bits and 21845 at 16.
    if (Alpha)
        return (X + Y) % 3 == 0 ? Max : (X + Y) % 3 == 1 ? 0 : Max / 3;
    // The large factors make both bytes of a sample vary. Pixel (0, 0) has 0x1234 as its first
    // sample, whose bytes differ, so a swapped byte order is seen at once.
    if (C.BitDepth == 16)
        return (X * 7919 + Y * 104729 + Sample * 4093 + 0x1234) & 0xFFFF;
    // At 8 bits the largest value is 28 + 26 + 10 + 3 = 67, so nothing wraps there. At 1 bit the
    // sum is cut to its parity: pixel (0, 0) stores 3 % 2 = 1 and pixel (1, 0) stores 10 % 2 = 0.
    return (X * 7 + Y * 13 + Sample * 5 + 3) % (Max + 1);
}

// The transparent value of a tRNS chunk for grey and RGB: the colour of pixel (1, 0).
bool IsTransparent(const LayoutCase& C, uint32_t X, uint32_t Y) {
    // A pixel matches when all its samples equal those of (1, 0), not just one of them. At low
    // depths several pixels do: in 1-bit grey both (1, 0) and (3, 0) store 0, so both must come
    // out transparent.
    for (unsigned S = 0; S < SamplesPerPixel(C.ColorType); ++S)
        if (StoredSample(C, X, Y, S) != StoredSample(C, 1, 0, S))
            return false;
    return true;
}

// Packs the samples of row Y as PNG stores them: most significant bits first, and 16-bit samples
// with the high byte first. Bit counts from the start of the row, so Bit / 8 is the byte and Bit %
// 8 the bits already used in it.
Bytes PackRow(const LayoutCase& C, uint32_t Y) {
    // The zero fill is needed because samples below 8 bits are ORed in; it also makes the padding
    // bits at the end of the row zero.
    Bytes Row(StoredRowBytes(LayoutWidth, C.BitDepth, C.ColorType), 0);
    size_t Bit = 0;
    for (uint32_t X = 0; X < LayoutWidth; ++X)
        for (unsigned S = 0; S < SamplesPerPixel(C.ColorType); ++S) {
            const unsigned V = StoredSample(C, X, Y, S);
            if (C.BitDepth == 16) {
                Row[Bit / 8] = uint8_t(V >> 8);
                Row[Bit / 8 + 1] = uint8_t(V);
            } else if (C.BitDepth == 8) {
                Row[Bit / 8] = uint8_t(V);
            } else {
                // The first sample goes to the top of the byte. At 2 bits the third pixel has Bit
                // = 4, so it shifts by 8 - 2 - 4 = 2 and lands in bits 3 and 2. Depths 1, 2 and 4
                // divide 8, so no sample crosses into the next byte.
                Row[Bit / 8] |= uint8_t(V << (8 - C.BitDepth - Bit % 8));
            }
            Bit += C.BitDepth;
        }
    return Row;
}

// Builds the file for one case from the same sample functions that ExpectedPixel reads. A change
// to StoredSample or to the palette functions therefore moves the input and the expectation
// together.
Bytes BuildLayout(const LayoutCase& C) {
    PngBuilder B;
    B.Image.Width = LayoutWidth;
    B.Image.Height = LayoutHeight;
    B.Image.BitDepth = C.BitDepth;
    B.Image.ColorType = C.ColorType;
    B.Image.Interlace = C.Interlace;
    for (uint32_t Y = 0; Y < LayoutHeight; ++Y)
        B.Image.Rows.push_back(PackRow(C, Y));
    if (C.ColorType == 3)
        for (unsigned I = 0; I < PaletteEntries(C.BitDepth); ++I) {
            const auto E = PaletteColour(I);
            B.Plte.insert(B.Plte.end(), {E.red, E.green, E.blue});
        }
    if (C.Trns) {
        Bytes T;
        // For a palette, tRNS is a list of alpha bytes that may be shorter than the palette;
        // entries it leaves out count as opaque. With 2 entries just one byte is written, the 0 of
        // entry 0.
        if (C.ColorType == 3) {
            for (unsigned I = 0; I + 1 < PaletteEntries(C.BitDepth); ++I) // last entry opaque
                T.push_back(PaletteAlpha(I));
        } else {
            // For grey and RGB the chunk holds one colour, two bytes a sample even at depths below
            // 16. It takes the samples of pixel (1, 0), so at least that pixel is transparent.
            for (unsigned S = 0; S < SamplesPerPixel(C.ColorType); ++S) {
                const Bytes V = Be16(uint16_t(StoredSample(C, 1, 0, S)));
                T.insert(T.end(), V.begin(), V.end());
            }
        }
        B.BeforeIdat.push_back(MakeChunk("tRNS", T));
    }
    return B.Build();
}

// The decoded samples of one pixel, each as a number of the output sample width.
std::vector<unsigned> ExpectedPixel(const LayoutCase& C, uint32_t X, uint32_t Y) {
    const bool Wide = C.BitDepth == 16;
    const unsigned OutMax = Wide ? 65535 : 255;
    const unsigned Max = (1u << C.BitDepth) - 1;
    // Spreads low depths over 0 to 255. The division is exact because 1, 3 and 15 divide 255: 2 at
    // 2 bits gives 170 and 5 at 4 bits gives 85. Samples of 8 and 16 bits pass unchanged.
    auto Level = [&](unsigned V) { return C.BitDepth < 8 ? V * 255 / Max : V; };
    std::vector<unsigned> P;
    switch (C.ColorType) {
    case 0: {
        const unsigned G = Level(StoredSample(C, X, Y, 0));
        P = C.ExpandToRGB ? std::vector<unsigned>{G, G, G} : std::vector<unsigned>{G};
        if (C.Trns)
            P.push_back(IsTransparent(C, X, Y) ? OutMax : 0);
        break;
    }
    case 2:
        P = {StoredSample(C, X, Y, 0), StoredSample(C, X, Y, 1), StoredSample(C, X, Y, 2)};
        if (C.Trns)
            P.push_back(IsTransparent(C, X, Y) ? OutMax : 0);
        break;
    case 3: {
        const unsigned I = StoredSample(C, X, Y, 0);
        // This is the one case where an index reaches the buffer, and it does so unscaled, one
        // byte per pixel whatever the depth. A tRNS chunk forces colours even with ExpandToRGB
        // clear, since an index has no room for alpha.
        if (!C.ExpandToRGB && !C.Trns)
            return {I};
        const auto E = PaletteColour(I);
        P = {E.red, E.green, E.blue};
        // Entry 1 has alpha 97 and comes out as 255 - 97 = 158. The last entry has no alpha in the
        // chunk, so it is opaque, which is 0 in the buffer.
        if (C.Trns)
            P.push_back(I + 1 < PaletteEntries(C.BitDepth) ? 255u - PaletteAlpha(I) : 0u);
        break;
    }
    case 4: {
        const unsigned G = StoredSample(C, X, Y, 0);
        P = C.ExpandToRGB ? std::vector<unsigned>{G, G, G} : std::vector<unsigned>{G};
        // The stored alpha is turned round: with 8 bits a stored 255 becomes 0 and a stored 85
        // becomes 170. Grey-alpha thus gives two samples, or four with ExpandToRGB.
        P.push_back(OutMax - StoredSample(C, X, Y, 1));
        break;
    }
    case 6:
        P = {StoredSample(C, X, Y, 0), StoredSample(C, X, Y, 1), StoredSample(C, X, Y, 2),
             OutMax - StoredSample(C, X, Y, 3)};
        break;
    }
    return P;
}

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, BufferHoldsTheDisplayLayout) {
    const LayoutCase& C = GetParam();
    TPngImage Image;
    Image.ExpandToRGB = C.ExpandToRGB;
    Decode(Image, BuildLayout(C));

    EXPECT_EQ(Image.Width, LayoutWidth);
    EXPECT_EQ(Image.Height, LayoutHeight);
    EXPECT_EQ(Image.ColorType, C.ColorType);
    EXPECT_EQ(Image.BitDepth, C.BitDepth);
    EXPECT_EQ(Image.InterlaceType, C.Interlace);
    // The 0 holds because Image is new here: a plain decode does not reset PassCount, as the test
    // FieldsWithoutANewValueCarryOver shows.
    EXPECT_EQ(Image.PassCount, C.Interlace ? 7 : 0);

    const std::vector<unsigned> First = ExpectedPixel(C, 0, 0);
    const int Channels = int(First.size());
    const unsigned SampleBytes = C.BitDepth == 16 ? 2 : 1;
    // These checks are ASSERTs because the loops below use Channels and the row size as strides.
    // With a wrong value they would read outside the buffer. RGB at 16 bits with tRNS gives 5 * 4
    // * 2 = 40 bytes a row.
    ASSERT_EQ(Image.Channels, Channels);
    ASSERT_EQ(Image.RowBytes, LayoutWidth * Channels * SampleBytes);
    ASSERT_NE(Image.Pixels, nullptr);
    ASSERT_NE(Image.RowPointers, nullptr);

    for (uint32_t Y = 0; Y < LayoutHeight; ++Y)
        for (uint32_t X = 0; X < LayoutWidth; ++X) {
            const std::vector<unsigned> Want = ExpectedPixel(C, X, Y);
            std::vector<unsigned> Got;
            const uint8_t* P = Image.RowPointers[Y] + X * Channels * SampleBytes;
            // The buffer holds 16-bit samples low byte first, the reverse of the file: 0x1234 is
            // stored as 12 34 and must appear here as 34 12.
            for (int S = 0; S < Channels; ++S)
                Got.push_back(SampleBytes == 2 ? P[2 * S] | P[2 * S + 1] << 8 : P[S]);
            ASSERT_EQ(Got, Want) << "pixel " << X << "," << Y;
        }

    // The palette is kept exactly when indices may reach the buffer.
    const bool KeepsPalette = C.ColorType == 3 && !C.ExpandToRGB;
    ASSERT_EQ(Image.PaletteCount, KeepsPalette ? int(PaletteEntries(C.BitDepth)) : 0);
    for (int I = 0; I < Image.PaletteCount; ++I) {
        const auto Want = PaletteColour(unsigned(I));
        EXPECT_EQ(Image.Palette[I].red, Want.red);
        EXPECT_EQ(Image.Palette[I].green, Want.green);
        EXPECT_EQ(Image.Palette[I].blue, Want.blue);
    }
    // Entry 0 of the fixture has red 5, so a palette that was written after all cannot pass for an
    // untouched one.
    if (!KeepsPalette) {
        EXPECT_EQ(Image.Palette[0].red, 0) << "palette written though not kept";
    }
}

INSTANTIATE_TEST_SUITE_P(AllStoredFormats, Layout,
                         ::testing::ValuesIn(LayoutCases({.Interlace = {0, 1}})),
                         [](const auto& Info) { return LayoutCaseName(Info.param); });

// ---------------------------------------------------------------------------------------
// Background colour

struct BackgroundCase {
    const char* Label;
    uint8_t ColorType, BitDepth;
    Bytes Bkgd; // empty: no bKGD chunk
    // Red is in the low byte and blue in the third: red 10, green 20, blue 30 make 10 + 256 * 20 +
    // 65536 * 30.
    TColor Expected;
};

TEST(Background, FollowsTheTable) {
    // A bKGD sample takes two bytes, high byte first, except for a palette, where the chunk is one
    // index byte. Low depths are scaled like pixels, so 2 at 2 bits gives 170 or 0xAA. At 16 bits
    // the high byte is kept: 0x1234 gives 0x12. Palette entry 2 is 7, 8, 9 and reads as 0x090807.
    const BackgroundCase Cases[] = {
        {"grey 1-bit, 1", 0, 1, {0, 1}, 0xFFFFFF},
        {"grey 1-bit, 0", 0, 1, {0, 0}, 0x000000},
        {"grey 2-bit, 2", 0, 2, {0, 2}, 0xAAAAAA},
        {"grey 4-bit, 5", 0, 4, {0, 5}, 0x555555},
        {"grey 8-bit", 0, 8, {0, 200}, 0xC8C8C8},
        {"grey 16-bit, high byte", 0, 16, {0x12, 0x34}, 0x121212},
        {"RGB 8-bit", 2, 8, {0, 10, 0, 20, 0, 30}, 10 + 256 * 20 + 65536 * 30},
        {"RGB 16-bit", 2, 16, {0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF}, 0xFF0201},
        {"palette 8-bit, entry 2", 3, 8, {2}, 0x090807},
        {"palette 4-bit, entry 1", 3, 4, {1}, 0x060504},
        {"grey-alpha 8-bit", 4, 8, {0, 77}, 0x4D4D4D},
        {"RGB-alpha 16-bit", 6, 16, {0xAB, 0xCD, 0x00, 0xFF, 0x10, 0x01}, 0x1000AB},
        {"no bKGD", 2, 8, {}, 0xFFFFFF},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Label);
        PngBuilder B;
        B.Image = {1, 1, C.BitDepth, C.ColorType, 0, {}};
        B.Image.Rows.push_back(Bytes(StoredRowBytes(1, C.BitDepth, C.ColorType), 0));
        if (C.ColorType == 3)
            B.Plte = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        if (!C.Bkgd.empty())
            B.BeforeIdat.push_back(MakeChunk("bKGD", C.Bkgd));
        TPngImage Image;
        Decode(Image, B.Build());
        EXPECT_EQ(Image.BackgroundColor, C.Expected)
            << std::hex << "got 0x" << Image.BackgroundColor;
        // White is also the value without a bKGD chunk, so this flag is what tells a stored white
        // from no background at all.
        EXPECT_EQ(Image.HasBackground, !C.Bkgd.empty());
    }
}

// ---------------------------------------------------------------------------------------
// Text entries

TEST(Texts, KeysBeforeTheImageDataReachTheObject) {
    PngBuilder B = Rgb8();
    // The first seven entries reach the list in file order, duplicates and empty values included,
    // with their keys spelled as stored. The fields are matched without regard to case and the
    // last match wins, so Title passes from "first" through "international" to "second". "Titles"
    // matches no field, as the whole key has to agree.
    B.BeforeIdat = {
        MakeChunk("tEXt", Text("TITLE", "first")),
        MakeChunk("tEXt", Text("Author", "A")),
        MakeChunk("zTXt", Ztxt("description", "packed words")),
        MakeChunk("iTXt", Itxt("Title", "international", false, "en", "Titel")),
        MakeChunk("tEXt", Text("title", "second")),
        MakeChunk("tEXt", Text("Titles", "not a title")),
        MakeChunk("tEXt", Text("Comment", "")),
    };
    // Texts behind the image data are valid PNG but reach neither the list nor the fields: Author
    // must stay "A" and Description "packed words".
    B.AfterIdat = {MakeChunk("tEXt", Text("Title", "late")),
                   MakeChunk("tEXt", Text("Author", "late")),
                   MakeChunk("iTXt", Itxt("Description", "late"))};
    TPngImage Image;
    // No chunk in the file has this key, so the value set by the caller has to survive the decode.
    Image.Software = "kept";
    Decode(Image, B.Build());
    EXPECT_EQ(LinesOf(Image.Texts),
              (std::vector<std::string>{"TITLE=first", "Author=A", "description=packed words",
                                        "Title=international", "title=second", "Titles=not a title",
                                        "Comment="}));
    EXPECT_EQ(Image.Title, "second");
    EXPECT_EQ(Image.Author, "A");
    EXPECT_EQ(Image.Description, "packed words");
    EXPECT_EQ(Image.Software, "kept");

    // A second image without texts empties the list but keeps the three fields.
    Decode(Image, Rgb8().Build());
    EXPECT_EQ(Image.Texts.Count(), 0);
    EXPECT_EQ(Image.Title, "second");
    EXPECT_EQ(Image.Author, "A");
    EXPECT_EQ(Image.Description, "packed words");
}

// iTXt holds UTF-8: its text reaches the object as those bytes, plain or deflated, whatever
// its language tag and translated keyword say.
TEST(Texts, InternationalTextsAreReadLikeTheOthers) {
    const std::string Japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"; // three CJK letters
    const std::string Accented = "Caf\xC3\xA9 \xE2\x82\xAC 5";           // e acute, euro sign
    PngBuilder B = Rgb8();
    // The compressed Description is a short chunk that inflates to 30000 + 9 = 30009 bytes, so the
    // length of the text cannot be taken from that of the chunk. The Japanese tail shows that the
    // end is not cut off.
    B.BeforeIdat = {
        MakeChunk("iTXt", Itxt("title", Japanese, false, "ja", Japanese)),
        MakeChunk("iTXt", Itxt("Author", Accented, true, "fr")),
        MakeChunk("iTXt", Itxt("Description", std::string(30000, 'd') + Japanese, true)),
        MakeChunk("iTXt", Itxt("Comment", "")),
    };
    TPngImage Image;
    Decode(Image, B.Build());
    EXPECT_EQ(LinesOf(Image.Texts),
              (std::vector<std::string>{"title=" + Japanese, "Author=" + Accented,
                                        "Description=" + std::string(30000, 'd') + Japanese,
                                        "Comment="}));
    EXPECT_EQ(Image.Title, Japanese);
    EXPECT_EQ(Image.Author, Accented);
    EXPECT_EQ(Image.Description, std::string(30000, 'd') + Japanese);
}

// Chunks of any size are read, whether libpng asks for them whole (texts, sPLT, pCAL, sCAL)
// or in pieces (iCCP, image data, chunks it skips), in transfers of at most 8193 bytes,
// and nothing is read past the end of the datastream.
struct LargeChunkCase {
    const char* Name;
    // The three lists say where the chunks go: ahead of the palette, between palette and image
    // data, or behind the image data. Texts below is what the object should list, so it stays
    // empty for a text that comes late.
    std::vector<Chunk> BeforePlte, BeforeIdat, AfterIdat;
    std::vector<std::string> Texts;
};

std::vector<LargeChunkCase> LargeChunkCases() {
    const std::string Workflow = "{\"nodes\": [" + std::string(60000, 'n') + "]}";
    const std::string Exif = "\nexif\n   40000\n" + std::string(40000, 'f');
    const std::string Xmp = "<x:xmpmeta>" + std::string(100000, 'x') + "</x:xmpmeta>";
    const Bytes Profile = IccProfile(20000);
    // Text(key, value) also serves in sPLT, pCAL and sCAL, which begin with or contain a string
    // closed by a zero byte. The sPLT body is 3000 entries of 6 bytes, 18000 in all; the pCAL and
    // sCAL bodies each end in a number of 20001 digits.
    return {
        {"TextBeforeTheImageData",
         {},
         {MakeChunk("tEXt", Text("prompt", Workflow))},
         {},
         {"prompt=" + Workflow}},
        {"TextAfterTheImageData", {}, {}, {MakeChunk("tEXt", Text("prompt", Workflow))}, {}},
        {"CompressedText",
         {},
         {MakeChunk("zTXt", Ztxt("Raw profile type exif", Exif, 0))},
         {},
         {"Raw profile type exif=" + Exif}},
        {"InternationalText",
         {},
         {MakeChunk("iTXt", Itxt("XML:com.adobe.xmp", Xmp))},
         {MakeChunk("iTXt", Itxt("Title", Xmp))},
         {"XML:com.adobe.xmp=" + Xmp}},
        {"ColourProfile", {MakeChunk("iCCP", Iccp("camera", Profile))}, {}, {}, {}},
        {"LateSecondColourProfile",
         {MakeChunk("iCCP", Iccp("camera", Profile))},
         {},
         {MakeChunk("iCCP", Iccp("again", Profile))},
         {}},
        {"SuggestedPalette",
         {},
         {MakeChunk("sPLT", Concat({Text("palette", ""), Bytes{8}, Repeat(6 * 3000, 0x20)}))},
         {},
         {}},
        {"PixelCalibration",
         {},
         {MakeChunk("pCAL", Concat({Text("pc", ""), Repeat(8, 0), Bytes{0, 2}, Text("u", "1"),
                                    Bytes{0}, Bytes{'1'}, Repeat(20000, '0')}))},
         {},
         {}},
        {"PhysicalScale",
         {},
         {MakeChunk("sCAL", Concat({Bytes{1}, Text("1", "1"), Repeat(20000, '0')}))},
         {},
         {}},
        {"UnknownChunk", {}, {MakeChunk("prIv", Repeat(100000))}, {}, {}},
    };
}

// Runs one large chunk at a time through a stream that logs its transfers. Noise makes the image
// data large as well: 40 rows of 900 bytes hardly shrink, so both ways of reading, whole and in
// pieces, meet more than 8193 bytes in the same file.
TEST(Texts, ChunksOfAnySizePassInTransfersOfAtMost8193Bytes) {
    for (const auto& C : LargeChunkCases()) {
        SCOPED_TRACE(C.Name);
        PngBuilder B = Rgb8(300, 40); // compressed image data well over 8193 bytes
        FillWithNoise(B);
        B.BeforePlte = C.BeforePlte;
        B.BeforeIdat = C.BeforeIdat;
        B.AfterIdat = C.AfterIdat;
        B.AfterIdat.push_back(MakeChunk("tEXt", Text("Title", "after the image")));
        const Bytes Png = B.Build();
        // The index skips IHDR and the chunks of the case to reach IDAT; an RGB image built here
        // has no PLTE to count.
        ASSERT_GT(ReadChunks(Png)[1 + C.BeforePlte.size() + C.BeforeIdat.size()].Data.size(), 8193u)
            << "image data should be one large chunk";
        TPngImage Image;
        TTransferLog S(Png.data(), Png.size());
        ASSERT_NO_THROW(Image.LoadFromStream(S));
        EXPECT_EQ(S.Position(), int64_t(Png.size()));
        EXPECT_LE(TTransferLog::Largest(S.Reads), 8193u);
        EXPECT_EQ(LinesOf(Image.Texts), C.Texts);
        EXPECT_EQ(Image.Title, "");
        // Row 39, byte 899 is the last byte of the 300 x 40 picture, so the large chunk did not
        // upset the rows that follow it.
        EXPECT_EQ(Image.RowPointers[39][899], B.Image.Rows[39][899]);
    }
}

// ---------------------------------------------------------------------------------------
// Gamma: libpng reports one for a gAMA chunk and, through its colour-space handling, 0.45455
// for an sRGB chunk, which wins over a gAMA chunk that contradicts it. Against a screen gamma
// of 2.2 neither corrects the samples.

struct GammaCase {
    const char* Name;
    std::vector<Chunk> BeforePlte, AfterPlte;
    // Zero stands for a file that names no gamma. A gAMA chunk stores the value times 100000, so
    // 45455 means 0.45455 and 100000 means 1.0.
    double FileGamma;
};

TEST(Gamma, FileGammaIsWhatLibpngReports) {
    // The two mixed cases give the chunks in both orders, so the result may not depend on which
    // comes first. The gamma of 1.0 contradicts sRGB clearly; had it won, the samples would be
    // corrected for a 2.2 screen.
    const GammaCase Cases[] = {
        {"None", {}, {}, 0.0},
        {"Gamma", {MakeChunk("gAMA", Be32(45455))}, {}, 0.45455},
        {"Srgb", {MakeChunk("sRGB", {0})}, {}, 0.45455},
        {"GammaThenSrgb", {MakeChunk("gAMA", Be32(100000)), MakeChunk("sRGB", {1})}, {}, 0.45455},
        {"SrgbThenGamma", {MakeChunk("sRGB", {2}), MakeChunk("gAMA", Be32(100000))}, {}, 0.45455},
        {"SrgbAfterThePalette", {}, {MakeChunk("sRGB", {0})}, 0.0}, // out of place: ignored
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        PngBuilder B;
        B.Image = {4, 2, 8, 3, 0, {Bytes{0, 1, 2, 3}, Bytes{3, 2, 1, 0}}};
        B.Plte = {0, 0, 0, 60, 120, 180, 200, 100, 50, 255, 255, 255};
        B.BeforePlte = C.BeforePlte;
        B.BeforeIdat = C.AfterPlte;
        const Bytes Png = B.Build();
        TPngImage Image;
        Decode(Image, Png);
        EXPECT_NEAR(Image.FileGamma, C.FileGamma, 1e-9);
        EXPECT_EQ(Image.ScreenGamma, 2.2);
        // The middle values such as 60, 120 and 180 are what would reveal a gamma correction; 0
        // and 255 stay the same under any. The second row runs through the palette backwards.
        const Bytes Expected = {0,   0,   0,   60,  120, 180, 200, 100, 50,  255, 255, 255,
                                255, 255, 255, 200, 100, 50,  60,  120, 180, 0,   0,   0};
        EXPECT_TRUE(std::equal(Expected.begin(), Expected.end(), Image.Pixels));
        // A second reference made by plain libpng, beside the hand-written bytes: if both agree
        // and the codec differs, the fixture is not to blame.
        const plain::TDecoded Ref = plain::Decode(Png);
        ASSERT_TRUE(Ref.Ok) << Ref.Error;
        EXPECT_TRUE(std::equal(Ref.Pixels.begin(), Ref.Pixels.end(), Image.Pixels));
    }
}

// ---------------------------------------------------------------------------------------
// Time stamp

Bytes Time(uint16_t Year, uint8_t Month, uint8_t Day, uint8_t Hour, uint8_t Minute,
           uint8_t Second) {
    // The body of a tIME chunk, seven bytes with the year high byte first: 2007 is written as 07
    // D7. No field is checked, which lets the tests write impossible dates.
    return Concat({Be16(Year), Bytes{Month, Day, Hour, Minute, Second}});
}

using TimeStamps = DecodeTest;

TEST_F(TimeStamps, ValidStampsAreTakenBeforeOrAfterTheImageData) {
    const TDateTime Expected = EncodeDate(2007, 12, 24) + EncodeTime(13, 45, 30, 0);
    // Unlike texts, a time stamp counts on both sides of the image data, so the object must also
    // look at the chunks libpng reads at the end.
    for (bool After : {false, true}) {
        SCOPED_TRACE(After ? "after IDAT" : "before IDAT");
        PngBuilder B = Rgb8();
        (After ? B.AfterIdat : B.BeforeIdat)
            .push_back(MakeChunk("tIME", Time(2007, 12, 24, 13, 45, 30)));
        TPngImage Image;
        Decode(Image, B.Build());
        EXPECT_DOUBLE_EQ(Image.TimeStamp, Expected);
    }
}

// A picture is never refused over its time stamp: an impossible one is ignored.
TEST_F(TimeStamps, InvalidStampsLeaveTheValueAndTheDecodeCompletes) {
    struct Case {
        const char* Label;
        Bytes Data;
    };
    // Second 60 is legal in PNG, for leap seconds, but is ignored here like the others. 2007 is no
    // leap year, hence no 29 February.
    const Case Cases[] = {
        {"second 60", Time(2007, 12, 24, 13, 45, 60)},
        {"month 0", Time(2007, 0, 24, 13, 45, 30)},
        {"31 April", Time(2007, 4, 31, 13, 45, 30)},
        {"29 February 2007", Time(2007, 2, 29, 0, 0, 0)},
        {"hour 24", Time(2007, 12, 24, 24, 0, 0)},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Label);
        PngBuilder B = Rgb8();
        B.AfterIdat.push_back(MakeChunk("tIME", C.Data));
        TPngImage Image;
        // A value no case could produce, and one that a double holds exactly, so EXPECT_EQ can
        // compare it.
        Image.TimeStamp = 123.5;
        Events.clear();
        Record(Image);
        EXPECT_NO_THROW(Decode(Image, B.Build()));
        EXPECT_EQ(Image.TimeStamp, 123.5);
        EXPECT_TRUE(Ended());
        EXPECT_EQ(Image.RowPointers[2][11], B.Image.Rows[2][11]);
    }
}

// ---------------------------------------------------------------------------------------
// Progress events and row hooks

using ProgressEvents = DecodeTest;

TEST_F(ProgressEvents, ADecodeStartsRunsAndEnds) {
    Step = 101; // every row is more than 100 ms after the last event
    TPngImage Image;
    Record(Image);
    Decode(Image, Rgb8(4, 3).Build());
    ASSERT_EQ(Events.size(), 5u);
    // The percentages are rows done * 100 / 3 in whole numbers: 33, 66 and 100. The last running
    // event already says 100, so the stage is what marks the end, not the percentage.
    const std::vector<std::tuple<TProgressStage, int, std::string>> Want = {
        {psStarting, 0, "Start PNG read"},
        {psRunning, 33, "Running"},
        {psRunning, 66, "Running"},
        {psRunning, 100, "Running"},
        {psEnding, 100, "Ended PNG read"}};
    for (size_t I = 0; I < Events.size(); ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(std::make_tuple(Events[I].Stage, Events[I].Percent, Events[I].Msg), Want[I]);
        EXPECT_EQ(Events[I].Sender, &Image);
        EXPECT_FALSE(Events[I].RedrawNow);
        EXPECT_EQ(Events[I].R, Rect(0, 0, 0, 0));
    }
    EXPECT_TRUE(NoLibpngHandles(Image));
}

// Thirty rows pass, yet no running event may appear. Start and end are exempt from the throttle,
// so a handler can rely on both in a decode that succeeds.
TEST_F(ProgressEvents, RunningEventsAreThrottled) {
    Step = 0; // the clock stands still: only the start and the end are reported
    TPngImage Image;
    Record(Image);
    Decode(Image, Rgb8(4, 30).Build());
    ASSERT_EQ(Events.size(), 2u);
    EXPECT_EQ(Events[0].Stage, psStarting);
    EXPECT_EQ(Events[1].Stage, psEnding);
}

TEST_F(ProgressEvents, AnInterlacedImageClimbsOncePerPass) {
    // At 9 x 9 all seven passes have pixels, since the latest start is column 4 or row 4. The same
    // picture is decoded plain and interlaced, and both must fill the buffer alike: 9 rows of 27
    // bytes.
    PngBuilder Plain = Rgb8(9, 9);
    PngBuilder Adam7 = Plain;
    Adam7.Image.Interlace = 1;
    TPngImage Expected;
    Decode(Expected, Plain.Build());

    Step = 101;
    TPngImage Image;
    Record(Image);
    const Bytes Png = Adam7.Build();
    Decode(Image, Png);
    EXPECT_EQ(Image.PassCount, 7);
    EXPECT_EQ(Image.InterlaceType, 1);
    EXPECT_TRUE(std::equal(Image.Pixels, Image.Pixels + 9 * 27, Expected.Pixels));

    // Each running event carries libpng's row counter, which starts again with every pass.
    std::vector<int> Want;
    // The row counters come from a decode by plain libpng, so the expectation follows the library
    // and not a formula of the test. RowNumbers is a data member, which keeps the temporary result
    // alive for the whole loop.
    for (uint32_t Row : plain::Decode(Png).RowNumbers)
        Want.push_back(int(Row * 100 / 9));
    EXPECT_EQ(RunningPercents(), Want);
    // A percentage lower than the one before marks a new pass. Seven passes have six changes
    // between them, hence at least 6.
    int Restarts = 0;
    for (size_t I = 1; I < Want.size(); ++I)
        Restarts += Want[I] < Want[I - 1];
    EXPECT_GE(Restarts, 6);
}

// Every event goes through the overridable Progress, also without an OnProgress handler.
TEST_F(ProgressEvents, ADerivedImageSeesTheEventsThroughProgress) {
    struct TCounting : TPngImage {
        std::vector<TProgressStage> Stages;
        void Progress(TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                      const std::string&) override {
            Stages.push_back(Stage);
        }
    } Image;
    Decode(Image, Rgb8().Build());
    EXPECT_EQ(Image.Stages, (std::vector<TProgressStage>{psStarting, psEnding}));
}

// The hook is a plain function without a context argument, so the count has to be global. Each
// decode that is to be counted must reset it first.
int RowHookCalls = 0;
void CountRow(png_struct_def*, uint32_t, int) {
    ++RowHookCalls;
}

TEST_F(ProgressEvents, OnReadRowRunsUnlessOnProgressIsAssigned) {
    TPngImage Image;
    Image.OnReadRow = CountRow;
    RowHookCalls = 0;
    Decode(Image, Rgb8(4, 5).Build());
    EXPECT_EQ(RowHookCalls, 5);

    // With a handler set, the same hook stays assigned but must not be called: the two ways of
    // following a decode exclude each other.
    Record(Image);
    RowHookCalls = 0;
    Decode(Image, Rgb8(4, 5).Build());
    EXPECT_EQ(RowHookCalls, 0);
}

// A type of the test's own, so that catching it proves the handler's exception came through as it
// was and was not replaced by one of the codec's.
class EHandlerFailure : public Exception {
public:
    using Exception::Exception;
};

void ThrowingRowHook(png_struct_def*, uint32_t Row, int) {
    // Lets at least one call pass before it throws, so the exception strikes in the middle of the
    // rows, while libpng is at work.
    if (Row == 2)
        throw EHandlerFailure("row hook failed");
}

// A handler's exception ends the decode and reaches the caller unchanged.
TEST_F(ProgressEvents, HandlerExceptionsEndTheDecode) {
    Step = 101;
    // The three stages fail at different depths: before the header is read, among the rows, and
    // after the last row. Step = 101 is needed for the middle one, as without running events the
    // handler would not throw and the decode would succeed.
    for (TProgressStage FailAt : {psStarting, psRunning, psEnding}) {
        SCOPED_TRACE(int(FailAt));
        TPngImage Image;
        Image.OnProgress = [FailAt](TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                                    const std::string&) {
            if (Stage == FailAt)
                throw EHandlerFailure("handler failed");
        };
        try {
            Decode(Image, Rgb8().Build());
            // ADD_FAILURE and not FAIL, which would return from the test and skip the remaining
            // stages.
            ADD_FAILURE() << "decoded";
        } catch (const EHandlerFailure& E) {
            EXPECT_STREQ(E.what(), "handler failed");
        }
        EXPECT_TRUE(NoLibpngHandles(Image));
    }
    TPngImage Image;
    Image.OnReadRow = ThrowingRowHook;
    EXPECT_THROW(Decode(Image, Rgb8().Build()), EHandlerFailure);
    EXPECT_TRUE(NoLibpngHandles(Image));
}

// ---------------------------------------------------------------------------------------
// Failures of the codec's own checks, and the state they leave behind

using Failures = DecodeTest;

// A decoded image whose fields a failing decode must not disturb.
void Prime(TPngImage& Image) {
    // The 7 x 2 size differs from that of the files the failure tests load, so a header taken over
    // too early shows in Width, Height or RowBytes.
    PngBuilder B = Rgb8(7, 2);
    B.BeforeIdat.push_back(MakeChunk("tEXt", Text("Title", "earlier")));
    Decode(Image, B.Build());
}

// States what Prime left behind: 7 pixels of 3 bytes make 21 a row. It applies to failures before
// the new header is taken over; after that point the fields belong to the new file, as
// StreamEndingInsideTheImageData shows.
void ExpectPrimed(const TPngImage& Image) {
    EXPECT_EQ(Image.Width, 7u);
    EXPECT_EQ(Image.Height, 2u);
    EXPECT_EQ(Image.RowBytes, 21u);
    EXPECT_EQ(LinesOf(Image.Texts), (std::vector<std::string>{"Title=earlier"}));
    EXPECT_NE(Image.Pixels, nullptr);
    EXPECT_TRUE(NoLibpngHandles(Image));
}

TEST_F(Failures, FewerThanFourBytesFailInTheStream) {
    for (size_t Size : {0, 1, 3}) {
        SCOPED_TRACE(Size);
        TPngImage Image;
        Prime(Image);
        // Record comes after Prime, so that the events of the successful first decode do not mix
        // with those of the failing one.
        Record(Image);
        const Bytes Png = PngSignature();
        TMemoryStream S(Png.data(), Size);
        EXPECT_THROW(Image.LoadFromStream(S), EReadError);
        ExpectPrimed(Image);
        // The first bytes are read and checked before the start event, so a stream too short for
        // them ends without any event.
        EXPECT_TRUE(Events.empty());
        Events.clear();
    }
}

TEST_F(Failures, AnotherSignatureIsNotAPng) {
    TPngImage Image;
    Prime(Image);
    Record(Image);
    const Bytes Gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    TMemoryStream S(Gif.data(), Gif.size());
    try {
        Image.LoadFromStream(S);
        FAIL() << "decoded";
    } catch (const Exception& E) {
        // Compares the exact type, as catching by the base class would also accept a read error.
        EXPECT_EQ(typeid(E), typeid(Exception));
        EXPECT_STREQ(E.what(), "Is not a valid PNG !");
    }
    ExpectPrimed(Image);
    // The stream is left just behind the bytes that were compared; the codec does not wind it back
    // after a refusal.
    EXPECT_EQ(S.Position(), PngSignatureBytesChecked);
    // The operation has ended: this thread's chain of contexts is empty again.
    EXPECT_EQ(TPngContext::Innermost(), nullptr);
    EXPECT_TRUE(Events.empty());
}

// A chunk longer than what follows it: libpng asks for the whole chunk, the stream gives what
// it holds and then fails.
TEST_F(Failures, StreamEndingInsideALongChunk) {
    TPngImage Image;
    Prime(Image);
    Record(Image);
    PngBuilder B = Rgb8(3, 3);
    B.BeforeIdat.push_back(MakeChunk("tEXt", Text("Comment", std::string(60000, 'c'))));
    const Bytes Png = B.Build();
    // The text chunk follows IHDR directly: 8 bytes of signature, 12 of chunk overhead and 13 of
    // IHDR data put it at 33. The cut keeps its header and 30000 of its 60008 data bytes.
    const size_t TextAt = sizeof PngFileSignature + PngChunkOverhead + PngIhdrDataLength;
    const Bytes Cut(Png.begin(), Png.begin() + TextAt + PngChunkDataAt + 30000);
    TTransferLog S(Cut.data(), Cut.size());
    try {
        Image.LoadFromStream(S);
        FAIL() << "decoded";
    } catch (const Exception& E) {
        EXPECT_EQ(typeid(E), typeid(EReadError));
    }
    EXPECT_EQ(S.Position(), int64_t(Cut.size()));
    EXPECT_LE(TTransferLog::Largest(S.Reads), 8193u);
    // Failed while libpng read the header chunks: nothing was taken over yet.
    ExpectPrimed(Image);
    // The start was reported, since the signature was right, but neither rows nor an end follow.
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0].Stage, psStarting);
}

TEST_F(Failures, StreamEndingInsideTheImageData) {
    TPngImage Image;
    Prime(Image);
    Record(Image);
    PngBuilder B = Rgb8(40, 30);
    FillWithNoise(B);
    B.BeforeIdat.push_back(MakeChunk("tEXt", Text("Title", "new")));
    // Splitting the image data into small chunks lets libpng finish and hand over rows before the
    // stream gives out. Half of the file is far more than the 121 stored bytes of the first row,
    // so that row must be complete.
    B.IdatSplit = 64;
    const Bytes Png = B.Build();
    const Bytes Cut(Png.begin(), Png.begin() + Png.size() / 2);
    EXPECT_THROW(Decode(Image, Cut), EReadError);
    // Header and text fields are new, the buffer is partly filled.
    EXPECT_EQ(Image.Width, 40u);
    EXPECT_EQ(Image.Height, 30u);
    EXPECT_EQ(Image.RowBytes, 120u);
    EXPECT_EQ(Image.Title, "new");
    ASSERT_NE(Image.Pixels, nullptr);
    EXPECT_TRUE(std::equal(B.Image.Rows[0].begin(), B.Image.Rows[0].end(), Image.RowPointers[0]));
    EXPECT_FALSE(Ended());
    EXPECT_TRUE(NoLibpngHandles(Image));
}

TEST_F(Failures, BufferTooLargeForMemory) {
    TPngImage Image;
    Prime(Image);
    Record(Image);
    PngBuilder B;
    B.Image = {1000000, 1000000, 16, 6, 0, {}}; // libpng's largest: 8 TB decoded
    B.BeforeIdat.push_back(MakeChunk("tEXt", Text("Title", "huge")));
    Bytes Png = B.Build(); // no rows: the decode must fail before it needs any
    // Zero switches the limit off. With the default, the 10^12 pixels would be refused earlier and
    // the allocation would not be tried.
    Image.MaxPixels = 0;
    EXPECT_THROW(Decode(Image, Png), EOutOfMemory);
    EXPECT_EQ(Image.Width, 1000000u);
    // 1000000 pixels of 4 samples of 2 bytes make 8000000 bytes a row. The fields are already the
    // new ones, so they are taken over before the buffer is allocated.
    EXPECT_EQ(Image.RowBytes, 8000000u);
    EXPECT_EQ(Image.Title, "huge");
    EXPECT_FALSE(Ended());
    EXPECT_TRUE(NoLibpngHandles(Image));
}

// ---------------------------------------------------------------------------------------
// The pixel limit: small files that declare huge images

// Height rows of RowBytes zero bytes after filter byte 0, deflated a row at a time, so that
// a bomb of gigabytes is made without holding them.
Bytes DeflatedZeroRows(uint32_t Height, size_t RowBytes) {
    z_stream Z{};
    // The zeroed structure selects zlib's default allocation functions. EXPECT is used because an
    // ASSERT contains a bare return, which does not fit a function that returns a value.
    EXPECT_EQ(deflateInit(&Z, Z_BEST_SPEED), Z_OK);
    const Bytes Row(RowBytes + 1, 0);
    Bytes Out;
    uint8_t Buffer[1 << 16];
    // One turn more than there are rows: the last brings no input and passes Z_FINISH, which
    // flushes what zlib still holds and writes the end of the stream.
    for (uint32_t Y = 0; Y <= Height; ++Y) {
        const bool Last = Y == Height;
        Z.next_in = const_cast<Bytef*>(Row.data());
        Z.avail_in = Last ? 0 : uInt(Row.size());
        // A full output buffer may mean that more is waiting, so deflate is called again until it
        // leaves room. Stopping after one call could lose data.
        do {
            Z.next_out = Buffer;
            Z.avail_out = sizeof Buffer;
            deflate(&Z, Last ? Z_FINISH : Z_NO_FLUSH);
            Out.insert(Out.end(), Buffer, Buffer + (sizeof Buffer - Z.avail_out));
        } while (Z.avail_out == 0);
    }
    deflateEnd(&Z);
    return Out;
}

// A valid file: 40000 x 40000 1-bit grey, 4.8 GB decoded with ExpandToRGB.
Bytes OneBitBomb() {
    Bytes Png = PngSignature();
    AppendChunk(Png, "IHDR", Ihdr(40000, 40000, 1, 0));
    AppendChunk(Png, "tEXt", Text("Title", "bomb"));
    // 40000 pixels of 1 bit are 5000 bytes a row, so the rows alone come to 200 MB before
    // deflating, made from a single buffer of 5001 bytes.
    AppendChunk(Png, "IDAT", DeflatedZeroRows(40000, 5000));
    AppendChunk(Png, "IEND", {});
    return Png;
}

// Header and the start of the image data only: interlaced RGBA16 that a first pass alone
// would spread over the whole 7.2 GB buffer.
Bytes HeaderOnly(uint32_t Width, uint32_t Height, uint8_t Depth, uint8_t ColorType,
                 uint8_t Interlace) {
    Bytes Png = PngSignature();
    AppendChunk(Png, "IHDR", Ihdr(Width, Height, Depth, ColorType, Interlace));
    AppendChunk(Png, "tEXt", Text("Title", "bomb"));
    // Four rows are enough to start the image data, and no IEND follows. Because the bytes are all
    // zero, they also pass as the shorter rows of an interlaced first pass: wherever a row begins,
    // its filter byte is 0.
    AppendChunk(Png, "IDAT", DeflatedZeroRows(4, StoredRowBytes(Width, Depth, ColorType)));
    return Png;
}

struct TLimitCase {
    const char* Name;
    // A function and not the finished bytes, so the files are built when their test runs and not
    // while the program starts.
    Bytes (*Make)();
    uint64_t MaxPixels;
    std::string Refusal; // empty: passes the limit and fails later, for want of image data
};

// Taken from a new object, while the expected messages spell out 268402689. A changed default thus
// fails the test. It has to be defined above LimitCases, which copies it during initialisation.
const uint64_t DefaultLimit = TPngImage().MaxPixels;

// The last two cases sit on the boundary: 16383 * 16383 = 268402689 pixels pass a limit of the
// same number and are refused by one less. The limit itself is therefore allowed.
const TLimitCase LimitCases[] = {
    {"InterlacedCutAfterItsHeader", [] { return HeaderOnly(30000, 30000, 16, 6, 1); }, DefaultLimit,
     "Image of 30000 x 30000 = 900000000 pixels exceeds the limit of 268402689 pixels"},
    {"OneBitBomb", OneBitBomb, DefaultLimit,
     "Image of 40000 x 40000 = 1600000000 pixels exceeds the limit of 268402689 pixels"},
    {"ExactlyAtTheDefault", [] { return HeaderOnly(16383, 16383, 1, 0, 0); }, 268402689, ""},
    {"OnePixelOver", [] { return HeaderOnly(16383, 16383, 1, 0, 0); }, 268402688,
     "Image of 16383 x 16383 = 268402689 pixels exceeds the limit of 268402688 pixels"},
};

// GoogleTest finds this function through the namespace of TLimitCase, so the two must stay
// together. It prints the name in place of the object's contents.
void PrintTo(const TLimitCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second Test base
// beside the one of the fixture.
class PixelLimit : public DecodeTest, public testing::WithParamInterface<TLimitCase> {};

TEST_P(PixelLimit, RefusesBeforeAllocatingAndLeavesTheObject) {
    const TLimitCase& Case = GetParam();
    TPngImage Image;
    Prime(Image);
    Record(Image);
    // Keeps the case that passes the limit small: one byte a pixel makes about 268 MB, where
    // expanding to RGB would take three times that.
    Image.ExpandToRGB = false;
    Image.MaxPixels = Case.MaxPixels;
    const Bytes Png = Case.Make();
    if (Case.Refusal.empty()) {
        // The read error proves the limit let the image through: the decode went on until the
        // image data ran out.
        EXPECT_THROW(Decode(Image, Png), EReadError);
        EXPECT_EQ(Image.Width, 16383u); // the header passed
    } else {
        try {
            Decode(Image, Png);
            ADD_FAILURE() << "decoded";
        } catch (const Exception& X) {
            EXPECT_EQ(typeid(X), typeid(Exception));
            EXPECT_EQ(X.Message(), Case.Refusal);
        }
        ExpectPrimed(Image);
    }
    EXPECT_FALSE(Ended());
    EXPECT_TRUE(NoLibpngHandles(Image));
}

INSTANTIATE_TEST_SUITE_P(Cases, PixelLimit, testing::ValuesIn(LimitCases),
                         [](const testing::TestParamInfo<TLimitCase>& Info) {
                             return std::string(Info.param.Name);
                         });

// Errors that libpng detects reach the caller as an Exception with libpng's own text.
TEST_F(Failures, ErrorsLibpngDetectsCarryItsMessage) {
    const Bytes Good = Rgb8(6, 4).Build();
    // Rebuilds the file with damaged image data. AppendChunk writes the chunk anew from the
    // changed bytes, so libpng gets as far as inflating them and does not stop at the CRC.
    auto WithIdat = [](std::function<void(Bytes&)> Damage) {
        PngBuilder B = Rgb8(6, 4);
        Bytes Out = PngSignature();
        for (Chunk C : ReadChunks(B.Build())) {
            if (C.Type == "IDAT")
                Damage(C.Data);
            AppendChunk(Out, C.Type, C.Data);
        }
        return Out;
    };
    // Writes an IHDR with values PngBuilder is not asked for, followed by a valid zlib stream, so
    // the header is what libpng objects to.
    auto WithIhdr = [](uint32_t Width, uint32_t Height, uint8_t Depth, uint8_t Type) {
        Bytes Out = PngSignature();
        AppendChunk(Out, "IHDR", Ihdr(Width, Height, Depth, Type));
        AppendChunk(Out, "IDAT", Zlib(Bytes(64, 0)));
        AppendChunk(Out, "IEND", {});
        return Out;
    };
    auto BadCrc = [&](const std::string& Type) {
        Bytes Out = PngSignature();
        for (const Chunk& C : ReadChunks(Good))
            AppendChunk(Out, C.Type, C.Data, C.Type == Type);
        return Out;
    };
    Bytes AsciiDamaged = Good;
    AsciiDamaged[4] = '\n'; // the half of the signature that libpng checks

    struct Case {
        const char* Label;
        Bytes Png;
    };
    const Case Cases[] = {
        {"signature damaged after 4 bytes", AsciiDamaged},
        {"bad CRC in IHDR", BadCrc("IHDR")},
        {"bad CRC in IDAT", BadCrc("IDAT")},
        {"damaged compressed data",
         WithIdat([](Bytes& D) { D[D.size() / 2] ^= 0xFF, D[3] ^= 0x55; })},
        {"bad zlib header", WithIdat([](Bytes& D) { D[0] = 0x00; })},
        {"compressed data cut short", WithIdat([](Bytes& D) { D.resize(D.size() / 2); })},
        {"zero width", WithIhdr(0, 4, 8, 2)},
        {"width over 1000000", WithIhdr(1000001, 1, 8, 2)},
        {"bit depth 3", WithIhdr(4, 4, 3, 0)},
        {"palette image without PLTE", WithIhdr(4, 4, 8, 3)},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Label);
        // The expected text comes from libpng itself, decoding the same bytes without the codec.
        // The test thus holds no message that another libpng could word differently, and a case
        // that decodes after all is reported as a broken fixture.
        const plain::TDecoded Ref = plain::Decode(C.Png);
        ASSERT_FALSE(Ref.Ok) << "fixture decodes with plain libpng";
        ASSERT_FALSE(Ref.Error.empty());
        TPngImage Image;
        Events.clear();
        Record(Image);
        try {
            Decode(Image, C.Png);
            ADD_FAILURE() << "decoded";
        } catch (const Exception& E) {
            EXPECT_EQ(typeid(E), typeid(Exception));
            EXPECT_EQ(std::string(E.what()), Ref.Error);
        }
        EXPECT_FALSE(Ended());
        EXPECT_TRUE(NoLibpngHandles(Image));
    }
}

// A stream that ends inside libpng's structure fails with the stream's read error.
TEST_F(Failures, DatastreamsCutShortFailInTheStream) {
    const Bytes Good = Rgb8(6, 4).Build();
    // IEND has no data, so it is 12 bytes long: 4 each for length, type and CRC.
    const size_t IendAt = Good.size() - 12;
    struct Case {
        const char* Label;
        size_t Keep;
    };
    // 8 + 8 + 6 keeps the signature, the chunk header and 6 of the 13 data bytes of IHDR. In the
    // last two cases the pixels are complete, yet the decode must fail, because the datastream has
    // to be read through the CRC of IEND.
    const Case Cases[] = {
        {"signature only", 8},
        {"cut inside IHDR", 8 + 8 + 6},
        {"missing IEND", IendAt},
        {"cut inside the CRC of IEND", IendAt + 10},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Label);
        TPngImage Image;
        Events.clear();
        Record(Image);
        EXPECT_THROW(Decode(Image, Bytes(Good.begin(), Good.begin() + C.Keep)), EReadError);
        EXPECT_FALSE(Ended());
        EXPECT_TRUE(NoLibpngHandles(Image));
    }
}

// An ancillary chunk with a bad CRC is dropped, as libpng does by default.
TEST_F(Failures, AncillaryChunkWithBadCrcIsDropped) {
    PngBuilder B = Rgb8();
    B.BeforeIdat = {MakeChunk("tEXt", Text("Title", "damaged"), false),
                    MakeChunk("tEXt", Text("Author", "fine"))};
    TPngImage Image;
    Decode(Image, B.Build());
    EXPECT_EQ(LinesOf(Image.Texts), (std::vector<std::string>{"Author=fine"}));
}

// The same failure reaches the caller wherever in the datastream the stream gives out.
TEST_F(Failures, StreamFailingOnItsNthRead) {
    Step = 101;
    PngBuilder B = Rgb8(5, 6);
    B.BeforeIdat = {MakeChunk("tEXt", Text("Title", "t")), MakeChunk("bKGD", {0, 1, 0, 2, 0, 3})};
    B.AfterIdat = {MakeChunk("tIME", Time(2020, 1, 2, 3, 4, 5)),
                   MakeChunk("zTXt", Ztxt("Comment", "after"))};
    B.IdatSplit = 20;
    const Bytes Png = B.Build();

    // A decode of the whole file first counts the reads it takes. The loop then fails each of them
    // in turn: with N = 1 the budget is 0 calls, and with the last N just the final read fails.
    TTransferLog Whole(Png.data(), Png.size());
    TPngImage Reference;
    Reference.LoadFromStream(Whole);
    ASSERT_GT(Whole.Reads.size(), 10u);

    for (size_t N = 1; N <= Whole.Reads.size(); ++N) {
        SCOPED_TRACE(N);
        TFailingStream S(Png, TFailingStream::TBudget::Calls, N - 1);
        TPngImage Image;
        Events.clear();
        Record(Image);
        try {
            Image.LoadFromStream(S);
            ADD_FAILURE() << "decoded";
        } catch (const std::exception& E) {
            // The stream's own error, from its Nth read and no other.
            EXPECT_EQ(typeid(E), typeid(EInjectedReadError)) << E.what();
            EXPECT_STREQ(E.what(), "injected read failure");
            // No read may follow the failed one, so the count must stop at N.
            EXPECT_EQ(S.Reads, N);
        }
        EXPECT_FALSE(Ended());
        EXPECT_TRUE(NoLibpngHandles(Image));
    }
}

// ---------------------------------------------------------------------------------------
// Streams and files

TEST(Streams, DecodeStopsJustAfterIend) {
    PngBuilder B = Rgb8();
    B.AfterIdat.push_back(MakeChunk("tEXt", Text("Comment", "after")));
    const Bytes Png = B.Build();
    // Five bytes stand before the image and seven behind it. The decode starts at the current
    // position, not at 0, and must leave the trailing bytes for whoever reads the stream next.
    const Bytes Data =
        Concat({Bytes{'p', 'r', 'e', 0, 1}, Png, Bytes{'t', 'r', 'a', 'i', 'l', 0, 0}});
    TMemoryStream S(Data.data(), Data.size());
    S.SetPosition(5);
    TPngImage Image;
    Image.LoadFromStream(S);
    EXPECT_EQ(S.Position(), int64_t(5 + Png.size()));
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's
        // directory, which TearDown deletes as a whole.
        FDir = std::filesystem::temp_directory_path() /
               ("pngimage_decode_" + std::to_string(::getpid()));
        std::filesystem::create_directories(FDir);
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }
    // The stream is a local object and is closed on return, so the caller finds the complete file
    // at the returned path.
    std::string Write(const std::string& Name, const Bytes& Data) {
        const std::string Path = (FDir / Name).string();
        TFileStream F(Path, fmCreate);
        F.WriteBuffer(Data.data(), Data.size());
        return Path;
    }
    // Counts the entries of /proc/self/fd, so it needs Linux. The iterator's own descriptor is
    // among them, in both counts alike, so a comparison of two results is not affected.
    static size_t OpenFiles() {
        size_t N = 0;
        for (auto It = std::filesystem::directory_iterator("/proc/self/fd");
             It != std::filesystem::directory_iterator(); ++It)
            ++N;
        return N;
    }

    std::filesystem::path FDir;
};

TEST_F(Files, LoadFromFileDecodesAndAlwaysCloses) {
    const size_t Before = OpenFiles();
    const std::string Good = Write("good.png", Rgb8(4, 3).Build());
    TPngImage Image;
    Image.LoadFromFile(Good);
    EXPECT_EQ(Image.Width, 4u);
    EXPECT_EQ(Image.RowPointers[2][11], Rgb8(4, 3).Image.Rows[2][11]);

    // Six bytes are enough for the signature check, so this file fails there and not for want of
    // data. The cut one passes the check: its 40 bytes hold the signature, IHDR and 7 bytes of the
    // next chunk header.
    const std::string Bad = Write("bad.png", Bytes{'G', 'I', 'F', '8', '9', 'a'});
    EXPECT_THROW(Image.LoadFromFile(Bad), Exception);
    const Bytes Png = Rgb8().Build();
    const std::string Cut = Write("cut.png", Bytes(Png.begin(), Png.begin() + 40));
    EXPECT_THROW(Image.LoadFromFile(Cut), EReadError);
    // One successful and two failed loads have passed by now, so a descriptor left open by either
    // path would raise the count.
    EXPECT_EQ(OpenFiles(), Before);

    const std::string Missing = (FDir / "missing.png").string();
    try {
        Image.LoadFromFile(Missing);
        FAIL() << "opened";
    } catch (const EFOpenError& E) {
        EXPECT_NE(std::string(E.what()).find(Missing), std::string::npos);
    }
}

// Each failure of a file names it and gives the system's reason, or says the file ends early.
TEST_F(Files, FailuresNameTheFileAndTheirCause) {
    const std::string Dir = FDir.string();
    const std::string Empty = Write("empty.png", {});
    const Bytes Png = Rgb8().Build();
    const std::string Cut = Write("cut.png", Bytes(Png.begin(), Png.begin() + 40));
    // Linux lets a directory be opened for reading and fails the first read, hence a read error
    // here and not EFOpenError. The message for the cut file ends before its byte counts, which is
    // why the check compares a prefix.
    const struct {
        std::string Path;
        std::string Message; // the start of it
    } Cases[] = {
        {Dir, "Cannot read file \"" + Dir + "\": Is a directory"},
        {Empty, "Cannot read file \"" + Empty +
                    "\": the file ends early (4 bytes requested, 0 available)"},
        {Cut, "Cannot read file \"" + Cut + "\": the file ends early ("},
    };
    for (const auto& Case : Cases) {
        TPngImage Image;
        try {
            Image.LoadFromFile(Case.Path);
            ADD_FAILURE() << Case.Path << " decoded";
        } catch (const EReadError& X) {
            EXPECT_EQ(X.Message().substr(0, Case.Message.size()), Case.Message);
        }
    }
    // Through a name of the test's own: a test writes to no system path.
    const std::string FullName = (FDir / "full").string();
    // Linux's /dev/full answers each write with "no space left". TearDown removes the link and
    // leaves the device alone.
    std::filesystem::create_symlink("/dev/full", FullName);
    TFileStream Full(FullName, fmOpenWrite);
    const uint8_t Byte = 0;
    EXPECT_EQ(MessageOf([&] { Full.WriteBuffer(&Byte, 1); }),
              "Cannot write file \"" + FullName + "\": No space left on device");
}

// A pipe has no position: it is decoded from where it stands.
TEST_F(Files, APipeDecodes) {
    int Ends[2];
    ASSERT_EQ(::pipe(Ends), 0);
    const Bytes Png = Rgb8(4, 3).Build(); // fits in the pipe's buffer
    // The whole file is written before anything reads, so a larger one would block here for good.
    // The write end is closed next; otherwise a read beyond the data would wait instead of meeting
    // the end.
    ASSERT_EQ(::write(Ends[1], Png.data(), Png.size()), ssize_t(Png.size()));
    ::close(Ends[1]);
    TPngImage Image;
    // The path names the descriptor of this process, so Ends[0] has to stay open until the load is
    // done.
    EXPECT_NO_THROW(Image.LoadFromFile("/proc/self/fd/" + std::to_string(Ends[0])));
    ::close(Ends[0]);
    EXPECT_EQ(Image.Width, 4u);
    EXPECT_EQ(Image.RowPointers[2][11], Rgb8(4, 3).Image.Rows[2][11]);
}

// ---------------------------------------------------------------------------------------
// What a later decode keeps from an earlier one

TEST(Redecode, FieldsWithoutANewValueCarryOver) {
    // The first file sets what the second leaves out: interlacing, gamma, a title, a time stamp
    // and a longer palette. What then remains in the object was carried over.
    PngBuilder First;
    First.Image = {9, 9, 8, 3, 1, {}};
    for (uint32_t Y = 0; Y < 9; ++Y)
        First.Image.Rows.push_back(Bytes(9, uint8_t(Y % 6)));
    for (uint8_t I = 0; I < 6; ++I)
        First.Plte.insert(First.Plte.end(),
                          {uint8_t(10 * I), uint8_t(10 * I + 1), uint8_t(10 * I + 2)});
    First.BeforePlte = {MakeChunk("gAMA", Be32(45455))};
    First.BeforeIdat = {MakeChunk("tEXt", Text("Title", "first")),
                        MakeChunk("tIME", Time(2007, 12, 24, 13, 45, 30))};

    PngBuilder Second;
    Second.Image = {2, 1, 8, 3, 0, {Bytes{1, 0}}};
    Second.Plte = {200, 201, 202, 210, 211, 212};

    TPngImage Image;
    Image.ExpandToRGB = false;
    Decode(Image, First.Build());
    EXPECT_NEAR(Image.FileGamma, 0.45455, 1e-9);
    EXPECT_EQ(Image.ScreenGamma, 2.2);
    const TDateTime Stamp = Image.TimeStamp;
    EXPECT_NE(Stamp, 0.0);

    Decode(Image, Second.Build());
    EXPECT_EQ(Image.Title, "first");
    EXPECT_EQ(Image.Texts.Count(), 0);
    EXPECT_EQ(Image.TimeStamp, Stamp);
    // PassCount still tells of the first image although InterlaceType is 0 again, so the two must
    // be read together. FileGamma, by contrast, falls back to 0 when the file gives none.
    EXPECT_EQ(Image.PassCount, 7);
    EXPECT_EQ(Image.InterlaceType, 0);
    EXPECT_EQ(Image.FileGamma, 0.0);
    EXPECT_EQ(Image.ScreenGamma, 2.2);
    EXPECT_EQ(Image.PaletteCount, 2);
    EXPECT_EQ(Image.Palette[1].red, 210);
    EXPECT_EQ(Image.Palette[5].red, 50) << "entries beyond the new count are left alone";
    EXPECT_EQ(Image.Width, 2u);
    EXPECT_EQ(Image.RowBytes, 2u);
    // With ExpandToRGB clear and no tRNS the buffer holds indices, so the first pixel is the
    // stored 1 and a row of two pixels is 2 bytes.
    EXPECT_EQ(Image.Pixels[0], 1);
}

} // namespace
