#pragma once
// The codec's own last step on every decoded row (libpng's user transform): the gamma table
// applied to the colour samples, then palette lookup or grey-to-RGB widening, the result
// png_set_expand and png_set_gray_to_rgb would give.

#include <cstdint>

#include "codec/PngConstants.h"
#include "codec/pixels/PngGamma.h"

struct TReadPlan;

// What the step does to the rows of one decode.
struct TRowTransform {
    bool Widen = false;          // palette or grey rows become RGB here
    bool Palette = false;        // by palette lookup
    bool CorrectSamples = false; // the gamma table applies to the rows' samples
    // The bytes 0, red, green, blue of each palette entry, gamma-corrected.
    uint32_t Entries[PngMaxPaletteEntries] = {};
    TGammaCorrection Gamma;
};

// The step as the plan has it, its gamma table fetched; before the first row.
void PrepareRowTransform(TRowTransform& Rows, const TReadPlan& Plan, int ColorType);

// The palette for widened rows, red, green and blue per entry, after png_read_update_info:
// corrected as libpng corrects its entries.
void SetWidenedPalette(TRowTransform& Rows, const uint8_t (*Entries)[3], int Count);

// One row as it reaches the step; widening leaves it RGB.
struct TRowShape {
    uint32_t Width = 0;
    int BitDepth = 0;
    int ColorType = 0;
    unsigned Channels = 0;
};

void TransformRow(const TRowTransform& Rows, TRowShape& Row, uint8_t* Data);
