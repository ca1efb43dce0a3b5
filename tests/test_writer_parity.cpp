// The encoder's own writer of the image data against libpng's writer driven by plain libpng
// (support/PlainEncode.h), not through the codec's choice of writer: the same filters for
// every mask value, the same compression at every level, IDAT chunks cut alike, libpng's
// messages; and images of one segment written by libpng's writer byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/LibpngConventions.h"
#include "codec/PngImage.h"
#include "codec/deflate/SegmentPlan.h"
#include "platform/Stream.h"
#include "support/ImageIo.h"
#include "support/MessageOf.h"
#include "support/Noise.h"
#include "support/PlainDecode.h"
#include "support/PlainEncode.h"
#include "support/PngFixture.h"
#include "support/SegmentBytes.h"

namespace {

// An image of stored rows (Channels 0) and its palette, for the plain encoder.
plain::TStoredImage StoredOf(const TPngImage& Image) {
    plain::TStoredImage S;
    S.Width = Image.Width;
    S.Height = Image.Height;
    S.BitDepth = Image.BitDepth;
    S.ColorType = Image.ColorType;
    S.Rows = Image.RowPointers;
    S.Swap16 = Image.BitDepth == 16; // the codec's buffers hold them so, Channels 0 too
    if (Image.ColorType == 3)
        for (int I = 0; I < Image.PaletteCount; ++I)
            S.Palette.push_back(
                {Image.Palette[I].red, Image.Palette[I].green, Image.Palette[I].blue});
    return S;
}

// Stored rows (Channels 0), all zero.
void MakeZeroStored(TPngImage& Image, uint32_t Width, uint32_t Height, int BitDepth,
                    int ColorType) {
    MakeStored(Image, Width, Height, BitDepth, ColorType);
    std::memset(Image.Pixels, 0, size_t(Height) * Image.RowBytes);
}

// Rows on which the filters tie as often as they differ: zero rows (every filter sums to 0),
// repeated rows (Up and Paeth give 0), constant rows, ramps and noise.
void FillWithTies(TPngImage& Image) {
    TNoise Noise(77);
    for (uint32_t Y = 0; Y < Image.Height; ++Y) {
        uint8_t* Row = Image.RowPointers[Y];
        for (uint32_t I = 0; I < Image.RowBytes; ++I) {
            switch (Y % 6) {
            case 0:
                Row[I] = 0;
                break;
            case 1:
                Row[I] = uint8_t(I * 3);
                break;
            case 2:
                Row[I] = Image.RowPointers[Y - 1][I];
                break;
            case 3:
                Row[I] = 200;
                break;
            case 4:
                Row[I] = uint8_t(I + Y + Noise.Next() % 4);
                break;
            default:
                Row[I] = Noise.NextByte();
                break;
            }
        }
    }
}

// A photograph's statistics: smooth gradients with a little noise, which the filters turn
// into small residuals, where zlib's Z_FILTERED strategy pays off at levels 4 to 9.
void FillLikeAPhoto(TPngImage& Image) {
    TNoise Noise(5);
    for (uint32_t Y = 0; Y < Image.Height; ++Y)
        for (uint32_t I = 0; I < Image.RowBytes; ++I)
            Image.RowPointers[Y][I] =
                uint8_t((I / 3) * (1 + I % 3) / 4 + Y / 2 + (I * Y) / 700 + Noise.Next() % 7);
}

size_t ScanlineBytes(const TPngImage& Image) {
    return size_t(Image.Height) * (Image.RowBytes + 1);
}

// What the codec's save raises, or its datastream.
struct TSaved {
    std::string Error;
    Bytes Png;
};

TSaved SaveOwn(TPngImage& Image, size_t SegmentBytes, uint32_t Threads) {
    const TSegments Segments(SegmentBytes);
    Image.SaveThreads = Threads;
    TSaved R;
    TMemoryStream S;
    R.Error = MessageOf([&] { Image.SaveToStream(S); });
    if (R.Error == "(no exception)") {
        R.Error.clear();
        R.Png = S.Bytes();
    }
    return R;
}

size_t ImageDataSize(const Bytes& Png) {
    size_t Size = 0;
    for (const Chunk& C : ReadChunks(Png))
        if (C.Type == "IDAT")
            Size += C.Data.size();
    return Size;
}

// Every value of the low byte (which libpng keeps, refusing 5 to 7), and stray high bits:
// the own writer filters each row as libpng does, ties included, or fails as libpng does.
TEST(OwnWriterParity, FiltersOfEveryMaskValue) {
    struct TShape {
        int BitDepth, ColorType;
    };
    for (const TShape S : {TShape{8, 2}, TShape{8, 0}, TShape{16, 6}}) {
        TPngImage Image;
        MakeZeroStored(Image, 61, 36, S.BitDepth, S.ColorType);
        FillWithTies(Image);
        std::vector<int32_t> Values;
        for (int32_t V = 0; V < 256; ++V)
            Values.push_back(V);
        for (int32_t V : {0x100, 0x101 | PngFilterUp, 0x7F00 | PngFilterSub | PngFilterPaeth})
            Values.push_back(V);
        for (int32_t Filters : Values) {
            SCOPED_TRACE("type " + std::to_string(S.ColorType) + ", filters " +
                         std::to_string(Filters));
            Image.WriteFilters = Filters;
            const plain::TEncoded Libpng = plain::Encode(StoredOf(Image), 3, Filters);
            const TSaved Own = SaveOwn(Image, 1000, 2);
            if (!Libpng.Ok) {
                EXPECT_EQ(Own.Error, Libpng.Error);
                continue;
            }
            ASSERT_EQ(Own.Error, "");
            const Bytes OwnData = InflatedImageData(ReadChunks(Own.Png), ScanlineBytes(Image));
            ASSERT_FALSE(OwnData.empty());
            EXPECT_EQ(OwnData, InflatedImageData(ReadChunks(Libpng.Png), ScanlineBytes(Image)));
        }
    }
}

// The compression libpng would use, level by level: zlib's strategy (Z_FILTERED where a
// filter other than None may be chosen, as libpng decides it from the mask, stray bits
// included) shows at levels 4 to 9 in the size. Segments cost a fraction of a percent.
TEST(OwnWriterParity, SizeAtEveryLevel) {
    TPngImage Image;
    MakeZeroStored(Image, 600, 300, 8, 2);
    FillLikeAPhoto(Image);
    for (int Level = 0; Level <= 9; ++Level)
        for (int32_t Filters : {0, 1, 2, 3, 4, PngFilterNone, PngFilterSub, PngFilterPaeth,
                                PngDefaultWriteFilters, 0xF8, PngFilterNone | 0x01}) {
            SCOPED_TRACE("level " + std::to_string(Level) + ", filters " + std::to_string(Filters));
            Image.CompressionLevel = Level;
            Image.WriteFilters = Filters;
            const plain::TEncoded Libpng = plain::Encode(StoredOf(Image), Level, Filters);
            ASSERT_TRUE(Libpng.Ok) << Libpng.Error;
            const TSaved Own = SaveOwn(Image, 128 * 1024, 3);
            ASSERT_EQ(Own.Error, "");
            const double Ratio = double(ImageDataSize(Own.Png)) / double(ImageDataSize(Libpng.Png));
            EXPECT_NEAR(Ratio, 1.0, 0.004);
        }
}

// The IDAT chunks hold 8192 bytes each but the last, which is never empty: also when the
// zlib stream fills the chunks exactly. At level 0 the stream is the rows with a few bytes
// per stored block, so some width makes it 8192 x k bytes long.
TEST(OwnWriterParity, NoEmptyImageDataChunkWhenTheLastOneIsFull) {
    int Found = 0;
    for (uint32_t Width = 2400; Width <= 8400 && Found < 2; ++Width) {
        TPngImage Image;
        MakeZeroStored(Image, Width, 3, 8, 0);
        for (uint32_t Y = 0; Y < 3; ++Y)
            for (uint32_t X = 0; X < Width; ++X)
                Image.RowPointers[Y][X] = uint8_t(X * 7 + Y);
        Image.CompressionLevel = 0;
        Image.WriteFilters = PngFilterNone;
        const TSaved Own = SaveOwn(Image, Width, 1); // a segment for each row
        ASSERT_EQ(Own.Error, "");
        const size_t Size = ImageDataSize(Own.Png);
        if (Size % 8192 != 0)
            continue;
        ++Found;
        SCOPED_TRACE("width " + std::to_string(Width));
        size_t Chunks = 0;
        for (const Chunk& C : ReadChunks(Own.Png))
            if (C.Type == "IDAT") {
                ++Chunks;
                EXPECT_EQ(C.Data.size(), 8192u);
            }
        EXPECT_EQ(Chunks, Size / 8192);
        EXPECT_EQ(DecodedPixels(Own.Png), DecodedPixels(plain::Encode(StoredOf(Image), 0, 8).Png));
    }
    EXPECT_GE(Found, 1) << "no width fills the chunks exactly";
}

// Packed palette indices are read from the high bits down: the padding bits at the end of a
// row (here all set, naming indices past the palette) are no pixel, for either writer.
TEST(OwnWriterParity, PackedIndicesWithSetPaddingBits) {
    struct TCase {
        int BitDepth;
        uint32_t Width;
    };
    for (const TCase C : {TCase{2, 61}, TCase{2, 62}, TCase{4, 61}, TCase{1, 61}}) {
        SCOPED_TRACE(std::to_string(C.BitDepth) + " bits, width " + std::to_string(C.Width));
        TPngImage Image;
        MakeZeroStored(Image, C.Width, 40, C.BitDepth, 3);
        Image.PaletteCount = 2;
        Image.Palette[0] = {10, 20, 30};
        Image.Palette[1] = {200, 100, 0};
        const uint32_t PerByte = 8 / uint32_t(C.BitDepth);
        const unsigned PaddingBits = (PerByte - C.Width % PerByte) % PerByte * unsigned(C.BitDepth);
        ASSERT_GT(PaddingBits, 0u);
        for (uint32_t Y = 0; Y < Image.Height; ++Y) {
            uint8_t* Row = Image.RowPointers[Y];
            for (uint32_t X = 0; X < C.Width; ++X) {
                const unsigned Shift = 8 - unsigned(C.BitDepth) * (X % PerByte + 1);
                if ((X + Y) % 3 == 0)
                    Row[X / PerByte] |= uint8_t(1u << Shift); // index 1
            }
            Row[Image.RowBytes - 1] |= uint8_t((1u << PaddingBits) - 1);
        }
        const plain::TEncoded Libpng = plain::Encode(StoredOf(Image), 3, PngDefaultWriteFilters);
        ASSERT_TRUE(Libpng.Ok) << Libpng.Error;
        const TSaved Own = SaveOwn(Image, 64, 2);
        ASSERT_EQ(Own.Error, "");
        EXPECT_EQ(InflatedImageData(ReadChunks(Own.Png), ScanlineBytes(Image)),
                  InflatedImageData(ReadChunks(Libpng.Png), ScanlineBytes(Image)));
        EXPECT_EQ(plain::Decode(Own.Png, false).Pixels, plain::Decode(Libpng.Png, false).Pixels);
    }
}

// A level zlib does not have fails with libpng's own message, whichever writer the image
// would take.
TEST(OwnWriterParity, ALevelOutsideZlibsFailsWithLibpngsMessage) {
    TPngImage Image;
    MakeZeroStored(Image, 100, 80, 8, 2);
    FillWithTies(Image);
    for (int Level : {-2, 10, 99}) {
        SCOPED_TRACE("level " + std::to_string(Level));
        Image.CompressionLevel = Level;
        const plain::TEncoded Libpng = plain::Encode(StoredOf(Image), Level, PngFilterNone);
        ASSERT_FALSE(Libpng.Ok);
        for (size_t Segment : {size_t(1000), DefaultSegmentBytes})
            EXPECT_EQ(SaveOwn(Image, Segment, 2).Error, Libpng.Error);
    }
}

// Images whose rows fill one segment or less are written by libpng's writer: with the
// default segment size, the datastream is plain libpng's but for the codec's tIME chunk. One
// row more and the own writer takes them (its stream is cut into flushed segments).
TEST(LibpngWriter, KeepsImagesOfOneSegmentByteForByte) {
    const uint32_t Width = 1000; // RGB rows of 3001 bytes with the filter type
    const uint32_t OneSegment = uint32_t(DefaultSegmentBytes / (3 * Width + 1));
    struct TCase {
        uint32_t Height;
        int Level;
        int32_t Filters;
        bool Libpng;
    };
    for (const TCase C :
         {TCase{1, 3, PngDefaultWriteFilters, true},
          TCase{OneSegment, 3, PngDefaultWriteFilters, true}, TCase{OneSegment, 9, 0xF8, true},
          TCase{OneSegment, 0, 1, true}, TCase{OneSegment + 1, 3, PngDefaultWriteFilters, false}}) {
        SCOPED_TRACE("height " + std::to_string(C.Height) + ", level " + std::to_string(C.Level));
        TPngImage Image;
        MakeZeroStored(Image, Width, C.Height, 8, 2);
        FillLikeAPhoto(Image);
        Image.CompressionLevel = C.Level;
        Image.WriteFilters = C.Filters;
        const plain::TEncoded Libpng = plain::Encode(StoredOf(Image), C.Level, C.Filters);
        ASSERT_TRUE(Libpng.Ok) << Libpng.Error;
        for (uint32_t Threads : {1u, 4u}) {
            const TSaved Own = SaveOwn(Image, DefaultSegmentBytes, Threads);
            ASSERT_EQ(Own.Error, "");
            EXPECT_EQ(WithoutTime(Own.Png) == Libpng.Png, C.Libpng) << Threads << " threads";
            EXPECT_EQ(plain::Decode(Own.Png, false).Pixels,
                      plain::Decode(Libpng.Png, false).Pixels);
        }
    }
}

} // namespace
