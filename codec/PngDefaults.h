#pragma once
// The codec's own choices: the settings an image object starts with and the constants of
// its decode and encode. None is fixed by the PNG format or by libpng.

#include <cstddef>
#include <cstdint>

#include "codec/LibpngConventions.h"

// The filters an encode lets libpng choose from row by row unless told otherwise.
inline constexpr int32_t PngDefaultWriteFilters = PngFilterNone | PngFilterSub | PngFilterUp;
// The zlib level an encode compresses at unless told otherwise: fast, and most of the gain.
inline constexpr int32_t PngDefaultCompressionLevel = 3;

// A decode compares this many leading signature bytes itself, and refuses a stream that
// does not start with them with its own message, before libpng reads on.
inline constexpr size_t PngSignatureBytesChecked = 4;

// Running progress events come more than this many milliseconds apart: often enough for a
// progress bar, rarely enough that a handler which repaints costs the decode nothing.
inline constexpr uint32_t PngProgressIntervalMs = 100;
