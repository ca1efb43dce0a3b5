#include "codec/deflate/ParallelDeflate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zlib.h>

#include "codec/LibpngConventions.h"
#include "codec/PngConstants.h"
#include "codec/PngMemory.h"
#include "codec/deflate/WorkerPool.h"
#include "platform/Exception.h"
#include "platform/Memory.h"

namespace {

// deflate's window: each segment's stream is primed with this much of the data before it.
constexpr size_t WindowBytes = 32768;
// libpng's compression buffer, and so the data of each IDAT chunk but the last.
constexpr size_t IdatBytes = 8192;

std::atomic<size_t> SegmentBytes{DefaultSegmentBytes};

struct TPlan {
    TRowLayout Layout;
    size_t Stride = 0; // filter type byte and row
    int Mask = 0;
    int Strategy = Z_DEFAULT_STRATEGY;
    uint32_t RowsPerSegment = 0;
    uint32_t Segments = 0;
    uint32_t LeadRows = 0; // rows before a segment that hold its dictionary, at most
};

bool MakePlan(const TImageData& Data, TPlan& Plan) {
    if (Data.Interlace != 0 || Data.Rows == nullptr || Data.Level < Z_DEFAULT_COMPRESSION ||
        Data.Level > Z_BEST_COMPRESSION || Data.Width == 0 || Data.Height == 0)
        return false;
    Plan.Mask = FilterMaskOf(Data.Filters);
    const uint32_t Samples = PngSamplesPerPixel(Data.ColorType);
    if (Plan.Mask < 0 || Samples == 0)
        return false;
    // As libpng starts its rows: no row above a single row, no pixel left of a single column.
    if (Data.Height == 1)
        Plan.Mask &= ~(PngFilterUp | PngFilterAverage | PngFilterPaeth);
    if (Data.Width == 1)
        Plan.Mask &= ~(PngFilterSub | PngFilterAverage | PngFilterPaeth);
    if (Plan.Mask == 0)
        Plan.Mask = PngFilterNone;
    const uint64_t PixelBits = uint64_t(Samples) * uint32_t(Data.BitDepth);
    TRowLayout& Layout = Plan.Layout;
    Layout.Length = size_t((Data.Width * PixelBits + 7) / 8);
    Layout.PixelBytes = size_t(std::max<uint64_t>(1, PixelBits / 8));
    Layout.Swap16 = Data.BitDepth == 16;
    if (Data.InvertAlpha && (Data.ColorType & PNG_COLOR_MASK_ALPHA) != 0 && Data.BitDepth >= 8) {
        Layout.AlphaBytes = size_t(Data.BitDepth / 8);
        Layout.AlphaAt = (Samples - 1) * Layout.AlphaBytes;
    }
    Plan.Stride = Layout.Length + 1;
    const uint64_t Rows = std::max<uint64_t>(1, SegmentBytes.load() / Plan.Stride);
    Plan.RowsPerSegment = uint32_t(std::min<uint64_t>(Rows, Data.Height));
    Plan.Segments =
        uint32_t((uint64_t(Data.Height) + Plan.RowsPerSegment - 1) / Plan.RowsPerSegment);
    Plan.LeadRows =
        uint32_t(std::min<uint64_t>((WindowBytes + Plan.Stride - 1) / Plan.Stride, Data.Height));
    // As libpng chooses for the image data, stray bits of the mask included.
    Plan.Strategy = Plan.Mask == PngFilterNone ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    return Plan.Segments > 1;
}

// The zlib stream header that deflate writes for these settings (RFC 1950).
void ZlibHeader(int Level, uint8_t Header[2]) {
    if (Level == Z_DEFAULT_COMPRESSION)
        Level = 6;
    const unsigned LevelFlags = Level < 2 ? 0 : Level < 6 ? 1 : Level == 6 ? 2 : 3;
    unsigned Value = (Z_DEFLATED + ((15 - 8) << 4)) << 8 | LevelFlags << 6;
    Value += 31 - Value % 31;
    Header[0] = uint8_t(Value >> 8);
    Header[1] = uint8_t(Value);
}

// The largest palette index in a row of packed or byte indices; padding bits do not count.
int MaxIndexOf(const uint8_t* Row, uint32_t Width, int BitDepth) {
    int Max = 0;
    if (BitDepth == 8) {
        for (uint32_t X = 0; X < Width; ++X)
            Max = std::max<int>(Max, Row[X]);
        return Max;
    }
    const unsigned PerByte = 8u / unsigned(BitDepth);
    const unsigned Mask = (1u << BitDepth) - 1;
    for (uint32_t X = 0; X < Width; ++X) {
        const unsigned Shift = 8 - unsigned(BitDepth) * (X % PerByte + 1);
        Max = std::max<int>(Max, (Row[X / PerByte] >> Shift) & Mask);
    }
    return Max;
}

class TCodecBlock {
public:
    explicit TCodecBlock(size_t Size)
        : FData(static_cast<uint8_t*>(GetCodecMem(Size, TAllocationSite::Libpng))) {}
    TCodecBlock(const TCodecBlock&) = delete;
    TCodecBlock& operator=(const TCodecBlock&) = delete;
    ~TCodecBlock() { FreeMem(FData); }
    uint8_t* Data() const { return FData; }

private:
    uint8_t* FData;
};

// zlib's memory, through the same test hook as the codec's other requests, counted with
// libpng's, whose compressor this one stands in for (as are the segments' buffers). Only the
// calling thread sets a stream up; compressing takes nothing more.
voidpf ZlibAllocate(voidpf, uInt Items, uInt Size) {
    const size_t Bytes = size_t(Items) * Size;
    return AllocationAllowed(TAllocationSite::Libpng, Bytes) ? std::malloc(Bytes) : nullptr;
}

void ZlibFree(voidpf, voidpf Block) {
    std::free(Block);
}

// What one thread needs to filter and compress a segment: a compressor and room for the
// segment's filtered rows with the rows before it that make its dictionary.
struct TEngine {
    TEngine(const TImageData& Data, const TPlan& Plan)
        : Filtered((size_t(Plan.LeadRows) + Plan.RowsPerSegment) * Plan.Stride),
          Rows(4 * Plan.Layout.Length) {
        std::memset(Zero(Plan), 0, Plan.Layout.Length);
        Z.zalloc = ZlibAllocate;
        Z.zfree = ZlibFree;
        const int Result = deflateInit2(&Z, Data.Level, Z_DEFLATED, -15, 8, Plan.Strategy);
        if (Result == Z_MEM_ERROR)
            throw EOutOfMemory("Out of memory: cannot set up the compressor");
        if (Result != Z_OK)
            throw Exception("Cannot write PNG: zlib refused the compression settings");
    }
    TEngine(const TEngine&) = delete;
    TEngine& operator=(const TEngine&) = delete;
    ~TEngine() { deflateEnd(&Z); }

    uint8_t* Converted(const TPlan& Plan, int Which) const {
        return Rows.Data() + size_t(Which) * Plan.Layout.Length;
    }
    uint8_t* Scratch(const TPlan& Plan) const { return Converted(Plan, 2); }
    uint8_t* Zero(const TPlan& Plan) const { return Converted(Plan, 3); }

    TCodecBlock Filtered;
    TCodecBlock Rows; // two rows in PNG's layout, the filters' scratch row, a row of zeros
    z_stream Z{};
};

// One compressed segment on its way to the stream.
struct TSlot {
    explicit TSlot(size_t Size) : Out(Size), Capacity(Size) {}

    TCodecBlock Out;
    size_t Capacity;
    size_t OutBytes = 0;
    size_t FilteredBytes = 0;
    uLong Adler = 1;
    int MaxIndex = 0;
    bool Failed = false;
    bool Done = false; // guarded by the crew's lock
};

// The threads of one save: the calling thread and the pool's workers that join it. Segments
// are claimed in order; a segment may be claimed only while a slot is free for it, so at
// most two segments per thread are in flight.
class TCrew {
public:
    TCrew(const TImageData& Data, const TPlan& Plan, std::vector<std::unique_ptr<TEngine>>& Engines,
          std::vector<std::unique_ptr<TSlot>>& Slots)
        : FData(Data), FPlan(Plan), FEngines(Engines), FSlots(Slots) {}

    // A worker: compresses segments until none is left to claim.
    void Help(TEngine& Engine) {
        std::unique_lock<std::mutex> Hold(FLock);
        ++FHelping;
        for (;;) {
            uint32_t Segment = 0;
            if (Claim(Segment)) {
                Hold.unlock();
                Compress(Segment, Engine);
                Hold.lock();
                SlotOf(Segment).Done = true;
                if (Segment == FWritten)
                    FInOrder.notify_one();
                continue;
            }
            if (FStopped || FNext >= FPlan.Segments) {
                --FHelping;
                return;
            }
            FClaimable.wait(Hold);
        }
    }

    // The calling thread: the next segment in datastream order, compressing segments itself
    // while it is not ready: always the next one when nobody has taken it, others only while
    // the workers have slots enough to go on without the writer meanwhile.
    const TSlot& NextInOrder() {
        std::unique_lock<std::mutex> Hold(FLock);
        for (;;) {
            TSlot& Slot = SlotOf(FWritten);
            if (Slot.Done)
                return Slot;
            const size_t Free = FWritten + FSlots.size() - FNext;
            uint32_t Segment = 0;
            if ((FNext == FWritten || Free > FHelping) && Claim(Segment)) {
                Hold.unlock();
                Compress(Segment, *FEngines[0]);
                Hold.lock();
                SlotOf(Segment).Done = true;
                continue;
            }
            FInOrder.wait(Hold);
        }
    }

    // The segment returned last has been written: its slot takes another.
    void Release() {
        {
            std::lock_guard<std::mutex> Hold(FLock);
            SlotOf(FWritten).Done = false;
            ++FWritten;
        }
        FClaimable.notify_one();
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> Hold(FLock);
            FStopped = true;
        }
        FClaimable.notify_all();
    }

    uint32_t FirstRowOf(uint32_t Segment) const { return Segment * FPlan.RowsPerSegment; }
    uint32_t EndRowOf(uint32_t Segment) const {
        return uint32_t(
            std::min<uint64_t>(uint64_t(FirstRowOf(Segment)) + FPlan.RowsPerSegment, FData.Height));
    }

private:
    TSlot& SlotOf(uint32_t Segment) const { return *FSlots[Segment % FSlots.size()]; }

    bool Claim(uint32_t& Segment) {
        if (FStopped || FNext >= FPlan.Segments || FNext >= FWritten + FSlots.size())
            return false;
        Segment = FNext++;
        return true;
    }

    // Filters the segment's rows, with the rows before it for the dictionary, and compresses
    // them into the segment's slot. Touches nothing but the engine, the slot and the rows.
    void Compress(uint32_t Segment, TEngine& Engine) const {
        const TPlan& P = FPlan;
        const TRowLayout& Layout = P.Layout;
        TSlot& Slot = SlotOf(Segment);
        const uint32_t First = FirstRowOf(Segment);
        const uint32_t End = EndRowOf(Segment);
        const uint32_t Lead = std::min(First, P.LeadRows);

        int Turn = 0;
        auto InLayout = [&](uint32_t Y) -> const uint8_t* {
            if (!Layout.Converts())
                return FData.Rows[Y];
            uint8_t* Row = Engine.Converted(P, Turn);
            Turn ^= 1;
            ToPngLayout(FData.Rows[Y], Row, Layout);
            return Row;
        };
        const uint8_t* Prior = First - Lead > 0 ? InLayout(First - Lead - 1) : Engine.Zero(P);
        uint8_t* Out = Engine.Filtered.Data();
        for (uint32_t Y = First - Lead; Y < End; ++Y, Out += P.Stride) {
            const uint8_t* Row = InLayout(Y);
            FilterRow(Row, Prior, Layout, P.Mask, Out, Engine.Scratch(P));
            Prior = Row;
        }

        const uint8_t* Data = Engine.Filtered.Data() + size_t(Lead) * P.Stride;
        const size_t Bytes = size_t(End - First) * P.Stride;
        z_stream& Z = Engine.Z;
        bool Ok = deflateReset(&Z) == Z_OK;
        if (Lead > 0) {
            const size_t Dictionary = std::min(WindowBytes, size_t(Lead) * P.Stride);
            Ok = Ok && deflateSetDictionary(&Z, Data - Dictionary, uInt(Dictionary)) == Z_OK;
        }
        Z.next_in = const_cast<Bytef*>(Data);
        Z.avail_in = uInt(Bytes);
        Z.next_out = Slot.Out.Data();
        Z.avail_out = uInt(Slot.Capacity);
        const bool Last = End == FData.Height;
        if (Ok) {
            const int Result = deflate(&Z, Last ? Z_FINISH : Z_SYNC_FLUSH);
            // A sync flush is complete only with output room to spare.
            Ok = Last ? Result == Z_STREAM_END
                      : Result == Z_OK && Z.avail_in == 0 && Z.avail_out != 0;
        }
        Slot.Failed = !Ok;
        Slot.OutBytes = Slot.Capacity - Z.avail_out;
        Slot.FilteredBytes = Bytes;
        Slot.Adler = adler32(1, Data, uInt(Bytes));
        Slot.MaxIndex = 0;
        if (FData.ColorType == PNG_COLOR_TYPE_PALETTE)
            for (uint32_t Y = First; Y < End; ++Y)
                Slot.MaxIndex =
                    std::max(Slot.MaxIndex, MaxIndexOf(FData.Rows[Y], FData.Width, FData.BitDepth));
    }

    const TImageData& FData;
    const TPlan& FPlan;
    std::vector<std::unique_ptr<TEngine>>& FEngines;
    std::vector<std::unique_ptr<TSlot>>& FSlots;
    std::mutex FLock;
    std::condition_variable FClaimable; // a slot became free, or the save stops
    std::condition_variable FInOrder;   // the next segment to write is done
    uint32_t FNext = 0;
    uint32_t FWritten = 0;
    bool FStopped = false;
    size_t FHelping = 0; // workers inside Help
};

class THelper final : public TPoolTask {
public:
    THelper(TCrew& Crew, TEngine& Engine) : FCrew(Crew), FEngine(Engine) {}
    void Run() noexcept override { FCrew.Help(FEngine); }

private:
    TCrew& FCrew;
    TEngine& FEngine;
};

// Stops the crew and takes every helper back from the pool, whichever way the save ends.
class TCrewStop {
public:
    TCrewStop(TCrew& Crew, TWorkerPool* Pool, std::vector<std::unique_ptr<THelper>>& Helpers)
        : FCrew(Crew), FPool(Pool), FHelpers(Helpers) {}
    TCrewStop(const TCrewStop&) = delete;
    TCrewStop& operator=(const TCrewStop&) = delete;
    ~TCrewStop() {
        FCrew.Stop();
        for (std::unique_ptr<THelper>& Helper : FHelpers)
            FPool->Withdraw(*Helper);
    }

private:
    TCrew& FCrew;
    TWorkerPool* FPool; // none without helpers
    std::vector<std::unique_ptr<THelper>>& FHelpers;
};

// Runs Call, a libpng call that may end in libpng's error, with a jump target of its own in
// this frame: false when it jumped. The encode's own target is put back either way. Call's
// frames must hold nothing with a destructor, as everything libpng may jump across.
bool CallLibpng(png_structp Png, void (*Call)(void*), void* Context) {
    std::jmp_buf& Target = png_jmpbuf(Png);
    std::jmp_buf Outer;
    std::memcpy(&Outer, &Target, sizeof(std::jmp_buf));
    bool Returned = false;
    if (setjmp(Target) == 0) {
        Call(Context);
        Returned = true;
    }
    std::memcpy(&Target, &Outer, sizeof(std::jmp_buf));
    return Returned;
}

template <typename F> bool InLibpng(png_structp Png, F& Call) {
    return CallLibpng(
        Png, [](void* Context) { (*static_cast<F*>(Context))(); }, &Call);
}

png_const_bytep ChunkType(const char (&Name)[5]) {
    return reinterpret_cast<png_const_bytep>(Name);
}

// Cuts the zlib stream into IDAT chunks of IdatBytes, as libpng's writer does.
class TIdatWriter {
public:
    explicit TIdatWriter(png_structp Png) : FPng(Png) {}

    bool Put(const uint8_t* Data, size_t Size) {
        while (Size > 0) {
            if (FFill == 0 && Size >= IdatBytes) {
                if (!Chunk(Data, IdatBytes))
                    return false;
                Data += IdatBytes;
                Size -= IdatBytes;
                continue;
            }
            const size_t Piece = std::min(IdatBytes - FFill, Size);
            std::memcpy(FBuffer + FFill, Data, Piece);
            FFill += Piece;
            Data += Piece;
            Size -= Piece;
            if (FFill == IdatBytes) {
                if (!Chunk(FBuffer, IdatBytes))
                    return false;
                FFill = 0;
            }
        }
        return true;
    }

    bool Finish() { return FFill == 0 || Chunk(FBuffer, FFill); }

private:
    bool Chunk(const uint8_t* Data, size_t Size) {
        auto Call = [&] { png_write_chunk(FPng, ChunkType("IDAT"), Data, Size); };
        return InLibpng(FPng, Call);
    }

    png_structp FPng;
    uint8_t FBuffer[IdatBytes];
    size_t FFill = 0;
};

} // namespace

size_t SetSegmentBytes(size_t Bytes) {
    return SegmentBytes.exchange(Bytes);
}

bool TakesImageData(const TImageData& Data) {
    TPlan Plan;
    return MakePlan(Data, Plan);
}

bool WriteImageData(png_structp Png, const TImageData& Data) {
    TPlan Plan;
    if (!MakePlan(Data, Plan))
        throw Exception("Cannot write PNG: the image data is not for the segmented writer");
    const uint32_t Wanted =
        std::min(Data.Threads == 0 ? HardwareThreads() : Data.Threads, Plan.Segments);
    // A save on the calling thread alone leaves the pool unstarted.
    TWorkerPool* const Pool = Wanted > 1 ? &TWorkerPool::Shared() : nullptr;
    const uint32_t Threads = Pool != nullptr ? std::min(Wanted, Pool->Workers() + 1) : 1;

    std::vector<std::unique_ptr<TEngine>> Engines;
    for (uint32_t I = 0; I < Threads; ++I)
        Engines.push_back(std::make_unique<TEngine>(Data, Plan));
    const size_t SegmentLength = size_t(Plan.RowsPerSegment) * Plan.Stride;
    const size_t OutSize = deflateBound(&Engines[0]->Z, uLong(SegmentLength)) + 1024;
    std::vector<std::unique_ptr<TSlot>> Slots;
    for (uint32_t I = 0; I < std::min(Plan.Segments, 2 * Threads); ++I)
        Slots.push_back(std::make_unique<TSlot>(OutSize));

    TCrew Crew(Data, Plan, Engines, Slots);
    std::vector<std::unique_ptr<THelper>> Helpers;
    for (uint32_t I = 1; I < Threads; ++I)
        Helpers.push_back(std::make_unique<THelper>(Crew, *Engines[I]));
    const TCrewStop Stop(Crew, Pool, Helpers);
    for (std::unique_ptr<THelper>& Helper : Helpers)
        Pool->Submit(*Helper);

    TIdatWriter Writer(Png);
    uint8_t Header[2];
    ZlibHeader(Data.Level, Header);
    if (!Writer.Put(Header, sizeof Header))
        return false;
    uLong Adler = 1;
    int MaxIndex = 0;
    for (uint32_t Segment = 0; Segment < Plan.Segments; ++Segment) {
        const TSlot& Slot = Crew.NextInOrder();
        if (Slot.Failed)
            throw Exception("Cannot write PNG: zlib failed to compress the image data");
        Adler = adler32_combine(Adler, Slot.Adler, z_off_t(Slot.FilteredBytes));
        MaxIndex = std::max(MaxIndex, Slot.MaxIndex);
        const bool Written = Writer.Put(Slot.Out.Data(), Slot.OutBytes);
        Crew.Release();
        if (!Written)
            return false;
        if (Data.RowDone != nullptr) {
            const uint32_t First = Crew.FirstRowOf(Segment), End = Crew.EndRowOf(Segment);
            auto Report = [&] {
                for (uint32_t Y = First; Y < End; ++Y)
                    Data.RowDone(Png, Y + 1, 0);
            };
            if (!InLibpng(Png, Report))
                return false;
        }
    }
    const uint8_t Trailer[4] = {uint8_t(Adler >> 24), uint8_t(Adler >> 16), uint8_t(Adler >> 8),
                                uint8_t(Adler)};
    if (!Writer.Put(Trailer, sizeof Trailer) || !Writer.Finish())
        return false;
    // libpng's check at png_write_end, with its comparison.
    if (Data.ColorType == PNG_COLOR_TYPE_PALETTE && MaxIndex > Data.PaletteCount) {
        auto Refuse = [&] { png_error(Png, "Wrote palette index exceeding num_palette"); };
        return InLibpng(Png, Refuse);
    }
    return true;
}

void WriteTimeAndEnd(png_structp Png, const png_time& Time) {
    // png_write_tIME drops a time outside these ranges with a warning.
    const bool Valid = Time.month >= 1 && Time.month <= 12 && Time.day >= 1 && Time.day <= 31 &&
                       Time.hour <= 23 && Time.second <= 60;
    if (Valid) {
        const uint8_t Data[7] = {uint8_t(Time.year >> 8),
                                 uint8_t(Time.year),
                                 Time.month,
                                 Time.day,
                                 Time.hour,
                                 Time.minute,
                                 Time.second};
        png_write_chunk(Png, ChunkType("tIME"), Data, sizeof Data);
    }
    png_write_chunk(Png, ChunkType("IEND"), nullptr, 0);
}
