#include "codec/deflate/Crew.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "codec/pixels/AllocationHook.h"
#include "platform/Exception.h"
#include "platform/Memory.h"

namespace {

std::atomic<uint64_t> HelperSegments{0};

// zlib's memory, through the same test hook as the codec's other requests. Only the calling
// thread sets a stream up; compressing takes nothing more.
voidpf ZlibAllocate(voidpf, uInt Items, uInt Size) {
    const size_t Bytes = size_t(Items) * Size;
    return AllocationAllowed(TAllocationSite::Libpng, Bytes) ? std::malloc(Bytes) : nullptr;
}

void ZlibFree(voidpf, voidpf Block) {
    std::free(Block);
}

} // namespace

uint32_t TCrew::SegmentsByHelpers() {
    const std::lock_guard<std::mutex> Hold(FLock);
    return FByHelpers;
}

uint64_t SegmentsCompressedByHelpers() {
    return HelperSegments.load();
}

TCodecBlock::TCodecBlock(size_t Size)
    : FData(static_cast<uint8_t*>(GetCodecMem(Size, TAllocationSite::Libpng))) {}

TCodecBlock::~TCodecBlock() {
    FreeMem(FData);
}

TEngine::TEngine(const TImageData& Data, const TSegmentPlan& Plan)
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

TEngine::~TEngine() {
    deflateEnd(&Z);
}

void THelper::Run() noexcept {
    FCrew->Help(*this);
}

TCrew::TCrew(const TImageData& Data, const TSegmentPlan& Plan, TEngine& Own, TSlot* const* Slots,
             size_t SlotCount, TWorkerPool* Pool, THelper* const* Helpers, size_t HelperCount,
             TChunkSink* Rows)
    : FData(Data), FPlan(Plan), FOwn(Own), FSlots(Slots), FSlotCount(SlotCount), FPool(Pool),
      FHelpers(Helpers), FHelperCount(Pool != nullptr ? HelperCount : 0), FRowSink(Rows),
      FCopied(Rows != nullptr ? 0 : Plan.Segments) {
    for (size_t I = 0; I < FHelperCount; ++I)
        FHelpers[I]->FCrew = this;
    THelper* List = nullptr;
    {
        const std::lock_guard<std::mutex> Hold(FLock);
        List = HelpersToSend();
    }
    Send(List);
}

TCrew::~TCrew() {
    {
        const std::lock_guard<std::mutex> Hold(FLock);
        FStopped = true;
    }
    FClaimable.notify_all();
    for (size_t I = 0; I < FHelperCount; ++I)
        FPool->Withdraw(*FHelpers[I]);
}

THelper* TCrew::HelpersToSend() {
    THelper* List = nullptr;
    if (FStopped || FInHandler)
        return List;
    const uint64_t Open = std::min<uint64_t>(FCopied, uint64_t(FWritten) + FSlotCount);
    const uint64_t Claimable = Open > FNext ? Open - FNext : 0;
    // Helpers compressing now claim again once done; those waiting or queued take the rest.
    for (size_t I = 0; I < FHelperCount && FSent - FBusy < Claimable; ++I) {
        THelper& Helper = *FHelpers[I];
        if (Helper.FSent)
            continue;
        Helper.FSent = true;
        ++FSent;
        Helper.FNextToSend = List;
        List = &Helper;
    }
    return List;
}

// Outside the crew's lock, which the helpers want first thing.
void TCrew::Send(THelper* List) {
    while (List != nullptr) {
        THelper* const Next = List->FNextToSend;
        FPool->Submit(*List);
        List = Next;
    }
}

void TCrew::Help(THelper& Helper) {
    std::unique_lock<std::mutex> Hold(FLock);
    for (;;) {
        uint32_t Segment = 0;
        if (Claim(Segment)) {
            ++FBusy;
            Hold.unlock();
            Compress(Segment, Helper.FEngine);
            Hold.lock();
            --FBusy;
            ++FByHelpers;
            HelperSegments.fetch_add(1, std::memory_order_relaxed);
            SlotOf(Segment).Done = true;
            if (Segment == FWritten)
                FInOrder.notify_one();
            continue;
        }
        // While the writer runs a handler no slot frees: back to the pool for other saves,
        // and sent in again afterwards. Otherwise a slot frees soon: wait for it here.
        if (FStopped || FNext >= FPlan.Segments || FInHandler)
            break;
        ++FWaiting;
        FClaimable.wait(Hold);
        --FWaiting;
    }
    Helper.FSent = false;
    --FSent;
}

// Once a row, so the waiting helpers are woken only when there are some.
void TCrew::EnterHandler() {
    bool Waiting = false;
    {
        const std::lock_guard<std::mutex> Hold(FLock);
        FInHandler = true;
        Waiting = FWaiting > 0;
    }
    if (Waiting)
        FClaimable.notify_all();
}

void TCrew::LeaveHandler() {
    THelper* List = nullptr;
    {
        const std::lock_guard<std::mutex> Hold(FLock);
        FInHandler = false;
        List = HelpersToSend();
    }
    Send(List);
}

// Copies first, which the helpers wait for. Then always the next segment when nobody has
// taken it, others only while the helpers sent in have slots enough to go on without the
// writer meanwhile.
const TSlot& TCrew::NextInOrder() {
    std::unique_lock<std::mutex> Hold(FLock);
    for (;;) {
        TSlot& Slot = SlotOf(FWritten);
        if (Slot.Done)
            return Slot;
        uint32_t Reader = NoSegment;
        if (FCopied < FPlan.Segments && CopyFree(Reader)) {
            const uint32_t Segment = FCopied;
            Hold.unlock();
            CopyRows(Segment);
            Hold.lock();
            continue;
        }
        const uint32_t Open = std::min<uint32_t>(FCopied, FWritten + uint32_t(FSlotCount));
        const size_t Free = Open > FNext ? Open - FNext : 0;
        uint32_t Segment = 0;
        if ((FNext == FWritten || Free > FSent) && Claim(Segment)) {
            Hold.unlock();
            Compress(Segment, FOwn);
            Hold.lock();
            SlotOf(Segment).Done = true;
            continue;
        }
        FAwaitedReader = Reader;
        FInOrder.wait(Hold);
        FAwaitedReader = NoSegment;
    }
}

void TCrew::SlotWritten() {
    THelper* List = nullptr;
    {
        const std::lock_guard<std::mutex> Hold(FLock);
        TSlot& Slot = SlotOf(FWritten);
        Slot.Done = Slot.RowsRead = false;
        ++FWritten;
        List = HelpersToSend();
    }
    FClaimable.notify_one();
    Send(List);
}

bool TCrew::Claim(uint32_t& Segment) {
    if (FStopped || FNext >= FCopied || FNext >= FWritten + FSlotCount)
        return false;
    Segment = FNext++;
    return true;
}

// The slot's last segment and those reading its rows (all copied before) must have read them.
bool TCrew::CopyFree(uint32_t& Reader) const {
    if (FCopied < FSlotCount)
        return true;
    const uint32_t Occupant = FCopied - uint32_t(FSlotCount);
    const uint32_t Last = FPlan.LastReaderOf(Occupant);
    for (uint32_t R = Occupant; R <= Last; ++R)
        if (R >= FWritten && (R >= FNext || !SlotOf(R).RowsRead)) {
            Reader = R;
            return false;
        }
    return true;
}

// Each row is copied, then reported: its handler may change any row, and only the rows not
// copied yet carry the change into the output.
void TCrew::CopyRows(uint32_t Segment) {
    const size_t Length = FPlan.Layout.Length;
    const uint32_t End = FPlan.EndRowOf(Segment);
    uint8_t* Copy = SlotOf(Segment).Copy.Data();
    for (uint32_t Y = FPlan.FirstRowOf(Segment); Y < End; ++Y, Copy += Length) {
        std::memcpy(Copy, FData.Rows[Y], Length);
        if (Y + 1 == End)
            Publish(Segment);
        struct THandler {
            TCrew& Crew;
            explicit THandler(TCrew& C) : Crew(C) { Crew.EnterHandler(); }
            ~THandler() { Crew.LeaveHandler(); }
        } InHandler(*this);
        FRowSink->RowRead(Y);
    }
}

void TCrew::Publish(uint32_t Segment) {
    THelper* List = nullptr;
    {
        const std::lock_guard<std::mutex> Hold(FLock);
        FCopied = Segment + 1;
        List = HelpersToSend();
    }
    FClaimable.notify_one();
    Send(List);
}

const uint8_t* TCrew::RowOf(uint32_t Y) const {
    if (FRowSink == nullptr)
        return FData.Rows[Y];
    const uint32_t Segment = Y / FPlan.RowsPerSegment;
    return SlotOf(Segment).Copy.Data() +
           size_t(Y - FPlan.FirstRowOf(Segment)) * FPlan.Layout.Length;
}

// Filters the segment's rows, with the rows before it for the dictionary, and compresses
// them into the segment's slot. Touches nothing but the engine, the slot and the rows (the
// copies, with row events).
void TCrew::Compress(uint32_t Segment, TEngine& Engine) {
    const TSegmentPlan& P = FPlan;
    const TRowLayout& Layout = P.Layout;
    TSlot& Slot = SlotOf(Segment);
    const uint32_t First = P.FirstRowOf(Segment);
    const uint32_t End = P.EndRowOf(Segment);
    const uint32_t Lead = std::min(First, P.LeadRows);

    int Turn = 0;
    auto InLayout = [&](uint32_t Y) -> const uint8_t* {
        if (!Layout.Converts())
            return RowOf(Y);
        uint8_t* Row = Engine.Converted(P, Turn);
        Turn ^= 1;
        ToPngLayout(RowOf(Y), Row, Layout);
        return Row;
    };
    const uint8_t* Prior = First - Lead > 0 ? InLayout(First - Lead - 1) : Engine.Zero(P);
    uint8_t* Out = Engine.Filtered.Data();
    for (uint32_t Y = First - Lead; Y < End; ++Y, Out += P.Stride) {
        const uint8_t* Row = InLayout(Y);
        FilterRow(Row, Prior, Layout, P.Mask, Out, Engine.Scratch(P));
        Prior = Row;
    }
    if (FRowSink != nullptr) {
        bool Awaited = false;
        {
            const std::lock_guard<std::mutex> Hold(FLock);
            Slot.RowsRead = true;
            Awaited = Segment == FAwaitedReader;
        }
        if (Awaited)
            FInOrder.notify_one();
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
        Ok = Last ? Result == Z_STREAM_END : Result == Z_OK && Z.avail_in == 0 && Z.avail_out != 0;
    }
    Slot.Failed = !Ok;
    Slot.OutBytes = Slot.Capacity - Z.avail_out;
    Slot.FilteredBytes = Bytes;
    Slot.Adler = adler32(1, Data, uInt(Bytes));
}
