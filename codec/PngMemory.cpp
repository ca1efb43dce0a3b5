/*
 * Takes memory for libpng and for the codec's own buffers, asking a hook of the calling thread
 * first. A libpng request passes the budget, then the hook, then the heap, and a refusal at any of
 * them becomes an exception inside RunCallback. Each block follows a header that links it into its
 * owner's ring, so the destructor can free what libpng left behind.
 */
#include "codec/PngMemory.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/PngOperation.h"
#include "platform/Exception.h"
#include "platform/Memory.h"

namespace {

constinit thread_local TAllocationHook CurrentHook = nullptr;

} // namespace

// Returns the hook it replaces, so that a caller can put it back and hooks can nest.
TAllocationHook SetAllocationHook(TAllocationHook Hook) {
    const TAllocationHook Previous = CurrentHook;
    CurrentHook = Hook;
    return Previous;
}

bool AllocationAllowed(size_t Size) {
    return CurrentHook == nullptr || CurrentHook(Size);
}

void* GetCodecMem(size_t Size) {
    if (Size != 0 && !AllocationAllowed(Size))
        throw EOutOfMemory("Out of memory: cannot allocate " + std::to_string(Size) + " bytes");
    return GetMem(Size);
}

// Give unlinks the first block each time, until the head points at itself again. Blocks must not
// outlive this object, since Give writes to their owner.
TPngBlocks::~TPngBlocks() {
    while (FHead.Next != &FHead)
        Give(FHead.Next + 1);
}

void* TPngBlocks::Take(size_t Size) noexcept {
    if (Size > SIZE_MAX - sizeof(THeader))
        return nullptr;
    auto* Block = static_cast<THeader*>(std::malloc(sizeof(THeader) + Size));
    if (Block == nullptr)
        return nullptr;
    // The ring has no null ends, so the first block links in like any other.
    Block->Prev = &FHead;
    Block->Next = FHead.Next;
    Block->Owner = this;
    Block->Size = Size;
    FHeld += Size;
    FHead.Next->Prev = Block;
    FHead.Next = Block;
    return Block + 1;
}

void TPngBlocks::Give(void* Block) noexcept {
    if (Block == nullptr)
        return;
    // Take returned the address just past the header, so one header back finds the size and the
    // owner.
    THeader* Header = static_cast<THeader*>(Block) - 1;
    Header->Prev->Next = Header->Next;
    Header->Next->Prev = Header->Prev;
    Header->Owner->FHeld -= Header->Size;
    std::free(Header);
}

// Returning null is not an option: libpng then drops a text chunk without skipping its data
// and goes on parsing inside it, so a failure must end the operation here.
extern "C" png_voidp PngAllocate(png_structp png_ptr, png_alloc_size_t Size) {
    auto* Blocks = static_cast<TPngBlocks*>(png_get_mem_ptr(png_ptr));
    void* Block = nullptr;
    RunCallback(png_ptr, [&] {
        // Counts the sizes requested, without headers: with 200 MiB held, a request for 60 MiB
        // fails.
        if (!Blocks->Fits(Size))
            throw Exception("PNG chunks too large: " + std::to_string(Size) +
                            " more bytes would pass the limit of " +
                            std::to_string(TPngBlocks::Budget) + " bytes held at once");
        Block = AllocationAllowed(Size) ? Blocks->Take(Size) : nullptr;
        if (Block == nullptr)
            throw EOutOfMemory("Out of memory: libpng requested " + std::to_string(Size) +
                               " bytes");
    });
    return Block;
}

extern "C" void PngDeallocate(png_structp, png_voidp Block) {
    TPngBlocks::Give(Block);
}
