// Decoding the reference images: damaged ones ('x...') fail with an Exception, every other one
// decodes into the layout its header calls for, with the pixels a plain libpng decode gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "support/Corpus.h"
#include "support/CorpusPresence.h"
#include "support/ImageChecks.h"
#include "support/PlainDecode.h"
#include "support/PngFixture.h"

namespace {

// Each corpus file gives two parameterised cases, one widened to RGB and one kept as stored. For a
// good file the test reads the raw bytes a second time and splits them into chunks, so the
// expected size, depth, channels and row length come from IHDR and tRNS and not from the decoder
// under test. The pixels are compared last, row by row, once the reference decode has succeeded
// and both row lengths agree.
struct CorpusCase {
    std::string File;
    bool ExpandToRGB;
};

std::vector<CorpusCase> AllCases() {
    std::vector<CorpusCase> Cases;
    for (const auto& File : CorpusFiles())
        for (bool Expand : {true, false})
            Cases.push_back({File, Expand});
    return Cases;
}

Bytes ReadFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Samples per decoded pixel, by the layout table.
int ExpectedChannels(int ColorType, bool HasTrns, bool ExpandToRGB) {
    // Transparency in tRNS becomes an extra alpha sample: a grey file with it gives 4 samples
    // expanded and 2 kept, while a palette file with it gives 4 either way.
    switch (ColorType) {
    case 0:
        return ExpandToRGB ? (HasTrns ? 4 : 3) : (HasTrns ? 2 : 1);
    case 2:
        return HasTrns ? 4 : 3;
    case 3:
        return HasTrns ? 4 : (ExpandToRGB ? 3 : 1);
    case 4:
        return ExpandToRGB ? 4 : 2;
    default:
        return 4;
    }
}

TEST(CorpusFolder, IsPresent) {
    CheckCorpusPresent();
}

class Corpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(Corpus, Decodes) {
    const CorpusCase& C = GetParam();
    const std::string Path = CorpusDir() + "/" + C.File;
    TPngImage Image;
    Image.ExpandToRGB = C.ExpandToRGB;

    // A damaged file must also leave no libpng handles behind. The case ends here because its
    // chunks may not parse.
    if (C.File[0] == 'x') {
        EXPECT_THROW(Image.LoadFromFile(Path), Exception);
        EXPECT_TRUE(NoLibpngHandles(Image));
        return;
    }

    Image.LoadFromFile(Path);
    const Bytes Png = ReadFile(Path);
    const std::vector<Chunk> Chunks = ReadChunks(Png);
    ASSERT_EQ(Chunks.front().Type, "IHDR");
    const Bytes& H = Chunks.front().Data;
    bool HasTrns = false;
    for (const auto& Ch : Chunks)
        HasTrns = HasTrns || Ch.Type == "tRNS";

    // IHDR numbers are big-endian: bytes 0, 0, 1, 0 make 256.
    const uint32_t Width = uint32_t(H[0]) << 24 | uint32_t(H[1]) << 16 | uint32_t(H[2]) << 8 | H[3];
    const uint32_t Height =
        uint32_t(H[4]) << 24 | uint32_t(H[5]) << 16 | uint32_t(H[6]) << 8 | H[7];
    EXPECT_EQ(Image.Width, Width);
    EXPECT_EQ(Image.Height, Height);
    EXPECT_EQ(Image.BitDepth, H[8]);
    EXPECT_EQ(Image.ColorType, H[9]);
    EXPECT_EQ(Image.InterlaceType, H[12]);
    const int Channels = ExpectedChannels(H[9], HasTrns, C.ExpandToRGB);
    EXPECT_EQ(Image.Channels, Channels);
    // Samples below 16 bits take a whole byte once decoded, so a 4-bit grey row of 32 pixels, kept
    // grey, has 32 bytes.
    EXPECT_EQ(Image.RowBytes, Width * Channels * (H[8] == 16 ? 2u : 1u));
    EXPECT_EQ(Image.PaletteCount > 0, H[9] == 3 && !C.ExpandToRGB);

    const plain::TDecoded Ref = plain::Decode(Png, C.ExpandToRGB);
    ASSERT_TRUE(Ref.Ok) << Ref.Error;
    ASSERT_EQ(Image.RowBytes, Ref.RowBytes);
    ASSERT_NE(Image.Pixels, nullptr);
    for (uint32_t Y = 0; Y < Height; ++Y)
        ASSERT_TRUE(std::equal(Image.RowPointers[Y], Image.RowPointers[Y] + Image.RowBytes,
                               Ref.Pixels.begin() + Y * Ref.RowBytes))
            << "row " << Y;
}

// With no reference images AllCases is empty, which GoogleTest would otherwise report as a failure
// of this suite.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Corpus);
INSTANTIATE_TEST_SUITE_P(PngSuite, Corpus, ::testing::ValuesIn(AllCases()), [](const auto& Info) {
    const std::string& File = Info.param.File;
    return File.substr(0, File.find('.')) + (Info.param.ExpandToRGB ? "_expand" : "_keep");
});

} // namespace
