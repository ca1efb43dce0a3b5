#pragma once
// What rendering defines for one pixel, written out once more for comparison.

#include <cstddef>
#include <cstdint>

#include "platform/Color.h"

// The mix of a sample with the bitmap's byte D under inverted alpha A: 0 shows the sample,
// 255 the background.
inline uint8_t ExpectedMix(uint8_t D, uint8_t Sample, uint8_t A, uint8_t Background) {
    if (A == 0)
        return Sample;
    if (A == 255)
        return Background;
    return uint8_t((uint32_t(D) * A + uint32_t(255 - A) * Sample) / 255);
}

// The bitmap bytes of the decoded pixel at P (Channels samples of one byte, or two low byte
// first when BitDepth is 16) over the bytes D the bitmap held before. Out may be D; bytes
// the pixel does not define are left as they are.
inline void ExpectedPixel(const uint8_t* P, int Channels, int BitDepth, TColor Background,
                          const uint8_t* D, uint8_t* Out) {
    const size_t Step = BitDepth == 16 ? 2 : 1;
    auto Sample = [&](int C) { return P[size_t(C) * Step + Step - 1]; }; // the high byte
    switch (Channels) {
    case 1:
        Out[0] = Sample(0);
        break;
    case 2:
        Out[0] = Sample(0);
        Out[1] = Sample(1);
        break;
    case 3:
        Out[0] = Sample(2);
        Out[1] = Sample(1);
        Out[2] = Sample(0);
        break;
    case 4:
        Out[0] = ExpectedMix(D[0], Sample(2), Sample(3), GetBValue(Background));
        Out[1] = ExpectedMix(D[1], Sample(1), Sample(3), GetGValue(Background));
        Out[2] = ExpectedMix(D[2], Sample(0), Sample(3), GetRValue(Background));
        break;
    }
}
