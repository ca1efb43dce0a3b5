#pragma once
// Gamma correction towards the display, done by the codec instead of libpng: tables whose
// every entry comes out as libpng's own would, built once per process and shared by every
// decode with the same parameters.

#include <cstdint>
#include <memory>

// libpng's fixed-point gamma: the value times 100000.
using TFixedGamma = int32_t;

// The fixed-point value libpng makes of a positive gamma given as a double (png_set_gamma):
// a value below 128 is scaled, one of 128 or more is taken as fixed point already.
TFixedGamma FixedGammaOf(double Gamma);

// Which table corrects an image's colour samples. The 8-bit table maps levels 0 to 255. The
// 16-bit one looks at the significant bits of a sample only: a sample is reduced to its top
// 16 - DroppedBits bits, and each of those levels is scaled back to 16 bits and corrected.
enum class TGammaTableKind : uint8_t { None, Levels8, Samples16 };

struct TGammaPlan {
    TGammaTableKind Table = TGammaTableKind::None;
    TFixedGamma Exponent = 0; // of every entry: 1 / (file gamma x screen gamma)
    unsigned DroppedBits = 0; // 16-bit only: 0 to 8
};

// The table for an image of BitDepth whose file gamma is File, shown on a screen of gamma
// Screen (both positive). SignificantBits is what the image's sBIT chunk says of its colour
// channels (the most any of them has), 0 without one. None where libpng leaves the samples
// as they are.
TGammaPlan PlanGamma(TFixedGamma File, TFixedGamma Screen, int BitDepth, unsigned SignificantBits);

struct TGammaTable8 {
    uint8_t Map[256];
};

// Indexed by the whole sample, as it stands in the file.
struct TGammaTable16 {
    uint16_t Map[65536];
};

// The plan's table, one of the two or none.
struct TGammaCorrection {
    std::shared_ptr<const TGammaTable8> Table8;
    std::shared_ptr<const TGammaTable16> Table16;
};

// The shared table of Plan, built on first use.
TGammaCorrection GammaTablesFor(const TGammaPlan& Plan);
