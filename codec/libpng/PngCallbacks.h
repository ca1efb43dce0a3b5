#pragma once
// libpng's callbacks of an operation: data, flush, row status and the row transform, each
// working in the context its structure carries (PngContext.h).

#include <cstddef>
#include <cstdint>
#include <string>

#include <png.h>

#include "platform/Progress.h"

class TPngImage;
enum class TPngDirection;

// Largest single transfer between libpng and a stream; larger requests (a long text) are
// split. Image data comes in pieces of at most 8192 bytes, libpng's compression buffer.
constexpr size_t IoBufferSize = 8193;

// Every progress event of a decode or encode: starting, running and ending.
void RaiseProgress(TPngImage& Image, TProgressStage Stage, uint8_t Percent, const std::string& Msg);

// The one row status callback of an operation on Image: the throttled progress when
// OnProgress is assigned, else the image's row hook of that direction; nullptr for none.
png_read_status_ptr RowCallbackFor(const TPngImage& Image, TPngDirection Direction);

extern "C" {
void PngReadData(png_structp png_ptr, png_bytep data, png_size_t length);
void PngWriteData(png_structp png_ptr, png_bytep data, png_size_t length);
void PngFlushData(png_structp png_ptr);
void PngRowProgress(png_structp png_ptr, png_uint_32 row_number, int pass);
// Call the image's OnReadRow / OnWriteRow hook, keeping its exceptions out of libpng.
void PngReadRowHook(png_structp png_ptr, png_uint_32 row_number, int pass);
void PngWriteRowHook(png_structp png_ptr, png_uint_32 row_number, int pass);
// libpng's user transform: the context's row transform on one row.
void PngTransformRow(png_structp png_ptr, png_row_infop Row, png_bytep Data);
}
