#pragma once
// libpng's gamma correction towards the display, done outside libpng: the same tables,
// computed with libpng's own arithmetic, built once per process and shared by every decode
// with the same parameters.

#include <cstdint>
#include <memory>

// libpng's fixed-point gamma: the value times 100000.
using TFixedGamma = int32_t;

// The fixed-point value png_set_gamma makes of a gamma given as a double: below 128 it is
// a plain value, from 128 on it is taken as fixed point already. False where png_set_gamma
// would refuse it.
bool FixedGammaOf(double Gamma, TFixedGamma& Fixed);

struct TGammaTable8 {
    uint8_t Map[256];
};

// libpng indexes its 16-bit table by the high byte and the shifted low byte; this one is
// indexed by the whole sample, with the same value in every entry.
struct TGammaTable16 {
    uint16_t Map[65536];
};

// What libpng's gamma step does to the colour samples of one image; no table where it
// leaves them as they are. Alpha is never corrected.
struct TGammaCorrection {
    std::shared_ptr<const TGammaTable8> Table8;   // bit depth 8 or less, and palette entries
    std::shared_ptr<const TGammaTable16> Table16; // bit depth 16
};

// The correction libpng applies after png_set_gamma(Screen, File) to an image of the given
// bit depth. SigBits is the largest significant-bit count of the colour channels in the
// image's sBIT chunk as libpng accepted it (the grey one for grey images), 0 without one.
TGammaCorrection GammaCorrectionFor(TFixedGamma File, TFixedGamma Screen, int BitDepth,
                                    unsigned SigBits);
