#include "codec/libpng/OwnImageData.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include <zlib.h>

#include "codec/PngImage.h"
#include "codec/deflate/BandRelay.h"
#include "codec/deflate/WorkerPool.h"
#include "codec/libpng/PngCallbacks.h"
#include "codec/libpng/PngContext.h"
#include "codec/libpng/PngMemory.h"
#include "codec/pixels/InterlaceScatter.h"
#include "codec/pixels/ReadPlan.h"
#include "codec/pixels/RowTransform.h"
#include "codec/pixels/Unfilter.h"
#include "platform/Exception.h"
#include "platform/Stream.h"

namespace {

std::atomic<bool> PathOn{true};
thread_local bool LastTaken = false;

// Below this the decode is too short for a worker to pay; measured on 4096 x 4096 images.
constexpr uint64_t DefaultBandsFrom = uint64_t(8) << 20;
std::atomic<uint64_t> BandsFrom{DefaultBandsFrom};
// Decodes with bands running now, in every thread: the pool grows to a worker for each.
std::atomic<unsigned> LargeDecodes{0};

// Filtered rows per band: few enough to stay in the caches and to keep a decode within its
// memory beside the compressed data; hand-overs cost no system call while bands follow each
// other closely (BandRelay.h), so small bands cost no time.
size_t BandRowsFor(size_t RowBytes) {
    constexpr size_t BandBytes = 32 * 1024;
    return std::max<size_t>(1, (BandBytes + RowBytes - 1) / RowBytes);
}

const png_byte IdatName[5] = {'I', 'D', 'A', 'T', 0};

// libpng's zlib buffer: it reads image data in pieces of this size.
constexpr size_t ImagePieceBytes = 8192;

uint32_t Be32(const png_byte* P) {
    return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}

// As libpng's png_check_chunk_name: letters only.
bool ValidChunkName(const png_byte* Name) {
    for (int I = 0; I < 4; ++I) {
        const int C = Name[I];
        if (C < 65 || C > 122 || (C > 90 && C < 97))
            return false;
    }
    return true;
}

// The chunks libpng's reader handles itself; it passes any other one to its unknown-chunk
// handling.
bool KnownToLibpng(const png_byte* Name) {
    static const char* const Known[] = {
        "IHDR", "PLTE", "IDAT", "IEND", "bKGD", "cHRM", "eXIf", "gAMA", "hIST", "oFFs", "pCAL",
        "sCAL", "pHYs", "sBIT", "sRGB", "iCCP", "sPLT", "tEXt", "tIME", "tRNS", "zTXt", "iTXt"};
    for (const char* K : Known)
        if (std::memcmp(Name, K, 4) == 0)
            return true;
    return false;
}

// The IDAT chunks' bytes were taken as libpng read them. Ancillary chunks libpng does not
// know are dropped, as it drops them without this callback; an unknown critical chunk stays
// libpng's error.
extern "C" int PngOwnChunk(png_structp, png_unknown_chunkp Chunk) {
    if (std::memcmp(Chunk->name, IdatName, 4) == 0)
        return 1;
    return (Chunk->name[0] & 0x20) != 0 ? 1 : 0;
}

} // namespace

bool SetOwnImageDataPath(bool On) {
    return PathOn.exchange(On);
}

bool LastDecodeTookOwnImageDataPath() {
    return LastTaken;
}

uint64_t SetOwnImageDataBandsFrom(uint64_t StoredBytes) {
    return BandsFrom.exchange(StoredBytes);
}

// Two bands of filtered rows: one filled here as the data is inflated, one laid out by a
// worker of the shared pool meanwhile, or here when no worker has started it by the time the
// next band is full. The rows' filter types are checked before they are added, so laying them
// out cannot fail. A full band waits for Start, so that the callbacks of the band before run
// while no worker writes rows.
class TOwnImageData::TBands final : private TBandWork {
public:
    // RowBytes: of the longest row.
    TBands(TOwnImageData& Own, TWorkerPool& Pool, size_t RowBytes)
        : FOwn(Own), FRowBytes(RowBytes), FBandRows(BandRowsFor(RowBytes)), FRelay(Pool, *this) {
        for (TSlot& Slot : FSlots) {
            Slot.Rows.resize(FRowBytes * FBandRows);
            Slot.Places.resize(FBandRows);
        }
        LargeDecodes.fetch_add(1); // last: a constructor that throws counts nothing
    }
    ~TBands() { LargeDecodes.fetch_sub(1); }

    // The rows before this one, in stream order, are laid out.
    uint64_t LaidOut() const { return FLaidOut; }

    void Add(const uint8_t* Filtered, const TRowPlace& Place) noexcept {
        TSlot& Fill = FSlots[FTaken & 1];
        std::memcpy(Fill.Rows.data() + Fill.Count * FRowBytes, Filtered,
                    FOwn.FPasses[Place.Shape].StoredBytes + 1);
        Fill.Places[Fill.Count] = Place;
        if (++Fill.Count == FBandRows) {
            Finish();
            TakeFill();
        }
    }

    // The full band to the worker.
    void Start() noexcept {
        if (FReady) {
            FReady = false;
            FRelay.Offer(FTaken);
        }
    }

    // Every row added is laid out once this returns.
    void Settle() noexcept {
        Finish();
        if (FSlots[FTaken & 1].Count > 0) {
            TakeFill();
            FReady = false;
            Finish();
        }
    }

private:
    struct TSlot {
        std::vector<uint8_t> Rows;
        std::vector<TRowPlace> Places;
        size_t Count = 0;
    };

    void DoBand(uint64_t Band) noexcept override {
        const TSlot& Work = FSlots[Band & 1];
        for (size_t I = 0; I < Work.Count; ++I)
            FOwn.LayOutRow(Work.Rows.data() + I * FRowBytes, Work.Places[I]);
    }

    // Every band filled is laid out, by the worker or here; the last one's slot is free.
    void Finish() noexcept {
        FRelay.Complete(FTaken);
        FLaidOut = FWorkEnd;
        if (FTaken > 0)
            FSlots[(FTaken - 1) & 1].Count = 0;
    }

    void TakeFill() noexcept {
        FWorkEnd += FSlots[FTaken & 1].Count;
        ++FTaken;
        FReady = true;
    }

    TOwnImageData& FOwn;
    size_t FRowBytes;
    size_t FBandRows;
    TSlot FSlots[2];       // band N in FSlots[N % 2]
    uint64_t FTaken = 0;   // bands filled; the next one fills FSlots[FTaken % 2]
    uint64_t FWorkEnd = 0; // rows added before the fill band
    uint64_t FLaidOut = 0;
    bool FReady = false; // the last band filled waits for Start
    TBandRelay FRelay;   // last: stops the worker before the bands go
};

TOwnImageData::TOwnImageData(const TPngImage& Image) : FLimits(Image), FEnabled(PathOn) {
    LastTaken = false;
}

TOwnImageData::~TOwnImageData() = default;

size_t TOwnImageData::StoredBytesOf(uint32_t Pixels) const {
    return FPackedDepth != 0 ? (size_t(Pixels) * FPackedDepth + 7) / 8
                             : size_t(Pixels) * FPixelBytes;
}

TOwnImageData::TRowPlace TOwnImageData::PlaceOf(size_t Shape, uint32_t PassRow) const {
    const uint32_t Y = FInterlaced ? PNG_ROW_FROM_PASS_ROW(PassRow, FPasses[Shape].Pass) : PassRow;
    return {Y, PassRow, Shape};
}

// The passes as libpng reads them, the empty ones skipped; one for an image not interlaced.
void TOwnImageData::MakeInflater() {
    FPasses.clear();
    FTotalRows = 0;
    if (!FInterlaced)
        FPasses.push_back({0, FWidth, FHeight, FStoredBytes});
    for (int Pass = 0; FInterlaced && Pass < PNG_INTERLACE_ADAM7_PASSES; ++Pass) {
        const uint32_t Columns = PNG_PASS_COLS(FWidth, Pass);
        const uint32_t Rows = Columns != 0 ? PNG_PASS_ROWS(FHeight, Pass) : 0;
        if (Rows != 0)
            FPasses.push_back({Pass, Columns, Rows, StoredBytesOf(Columns)});
    }
    std::vector<TImageDataInflater::TRowRun> Runs;
    for (const TPassShape& Shape : FPasses) {
        Runs.push_back({Shape.StoredBytes + 1, Shape.Rows});
        FTotalRows += Shape.Rows;
    }
    FInflater = std::make_unique<TImageDataInflater>(std::move(Runs));
}

void TOwnImageData::BeginChunk(uint32_t Length) {
    FInflater->BeginChunk(Length);
}

void TOwnImageData::AddData(const uint8_t* Data, size_t Size) {
    FInflater->AddData(Data, Size);
}

// The longest IDAT chunk libpng's png_check_chunk_length lets through beyond the chunk limit
// for this image: its estimate of the filtered rows plus zlib's and deflate's overhead.
uint64_t TOwnImageData::IdatLimit() const {
    const uint64_t Max31 = PNG_UINT_31_MAX;
    uint64_t RowFactor = uint64_t(FWidth) * FExpansion.StoredChannels() *
                             (FPackedDepth == 0 && FExpansion.BitDepth == 16 ? 2 : 1) +
                         1 + (FInterlaced ? 6 : 0); // whatever the depth below 16
    uint64_t Limit = FHeight > 0xFFFFFFFFu / RowFactor ? Max31 : FHeight * RowFactor;
    RowFactor = std::min<uint64_t>(RowFactor, 32566);
    Limit += 6 + 5 * (Limit / RowFactor + 1);
    return std::min(Limit, Max31);
}

bool TOwnImageData::TakesHeader(const png_byte* Ihdr) const {
    const uint32_t Width = Be32(Ihdr), Height = Be32(Ihdr + 4);
    const int Depth = Ihdr[8], Type = Ihdr[9], Interlace = Ihdr[12];
    // An image above the limit is refused before any of its image data is read.
    if (FLimits.MaxPixels != 0 && uint64_t(Width) * Height > FLimits.MaxPixels)
        return false;
    if (Interlace != 0 && Interlace != 1)
        return false;
    switch (Type) {
    case 0:
        return Depth == 1 || Depth == 2 || Depth == 4 || Depth == 8 || Depth == 16;
    case 2:
    case 4:
    case 6:
        return Depth == 8 || Depth == 16;
    case 3:
        return Depth == 1 || Depth == 2 || Depth == 4 || Depth == 8;
    default:
        return false;
    }
}

void TOwnImageData::NoteHeader(const png_byte* Header, png_structp Png) {
    const uint32_t Length = Be32(Header);
    const bool Idat = std::memcmp(Header + 4, IdatName, 4) == 0;
    std::memcpy(FChunk, Header + 4, 4);
    TPngMemory& Memory = ContextOf(Png)->Memory;
    if (FUncounted) {
        Memory.CountMetadata(true);
        FUncounted = false;
    }
    if (!FTaken)
        return;
    // With a chunk callback libpng copies every chunk it does not know before handing it
    // over; without one it skips them. Refusing the copy keeps the skip: the same reads of
    // the stream, and nothing held.
    Memory.RefuseNext(!Idat && !KnownToLibpng(Header + 4) ? Length : 0);
    if (FRaisedMax != 0) { // back to the limit for every other chunk
        png_set_chunk_malloc_max(Png, FRaisedMax);
        FRaisedMax = 0;
    }
    const png_alloc_size_t Max = png_get_chunk_malloc_max(Png);
    if (Idat && Max != 0 && Length > Max && Length <= IdatLimit()) {
        // libpng hands over only chunks it may copy. An image whose first IDAT chunk is
        // larger goes back to libpng's own reader; a later one is let through this once.
        if (!FSeenIdat) {
            FTaken = LastTaken = false;
            png_set_keep_unknown_chunks(Png, PNG_HANDLE_CHUNK_AS_DEFAULT, IdatName, 1);
            png_set_read_user_chunk_fn(Png, nullptr, nullptr);
            return;
        }
        FRaisedMax = Max;
        png_set_chunk_malloc_max(Png, Length);
    }
    if (Idat) {
        // libpng's copy of an IDAT chunk is image data, never metadata.
        if (Memory.CountsMetadata()) {
            Memory.CountMetadata(false);
            FUncounted = true;
        }
        // IDAT chunks after other chunks are ignored, as libpng ignores them.
        FInRun = !FRunOver;
        FChunkRead = 0;
        if (FInRun) {
            // png_read_info reads the first IDAT chunk whole, empty or not.
            if (!FSeenIdat && !FReady) {
                FEarlyCrc = true;
                FCrc = uint32_t(crc32(0, IdatName, 4));
            }
            FSeenIdat = true;
            RunOrLeave(Png, [&] { BeginChunk(Length); });
        }
        return;
    }
    FInRun = false;
    if (!FSeenIdat || FRunOver)
        return;
    FRunOver = true;
    // libpng's own checks of this header come first; when they pass, libpng would now ask
    // for more image data and find none.
    const bool HeaderPasses =
        Length <= PNG_UINT_31_MAX && ValidChunkName(Header + 4) && (Max == 0 || Length <= Max);
    if (!FReady || !HeaderPasses)
        return;
    RunOrLeave(Png, [&] { FInflater->PrepareEnd(); });
    DeliverRows(Png);
    RunOrLeave(Png, [&] { FInflater->CheckEnd(); });
    RaiseLastRow(Png);
}

// png_read_info reads the whole first IDAT chunk before the decode has set up its rows;
// libpng's own reader would have failed only inside its row reading, with the header fields
// set, the buffer made and the rows before the failure decoded. So a stream that fails
// there, or a CRC that does not match, is kept and raised once those rows are made: libpng
// is given zeros and a matching CRC meanwhile.
bool TOwnImageData::ReadEarly(TStream& Stream, png_bytep At, size_t Size) noexcept {
    if (!FDeferred) {
        try {
            Stream.ReadBuffer(At, Size);
            return true;
        } catch (...) {
            FDeferred = std::current_exception();
        }
    }
    std::memset(At, 0, Size);
    return false;
}

void TOwnImageData::Read(png_structp Png, png_bytep Data, size_t Length) {
    TPngContext* Context = ContextOf(Png);
    const png_uint_32 Where = png_get_io_state(Png) & PNG_IO_MASK_LOC;
    const bool Capture = FInRun && Where == PNG_IO_CHUNK_DATA;
    const bool Early = Capture && !FReady;
    if (FEarlyCrc && Where == PNG_IO_CHUNK_CRC && Length == 4) {
        FEarlyCrc = false;
        png_byte Crc[4] = {png_byte(FCrc >> 24), png_byte(FCrc >> 16), png_byte(FCrc >> 8),
                           png_byte(FCrc)};
        if (ReadEarly(Context->Stream, Data, 4) && std::memcmp(Data, Crc, 4) != 0)
            FDeferred = std::make_exception_ptr(Exception("IDAT: CRC error"));
        std::memcpy(Data, Crc, 4);
        return;
    }
    // Image data in libpng's own pieces of 8192 bytes from the start of its chunk, rows made
    // after each, as libpng's reader makes them; anything else in pieces of IoBufferSize.
    for (size_t Done = 0; Done < Length;) {
        size_t Piece = std::min(Length - Done, IoBufferSize);
        if (Capture)
            Piece = std::min(Length - Done, ImagePieceBytes - FChunkRead % ImagePieceBytes);
        png_bytep At = Data + Done;
        if (Early) {
            if (ReadEarly(Context->Stream, At, Piece))
                RunOrLeave(Png, [&] { AddData(At, Piece); });
            FCrc = uint32_t(crc32(FCrc, At, uInt(Piece)));
        } else {
            RunOrLeave(Png, [&] {
                Context->Stream.ReadBuffer(At, Piece);
                if (Capture)
                    AddData(At, Piece);
            });
        }
        Done += Piece;
        if (Capture) {
            FChunkRead += Piece;
            DeliverRows(Png);
        }
    }
    if (Where == PNG_IO_CHUNK_HDR && Length == 8) {
        RaiseLastRow(Png);
        NoteHeader(Data, Png);
    } else if (Where == PNG_IO_CHUNK_DATA && !FIhdrSeen && Length == 13 &&
               std::memcmp(FChunk, "IHDR", 4) == 0) {
        FIhdrSeen = true;
        if (!FEnabled || !TakesHeader(Data))
            return;
        FTaken = LastTaken = true;
        FWidth = Be32(Data);
        FHeight = Be32(Data + 4);
        // Samples below 8 bits are laid out as bytes once unpacked; the filters take whole
        // bytes.
        FPackedDepth = Data[8] < 8 ? Data[8] : 0;
        FExpansion.BitDepth = FPackedDepth != 0 ? 8 : Data[8];
        FExpansion.ColorType = Data[9];
        FPixelBytes = FExpansion.StoredPixelBytes();
        FStoredBytes = StoredBytesOf(FWidth);
        FInterlaced = Data[12] == 1;
        RunOrLeave(Png, [&] { MakeInflater(); });
        // libpng's list of chunks to keep is no metadata either.
        TPngMemory& Memory = Context->Memory;
        const bool Counting = Memory.CountsMetadata();
        Memory.CountMetadata(false);
        png_set_keep_unknown_chunks(Png, PNG_HANDLE_CHUNK_ALWAYS, IdatName, 1);
        Memory.CountMetadata(Counting);
        png_set_read_user_chunk_fn(Png, nullptr, PngOwnChunk);
    }
}

void TOwnImageData::TakeTransparency(png_structp Png, png_infop Info) {
    std::fill(std::begin(FTransAlpha), std::end(FTransAlpha), png_byte(255));
    FHasKey = false;
    png_bytep Alpha = nullptr;
    int Count = 0;
    png_color_16p Colour = nullptr;
    if (!FTaken || png_get_tRNS(Png, Info, &Alpha, &Count, &Colour) == 0)
        return;
    if (FExpansion.ColorType == PNG_COLOR_TYPE_PALETTE) {
        if (Alpha != nullptr)
            std::copy(Alpha, Alpha + std::clamp(Count, 0, 256), FTransAlpha);
    } else if (Colour != nullptr) {
        // As libpng compares: the low byte of each sample for 8-bit images, the low bits for
        // grey below 8 bits, expanded as their samples are.
        const uint16_t Mask = FPackedDepth != 0          ? uint16_t((1u << FPackedDepth) - 1)
                              : FExpansion.BitDepth == 8 ? 0xFF
                                                         : 0xFFFF;
        const uint16_t Scale = FPackedDepth != 0 ? uint16_t(255 / Mask) : 1;
        const bool Grey = (FExpansion.ColorType & PNG_COLOR_MASK_COLOR) == 0;
        FHasKey = true;
        FExpansion.Key[0] = uint16_t(((Grey ? Colour->gray : Colour->red) & Mask) * Scale);
        FExpansion.Key[1] = uint16_t(Colour->green & Mask);
        FExpansion.Key[2] = uint16_t(Colour->blue & Mask);
    }
}

void TOwnImageData::Prepare(const TPngImage& Image, png_structp Png, png_infop Info,
                            const TReadPlan& Plan, const TRowTransform& Rows,
                            png_read_status_ptr RowDone) {
    TRowExpansion& E = FExpansion;
    const bool Palette = E.ColorType == PNG_COLOR_TYPE_PALETTE;
    if (Palette) {
        E.KeepIndices = !Plan.ExpandPalette && !Plan.Widen && !Plan.TrnsToAlpha;
        E.PaletteAlpha = Plan.TrnsToAlpha;
        png_colorp Entries = nullptr;
        int Count = 0;
        if (png_get_PLTE(Png, Info, &Entries, &Count) == 0 || Entries == nullptr)
            Count = 0;
        Count = std::clamp(Count, 0, 256);
        const uint8_t* Map = Rows.Gamma.Table8 != nullptr ? Rows.Gamma.Table8->Map : nullptr;
        for (int I = 0; I < 256; ++I) {
            uint8_t* Entry = E.Entries[I];
            if (I < Count) {
                Entry[0] = Entries[I].red;
                Entry[1] = Entries[I].green;
                Entry[2] = Entries[I].blue;
                if (Map != nullptr)
                    for (int C = 0; C < 3; ++C)
                        Entry[C] = Map[Entry[C]];
            }
            Entry[3] = uint8_t(255 - FTransAlpha[I]);
        }
    } else {
        E.GreyToRgb = Plan.GreyToRgb || Plan.Widen;
        E.KeyTransparent = Plan.TrnsToAlpha && FHasKey;
        if (Rows.CorrectSamples) {
            if (E.BitDepth == 8 && Rows.Gamma.Table8 != nullptr)
                E.Map8 = Rows.Gamma.Table8->Map;
            if (E.BitDepth == 16 && Rows.Gamma.Table16 != nullptr)
                E.Map16 = Rows.Gamma.Table16->Map;
        }
    }
    const size_t OutBytes = size_t(FWidth) * E.OutChannels() * unsigned(E.BitDepth / 8);
    if (int64_t(E.OutChannels()) != Image.Channels || OutBytes > Image.RowBytes ||
        Image.Width != FWidth || Image.Height != FHeight)
        throw Exception("The image data path does not match libpng's row layout");
    FOutPixelBytes = E.OutChannels() * unsigned(E.BitDepth / 8);
    const size_t Unpacked = FPackedDepth != 0 ? FWidth : 0;
    const size_t PassPixels = FInterlaced ? size_t(FWidth) * FOutPixelBytes : 0;
    FRowMemory = std::make_unique<uint8_t[]>(2 * FStoredBytes + Unpacked + PassPixels);
    FPrev = FRowMemory.get();
    FCur = FPrev + FStoredBytes;
    FUnpacked = FCur + FStoredBytes;
    FPassPixels = FUnpacked + Unpacked;
    // A worker pays only for large images; the pool grows to one for each such decode running.
    if (uint64_t(FStoredBytes) * FHeight >= BandsFrom)
        if (TWorkerPool* Pool = TWorkerPool::SharedWith(LargeDecodes.load() + 1);
            Pool != nullptr && Pool->Workers() > 0)
            FBands = std::make_unique<TBands>(*this, *Pool, FStoredBytes + 1);
    FRows = Image.RowPointers;
    FRowDone = RowDone;
    FReady = true;
}

const uint8_t* TOwnImageData::NextFilteredRow() {
    const uint8_t* Filtered = FInflater->NextRow();
    if (Filtered != nullptr && Filtered[0] > PngLastFilterType && FInflater->Fast()) {
        // The fast inflater may give a row before libpng would have it: zlib says when.
        FInflater->Reconsider();
        Filtered = FInflater->NextRow();
    }
    return Filtered;
}

void TOwnImageData::LayOutRow(const uint8_t* Filtered, const TRowPlace& Place) noexcept {
    const TPassShape& Shape = FPasses[Place.Shape];
    uint8_t* Out = FRows[Place.Y];
    // Straight into the buffer where a row is its stored bytes and no callback can change
    // the row before, which the filters read.
    if (!FInterlaced && FExpansion.Identity() && FPackedDepth == 0 && FRowDone == nullptr) {
        const uint8_t* Prev = Place.Y > 0 ? FRows[Place.Y - 1] : FPrev;
        UnfilterRow(Filtered[0], Filtered + 1, Prev, Out, FStoredBytes, FPixelBytes);
        return;
    }
    if (Place.PassRow == 0) // each pass is filtered on its own
        std::memset(FPrev, 0, Shape.StoredBytes);
    UnfilterRow(Filtered[0], Filtered + 1, FPrev, FCur, Shape.StoredBytes, FPixelBytes);
    // Pass rows but the last pass's are placed from a row of their own pixels.
    const bool Scatter = FInterlaced && Shape.Pass != PNG_INTERLACE_ADAM7_PASSES - 1;
    LayOutPixels(FCur, Scatter ? FPassPixels : Out, Shape.Width);
    if (Scatter)
        ScatterPassRow(FPassPixels, Out, Shape.Pass, Shape.Width, FOutPixelBytes);
    std::swap(FPrev, FCur);
}

// Numbered as libpng numbers them: the next row, or the first of the next pass.
void TOwnImageData::NumberRow(const TRowPlace& Place, uint32_t& Row, int& Pass) const {
    Pass = FPasses[Place.Shape].Pass;
    Row = Place.Y + 1;
    if (FInterlaced && Row == FHeight) {
        Row = 0;
        ++Pass;
    }
}

void TOwnImageData::LayOutPixels(const uint8_t* Stored, uint8_t* Out, uint32_t Width) noexcept {
    if (FPackedDepth == 0)
        return ExpandRow(FExpansion, Stored, Out, Width);
    const bool Scale = FExpansion.ColorType == PNG_COLOR_TYPE_GRAY;
    const bool Unpacked = FExpansion.Identity();
    UnpackSamples(Stored, Unpacked ? Out : FUnpacked, Width, FPackedDepth, Scale);
    if (!Unpacked)
        ExpandRow(FExpansion, FUnpacked, Out, Width);
}

bool TOwnImageData::DecodeRow(uint32_t& Row, int& Pass) {
    const uint8_t* Filtered = NextFilteredRow();
    if (Filtered == nullptr)
        return false;
    const uint8_t Filter = Filtered[0];
    if (Filter > PngLastFilterType)
        throw Exception("bad adaptive filter value");
    const TRowPlace Place = PlaceOf(FPass, FPassRow);
    if (FBands != nullptr)
        FBands->Add(Filtered, Place);
    else
        LayOutRow(Filtered, Place);
    NumberRow(Place, Row, Pass);
    if (++FRowsDone == FTotalRows && FBands != nullptr) {
        FBands->Settle();
        FLastRow = Row;
        FLastPass = Pass;
    }
    if (++FPassRow == FPasses[FPass].Rows && FPass + 1 < FPasses.size()) {
        ++FPass;
        FPassRow = 0;
    }
    return true;
}

void TOwnImageData::DeliverRows(png_structp Png) {
    if (!FReady)
        return;
    for (;;) {
        bool Got = false;
        uint32_t Row = 0;
        int Pass = 0;
        RunOrLeave(Png, [&] { Got = DecodeRow(Row, Pass); });
        if (!Got)
            break;
        if (FBands != nullptr) {
            RaiseLaidOut(Png);
            FBands->Start();
        } else if (FRowsDone < FTotalRows) {
            if (FRowDone != nullptr)
                FRowDone(Png, Row, Pass);
        } else {
            FLastRow = Row;
            FLastPass = Pass;
        }
    }
    // libpng reads on to the end of the stream, and checks the CRC of the chunk it ends in,
    // before the last row's callback: the callback waits for the next chunk header.
    if (FRowsDone < FTotalRows || FLastPending)
        return;
    RunOrLeave(Png, [&] { FLastPending = NextFilteredRow() == nullptr && FInflater->Ended(); });
}

void TOwnImageData::RaiseLastRow(png_structp Png) {
    if (!FLastPending || FLastReported)
        return;
    FLastReported = true;
    if (FRowDone != nullptr)
        FRowDone(Png, FLastRow, FLastPass);
}

void TOwnImageData::RaiseDeferred() const {
    if (FDeferred)
        std::rethrow_exception(FDeferred);
}

// Callbacks of the rows laid out, in order; the last row's waits as libpng's does. Each row
// counts as reported before its callback, which may leave through the jump.
void TOwnImageData::RaiseLaidOut(png_structp Png) {
    while (FReported < FBands->LaidOut()) {
        const TRowPlace Place = PlaceOf(FReportPass, FReportPassRow);
        if (++FReportPassRow == FPasses[FReportPass].Rows && FReportPass + 1 < FPasses.size()) {
            ++FReportPass;
            FReportPassRow = 0;
        }
        if (++FReported < FTotalRows && FRowDone != nullptr) {
            uint32_t Row = 0;
            int Pass = 0;
            NumberRow(Place, Row, Pass);
            FInCallback = true;
            FRowDone(Png, Row, Pass);
            FInCallback = false;
        }
    }
}

void TOwnImageData::SettleRows() noexcept {
    if (FBands != nullptr)
        FBands->Settle();
}

void TOwnImageData::RaiseSettledRows(png_structp Png) {
    // A callback that failed ended the decode: libpng's reader raises none after it.
    if (FBands != nullptr && !FInCallback)
        RaiseLaidOut(Png);
}

void TOwnImageData::CheckComplete() const {
    if (FTaken && FRowsDone < FTotalRows)
        throw Exception("Not enough image data");
}
