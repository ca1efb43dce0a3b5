#include "codec/libpng/PngMemory.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/libpng/PngContext.h"
#include "platform/Exception.h"
#include "platform/Memory.h"

namespace {

constinit thread_local TAllocationHook CurrentHook = nullptr;

} // namespace

TAllocationHook SetAllocationHook(TAllocationHook Hook) {
    const TAllocationHook Previous = CurrentHook;
    CurrentHook = Hook;
    return Previous;
}

bool AllocationAllowed(TAllocationSite Site, size_t Size) {
    return CurrentHook == nullptr || CurrentHook(Site, Size);
}

void* GetCodecMem(size_t Size, TAllocationSite Site) {
    if (Size != 0 && !AllocationAllowed(Site, Size))
        throw EOutOfMemory(Size);
    return GetMem(Size);
}

TPngBlocks& BlocksOf(png_structp png_ptr) noexcept {
    return *static_cast<TPngBlocks*>(png_get_mem_ptr(png_ptr));
}

void TPngBlocks::CheckMetadata(size_t Size) const {
    if (FMetadataLimit != 0 && (FMetadata > FMetadataLimit || Size > FMetadataLimit - FMetadata))
        throw Exception("PNG metadata exceeds the limit of " + std::to_string(FMetadataLimit) +
                        " bytes set by MaxMetadataBytes");
}

void TPngBlocks::ChargeMetadata(size_t Size) {
    CheckMetadata(Size);
    FMetadata += Size;
}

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
    Block->Prev = &FHead;
    Block->Next = FHead.Next;
    Block->Owner = this;
    Block->Size = Size;
    Block->Metadata = FCounting;
    FHeld += Size;
    if (FCounting)
        FMetadata += Size;
    FHead.Next->Prev = Block;
    FHead.Next = Block;
    return Block + 1;
}

void TPngBlocks::Give(void* Block) noexcept {
    if (Block == nullptr)
        return;
    THeader* Header = static_cast<THeader*>(Block) - 1;
    Header->Prev->Next = Header->Next;
    Header->Next->Prev = Header->Prev;
    Header->Owner->FHeld -= Header->Size;
    if (Header->Metadata)
        Header->Owner->FMetadata -= Header->Size;
    std::free(Header);
}

// Returning null is not an option: libpng then drops a text chunk without skipping its data
// and goes on parsing inside it, so a failure must end the operation here.
extern "C" png_voidp PngAllocate(png_structp png_ptr, png_alloc_size_t Size) {
    auto* Blocks = static_cast<TPngBlocks*>(png_get_mem_ptr(png_ptr));
    void* Block = nullptr;
    RunCallback(png_ptr, [&] {
        if (!Blocks->Fits(Size))
            throw Exception("PNG chunks too large: " + std::to_string(Size) +
                            " more bytes would pass the limit of " +
                            std::to_string(TPngBlocks::Budget) + " bytes held at once");
        if (Blocks->CountsMetadata())
            Blocks->CheckMetadata(Size);
        Block = AllocationAllowed(TAllocationSite::Libpng, Size) ? Blocks->Take(Size) : nullptr;
        if (Block == nullptr)
            throw EOutOfMemory(Size, "libpng");
    });
    return Block;
}

extern "C" void PngDeallocate(png_structp, png_voidp Block) {
    TPngBlocks::Give(Block);
}
