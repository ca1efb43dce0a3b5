#pragma once
// The threads of one save: the calling thread and the pool's workers that join it. Segments
// are claimed in order, each only while a slot is free for it, so at most two segments per
// thread are in flight (more when segments are smaller than the dictionary). A helper that finds
// nothing to claim waits, except while the calling thread runs a row handler: then it goes back to
// the pool, so that a slow handler holds no worker other saves could use, and is sent in again once
// the handler returns.
//
// Without row events the workers read the rows from the buffer. With them, the calling thread
// copies each row into its segment's slot, in row order, and raises the row's event right
// after; the workers read only the copies. So a handler's change to a row reported is never
// saved, and one to a row not reported yet always is, whatever the threads do meanwhile.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <zlib.h>

#include "codec/deflate/ChunkWriter.h"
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

// One compressed segment on its way to the stream, with the copy of its rows when the save
// raises row events.
struct TSlot {
    TSlot(size_t Size, size_t CopyBytes) : Copy(CopyBytes), Out(Size), Capacity(Size) {}

    TCodecBlock Copy;
    TCodecBlock Out;
    size_t Capacity;
    size_t OutBytes = 0;
    size_t FilteredBytes = 0;
    uLong Adler = 1;
    bool Failed = false;
    bool RowsRead = false; // guarded by the crew's lock, as is Done; kept with row events only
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
    // The helpers work in the pool; without a pool, the calling thread does all. With Rows,
    // each row's event goes there once the row is copied (the slots then hold copies).
    TCrew(const TImageData& Data, const TSegmentPlan& Plan, TEngine& Own, TSlot* const* Slots,
          size_t SlotCount, TWorkerPool* Pool, THelper* const* Helpers, size_t HelperCount,
          TChunkSink* Rows);
    TCrew(const TCrew&) = delete;
    TCrew& operator=(const TCrew&) = delete;
    // Stops and takes every helper back, whichever way the save ends.
    ~TCrew();

    // The calling thread: the next segment in datastream order, copying rows (raising their
    // events) and compressing segments itself while it is not ready.
    const TSlot& NextInOrder();
    // The segment returned last has been written: its slot takes another.
    void SlotWritten();

    // Segments compressed by helpers so far.
    uint32_t SegmentsByHelpers();

private:
    friend class THelper;
    // A helper: compresses segments while it can claim one, then leaves.
    void Help(THelper& Helper);
    TSlot& SlotOf(uint32_t Segment) const { return *FSlots[Segment % FSlotCount]; }
    bool Claim(uint32_t& Segment);
    // Whether the slot of the next segment to copy is free of rows a segment may still read;
    // else the first segment that has to read them first.
    bool CopyFree(uint32_t& Reader) const;
    void CopyRows(uint32_t Segment);
    void Publish(uint32_t Segment);
    // Around the row handlers: helpers with nothing to claim leave meanwhile.
    void EnterHandler();
    void LeaveHandler();
    const uint8_t* RowOf(uint32_t Y) const;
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
    TChunkSink* FRowSink;
    std::mutex FLock;
    std::condition_variable FInOrder;   // the next segment to write is done
    std::condition_variable FClaimable; // a slot freed, a handler began, or the save stops
    uint32_t FNext = 0;
    uint32_t FWritten = 0;
    uint32_t FCopied = 0; // segments whose rows are claimable: all without row events
    bool FStopped = false;
    bool FInHandler = false;
    size_t FSent = 0;    // helpers in the pool for this crew
    size_t FBusy = 0;    // of them, compressing a segment
    size_t FWaiting = 0; // of them, waiting for a segment to claim
    static constexpr uint32_t NoSegment = UINT32_MAX;
    uint32_t FAwaitedReader = NoSegment; // whose rows read the writer waits for
    uint32_t FByHelpers = 0;
};

// Test hook: segments compressed by pool workers in this process so far.
uint64_t SegmentsCompressedByHelpers();
