#pragma once
// Stand-in for the memory manager: requests that cannot be met raise EOutOfMemory.

#include <cstddef>

// Size 0 yields no block and no error.
void* GetMem(size_t Size);
void FreeMem(void* Block);
