#pragma once
// The threads of one save: the calling thread and the pool's workers that join it. Segments
// are claimed in order, each only while a slot is free for it, so at most two segments per
// thread are in flight (more when segments are smaller than the dictionary). A helper that finds no
// free slot waits for one, except while the calling thread runs a row handler: then it goes back to
// the pool, so that a slow handler holds no worker other saves could use, and is sent in again once
// the handler returns.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <zlib.h>

#include "codec/deflate/SegmentPlan.h"
#include "codec/deflate/WorkerPool.h"

// A block from the codec's allocator, under its test hook.
class TCodecBlock {
public:
    explicit TCodecBlock(size_t Size);
    TCodecBlock(const TCodecBlock&) = delete;
    TCodecBlock& operator=(const TCodecBlock&) = delete;
    ~TCodecBlock();
    uint8_t* Data() const { return FData; }

private:
    uint8_t* FData;
};

// What one thread needs to filter and compress a segment: a compressor and room for the
// segment's filtered rows with the rows before it that make its dictionary.
struct TEngine {
    TEngine(const TImageData& Data, const TSegmentPlan& Plan);
    TEngine(const TEngine&) = delete;
    TEngine& operator=(const TEngine&) = delete;
    ~TEngine();

    uint8_t* Converted(const TSegmentPlan& Plan, int Which) const {
        return Rows.Data() + size_t(Which) * Plan.Layout.Length;
    }
    uint8_t* Scratch(const TSegmentPlan& Plan) const { return Converted(Plan, 2); }
    uint8_t* Zero(const TSegmentPlan& Plan) const { return Converted(Plan, 3); }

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
    bool Failed = false;
    bool RowsRead = false; // guarded by the crew's lock, as is Done
    bool Done = false;
};

class TCrew;

// One pool worker's part in a save, with an engine of its own.
class THelper final : public TPoolTask {
public:
    explicit THelper(TEngine& Engine) : FEngine(Engine) {}
    void Run() noexcept override;

private:
    friend class TCrew;
    TCrew* FCrew = nullptr; // set by the crew that sends it
    TEngine& FEngine;
    bool FSent = false; // in the pool for this crew: guarded by the crew's lock
    THelper* FNextToSend = nullptr;
};

class TCrew {
public:
    // The helpers work in the pool; without a pool, the calling thread does all. TrackReads
    // for AwaitReadersOf.
    TCrew(const TImageData& Data, const TSegmentPlan& Plan, TEngine& Own, TSlot* const* Slots,
          size_t SlotCount, TWorkerPool* Pool, THelper* const* Helpers, size_t HelperCount,
          bool TrackReads);
    TCrew(const TCrew&) = delete;
    TCrew& operator=(const TCrew&) = delete;
    // Stops and takes every helper back, whichever way the save ends.
    ~TCrew();

    // The calling thread: the next segment in datastream order, compressing segments itself
    // while it is not ready.
    const TSlot& NextInOrder();
    // The segment returned last has been written: its slot takes another.
    void SlotWritten();
    // Returns once no segment will read rows of this written one any more, so that a row
    // handler may change them without touching the output.
    void AwaitReadersOf(uint32_t Segment);
    // Around the row handlers: helpers with nothing to claim leave meanwhile.
    void EnterHandler();
    void LeaveHandler();

    // Segments compressed by helpers so far.
    uint32_t SegmentsByHelpers();

private:
    friend class THelper;
    // A helper: compresses segments while it can claim one, then leaves.
    void Help(THelper& Helper);
    TSlot& SlotOf(uint32_t Segment) const { return *FSlots[Segment % FSlotCount]; }
    bool Claim(uint32_t& Segment);
    void Compress(uint32_t Segment, TEngine& Engine);
    // Marks helpers that have left as sent, as many as there are segments to claim; they are
    // sent with Send.
    THelper* HelpersToSend();
    void Send(THelper* List);

    const TImageData& FData;
    const TSegmentPlan& FPlan;
    TEngine& FOwn;
    TSlot* const* FSlots;
    size_t FSlotCount;
    TWorkerPool* FPool;
    THelper* const* FHelpers;
    size_t FHelperCount;
    bool FTrackReads;
    std::mutex FLock;
    std::condition_variable FInOrder;   // the next segment to write is done
    std::condition_variable FClaimable; // a slot freed, a handler began, or the save stops
    uint32_t FNext = 0;
    uint32_t FWritten = 0;
    bool FStopped = false;
    bool FInHandler = false;
    size_t FSent = 0; // helpers in the pool for this crew
    size_t FBusy = 0; // of them, compressing a segment
    static constexpr uint32_t NoSegment = UINT32_MAX;
    uint32_t FAwaitedReader = NoSegment; // whose rows read the writer waits for
    uint32_t FByHelpers = 0;
};

// Test hook: segments compressed by pool workers in this process so far.
uint64_t SegmentsCompressedByHelpers();
