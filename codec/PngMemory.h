#pragma once
// Memory of the codec's own operations: libpng's requests, the pixel buffer and its row
// table. A request that cannot be met always ends the operation with EOutOfMemory.

#include <cstddef>

#include <png.h>

extern "C" {
// libpng's allocator for decoding and encoding. Never returns null: a failed request is
// recorded as EOutOfMemory in the running operation and leaves libpng through png_error.
png_voidp PngAllocate(png_structp png_ptr, png_alloc_size_t Size);
void PngDeallocate(png_structp png_ptr, png_voidp Block);
}

// GetMem for the codec's own blocks (the row table), passing through the test hook.
void* GetCodecMem(size_t Size);

// Test hook: consulted before every request above and before the pixel buffer; a hook that
// returns false makes that request fail as an exhausted heap would. Returns the previous one.
using TAllocationHook = bool (*)(size_t Size);
TAllocationHook SetAllocationHook(TAllocationHook Hook);
bool AllocationAllowed(size_t Size);
