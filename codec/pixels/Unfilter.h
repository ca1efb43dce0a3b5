#pragma once
// Reversing the row filters of PNG image data (PNG standard, section 9), out of place: the
// filtered bytes stay as they are and the row they stand for is written beside them.

#include <cstddef>
#include <cstdint>

// PNG standard 9.2: filter types 0 to 4; a higher one is damage.
inline constexpr uint8_t PngLastFilterType = 4;

// Dst receives the Bytes of the row whose filtered form is Src, given the row before it as
// Prev (zeros above the first row) and the bytes per complete pixel, at least 1. Filter is at
// most PngLastFilterType. Dst may not overlap Src or Prev.
void UnfilterRow(uint8_t Filter, const uint8_t* Src, const uint8_t* Prev, uint8_t* Dst,
                 size_t Bytes, unsigned PixelBytes);

// The same, one byte at a time everywhere, for processors without the vector versions and to
// check them.
void UnfilterRowPlain(uint8_t Filter, const uint8_t* Src, const uint8_t* Prev, uint8_t* Dst,
                      size_t Bytes, unsigned PixelBytes);
