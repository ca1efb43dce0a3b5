#pragma once
// Storage behind TPngImage::Pixels: large buffers are placed where first touches are cheap.

#include <cstddef>

// Huge pages pay only where rows are written one after another. Interlaced rows are written
// a few at a time across the whole buffer, so every huge page would be touched at once.
enum class TPageUse { RowByRow, Scattered };

// Size 0 yields no buffer and no error; a request that cannot be met raises EOutOfMemory.
void* AllocatePixelBuffer(size_t Size, TPageUse Use = TPageUse::RowByRow);
void FreePixelBuffer(void* Buffer, size_t Size) noexcept;
