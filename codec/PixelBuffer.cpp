/*
 * Pixel buffers come from GetMem; the size given on release is ignored.
 */
#include "codec/PixelBuffer.h"

#include "platform/Memory.h"

void* AllocatePixelBuffer(size_t Size) { return GetMem(Size); }

void FreePixelBuffer(void* Buffer, size_t) noexcept { FreeMem(Buffer); }
