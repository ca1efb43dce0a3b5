#include "platform/Memory.h"

#include <cstdlib>
#include <string>

#include "platform/Exception.h"

void* GetMem(size_t Size) {
    if (Size == 0)
        return nullptr;
    void* Block = std::malloc(Size);
    if (Block == nullptr)
        throw EOutOfMemory("Out of memory: cannot allocate " + std::to_string(Size) + " bytes");
    return Block;
}

void FreeMem(void* Block) {
    std::free(Block);
}
