#pragma once
// What libpng holds during one operation: its blocks, their budget and the metadata limit.

#include <cstddef>
#include <cstdint>

// zlib abandons a half-built stream when a request inside it fails, and libpng never frees
// such a stream, so what is still held once libpng's structures are gone is freed here.
class TPngMemory {
public:
    TPngMemory() = default;
    TPngMemory(const TPngMemory&) = delete;
    TPngMemory& operator=(const TPngMemory&) = delete;
    ~TPngMemory();

    // What libpng may hold at once, texts and profiles included. A few kilobytes of
    // compressed text can inflate to megabytes each, in up to a thousand chunks, so each
    // chunk's own limit alone does not bound a decode. Rows and zlib need far less than this.
    static constexpr size_t Budget = size_t(256) << 20;

    bool Fits(size_t Size) const noexcept { return Size <= Budget - FHeld; }
    // The next request of exactly Size bytes gets nothing, without an error: libpng then
    // skips the chunk it wanted to copy, as it skips one it has no use for.
    void RefuseNext(size_t Size) noexcept { FRefused = Size; }
    bool Refuses(size_t Size) noexcept {
        const bool Refused = Size != 0 && Size == FRefused;
        if (Refused)
            FRefused = 0;
        return Refused;
    }
    void* Allocate(size_t Size) noexcept; // nullptr when the heap refuses
    static void Free(void* Block) noexcept;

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
    size_t FRefused = 0;
    struct alignas(std::max_align_t) THeader {
        THeader* Prev;
        THeader* Next;
        TPngMemory* Owner;
        size_t Size;
        bool Metadata;
    };
    THeader FHead{&FHead, &FHead, this, 0, false};
    size_t FHeld = 0;
    uint64_t FMetadataLimit = 0;
    uint64_t FMetadata = 0;
    bool FCounting = false;
};
