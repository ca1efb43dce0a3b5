#include "codec/pixels/InterlaceScatter.h"

#include <cstring>
#include <iterator>
#include <type_traits>

namespace {

// https://www.w3.org/TR/PNG/#8Interlace: the first column of each Adam7 pass and the
// distance between its columns.
constexpr uint32_t PassStartColumn[] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t PassColumnStep[] = {8, 8, 4, 4, 2, 2, 1};

// Count pixels of Bytes each, Step bytes apart in Target.
template <typename TBytes>
void ScatterPixels(const uint8_t* Source, uint8_t* Target, size_t Step, uint32_t Count,
                   TBytes Bytes) noexcept {
    for (uint32_t I = 0; I < Count; ++I, Source += Bytes, Target += Step)
        std::memcpy(Target, Source, Bytes);
}

// The common pixel sizes as compile-time constants, so that each copy compiles to a move
// or two.
using TScatterFixed = void (*)(const uint8_t*, uint8_t*, size_t, uint32_t) noexcept;
template <size_t Bytes>
void ScatterFixed(const uint8_t* Source, uint8_t* Target, size_t Step, uint32_t Count) noexcept {
    ScatterPixels(Source, Target, Step, Count, std::integral_constant<size_t, Bytes>{});
}
constexpr TScatterFixed ByPixelBytes[] = {
    nullptr, ScatterFixed<1>, ScatterFixed<2>, ScatterFixed<3>, ScatterFixed<4>,
    nullptr, ScatterFixed<6>, nullptr,         ScatterFixed<8>,
};

} // namespace

void ScatterPassRow(const uint8_t* Source, uint8_t* Target, int Pass, uint32_t PassWidth,
                    size_t PixelBytes) noexcept {
    const size_t Offset = size_t(PassColumnStep[Pass]);
    Target += size_t(PassStartColumn[Pass]) * PixelBytes;
    // The last pass holds every column of its rows.
    if (Offset == 1) {
        std::memcpy(Target, Source, size_t(PassWidth) * PixelBytes);
        return;
    }
    const size_t Step = Offset * PixelBytes;
    if (PixelBytes < std::size(ByPixelBytes) && ByPixelBytes[PixelBytes] != nullptr)
        return ByPixelBytes[PixelBytes](Source, Target, Step, PassWidth);
    ScatterPixels(Source, Target, Step, PassWidth, PixelBytes);
}
