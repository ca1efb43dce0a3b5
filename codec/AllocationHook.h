#pragma once
// The codec's own requests for memory and the test hook that can refuse them; free of
// libpng, so that the pixel buffer and the image-data writer need not include it.

#include <cstddef>

// Where the codec's memory comes from, as the test hook sees it.
enum class TAllocationSite {
    Libpng,      // libpng's and zlib's requests
    PixelBuffer, // the decoded pixels
    RowTable,    // the row addresses
};

// GetMem for the codec's own blocks, passing through the test hook.
void* GetCodecMem(size_t Size, TAllocationSite Site);

// Test hook: consulted before every request above and before the pixel buffer; a hook that
// returns false makes that request fail as an exhausted heap would. Returns the previous one.
using TAllocationHook = bool (*)(TAllocationSite Site, size_t Size) noexcept;
TAllocationHook SetAllocationHook(TAllocationHook Hook);
bool AllocationAllowed(TAllocationSite Site, size_t Size);
