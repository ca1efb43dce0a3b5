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
