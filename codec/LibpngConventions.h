#pragma once
// libpng's numbering where the codec's public fields and callbacks meet it, free of <png.h>;
// the encoder checks each against libpng's own name.

#include <cstdint>

// The filter mask of png_set_filter (the image's WriteFilters): PNG filter type N
// (https://www.w3.org/TR/PNG/#9Filter-types) as the bit 0x08 << N.
inline constexpr int32_t PngFilterNone = 0x08;
inline constexpr int32_t PngFilterSub = 0x10;
inline constexpr int32_t PngFilterUp = 0x20;
inline constexpr int32_t PngFilterAverage = 0x40;
inline constexpr int32_t PngFilterPaeth = 0x80;

// The row number libpng passes to a row status callback (OnReadRow, the progress) for "no
// row". PNG's four-byte values stop at 2^31 - 1, so no row has this number or any above it:
// https://www.w3.org/TR/PNG/#7Integers-and-byte-order
inline constexpr uint32_t PngNoRowNumber = 0x80000000u;
