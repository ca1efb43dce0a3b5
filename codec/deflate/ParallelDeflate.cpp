/*
 * Joins separately compressed segments of an image's rows into one zlib stream: a header, the
 * segments' output in order, then the Adler-32 of the filtered bytes. WriteImageData makes the
 * plan, one engine per thread and a set of slots, then takes slots from the crew segment by
 * segment and passes their bytes to the IDAT writer. The report is kept per thread, so it has to
 * be read on the thread that wrote.
 */
#include "codec/deflate/ParallelDeflate.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <zlib.h>

#include "codec/deflate/Crew.h"
#include "codec/deflate/WorkerPool.h"
#include "platform/Exception.h"

namespace {

thread_local TImageDataReport Report;

} // namespace

TImageDataReport LastImageDataReport() {
    return Report;
}

bool TakesImageData(const TImageData& Data) {
    TSegmentPlan Plan;
    return MakePlan(Data, Plan);
}

void WriteImageData(const TImageData& Data, TChunkSink& Sink, bool ReportRows) {
    TSegmentPlan Plan;
    if (!MakePlan(Data, Plan))
        throw Exception("Cannot write PNG: the image data is not for the segmented writer");
    // Counted only once the plan is accepted: a refused image leaves the report as it was.
    ++Report.Writes;
    Report.Threads = 1;
    Report.Segments = Plan.Segments;
    Report.SegmentsByHelpers = 0;
    const uint32_t Wanted =
        std::min(Data.Threads == 0 ? HardwareThreads() : Data.Threads, Plan.Segments);
    // A save on the calling thread alone leaves the pool unstarted.
    TWorkerPool* const Pool = Wanted > 1 ? TWorkerPool::Shared() : nullptr;
    // The calling thread works too: 8 wanted threads with a pool of 4 workers give 5.
    const uint32_t Threads = Pool != nullptr ? std::min(Wanted, Pool->Workers() + 1) : 1;

    // Declared before the crew, which its helpers use until it has taken them back.
    std::vector<std::unique_ptr<TEngine>> Engines;
    for (uint32_t I = 0; I < Threads; ++I)
        Engines.push_back(std::make_unique<TEngine>(Data, Plan));
    const size_t SegmentLength = size_t(Plan.RowsPerSegment) * Plan.Stride;
    // No segment has more rows than a full one, so one size serves all slots.
    const size_t OutSize = deflateBound(&Engines[0]->Z, uLong(SegmentLength)) + 1024;
    std::vector<std::unique_ptr<TSlot>> Slots;
    std::vector<TSlot*> SlotList;
    // Room for every segment that reads the rows of one being written, however small they are.
    const uint32_t SlotCount =
        std::min(Plan.Segments, std::max(2 * Threads, Plan.ReadersAhead() + 1));
    const size_t CopyBytes = ReportRows ? size_t(Plan.RowsPerSegment) * Plan.Layout.Length : 0;
    for (uint32_t I = 0; I < SlotCount; ++I) {
        Slots.push_back(std::make_unique<TSlot>(OutSize, CopyBytes));
        SlotList.push_back(Slots.back().get());
    }
    std::vector<std::unique_ptr<THelper>> Helpers;
    std::vector<THelper*> HelperList;
    // From 1, because engine 0 goes to the crew directly.
    for (uint32_t I = 1; I < Threads; ++I) {
        Helpers.push_back(std::make_unique<THelper>(*Engines[I]));
        HelperList.push_back(Helpers.back().get());
    }
    Report.Threads = Threads;
    TCrew Crew(Data, Plan, *Engines[0], SlotList.data(), SlotList.size(), Pool, HelperList.data(),
               HelperList.size(), ReportRows ? &Sink : nullptr);
    // The report holds what the helpers did however the save ends.
    struct TTally {
        // Declared after the crew and so destroyed before it, which keeps this reference valid
        // when an exception unwinds.
        TCrew& Crew;
        ~TTally() { Report.SegmentsByHelpers = Crew.SegmentsByHelpers(); }
    } Tally{Crew};

    TIdatWriter Writer(Sink);
    uint8_t Header[2];
    ZlibHeader(Data.Level, Header);
    Writer.Put(Header, sizeof Header);
    // The Adler-32 of no bytes is 1.
    uLong Adler = 1;
    for (uint32_t Segment = 0; Segment < Plan.Segments; ++Segment) {
        const TSlot& Slot = Crew.NextInOrder();
        if (Slot.Failed)
            throw Exception("Cannot write PNG: zlib failed to compress the image data");
        // Combining depends on order and on the length of the appended part, counted before
        // compression.
        Adler = adler32_combine(Adler, Slot.Adler, z_off_t(Slot.FilteredBytes));
        Writer.Put(Slot.Out.Data(), Slot.OutBytes);
        Crew.SlotWritten();
    }
    // zlib stores the checksum with its high byte first.
    const uint8_t Trailer[4] = {uint8_t(Adler >> 24), uint8_t(Adler >> 16), uint8_t(Adler >> 8),
                                uint8_t(Adler)};
    Writer.Put(Trailer, sizeof Trailer);
    Writer.Finish();
}
