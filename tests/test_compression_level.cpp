// CompressionLevel reaches zlib: the level asked for shows in the zlib header of the image
// data and in the size of the file, and every level decodes back to the same pixels.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/PngImage.h"
#include "support/ImageIo.h"
#include "support/Noise.h"
#include "support/PngFixture.h"

namespace {

// RGB rows of a few noise blocks repeated far apart: a long search finds matches that a
// short one misses.
void MakeCompressible(TPngImage& Image) {
    MakeDecoded(Image, 256, 64, 3, 8, 2);
    Bytes Blocks(4 * 97);
    TNoise().Fill(Blocks.data(), Blocks.size());
    for (uint32_t Y = 0; Y < Image.Height; ++Y)
        for (uint32_t I = 0; I < Image.RowBytes; ++I)
            Image.RowPointers[Y][I] = Blocks[(I + Y * 131) % Blocks.size()] ^ uint8_t(I % 3 == 0);
}

Bytes ImageData(const Bytes& Png) {
    Bytes Data;
    for (const Chunk& C : ReadChunks(Png))
        if (C.Type == "IDAT")
            Data.insert(Data.end(), C.Data.begin(), C.Data.end());
    return Data;
}

struct LevelCase {
    int Level;
    unsigned FLevel; // zlib's FLEVEL bits: 0 fastest, 1 fast, 2 default, 3 best
};

// zlib's own grouping of its levels; -1 is zlib's default, level 6.
const LevelCase Levels[] = {{-1, 2}, {0, 0}, {1, 0}, {2, 1}, {5, 1}, {6, 2}, {7, 3}, {9, 3}};

TEST(CompressionLevel, ZlibHeaderCarriesTheLevelAndPixelsComeBack) {
    TPngImage Image;
    MakeCompressible(Image);
    for (const LevelCase& C : Levels) {
        SCOPED_TRACE("level " + std::to_string(C.Level));
        Image.CompressionLevel = C.Level;
        const Bytes Png = Save(Image);
        const std::vector<Chunk> Chunks = ReadChunks(Png);
        ASSERT_EQ(Chunks[0].Type, "IHDR");
        EXPECT_EQ(Chunks[0].Data[10], 0) << "IHDR compression method";
        const Bytes Data = ImageData(Png);
        ASSERT_GE(Data.size(), 2u);
        EXPECT_EQ(Data[0] & 0x0F, 8) << "zlib method deflate";
        EXPECT_EQ((Data[0] << 8 | Data[1]) % 31, 0) << "zlib header check";
        EXPECT_EQ(unsigned(Data[1]) >> 6, C.FLevel);
        EXPECT_EQ(DecodedPixels(Png), PixelsOf(Image));
    }
}

TEST(CompressionLevel, NineGivesASmallerFileThanOne) {
    TPngImage Image;
    MakeCompressible(Image);
    Image.CompressionLevel = 1;
    const size_t Fast = Save(Image).size();
    Image.CompressionLevel = 9;
    const size_t Best = Save(Image).size();
    EXPECT_LT(Best, Fast);
    // Far smaller than the raw rows: the image does compress.
    EXPECT_LT(Best, size_t(Image.Height) * Image.RowBytes / 4);
}

} // namespace
