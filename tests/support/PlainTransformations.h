#pragma once
// The codec's display transformations as plain libpng calls, for the decodes that tests and
// benchmarks compare the codec against. Call it from the frame that holds the jump buffer: it
// creates nothing with a destructor.

#include <png.h>

namespace plain {

// Reads up to the image data and prepares libpng's own transformations; Height is the
// image's row count. Gamma false leaves out the gamma step, for measuring what it costs.
inline void ReadInfoWithDisplayTransformations(png_structp Png, png_infop Info, bool ExpandToRGB,
                                               png_uint_32& Height, bool Gamma = true) {
    png_read_info(Png, Info);
    png_uint_32 Width = 0;
    int Depth = 0, Type = 0, Interlace = 0;
    png_get_IHDR(Png, Info, &Width, &Height, &Depth, &Type, &Interlace, nullptr, nullptr);
    if (Type == PNG_COLOR_TYPE_PALETTE && ExpandToRGB)
        png_set_expand(Png);
    if (Type == PNG_COLOR_TYPE_GRAY && Depth < 8)
        png_set_expand_gray_1_2_4_to_8(Png);
    if (png_get_valid(Png, Info, PNG_INFO_tRNS) == PNG_INFO_tRNS)
        png_set_tRNS_to_alpha(Png);
    if (ExpandToRGB && (Type == PNG_COLOR_TYPE_GRAY || Type == PNG_COLOR_TYPE_GRAY_ALPHA))
        png_set_gray_to_rgb(Png);
    double FileGamma = 0.0;
    if (Gamma && png_get_gAMA(Png, Info, &FileGamma) != 0)
        png_set_gamma(Png, 2.2, FileGamma);
    png_set_invert_alpha(Png);
    if (Depth < 8)
        png_set_packing(Png);
    if (Depth == 16)
        png_set_swap(Png);
    if (Interlace == PNG_INTERLACE_ADAM7)
        png_set_interlace_handling(Png);
    png_read_update_info(Png, Info);
}

} // namespace plain
