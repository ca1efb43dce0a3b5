/*
 * Puts a list header in front of each block, so that Free needs only the address to unlink and
 * uncount it, and the destructor can release whatever is left.
 */
#include "codec/libpng/PngMemory.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Exception.h"

void TPngMemory::CheckMetadata(size_t Size) const {
    // Allocate counts without checking, so the total may already be past the limit; testing that
    // first keeps the subtraction from wrapping.
    if (FMetadataLimit != 0 && (FMetadata > FMetadataLimit || Size > FMetadataLimit - FMetadata))
        throw Exception("PNG metadata exceeds the limit of " + std::to_string(FMetadataLimit) +
                        " bytes set by MaxMetadataBytes");
}

void TPngMemory::ChargeMetadata(size_t Size) {
    CheckMetadata(Size);
    FMetadata += Size;
}

TPngMemory::~TPngMemory() {
    // Free unlinks the first block, which moves the loop on.
    while (FHead.Next != &FHead)
        Free(FHead.Next + 1);
}

void* TPngMemory::Allocate(size_t Size) noexcept {
    if (Size > SIZE_MAX - sizeof(THeader))
        return nullptr;
    auto* Block = static_cast<THeader*>(std::malloc(sizeof(THeader) + Size));
    if (Block == nullptr)
        return nullptr;
    Block->Prev = &FHead;
    Block->Next = FHead.Next;
    Block->Owner = this;
    Block->Size = Size;
    // Kept per block, because counting may have been switched by the time Free runs.
    Block->Metadata = FCounting;
    FHeld += Size;
    if (FCounting)
        FMetadata += Size;
    FHead.Next->Prev = Block;
    FHead.Next = Block;
    return Block + 1;
}

void TPngMemory::Free(void* Block) noexcept {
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
