#pragma once
// How the own writer cuts the image data: rows in PNG's layout, filtered and cut into
// segments of a fixed number of rows, each compressed into a raw deflate stream primed with
// the data before it. The plan depends only on the image and its settings.

#include <cstddef>
#include <cstdint>

#include "codec/deflate/RowFilter.h"

// The image data as the encoder hands it over; rows as the buffer holds them.
struct TImageData {
    const uint8_t* const* Rows = nullptr;
    uint32_t Width = 0;
    uint32_t Height = 0;
    int BitDepth = 0;
    int ColorType = 0;
    bool InvertAlpha = false;
    int Interlace = 0;
    int Level = 0;
    int32_t Filters = 0;
    uint32_t Threads = 0; // 0 for the hardware's threads
};

// Filtered bytes per segment: a constant, so that the output is the same on every machine.
inline constexpr size_t DefaultSegmentBytes = size_t(256) << 10;
// deflate's window: each segment's stream is primed with this much of the data before it.
inline constexpr size_t WindowBytes = 32768;

struct TSegmentPlan {
    TRowLayout Layout;
    size_t Stride = 0; // filter type byte and row
    int Mask = 0;
    int Strategy = 0;
    uint32_t Height = 0;
    uint32_t RowsPerSegment = 0;
    uint32_t Segments = 0;
    uint32_t LeadRows = 0; // rows before a segment that hold its dictionary, at most

    uint32_t FirstRowOf(uint32_t Segment) const { return Segment * RowsPerSegment; }
    uint32_t EndRowOf(uint32_t Segment) const;
    // The last segment that reads rows of this one (for its dictionary or its first row's
    // filters), and the most segments past any one that do.
    uint32_t LastReaderOf(uint32_t Segment) const;
    uint32_t ReadersAhead() const { return (RowsPerSegment + LeadRows) / RowsPerSegment; }
};

// False for image data the own writer leaves to libpng's (interlaced, one segment or less,
// settings libpng refuses or reads its own way).
bool MakePlan(const TImageData& Data, TSegmentPlan& Plan);

// The zlib stream header that deflate writes at this level (RFC 1950).
void ZlibHeader(int Level, uint8_t Header[2]);

// Test hook: the segment size in filtered bytes (a small one sends small images through
// the own writer, SIZE_MAX none). Returns the previous size.
size_t SetSegmentBytes(size_t Bytes);
