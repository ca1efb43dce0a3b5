#include "codec/pixels/PixelBuffer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>

#include "codec/pixels/AllocationHook.h"
#include "platform/Exception.h"
#include "platform/Memory.h"

// Large buffers are mapped on 2 MiB boundaries for transparent huge pages: a few dozen first
// touches instead of one per 4 KiB. Scattered (Adam7) rows are marked against them, since
// the first pass would commit every page. Small buffers, and all under AddressSanitizer
// (whose leak checker does not follow mappings), stay on the heap.

namespace {

constexpr size_t HugePage = size_t(2) << 20;
constexpr size_t MappedFrom = size_t(4) << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

// The kernel offers huge pages on request when its setting reads "[always]" or "[madvise]".
bool HugePagesOffered() {
    static const bool Offered = [] {
        std::FILE* File = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
        if (File == nullptr)
            return false;
        char Line[128] = {};
        const bool Read = std::fgets(Line, sizeof Line, File) != nullptr;
        std::fclose(File);
        return Read && std::strstr(Line, "[never]") == nullptr;
    }();
    return Offered;
}

bool Mapped(size_t Size) {
    return !Sanitized && Size >= MappedFrom && HugePagesOffered();
}

size_t MappedLength(size_t Size) {
    return (Size + HugePage - 1) & ~(HugePage - 1);
}

// Maps one huge page more than needed and returns the ends, so the buffer starts on a
// huge-page boundary; nullptr when the kernel refuses.
void* MapAligned(size_t Length, TPageUse Use) {
    if (Length > SIZE_MAX - HugePage)
        return nullptr;
    const size_t Span = Length + HugePage;
    void* Raw = mmap(nullptr, Span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Raw == MAP_FAILED)
        return nullptr;
    const uintptr_t Start = reinterpret_cast<uintptr_t>(Raw);
    const uintptr_t Aligned = (Start + HugePage - 1) & ~uintptr_t(HugePage - 1);
    if (Aligned > Start)
        munmap(Raw, Aligned - Start);
    const size_t Tail = Start + Span - (Aligned + Length);
    if (Tail > 0)
        munmap(reinterpret_cast<void*>(Aligned + Length), Tail);
    void* Buffer = reinterpret_cast<void*>(Aligned);
    // Advice only: small pages still work. The kernel's "always" setting needs the opposite.
    madvise(Buffer, Length, Use == TPageUse::RowByRow ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    return Buffer;
}

} // namespace

void* AllocatePixelBuffer(size_t Size, TPageUse Use) {
    if (Size != 0 && !AllocationAllowed(TAllocationSite::PixelBuffer, Size))
        throw EOutOfMemory(Size, "the pixel buffer");
    if (!Mapped(Size))
        return GetMem(Size);
    void* Buffer = MapAligned(MappedLength(Size), Use);
    if (Buffer == nullptr)
        throw EOutOfMemory(Size, "the pixel buffer");
    return Buffer;
}

void FreePixelBuffer(void* Buffer, size_t Size) noexcept {
    if (Buffer == nullptr)
        return;
    if (Mapped(Size))
        munmap(Buffer, MappedLength(Size));
    else
        FreeMem(Buffer);
}
