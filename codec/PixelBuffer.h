#pragma once
// Storage behind TPngImage::Pixels: large buffers are placed where first touches are cheap.

#include <cstddef>

// Size 0 yields no buffer and no error; a request that cannot be met raises EOutOfMemory.
void* AllocatePixelBuffer(size_t Size);
void FreePixelBuffer(void* Buffer, size_t Size) noexcept;
