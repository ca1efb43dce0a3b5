#pragma once
// Numbers the PNG format fixes, each with the section of the W3C PNG recommendation
// (https://www.w3.org/TR/PNG/) that fixes it. Free of <png.h>, so that PngImage.h can use
// them. libpng's own numbering is in LibpngConventions.h, the codec's choices in
// PngDefaults.h.

#include <cstdint>

// https://www.w3.org/TR/PNG/#11PLTE: one to 256 entries of red, green and blue.
inline constexpr int PngMaxPaletteEntries = 256;

// https://www.w3.org/TR/PNG/#13Sample-depth-rescaling: a grey level of 2 or 4 bits reaches
// 8 bits times (2^8 - 1) / (2^n - 1), which maps its largest value to 255 exactly as
// repeating its bits would. A bKGD grey level of such an image is stored at the image's depth.
inline constexpr unsigned PngGreyScale2To8 = 255 / 3;  // 85
inline constexpr unsigned PngGreyScale4To8 = 255 / 15; // 17

// https://www.w3.org/TR/PNG/#6Colour-values: the colour types, bits of colour (2) and alpha
// (4) beside the palette (3).
inline constexpr int PngColorTypeGrey = 0;
inline constexpr int PngColorTypeRgb = 2;
inline constexpr int PngColorTypePalette = 3;
inline constexpr int PngColorTypeGreyAlpha = 4;
inline constexpr int PngColorTypeRgbAlpha = 6;
inline constexpr int PngColorMaskColor = 2;
inline constexpr int PngColorMaskAlpha = 4;

// https://www.w3.org/TR/PNG/#6Colour-values: samples per pixel of each colour type (grey 0,
// RGB 2, palette index 3, grey with alpha 4, RGB with alpha 6); 0 for a type PNG lacks.
inline constexpr uint32_t PngSamplesPerPixel(int ColorType) {
    switch (ColorType) {
    case 0:
    case 3:
        return 1;
    case 4:
        return 2;
    case 2:
        return 3;
    case 6:
        return 4;
    default:
        return 0;
    }
}
