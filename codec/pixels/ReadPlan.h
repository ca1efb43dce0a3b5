#pragma once
// Every decision of a decode about its rows, taken once from the header's facts before
// libpng reads a row: which of libpng's transformations run, what the codec's own row
// transform does, what the image object keeps. A plain value; the decoder applies it with
// libpng calls only.

#include "codec/pixels/PngGamma.h"

// The gamma of the screen every decode corrects towards.
inline constexpr double PngScreenGamma = 2.2;

// What libpng's png_read_info leaves known about the image.
struct THeaderFacts {
    int ColorType = 0;
    int BitDepth = 0;
    bool Interlaced = false;      // Adam7
    bool HasTransparency = false; // a tRNS chunk libpng accepted
    double FileGamma = 0.0;       // of a gAMA chunk libpng accepted; 0 without one
    // The most significant bits sBIT gives a colour channel (the grey one for grey images)
    // as libpng accepted it; 0 without sBIT.
    unsigned SignificantBits = 0;
};

struct TReadPlan {
    // libpng's transformations, each one call.
    bool ExpandPalette = false; // png_set_expand: palette indices become RGB
    bool ExpandGrey = false;    // png_set_expand_gray_1_2_4_to_8
    bool TrnsToAlpha = false;   // png_set_tRNS_to_alpha
    bool GreyToRgb = false;     // png_set_gray_to_rgb
    bool InvertAlpha = true;    // png_set_invert_alpha: 0 is opaque in the buffer
    bool BytePerSample = false; // png_set_packing
    bool SwapBytes = false;     // png_set_swap: 16-bit samples little-endian
    // The codec's own last row step (RowTransform.h): palette and grey rows widened to RGB
    // there rather than by libpng, and the gamma table applied to the colour samples.
    bool Widen = false;
    bool CorrectSamples = false;
    TGammaPlan Gamma;
    // Rows that stay palette indices: the object keeps a copy of the palette.
    bool KeepPalette = false;
    // The codec places the Adam7 passes' pixels itself.
    bool PlacePasses = false;

    // What the row transform makes of a pixel, for png_set_user_transform_info: RGB of the
    // image's sample depth when it widens, else the layout libpng leaves (0, 0).
    int TransformDepth = 0;
    int TransformChannels = 0;

    bool HasRowTransform() const { return Widen || CorrectSamples; }
};

TReadPlan PlanRead(const THeaderFacts& Facts, bool ExpandToRGB);
