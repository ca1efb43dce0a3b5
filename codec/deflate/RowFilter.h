#pragma once
// PNG's row filters (https://www.w3.org/TR/PNG/#9Filters) and the choice among them, for the
// encoder's own writer: one buffer row brought into PNG's byte layout, then filtered.

#include <cstddef>
#include <cstdint>

// How a row of the buffer becomes a row of PNG samples: 16-bit samples stored low byte first
// are swapped, an alpha channel stored inverted (0 = opaque) is inverted back, as libpng's
// png_set_swap and png_set_invert_alpha do.
struct TRowLayout {
    size_t Length = 0;     // bytes of one PNG row, without the filter type byte
    size_t PixelBytes = 1; // the filters' distance to the byte on the left: at least 1
    bool Swap16 = false;
    size_t AlphaAt = 0;    // byte offset of the alpha sample within a pixel
    size_t AlphaBytes = 0; // 0 without an inverted alpha channel, else 1 or 2

    bool Converts() const { return Swap16 || AlphaBytes != 0; }
};

// Source's Length bytes in PNG's layout, into Target.
void ToPngLayout(const uint8_t* Source, uint8_t* Target, const TRowLayout& Layout);

// The mask of filter bits (PngFilterNone to PngFilterPaeth) that libpng's png_set_filter
// (method 0) keeps of Filters, stray bits included; -1 for values that it refuses.
int FilterMaskOf(int32_t Filters);

// The heuristic's sums of Row taken as it is, under Sub and under Up, in one pass: with
// Vector on SSE2 where the build has it, else byte by byte (the two agree).
void NoneSubUpSums(const uint8_t* Row, const uint8_t* Prior, size_t Length, size_t Bpp, bool Vector,
                   uint64_t Sums[3]);

// Out receives the filter type byte and the filtered Row (Length bytes) against Prior, the
// row above in PNG's layout (all zero above the first row). With one filter in Mask, that
// one; with several, the one whose bytes, taken as signed, have the least sum of absolute
// values, the lower type on a tie; with none, None. Scratch holds Length bytes.
void FilterRow(const uint8_t* Row, const uint8_t* Prior, const TRowLayout& Layout, int Mask,
               uint8_t* Out, uint8_t* Scratch);
