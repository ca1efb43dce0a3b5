#pragma once
// Where the codec's memory comes from, and the test hook that can refuse any request of it.

#include <cstddef>

enum class TAllocationSite {
    Libpng,      // libpng's and zlib's requests, and the encoder's own compression buffers
    PixelBuffer, // the decoded pixels
    RowTable,    // the row addresses
};

// GetMem for the codec's own blocks, passing through the test hook.
void* GetCodecMem(size_t Size, TAllocationSite Site);

// Test hook: consulted before every request of the sites above; a hook that returns false
// makes that request fail as an exhausted heap would. Returns the previous one.
using TAllocationHook = bool (*)(TAllocationSite Site, size_t Size) noexcept;
TAllocationHook SetAllocationHook(TAllocationHook Hook);
bool AllocationAllowed(TAllocationSite Site, size_t Size);
