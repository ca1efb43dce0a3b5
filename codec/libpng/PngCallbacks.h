#pragma once
// The bridge between libpng and platform streams: libpng's data, flush and row status
// callbacks, each working in the operation its structure carries (PngOperation.h), and the
// module state that mirrors the running operation.

#include <cstddef>
#include <cstdint>
#include <string>

#include <png.h>

#include "platform/Progress.h"

class TStream;
class TPngImage;

// Largest single transfer between libpng and a stream; larger requests are split. Image
// data comes in pieces of at most 8192 bytes, libpng's compression buffer; the one byte more
// is the bridge's own limit from the start (a buffer indexed 0 to 8192), kept so that a
// stream sees a long text in the same pieces as ever.
constexpr size_t IoBufferSize = 8193;

// The module state, per thread: the stream and image of the innermost decode or encode
// running on this thread (nothing outside any), and when the last running event of this
// thread had returned. A mirror for embedding code and tests to look at: each operation
// sets it when it starts and puts the stream and image back when it ends, so an operation
// inside another one's event leaves the outer one's state as it was. No callback reads
// it. constinit lets other units reach them directly, with no per-access initialisation
// wrapper (whose null check GCC 12 miscompiles under -fsanitize=undefined).
extern constinit thread_local TStream* CurrentStream;
extern constinit thread_local TPngImage* CurrentImage;
// Each operation starts its throttle from here, so it carries over from one to the next.
extern constinit thread_local uint32_t LastProgressTick;

// Every progress event of a decode or encode: starting, running and ending.
void RaiseProgress(TPngImage& Image, TProgressStage Stage, uint8_t Percent, const std::string& Msg);

extern "C" {
void PngReadData(png_structp png_ptr, png_bytep data, png_size_t length);
void PngWriteData(png_structp png_ptr, png_bytep data, png_size_t length);
void PngFlushData(png_structp png_ptr);
void PngRowProgress(png_structp png_ptr, png_uint_32 row_number, int pass);
// Call the image's OnReadRow / OnWriteRow hook, keeping its exceptions out of libpng.
void PngReadRowHook(png_structp png_ptr, png_uint_32 row_number, int pass);
void PngWriteRowHook(png_structp png_ptr, png_uint_32 row_number, int pass);
}
