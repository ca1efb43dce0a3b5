#pragma once
// The encoder's own writer of the image data, for non-interlaced images of more than one
// segment: the filtered rows are cut into segments of a fixed number of rows, each
// compressed on its own (on the shared workers and the calling thread) into a raw deflate
// stream primed with the 32 KiB of filtered data before it, and the streams joined into one
// zlib stream. The output depends only on the image and its settings, never on the number
// of threads or their timing. Everything that reaches the stream or the row callback
// happens on the calling thread, in row order.

#include <cstddef>
#include <cstdint>

#include <png.h>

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
    int PaletteCount = 0;
    uint32_t Threads = 0; // 0 for the hardware's threads
    png_write_status_ptr RowDone = nullptr;
};

// Filtered bytes per segment: a constant, so that the output is the same on every machine.
inline constexpr size_t DefaultSegmentBytes = size_t(256) << 10;

// Whether this writer takes the image data; libpng's own writer keeps everything else
// (interlaced images, one segment or less, settings libpng refuses or reads its own way).
bool TakesImageData(const TImageData& Data);

// Writes the IDAT chunks (at most 8192 data bytes each, as libpng's writer does) and calls
// RowDone after each row in order. False when libpng ended a call with its error (a refused
// transfer, a failing stream, a failing callback, a palette index beyond the palette): the
// failure is then recorded in the operation. Throws on failures of its own. Returns only
// once no worker works for it any more.
bool WriteImageData(png_structp Png, const TImageData& Data);

// After WriteImageData: tIME as png_write_end writes it (none for a time libpng refuses),
// then IEND. May end in libpng's error.
void WriteTimeAndEnd(png_structp Png, const png_time& Time);

// Test hook: the segment size in filtered bytes (a small one sends small images through
// this writer, SIZE_MAX none). Returns the previous size.
size_t SetSegmentBytes(size_t Bytes);
