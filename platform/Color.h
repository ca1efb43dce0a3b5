/*
 * Packs 8-bit red, green and blue into one integer and takes them apart again: RGB(1, 2, 3) gives
 * 0x030201, and the getters ignore bits 24 to 31.
 */
#pragma once
// Stand-in for the graphics unit's colour value: 0x00BBGGRR.

#include <cstdint>

using TColor = uint32_t;

constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clBlack = 0x000000;

constexpr TColor RGB(uint8_t Red, uint8_t Green, uint8_t Blue) {
    return TColor(Red) + 256u * Green + 65536u * Blue;
}
constexpr uint8_t GetRValue(TColor Color) {
    return uint8_t(Color & 0xFF);
}
constexpr uint8_t GetGValue(TColor Color) {
    return uint8_t((Color >> 8) & 0xFF);
}
constexpr uint8_t GetBValue(TColor Color) {
    return uint8_t((Color >> 16) & 0xFF);
}
