/*
 * Spreads the packed pixels of one Adam7 pass row over the columns they hold in the full-width
 * row. ScatterPassRow takes the pass's first column and spacing from libpng's macros, then picks a
 * copy loop by pixel size. Bytes between the written pixels stay untouched, so passes can share
 * one target row.
 */
#include "codec/InterlaceScatter.h"

#include <cstring>

#include <png.h>

namespace {

// A fixed size lets each copy compile to a move or two.
template <size_t Bytes>
void ScatterPixels(const uint8_t* Source, uint8_t* Target, size_t Step, uint32_t Count) noexcept {
    for (uint32_t I = 0; I < Count; ++I, Source += Bytes, Target += Step)
        std::memcpy(Target, Source, Bytes);
}

void ScatterAnySize(const uint8_t* Source, uint8_t* Target, size_t Step, uint32_t Count,
                    size_t Bytes) noexcept {
    for (uint32_t I = 0; I < Count; ++I, Source += Bytes, Target += Step)
        std::memcpy(Target, Source, Bytes);
}

} // namespace

void ScatterPassRow(const uint8_t* Source, uint8_t* Target, int Pass, uint32_t PassWidth,
                    size_t PixelBytes) noexcept {
    const size_t Offset = size_t(PNG_PASS_COL_OFFSET(Pass));
    // Pass 1 starts at column 4 with a spacing of 8: at 3 bytes per pixel the first lands at byte
    // 12, the next at 36.
    Target += size_t(PNG_PASS_START_COL(Pass)) * PixelBytes;
    // The last pass holds every column of its rows.
    if (Offset == 1) {
        std::memcpy(Target, Source, size_t(PassWidth) * PixelBytes);
        return;
    }
    const size_t Step = Offset * PixelBytes;
    switch (PixelBytes) {
    case 1:
        return ScatterPixels<1>(Source, Target, Step, PassWidth);
    case 2:
        return ScatterPixels<2>(Source, Target, Step, PassWidth);
    case 3:
        return ScatterPixels<3>(Source, Target, Step, PassWidth);
    case 4:
        return ScatterPixels<4>(Source, Target, Step, PassWidth);
    case 6:
        return ScatterPixels<6>(Source, Target, Step, PassWidth);
    case 8:
        return ScatterPixels<8>(Source, Target, Step, PassWidth);
    default:
        // Same result for other sizes, with a length known only at run time.
        return ScatterAnySize(Source, Target, Step, PassWidth, PixelBytes);
    }
}
