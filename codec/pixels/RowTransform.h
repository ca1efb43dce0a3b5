#pragma once
// The codec's own last step on every decoded row, installed as libpng's user transform:
// the gamma table applied to the colour samples, then palette lookup or grey-to-RGB
// widening, the result png_set_expand and png_set_gray_to_rgb would give.

#include <cstdint>

#include <png.h>

#include "codec/PngConstants.h"
#include "codec/pixels/PngGamma.h"

struct TReadPlan;

// What the step does to the rows of one decode; the operation's Rows (PngOperation.h).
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

// The palette for widened rows, after png_read_update_info: corrected as libpng corrects
// its entries.
void SetWidenedPalette(TRowTransform& Rows, const png_color* Entries, int Count);

extern "C" {
// libpng's user transform callback; finds the step in the operation of png_ptr.
void PngTransformRow(png_structp png_ptr, png_row_infop Row, png_bytep Data);
}
