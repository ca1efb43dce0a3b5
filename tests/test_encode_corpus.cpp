// Saving decoded reference images: every valid one, with ExpandToRGB set and clear, decodes
// back from what the save wrote into exactly the same buffer.

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "codec/PngImage.h"
#include "platform/Stream.h"
#include "support/Corpus.h"
#include "support/CorpusPresence.h"
#include "support/ImageIo.h"

namespace {

// Checks a save by a round trip: a corpus file is loaded, saved to memory, rewound and loaded
// again, then the two decoded images are compared. The case list is built from the corpus folder
// when the suite is instantiated, two cases per file kept. An empty folder would give no cases, so
// the folder's presence has a test of its own.
struct CorpusCase {
    std::string File;
    bool ExpandToRGB;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in its
// reports.
void PrintTo(const CorpusCase& C, std::ostream* Out) {
    *Out << C.File << (C.ExpandToRGB ? " expanded" : " kept");
}

// Damaged files ('x...') never decode, so they have nothing to save.
std::vector<CorpusCase> ValidCases() {
    std::vector<CorpusCase> Cases;
    for (const auto& File : CorpusFiles())
        if (File[0] != 'x')
            for (bool Expand : {true, false})
                Cases.push_back({File, Expand});
    return Cases;
}

TEST(EncodeCorpusFolder, IsPresent) {
    CheckCorpusPresent();
}

class EncodeCorpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(EncodeCorpus, SavedImageDecodesToTheSameBuffer) {
    const CorpusCase& C = GetParam();
    TPngImage First;
    First.ExpandToRGB = C.ExpandToRGB;
    First.LoadFromFile(CorpusDir() + "/" + C.File);
    ASSERT_NE(First.Pixels, nullptr);

    TMemoryStream Saved;
    First.SaveToStream(Saved);
    // Loading reads on from the stream's position, so it must return to the first saved byte.
    Saved.SetPosition(0);
    TPngImage Second;
    Second.ExpandToRGB = C.ExpandToRGB;
    Second.LoadFromStream(Saved);

    EXPECT_EQ(Second.Width, First.Width);
    EXPECT_EQ(Second.Height, First.Height);
    EXPECT_EQ(Second.Channels, First.Channels);
    EXPECT_EQ(Second.RowBytes, First.RowBytes);
    ASSERT_NE(Second.Pixels, nullptr);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both whole buffers.
    EXPECT_TRUE(PixelsOf(Second) == PixelsOf(First)) << "pixels differ";
    // The palette goes out only with the indices that need it.
    if (First.Channels != 1 || First.ColorType != 3)
        return;
    // Stops on a mismatch, so the loop can index both palettes by one count.
    ASSERT_EQ(Second.PaletteCount, First.PaletteCount);
    for (int I = 0; I < First.PaletteCount; ++I) {
        EXPECT_EQ(Second.Palette[I].red, First.Palette[I].red) << I;
        EXPECT_EQ(Second.Palette[I].green, First.Palette[I].green) << I;
        EXPECT_EQ(Second.Palette[I].blue, First.Palette[I].blue) << I;
    }
}

INSTANTIATE_TEST_SUITE_P(ReferenceImages, EncodeCorpus, ::testing::ValuesIn(ValidCases()),
                         [](const auto& Info) {
                             // Test names allow only letters, digits and underscores, and must be
                             // unique: "a-b.png" expanded becomes "a_b_Expanded".
                             std::string Name =
                                 Info.param.File.substr(0, Info.param.File.find('.'));
                             for (char& Ch : Name)
                                 if (!std::isalnum(static_cast<unsigned char>(Ch)))
                                     Ch = '_';
                             return Name + (Info.param.ExpandToRGB ? "_Expanded" : "_Kept");
                         });
// Keeps GoogleTest from failing the suite when the list is empty.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EncodeCorpus);

} // namespace
