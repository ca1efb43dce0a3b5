#pragma once
// Row kernels behind TPngImage::DrawToBitmap, open to the tests and the benchmark.

#include <cstddef>
#include <cstdint>

#include "platform/Color.h"

namespace PngRender {

// One set of row operations; every set gives bit-identical results.
struct TRowKernels {
    const char* Name;
    // Count pixels of red, green, blue to blue, green, red.
    void (*CopyRgb)(uint8_t* Dest, const uint8_t* Src, size_t Count);
    // Count pixels of red, green, blue, inverted alpha a over blue, green, red bytes D:
    // a = 0 gives the image colour, a = 255 Background, any other a
    // D = (D * a + (255 - a) * sample) / 255, truncated.
    void (*MixRgba)(uint8_t* Dest, const uint8_t* Src, size_t Count, TColor Background);
};

// Plain C++, for every processor.
const TRowKernels& PortableKernels();
// SSSE3 (x86-64 processors that have it); null where there are none.
const TRowKernels* VectorKernels();
// The set DrawToBitmap uses: the vector set where available, else the portable one.
const TRowKernels& ActiveKernels();
// For the tests and benchmarks, which run every set: makes DrawToBitmap use Kernels and
// returns the set used before. The codec itself never calls it.
const TRowKernels& SetActiveKernels(const TRowKernels& Kernels);

// Bytes of paint memory the calling thread keeps for its next Draw (0 when none).
size_t KeptPaintBytes();

} // namespace PngRender
