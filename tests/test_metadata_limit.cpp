// Decoded metadata under one limit, MaxMetadataBytes: texts before and after the image data,
// ICC profiles and suggested palettes count while libpng holds them, the object's copies
// count too, and what libpng gives back while it reads stops counting. Beneath it, libpng's
// own budget of what it holds at once gives back what libpng frees as well.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "support/ImageChecks.h"
#include "support/ImageIo.h"
#include "support/MessageOf.h"
#include "support/PngFixture.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

std::string Refusal(uint64_t Limit) {
    return "PNG metadata exceeds the limit of " + std::to_string(Limit) +
           " bytes set by MaxMetadataBytes";
}

// A 1 x 1 RGB image with the given chunks before and after its image data.
Bytes Tiny(std::vector<Chunk> Before, std::vector<Chunk> After = {}) {
    PngBuilder B;
    B.Image = {1, 1, 8, 2, 0, {{7, 7, 7}}};
    B.BeforeIdat = std::move(Before);
    B.AfterIdat = std::move(After);
    return B.Build();
}

// Count zTXt chunks, each inflating to Size bytes.
std::vector<Chunk> CompressedTexts(int Count, size_t Size, const std::string& Key = "Comment") {
    return std::vector<Chunk>(size_t(Count), {"zTXt", Ztxt(Key, std::string(Size, 'a'), 9)});
}

// sPLT data: name, sample depth 8, then Entries of red, green, blue, alpha and frequency.
Bytes SuggestedPalette(size_t Entries) {
    Bytes Data = {'s', 'p', 0, 8};
    Data.resize(Data.size() + Entries * 6, 1);
    return Data;
}

struct TMetadataCase {
    const char* Name;
    std::function<Bytes()> Make;
    uint64_t Limit;
    size_t Texts; // lines decoded; refused when SIZE_MAX
};
constexpr size_t Refused = SIZE_MAX;

void PrintTo(const TMetadataCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

const TMetadataCase MetadataCases[] = {
    // 1.5 MB held by libpng, wherever the chunks stand.
    {"TextsBeforeTheImageData", [] { return Tiny(CompressedTexts(5, 300 * KiB)); }, MiB, Refused},
    {"TextsAfterTheImageData", [] { return Tiny({}, CompressedTexts(5, 300 * KiB)); }, MiB,
     Refused},
    {"IccProfile",
     [] {
         return Tiny({{"iCCP", Iccp("icc", IccProfile(1200 * KiB), 9)}});
     },
     MiB, Refused},
    {"SuggestedPalettes",
     [] {
         return Tiny(std::vector<Chunk>(3, {"sPLT", SuggestedPalette(70000)}));
     },
     MiB, Refused},
    {"NoLimit", [] { return Tiny(CompressedTexts(5, 300 * KiB)); }, 0, 5},
    // libpng's inflated copy, its text and the line in Texts pass 900 KB; Title holds the
    // text once more, after libpng's text has gone.
    {"CommentWithinTheLimit", [] { return Tiny(CompressedTexts(1, 300 * KiB)); }, MiB, 1},
    {"TitleCountsItsCopy", [] { return Tiny(CompressedTexts(1, 300 * KiB, "Title")); }, MiB, 1},

    // Inflated one after another, 1.8 MB taken in all, never 900 KB at once.
    {"TextsReadOneAfterAnother", [] { return Tiny(CompressedTexts(6, 100 * KiB)); }, MiB, 6},
};

class MetadataLimit : public testing::TestWithParam<TMetadataCase> {};

TEST_P(MetadataLimit, BoundsWhatTheDecodeHolds) {
    const TMetadataCase& Case = GetParam();
    const Bytes Png = Case.Make();
    TPngImage Image;
    Image.MaxMetadataBytes = Case.Limit;
    if (Case.Texts == Refused) {
        EXPECT_EQ(MessageOf([&] { Decode(Image, Png); }), Refusal(Case.Limit));
        EXPECT_TRUE(NoLibpngHandles(Image));
        return;
    }
    EXPECT_EQ(MessageOf([&] { Decode(Image, Png); }), "(no exception)");
    EXPECT_EQ(LinesOf(Image.Texts).size(), Case.Texts);
}

INSTANTIATE_TEST_SUITE_P(Files, MetadataLimit, testing::ValuesIn(MetadataCases),
                         [](const testing::TestParamInfo<TMetadataCase>& Info) {
                             return std::string(Info.param.Name);
                         });

// The header is taken before the texts: a refusal at the second text (whose copy in Title
// counts too) leaves the new header, the first text and the old Title.
// The texts before the image data are counted as libpng reads them, before the header is
// taken: a refusal there leaves the object as it was.
TEST(MetadataLimit, RefusedWhileReadingTheTextsChangesNothing) {
    TPngImage Image;
    Image.Width = Image.Height = 9;
    Image.Title = "old";
    Image.Texts.Add("old=1");
    Image.MaxMetadataBytes = MiB;
    std::vector<Chunk> Texts = CompressedTexts(1, 100 * KiB);
    Texts.push_back(CompressedTexts(1, 350 * KiB, "Title")[0]);
    EXPECT_EQ(MessageOf([&] { Decode(Image, Tiny(Texts)); }), Refusal(MiB));
    EXPECT_EQ(Image.Width, 9u);
    EXPECT_EQ(Image.Height, 9u);
    const auto Lines = LinesOf(Image.Texts);
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_EQ(Lines[0], "old=1");
    EXPECT_EQ(Image.Title, "old");
}

TEST(MetadataLimit, IsOn64MiBByDefault) {
    EXPECT_EQ(TPngImage().MaxMetadataBytes, 64 * MiB);
}

// Without the metadata limit, libpng's own budget of 256 MiB held at once still bounds the
// decode, and what libpng frees while it reads comes off it: 150 texts of 1 MiB take 300 MiB
// in turn but hold half the budget at most.
TEST(LibpngBudget, GivesBackWhatLibpngFrees) {
    TPngImage Image;
    Image.MaxMetadataBytes = 0;
    ASSERT_NO_THROW(Decode(Image, Tiny(CompressedTexts(150, MiB))));
    EXPECT_EQ(LinesOf(Image.Texts).size(), 150u);
}

// libpng holds the texts after the image data to the end.
TEST(LibpngBudget, RefusesWhatItCannotHoldAtOnce) {
    TPngImage Image;
    Image.MaxMetadataBytes = 0;
    const std::string Message =
        MessageOf([&] { Decode(Image, Tiny({}, CompressedTexts(280, MiB))); });
    EXPECT_EQ(Message.rfind("PNG chunks too large: ", 0), 0u) << Message;
    EXPECT_TRUE(NoLibpngHandles(Image));
}

} // namespace
