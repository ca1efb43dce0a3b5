/*
 * Wraps malloc and free so that null stands only for a zero-size request, which FreeMem takes back
 * harmlessly.
 */
#include "platform/Memory.h"

#include <cstdlib>

#include "platform/Exception.h"

void* GetMem(size_t Size) {
    if (Size == 0)
        return nullptr;
    void* Block = std::malloc(Size);
    if (Block == nullptr)
        throw EOutOfMemory(Size);
    return Block;
}

void FreeMem(void* Block) {
    std::free(Block);
}
