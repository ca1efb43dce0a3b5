#pragma once
// The encoder's own writer of the image data, for non-interlaced images of more than one
// segment (SegmentPlan.h): segments compressed on the shared workers and the calling thread
// and joined into one zlib stream, cut into IDAT chunks for a sink. The output depends only
// on the image and its settings, never on the number of threads or their timing; the sink
// is called on the calling thread alone, in datastream order. Palette indices are the
// caller's to check.

#include <cstdint>

#include "codec/deflate/ChunkWriter.h"
#include "codec/deflate/SegmentPlan.h"

// Whether this writer takes the image data.
bool TakesImageData(const TImageData& Data);

// Writes the IDAT chunks to Sink; with ReportRows, tells it of each row, in row order, once
// the row is read for the last time and before any later row is read. Throws on failures,
// the sink's included, and returns or throws only once no worker works for it any more.
void WriteImageData(const TImageData& Data, TChunkSink& Sink, bool ReportRows);

// Test hook: what the last WriteImageData of the calling thread did.
struct TImageDataReport {
    uint64_t Writes = 0;  // WriteImageData calls on this thread so far
    uint32_t Threads = 0; // the calling thread and the helpers it had
    uint32_t Segments = 0;
    uint32_t SegmentsByHelpers = 0;
};
TImageDataReport LastImageDataReport();
