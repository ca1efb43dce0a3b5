#pragma once
// The codec's own last row transformation: palette lookup and grey-to-RGB widening, the
// result of png_set_expand and png_set_gray_to_rgb, and libpng's gamma correction of the
// colour samples, with tables shared between decodes.

#include <cstdint>

#include <png.h>

#include "codec/PngConstants.h"
#include "codec/PngGamma.h"

struct TRowTransform {
    bool Widen = false;          // palette or grey rows become RGB here
    bool Palette = false;        // the image has a palette
    bool CorrectSamples = false; // the gamma correction applies to the rows' samples
    // The bytes 0, red, green, blue of each palette entry.
    uint32_t Entries[PngMaxPaletteEntries] = {};
    TGammaCorrection Gamma;
};

// Takes over libpng's gamma step for png_set_gamma(Screen, File) on an image of this colour
// type and depth. False where libpng would refuse the values: its own step must run then.
bool TakeGammaStep(TRowTransform& Rows, png_structp Png, png_infop Info, double Screen, double File,
                   int ColorType, int BitDepth, bool ExpandToRGB);

// Whether the rows need the transformation at all.
bool IsRowTransformNeeded(const TRowTransform& Rows);

// Before png_read_update_info; Rows must outlive the decode.
void InstallRowTransform(png_structp Png, TRowTransform& Rows, int BitDepth);

// The palette for widened rows, gamma-corrected as libpng corrects its entries.
void SetWidenedPalette(TRowTransform& Rows, const png_color* Entries, int Count);
