// Encoding settings that change the bytes written: CompressionLevel reaches zlib, whose
// header and the size of the file show the level asked for, and WriteFilters decides the
// filter of every row. Each choice decodes back to the same pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "codec/LibpngConventions.h"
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

// The filter byte before each row of the inflated image data.
std::vector<unsigned> RowFilters(const Bytes& Png, const TPngImage& Image) {
    const Bytes Data = ImageData(Png);
    Bytes Raw(size_t(Image.Height) * (Image.RowBytes + 1) + 1);
    uLongf Size = uLongf(Raw.size());
    EXPECT_EQ(uncompress(Raw.data(), &Size, Data.data(), uLong(Data.size())), Z_OK);
    std::vector<unsigned> Filters;
    for (size_t At = 0; At < Size; At += Image.RowBytes + 1)
        Filters.push_back(Raw[At]);
    return Filters;
}

TEST(WriteFilters, EveryRowTakesAFilterOfTheMask) {
    struct FilterCase {
        int32_t Mask;
        std::vector<unsigned> Allowed; // PNG's filter types
    };
    const FilterCase Cases[] = {
        {PngFilterNone, {0}},    {PngFilterSub, {1}},   {PngFilterUp, {2}},
        {PngFilterAverage, {3}}, {PngFilterPaeth, {4}}, {PngFilterAverage | PngFilterPaeth, {3, 4}},
    };
    TPngImage Image;
    MakeCompressible(Image);
    for (const FilterCase& C : Cases) {
        SCOPED_TRACE("mask " + std::to_string(C.Mask));
        Image.WriteFilters = C.Mask;
        const Bytes Png = Save(Image);
        const std::vector<unsigned> Filters = RowFilters(Png, Image);
        ASSERT_EQ(Filters.size(), Image.Height);
        for (unsigned Filter : Filters)
            EXPECT_NE(std::find(C.Allowed.begin(), C.Allowed.end(), Filter), C.Allowed.end())
                << "filter " << Filter;
        EXPECT_EQ(DecodedPixels(Png), PixelsOf(Image));
    }
}

} // namespace
