#pragma once
// Small opaque RGB PNGs whose every pixel has its own colour, and a check that a bitmap
// shows one of them at its origin.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/Color.h"
#include "platform/Graphics.h"
#include "support/PngFixture.h"

// The colour of pixel (X, Y); Tint tells pictures of the same size apart.
inline TColor TintedColour(uint32_t X, uint32_t Y, uint8_t Tint) {
    const uint32_t Red = (40 * X + Tint) & 0xFF;
    const uint32_t Green = (70 * Y + 3 * Tint) & 0xFF;
    const uint32_t Blue = (90 + 5 * Tint) & 0xFF;
    return Red + 256 * Green + 65536 * Blue;
}

inline Bytes TintedPng(uint32_t Width, uint32_t Height, uint8_t Tint) {
    PngBuilder Png;
    Png.Image.Width = Width;
    Png.Image.Height = Height;
    Png.Image.BitDepth = 8;
    Png.Image.ColorType = 2;
    for (uint32_t Y = 0; Y < Height; ++Y) {
        Bytes Row;
        for (uint32_t X = 0; X < Width; ++X) {
            const TColor C = TintedColour(X, Y, Tint);
            Row.insert(Row.end(), {uint8_t(C), uint8_t(C >> 8), uint8_t(C >> 16)});
        }
        Png.Image.Rows.push_back(Row);
    }
    return Png.Build();
}

// Bitmap shows the tinted picture at (0, 0) and is white to its right and below it.
inline testing::AssertionResult ShowsTinted(const TBitmap& Bitmap, uint32_t Width, uint32_t Height,
                                            uint8_t Tint) {
    for (int32_t Y = 0; Y < Bitmap.Height(); ++Y)
        for (int32_t X = 0; X < Bitmap.Width(); ++X) {
            const bool Inside = uint32_t(X) < Width && uint32_t(Y) < Height;
            const TColor Expected = Inside ? TintedColour(X, Y, Tint) : TColor(0xFFFFFF);
            if (Bitmap.Pixel(X, Y) != Expected)
                return testing::AssertionFailure()
                       << "pixel (" << X << ", " << Y << ") is 0x" << std::hex << Bitmap.Pixel(X, Y)
                       << ", expected 0x" << Expected;
        }
    return testing::AssertionSuccess();
}
