#pragma once
// Storage behind TPngImage::Pixels: large buffers are placed where first touches are cheap.

#include <cstddef>

// Huge pages pay only where rows are written one after another. Interlaced rows are written
// a few at a time across the whole buffer, so every huge page would be touched at once.
enum class TPageUse { RowByRow, Scattered };

// What a reused buffer holds: cleared, as a fresh mapping is, so that no picture shows what an
// earlier one left (a decode that fails keeps the rows it read, and only those); or anything,
// for storage written in full before it is read.
enum class TReusedBytes { Cleared, Any };

// Size 0 yields no buffer and no error; a request that cannot be met raises EOutOfMemory. A
// small buffer's bytes are unspecified until written, as the heap's are.
void* AllocatePixelBuffer(size_t Size, TPageUse Use = TPageUse::RowByRow,
                          TReusedBytes Reused = TReusedBytes::Cleared);
// What a host sees in its resident memory: the last large buffers freed (4 MiB and up, each
// in its own mapping; at most 8, together at most twice the largest) stay mapped for the next
// requests of between half their size and their size, and count as resident until then.
// They go back to the system when a larger size is asked, at the first call here more than
// 10 s after they were freed, when ReleaseKeptPixelBuffers is called, or page by page when
// the kernel needs the memory (their pages are marked free).
void FreePixelBuffer(void* Buffer, size_t Size) noexcept;
// Gives the kept buffers back to the system now, as a host may before it idles.
void ReleaseKeptPixelBuffers() noexcept;
