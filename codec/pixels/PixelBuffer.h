#pragma once
// Storage behind TPngImage::Pixels: large buffers are placed where first touches are cheap.

#include <cstddef>

// Huge pages pay only where rows are written one after another. Interlaced rows are written
// a few at a time across the whole buffer, so every huge page would be touched at once.
enum class TPageUse { RowByRow, Scattered };

// Size 0 yields no buffer and no error; a request that cannot be met raises EOutOfMemory. A
// buffer's bytes are unspecified until written (a reused one holds what it held).
void* AllocatePixelBuffer(size_t Size, TPageUse Use = TPageUse::RowByRow);
// What a host sees in its resident memory: the last large buffers freed (4 MiB and up, each
// in its own mapping; at most 8, together at most twice the largest) stay mapped for the next
// requests of between half their size and their size, and count as resident until then.
// They go back to the system when a larger size is asked, at the first call here more than
// 10 s after they were freed, when ReleaseKeptPixelBuffers is called, or page by page when
// the kernel needs the memory (their pages are marked free).
void FreePixelBuffer(void* Buffer, size_t Size) noexcept;
// Gives the kept buffers back to the system now, as a host may before it idles.
void ReleaseKeptPixelBuffers() noexcept;
