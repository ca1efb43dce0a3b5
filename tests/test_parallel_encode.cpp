// The encoder's own writer of the image data (segments compressed on several threads): the
// same pixels, filters and chunks as libpng's writer, the same datastream for any number of
// threads, row callbacks in order on the calling thread, failures as libpng's writer has them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

#include "codec/PngImage.h"
#include "codec/deflate/ParallelDeflate.h"
#include "codec/deflate/RowFilter.h"
#include "codec/pixels/AllocationHook.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "support/ImageIo.h"
#include "support/MessageOf.h"
#include "support/Noise.h"
#include "support/PlainDecode.h"
#include "support/PngFixture.h"
#include "support/SegmentBytes.h"

namespace {

constexpr size_t LibpngOnly = SIZE_MAX;

Bytes SaveWith(TPngImage& Image, size_t SegmentBytes, uint32_t Threads = 0) {
    const TSegments Segments(SegmentBytes);
    Image.SaveThreads = Threads;
    return Save(Image);
}

// Stored rows (Channels 0) that the filters have something to work on: smooth ramps with a
// little noise, so that each filter wins on some rows.
void MakeRamps(TPngImage& Image, uint32_t Width, uint32_t Height, int BitDepth, int ColorType) {
    MakeStored(Image, Width, Height, BitDepth, ColorType);
    TNoise Noise(Width * 7919u + Height);
    for (uint32_t Y = 0; Y < Height; ++Y)
        for (uint32_t I = 0; I < Image.RowBytes; ++I)
            Image.RowPointers[Y][I] =
                uint8_t(I * (Y % 5) + Y * 3 + (Noise.Next() % ((Y % 3) * 6 + 1)));
    if (ColorType == 3) {
        Image.PaletteCount = 1 << std::min(BitDepth, 8);
        for (int I = 0; I < Image.PaletteCount; ++I)
            Image.Palette[I] = {uint8_t(I), uint8_t(255 - I), uint8_t(I * 7)};
    }
}

// Every chunk but IDAT as libpng's writer has it (tIME: its time may have ticked on), and the
// image data cut into chunks as libpng cuts it.
void ExpectSameChunksButImageData(const Bytes& Own, const Bytes& Libpng) {
    const std::vector<Chunk> A = ReadChunks(Own), B = ReadChunks(Libpng);
    std::vector<Chunk> OtherA, OtherB;
    for (const Chunk& C : A)
        if (C.Type != "IDAT")
            OtherA.push_back(C);
    for (const Chunk& C : B)
        if (C.Type != "IDAT")
            OtherB.push_back(C);
    ASSERT_EQ(OtherA.size(), OtherB.size());
    for (size_t I = 0; I < OtherA.size(); ++I) {
        EXPECT_EQ(OtherA[I].Type, OtherB[I].Type);
        EXPECT_TRUE(OtherA[I].CrcValid);
        if (OtherA[I].Type == "tIME")
            EXPECT_EQ(OtherA[I].Data.size(), OtherB[I].Data.size());
        else
            EXPECT_EQ(OtherA[I].Data, OtherB[I].Data) << OtherA[I].Type;
    }
    // IDAT chunks in one run right before tIME, all but the last with 8192 bytes.
    size_t First = 0;
    while (First < A.size() && A[First].Type != "IDAT")
        ++First;
    size_t End = First;
    while (End < A.size() && A[End].Type == "IDAT")
        ++End;
    ASSERT_LT(First, End);
    ASSERT_LT(End, A.size());
    EXPECT_EQ(A[End].Type, "tIME");
    for (size_t I = First; I < End; ++I)
        EXPECT_TRUE(I + 1 == End ? A[I].Data.size() <= 8192 && !A[I].Data.empty()
                                 : A[I].Data.size() == 8192);
}

size_t ScanlineBytes(const TPngImage& Image) {
    return size_t(Image.Height) *
           (StoredRowBytes(Image.Width, uint8_t(Image.BitDepth >= 16 ? 16 : Image.BitDepth),
                           uint8_t(Image.ColorType)) +
            1);
}

// ---------------------------------------------------------------------------------------
// The same image data as libpng's writer: every colour type and depth, segments of a few
// rows, of one row, and rows longer than a segment.

struct TShape {
    uint32_t Width;
    uint32_t Height;
    size_t SegmentRows; // segment size in whole rows: 0 for one byte less than a row
};

const TShape Shapes[] = {
    {37, 7, 3},   // two full segments and one row
    {37, 6, 3},   // segments ending with the image
    {1, 40, 4},   // rows of one pixel
    {300, 5, 0},  // rows longer than a segment: one row each
    {700, 40, 1}, // dictionaries of 32 KiB out of several rows
};

struct TCase {
    int ColorType;
    int BitDepth;
    TShape Shape;
};

std::vector<TCase> AllCases() {
    std::vector<TCase> Cases;
    for (const ColorTypeDepths& T : AllColorTypeDepths())
        for (uint8_t Depth : T.Depths)
            for (const TShape& S : Shapes)
                Cases.push_back({T.ColorType, Depth, S});
    return Cases;
}

class SameAsLibpng : public ::testing::TestWithParam<TCase> {};

TEST_P(SameAsLibpng, FilteredRowsChunksAndPixels) {
    const TCase& C = GetParam();
    TPngImage Image;
    MakeRamps(Image, C.Shape.Width, C.Shape.Height, C.BitDepth, C.ColorType);
    const size_t Stride =
        StoredRowBytes(Image.Width, uint8_t(C.BitDepth), uint8_t(C.ColorType)) + 1;
    const size_t Segment = C.Shape.SegmentRows == 0 ? Stride - 1 : C.Shape.SegmentRows * Stride;
    for (int32_t Filters : {PngDefaultWriteFilters, 0xF8}) {
        Image.WriteFilters = Filters;
        const Bytes Libpng = SaveWith(Image, LibpngOnly);
        const Bytes Own = SaveWith(Image, Segment, 3);
        ExpectSameChunksButImageData(Own, Libpng);
        const Bytes OwnData = InflatedImageData(ReadChunks(Own), ScanlineBytes(Image));
        EXPECT_FALSE(OwnData.empty()) << "filters " << Filters;
        EXPECT_EQ(OwnData, InflatedImageData(ReadChunks(Libpng), ScanlineBytes(Image)))
            << "filters " << Filters;
        const plain::TDecoded Decoded = plain::Decode(Own, false);
        ASSERT_TRUE(Decoded.Ok) << Decoded.Error;
        EXPECT_EQ(Decoded.Pixels, plain::Decode(Libpng, false).Pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(Stored, SameAsLibpng, ::testing::ValuesIn(AllCases()),
                         [](const auto& Info) {
                             const TCase& C = Info.param;
                             return "type" + std::to_string(C.ColorType) + "_depth" +
                                    std::to_string(C.BitDepth) + "_" +
                                    std::to_string(C.Shape.Width) + "x" +
                                    std::to_string(C.Shape.Height) + "_rows" +
                                    std::to_string(C.Shape.SegmentRows);
                         });

// Decoded buffers: 16-bit samples low byte first and alpha inverted, brought back on the way;
// each single filter and a choice among all of them.
TEST(SameAsLibpngDecoded, SwapsAndInvertsAsLibpngDoes) {
    struct TLayout {
        int Channels, BitDepth, ColorType;
    };
    for (const TLayout L : {TLayout{2, 8, 4}, TLayout{4, 8, 6}, TLayout{2, 16, 4},
                            TLayout{4, 16, 6}, TLayout{1, 16, 0}, TLayout{3, 16, 2}}) {
        TPngImage Image;
        MakeDecoded(Image, 53, 30, L.Channels, L.BitDepth, L.ColorType);
        // libpng keeps the low byte of the value as the mask: 1 to 4 filter nothing.
        for (int32_t Filters : {0, 1, 4, PngFilterAverage, PngFilterPaeth, PngFilterPaeth | 0x01,
                                PngFilterPaeth | PngFilterSub, 0x100 | PngFilterUp, 0xF8}) {
            Image.WriteFilters = Filters;
            const Bytes Libpng = SaveWith(Image, LibpngOnly);
            const Bytes Own = SaveWith(Image, 1000, 4);
            ExpectSameChunksButImageData(Own, Libpng);
            const Bytes OwnData = InflatedImageData(ReadChunks(Own), ScanlineBytes(Image));
            EXPECT_FALSE(OwnData.empty());
            EXPECT_EQ(OwnData, InflatedImageData(ReadChunks(Libpng), ScanlineBytes(Image)))
                << L.Channels << " channels of " << L.BitDepth << " bits, filters " << Filters;
            EXPECT_EQ(DecodedPixels(Own), DecodedPixels(Libpng));
        }
    }
}

// The zlib header carries the level as libpng's compressor writes it.
// The one-pass sums of the default filters' heuristic, vectorised and byte by byte: rows
// shorter than a pixel, than a vector and with a tail; noise, and bytes of the largest
// magnitude (0x80) alone and as the differences to the left.
TEST(Filters, OnePassSumsAgreeByteByByte) {
    TNoise Noise(7);
    struct TCase {
        size_t Length, Bpp;
    };
    for (const TCase C : {TCase{1, 1}, TCase{3, 4}, TCase{15, 3}, TCase{16, 1}, TCase{17, 2},
                          TCase{33, 8}, TCase{4000, 6}})
        for (int Fill = 0; Fill < 3; ++Fill) {
            std::vector<uint8_t> Row(C.Length), Prior(C.Length);
            for (size_t I = 0; I < C.Length; ++I) {
                Row[I] = Fill == 0 ? Noise.NextByte() : Fill == 1 ? 0x80 : (I / C.Bpp % 2) * 0x80;
                Prior[I] = Fill == 2 ? 0 : Noise.NextByte();
            }
            uint64_t Plain[3], Vector[3];
            NoneSubUpSums(Row.data(), Prior.data(), C.Length, C.Bpp, false, Plain);
            NoneSubUpSums(Row.data(), Prior.data(), C.Length, C.Bpp, true, Vector);
            for (int K = 0; K < 3; ++K)
                EXPECT_EQ(Vector[K], Plain[K]) << "filter " << K << ", " << C.Length << " bytes of "
                                               << C.Bpp << ", fill " << Fill;
            if (Fill == 1) {
                EXPECT_EQ(Plain[0], 128 * C.Length);
            }
        }
}

TEST(SameAsLibpngDecoded, ZlibHeaderOfEveryLevel) {
    TPngImage Image;
    MakeDecoded(Image, 200, 100, 3, 8, 2);
    for (int Level = -1; Level <= 9; ++Level)
        for (int32_t Filters : {PngFilterNone, PngDefaultWriteFilters}) {
            Image.CompressionLevel = Level;
            Image.WriteFilters = Filters;
            const std::vector<Chunk> Own = ReadChunks(SaveWith(Image, 8192));
            const std::vector<Chunk> Libpng = ReadChunks(SaveWith(Image, LibpngOnly));
            const Chunk* A = &Own[1];
            const Chunk* B = &Libpng[1];
            ASSERT_EQ(A->Type, "IDAT");
            ASSERT_EQ(B->Type, "IDAT");
            EXPECT_EQ(Bytes(A->Data.begin(), A->Data.begin() + 2),
                      Bytes(B->Data.begin(), B->Data.begin() + 2))
                << "level " << Level;
            EXPECT_EQ(DecodedPixels(SaveWith(Image, 8192)), PixelsOf(Image));
        }
}

// Interlaced images, images of one segment and settings libpng refuses stay with libpng.
TEST(LibpngKeeps, InterlacedAndSingleSegmentImagesByteForByte) {
    TPngImage Interlaced;
    MakeRamps(Interlaced, 40, 40, 8, 2);
    Interlaced.InterlaceType = 1;
    EXPECT_EQ(WithoutTime(SaveWith(Interlaced, 200)),
              WithoutTime(SaveWith(Interlaced, LibpngOnly)));

    TPngImage Small;
    MakeRamps(Small, 40, 40, 8, 2);
    EXPECT_EQ(WithoutTime(SaveWith(Small, 40 * 121)), WithoutTime(SaveWith(Small, LibpngOnly)));

    for (int32_t Filters : {5, 7}) { // refused by libpng
        Small.WriteFilters = Filters;
        std::string Own, Libpng;
        Bytes OwnBytes, LibpngBytes;
        try {
            OwnBytes = SaveWith(Small, 200);
        } catch (const Exception& E) {
            Own = E.what();
        }
        try {
            LibpngBytes = SaveWith(Small, LibpngOnly);
        } catch (const Exception& E) {
            Libpng = E.what();
        }
        EXPECT_EQ(Own, Libpng);
        if (Libpng.empty()) {
            EXPECT_EQ(WithoutTime(OwnBytes), WithoutTime(LibpngBytes));
        }
    }
}

// Both writers refuse an index outside the palette, wherever in a row it is (libpng's own
// check skips a row's last byte), with one message and before any byte is written.
TEST(BothWriters, RefuseAPaletteIndexBeyondThePalette) {
    struct TBad {
        int Depth;
        uint32_t Byte; // of row 20: 27 and 6 are the last of an 8-bit and a 2-bit row
        uint8_t Value; // index 3 in the byte's first or last pixel
    };
    for (const TBad B : {TBad{8, 3, 3}, TBad{8, 27, 3}, TBad{2, 3, 0xC0}, TBad{2, 6, 0x03}}) {
        for (int Count : {3, 4}) {
            TPngImage Image;
            MakeRamps(Image, 28, 30, B.Depth, 3);
            std::memset(Image.Pixels, 0, size_t(Image.Height) * Image.RowBytes);
            Image.RowPointers[20][B.Byte] = B.Value;
            Image.PaletteCount = Count;
            std::string Messages[2];
            Bytes Written[2];
            for (int Own = 0; Own < 2; ++Own) {
                const TSegments Segments(Own ? 100 : LibpngOnly);
                TMemoryStream S;
                try {
                    Image.SaveToStream(S);
                } catch (const Exception& E) {
                    Messages[Own] = E.what();
                }
                Written[Own] = S.Bytes();
            }
            const std::string Case = std::to_string(B.Depth) + " bits, byte " +
                                     std::to_string(B.Byte) + ", " + std::to_string(Count) +
                                     " entries";
            EXPECT_EQ(Messages[1], Messages[0]) << Case;
            EXPECT_EQ(Messages[0].empty(), Count == 4) << Case;
            if (!Messages[0].empty()) {
                EXPECT_NE(Messages[0].find("palette index 3"), std::string::npos) << Messages[0];
                EXPECT_TRUE(Written[0].empty() && Written[1].empty()) << Case;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Determinism and threads

TEST(Threads, TheDatastreamIsTheSameForAnyNumber) {
    TPngImage Image;
    MakeDecoded(Image, 300, 200, 4, 8, 6);
    const Bytes One = WithoutTime(SaveWith(Image, 4096, 1));
    for (uint32_t Threads : {2u, 4u, 0u, 64u})
        EXPECT_EQ(WithoutTime(SaveWith(Image, 4096, Threads)), One) << Threads << " threads";

    // The default segment size too.
    TPngImage Large;
    MakeRamps(Large, 512, 600, 8, 6);
    const Bytes LargeOne = WithoutTime(SaveWith(Large, DefaultSegmentBytes, 1));
    EXPECT_EQ(WithoutTime(SaveWith(Large, DefaultSegmentBytes, 0)), LargeOne);
    EXPECT_EQ(DecodedPixels(LargeOne), DecodedPixels(SaveWith(Large, LibpngOnly)));
}

// Each segment's stream is primed with the data before it, so cutting the image data costs
// next to nothing: rows that repeat only across segment boundaries still compress as one
// piece does.
TEST(Threads, PrimedSegmentsCompressAsWellAsOnePiece) {
    TPngImage Image;
    MakeRamps(Image, 1000, 240, 8, 2);
    for (uint32_t Y = 8; Y < Image.Height; ++Y) // a period of 8 rows; 5 rows per segment
        std::memcpy(Image.RowPointers[Y], Image.RowPointers[Y % 8], Image.RowBytes);
    const size_t Libpng = SaveWith(Image, LibpngOnly).size();
    const size_t Own = SaveWith(Image, 16384, 4).size();
    EXPECT_LE(double(Own), double(Libpng) * 1.005) << Own << " bytes against " << Libpng;
}

// The calling thread reports every row in order, each after its data went out.
struct TRowLog {
    static inline std::vector<uint32_t> Rows;
    static inline std::vector<int> Passes;
    static inline std::vector<std::thread::id> Threads;
    static void Record(png_struct_def*, uint32_t Row, int Pass) {
        Rows.push_back(Row);
        Passes.push_back(Pass);
        Threads.push_back(std::this_thread::get_id());
    }
};

TEST(Threads, RowsAreReportedInOrderOnTheCallingThread) {
    TPngImage Image;
    MakeRamps(Image, 100, 97, 8, 2);
    Image.OnWriteRow = TRowLog::Record;
    TRowLog::Rows.clear();
    SaveWith(Image, LibpngOnly);
    const std::vector<uint32_t> LibpngRows = TRowLog::Rows;
    ASSERT_EQ(LibpngRows.size(), 97u);

    TRowLog::Rows.clear();
    TRowLog::Passes.clear();
    TRowLog::Threads.clear();
    SaveWith(Image, 1000, 0);
    EXPECT_EQ(TRowLog::Rows, LibpngRows);
    EXPECT_EQ(std::count(TRowLog::Passes.begin(), TRowLog::Passes.end(), 0), 97);
    EXPECT_EQ(
        std::count(TRowLog::Threads.begin(), TRowLog::Threads.end(), std::this_thread::get_id()),
        97);
}

// Saves on many threads at once, each wanting every worker: all finish, each with the
// datastream it would have alone.
TEST(Threads, ManySavesAtOnceAllProgress) {
    TPngImage Image;
    MakeDecoded(Image, 200, 150, 3, 8, 2);
    const Bytes Alone = WithoutTime(SaveWith(Image, 2048, 1));
    const TSegments Segments(2048);
    constexpr int Savers = 8;
    std::vector<Bytes> Results(Savers * 3);
    std::vector<std::thread> Threads;
    for (int T = 0; T < Savers; ++T)
        Threads.emplace_back([&, T] {
            TPngImage Own;
            MakeDecoded(Own, 200, 150, 3, 8, 2);
            Own.SaveThreads = 0;
            for (int K = 0; K < 3; ++K)
                Results[T * 3 + K] = WithoutTime(Save(Own));
        });
    for (std::thread& T : Threads)
        T.join();
    for (const Bytes& R : Results)
        EXPECT_EQ(R, Alone);
}

// ---------------------------------------------------------------------------------------
// Failures

// Fails the Nth allocation request that passes the codec's hook.
std::atomic<long> Countdown{0};
bool TakeRequest(TAllocationSite, size_t) noexcept {
    return Countdown.load() <= 0 || --Countdown != 0;
}

TEST(Failures, AFailedAllocationAtAnyPointEndsInOutOfMemory) {
    TPngImage Image;
    MakeDecoded(Image, 120, 90, 4, 16, 6);
    const Bytes Expected = DecodedPixels(SaveWith(Image, LibpngOnly));
    const TSegments Segments(3000);
    Image.SaveThreads = 4;
    const TAllocationHook Previous = SetAllocationHook(TakeRequest);
    int Failures = 0;
    for (long N = 1;; ++N) {
        Countdown = N;
        TMemoryStream S;
        try {
            Image.SaveToStream(S);
        } catch (const EOutOfMemory&) {
            ++Failures;
            continue;
        }
        break;
    }
    SetAllocationHook(Previous);
    Countdown = 0;
    EXPECT_GT(Failures, 10);
    EXPECT_EQ(DecodedPixels(SaveWith(Image, 3000, 4)), Expected);
}

} // namespace
