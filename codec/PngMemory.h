#pragma once
// Memory of the codec's own operations: libpng's requests, the pixel buffer and its row
// table. A request that cannot be met always ends the operation with EOutOfMemory.

#include <cstddef>
#include <cstdint>

#include <png.h>

#include "codec/AllocationHook.h"

// The blocks libpng holds during one operation, handed to libpng as its memory pointer.
// zlib abandons a half-built stream when a request inside it fails, and libpng never frees
// such a stream, so what is still held once libpng's structures are gone is freed here.
class TPngBlocks {
public:
    TPngBlocks() = default;
    TPngBlocks(const TPngBlocks&) = delete;
    TPngBlocks& operator=(const TPngBlocks&) = delete;
    ~TPngBlocks();

    // What libpng may hold at once, texts and profiles included. A few kilobytes of
    // compressed text can inflate to megabytes each, in up to a thousand chunks, so each
    // chunk's own limit alone does not bound a decode. Rows and zlib need far less than this.
    static constexpr size_t Budget = size_t(256) << 20;

    bool Fits(size_t Size) const noexcept { return Size <= Budget - FHeld; }
    void* Take(size_t Size) noexcept; // nullptr when the heap refuses
    static void Give(void* Block) noexcept;

    // Decoded metadata (texts, profiles, palettes, unknown chunks) under one limit, 0 for
    // none: what libpng takes while it reads the chunks outside the image data, while it
    // holds it, and the image object's copies. Each byte counts where it is held, so a copy
    // whose source is given back counts once.
    void LimitMetadata(uint64_t Limit) noexcept { FMetadataLimit = Limit; }
    // Whether libpng's requests from now on are metadata.
    void CountMetadata(bool On) noexcept { FCounting = On; }
    bool CountsMetadata() const noexcept { return FCounting; }
    // An Exception naming the limit when Size more bytes of metadata would pass it.
    void CheckMetadata(size_t Size) const;
    // Checks and counts Size more bytes of metadata held outside libpng.
    void ChargeMetadata(size_t Size);

private:
    struct alignas(std::max_align_t) THeader {
        THeader* Prev;
        THeader* Next;
        TPngBlocks* Owner;
        size_t Size;
        bool Metadata;
    };
    THeader FHead{&FHead, &FHead, this, 0, false};
    size_t FHeld = 0;
    uint64_t FMetadataLimit = 0;
    uint64_t FMetadata = 0;
    bool FCounting = false;
};

// The blocks of png_ptr's operation, which the operation gave libpng as its memory pointer.
TPngBlocks& BlocksOf(png_structp png_ptr) noexcept;

extern "C" {
// libpng's allocator for decoding and encoding, with a TPngBlocks as memory pointer. Never
// returns null: a failed request is recorded as EOutOfMemory in the running operation and
// leaves libpng through png_error.
png_voidp PngAllocate(png_structp png_ptr, png_alloc_size_t Size);
void PngDeallocate(png_structp png_ptr, png_voidp Block);
}
