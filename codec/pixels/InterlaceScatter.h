#pragma once
// Places the pixels of one reduced Adam7 pass row into the image row they belong to (PNG
// 8.2), pixels of whole bytes only.

#include <cstddef>
#include <cstdint>

// Pixel I of Source goes to the column of pass Pass's pixel I in Target; the other
// pixels of Target are left as they are.
void ScatterPassRow(const uint8_t* Source, uint8_t* Target, int Pass, uint32_t PassWidth,
                    size_t PixelBytes) noexcept;
