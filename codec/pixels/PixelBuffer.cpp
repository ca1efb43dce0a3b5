#include "codec/pixels/PixelBuffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

#include <pthread.h>
#include <sys/mman.h>

#include "codec/pixels/AllocationHook.h"
#include "platform/Exception.h"
#include "platform/Memory.h"

// Large buffers are mapped on 2 MiB boundaries for transparent huge pages: a few dozen first
// touches instead of one per 4 KiB. Scattered (Adam7) rows are marked against them, since
// the first pass would commit every page. Small buffers, and all under AddressSanitizer
// (whose leak checker does not follow mappings), stay on the heap.
//
// Freed large buffers are kept for the next ones of about their size: fresh huge pages were
// measured to cost up to 0.2 s for 100 MB now and then (a virtual machine's host backs
// pages it was given back only when they are touched again), and a kept buffer costs none.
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
// Read without a static's guard: a thread forked off while another holds one would wait in
// the child for ever. Threads that race read the same answer.
bool HugePagesOffered() {
    enum : int { Unknown, Offered, NotOffered };
    static constinit std::atomic<int> Answer{Unknown};
    int Known = Answer.load(std::memory_order_relaxed);
    if (Known == Unknown) {
        bool Read = false;
        char Line[128] = {};
        if (std::FILE* File = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
            Read = std::fgets(Line, sizeof Line, File) != nullptr;
            std::fclose(File);
        }
        Known = Read && std::strstr(Line, "[never]") == nullptr ? Offered : NotOffered;
        Answer.store(Known, std::memory_order_relaxed);
    }
    return Known == Offered;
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

// A freed buffer kept: its mapping's length and when it was freed. Its pages are marked
// free (MADV_FREE): the kernel may take them under memory pressure, and they read as zeros.
struct TKept {
    void* Buffer = nullptr;
    size_t Length = 0;
    std::chrono::steady_clock::time_point Since;
};

// A decode frees its pixel buffer and the blocks of its compressed data, so a few are kept,
// together at most twice the largest of them.
constexpr size_t KeptCount = 8;
constexpr auto KeptAtMost = std::chrono::seconds(10);

class TKeptBuffers {
public:
    constexpr TKeptBuffers() noexcept = default;
    void LockForFork() noexcept { FLock.lock(); }
    void UnlockAfterFork() noexcept { FLock.unlock(); }

    // A kept buffer of between Length and twice Length, the tail past Length given back; one
    // too small for Length goes back, as a host that asks for larger buffers no longer needs
    // it. nullptr when none fits.
    void* Take(size_t Length) noexcept {
        TKept Taken;
        TDropped Dropped;
        {
            const std::lock_guard<std::mutex> Lock(FLock);
            DropExpired(Dropped);
            size_t Best = KeptCount;
            for (size_t I = 0; I < FCount; ++I)
                if (FKept[I].Length >= Length && FKept[I].Length / 2 <= Length &&
                    (Best == KeptCount || FKept[I].Length < FKept[Best].Length))
                    Best = I;
            if (Best != KeptCount)
                Taken = Remove(Best);
            else
                for (size_t I = FCount; I-- > 0;)
                    if (FKept[I].Length < Length)
                        Dropped.Add(Remove(I));
        }
        Dropped.Unmap();
        if (Taken.Buffer != nullptr && Taken.Length > Length)
            munmap(static_cast<uint8_t*>(Taken.Buffer) + Length, Taken.Length - Length);
        return Taken.Buffer;
    }

    // Marked free before another thread can take it, so that none of the taker's writes is
    // lost; the oldest go back past the bounds.
    void Keep(void* Buffer, size_t Length) noexcept {
        madvise(Buffer, Length, MADV_FREE);
        TDropped Dropped;
        {
            const std::lock_guard<std::mutex> Lock(FLock);
            const auto Now = std::chrono::steady_clock::now();
            DropExpired(Dropped, Now);
            if (FCount == KeptCount)
                Dropped.Add(Remove(0));
            FKept[FCount++] = {Buffer, Length, Now};
            for (;;) {
                size_t Total = 0, Largest = 0;
                for (size_t I = 0; I < FCount; ++I) {
                    Total += FKept[I].Length;
                    Largest = std::max(Largest, FKept[I].Length);
                }
                if (Total <= 2 * Largest)
                    break;
                Dropped.Add(Remove(0));
            }
        }
        Dropped.Unmap();
    }

    void Release() noexcept {
        TDropped Dropped;
        {
            const std::lock_guard<std::mutex> Lock(FLock);
            while (FCount > 0)
                Dropped.Add(Remove(FCount - 1));
        }
        Dropped.Unmap();
    }

private:
    // Unmapped once the lock is let go.
    struct TDropped {
        TKept Blocks[KeptCount + 1];
        size_t Count = 0;
        void Add(const TKept& Block) noexcept { Blocks[Count++] = Block; }
        void Unmap() noexcept {
            for (size_t I = 0; I < Count; ++I)
                munmap(Blocks[I].Buffer, Blocks[I].Length);
        }
    };

    // Oldest first.
    TKept Remove(size_t I) noexcept {
        const TKept Block = FKept[I];
        std::copy(FKept + I + 1, FKept + FCount, FKept + I);
        --FCount;
        return Block;
    }

    void DropExpired(TDropped& Dropped,
                     std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::now()) {
        while (FCount > 0 && Now - FKept[0].Since > KeptAtMost)
            Dropped.Add(Remove(0));
    }

    std::mutex FLock;
    TKept FKept[KeptCount]; // guarded by FLock
    size_t FCount = 0;
};

// Constant-initialised, so no static's guard stands between a forked child and it, and
// never destroyed, so buffers freed by other objects' destructors at exit still find it.
static_assert(std::is_trivially_destructible_v<TKeptBuffers>);
constinit TKeptBuffers KeptBuffers;

// A fork from another thread while the lock is held would leave the child's copy locked for
// ever: the lock is taken across the fork and let go on both sides. Registered as the
// library loads, before any thread of ours runs.
[[maybe_unused]] const bool ForkHandlers =
    pthread_atfork([] { KeptBuffers.LockForFork(); }, [] { KeptBuffers.UnlockAfterFork(); },
                   [] { KeptBuffers.UnlockAfterFork(); }) == 0;

} // namespace

void ReleaseKeptPixelBuffers() noexcept {
    KeptBuffers.Release();
}

void* AllocatePixelBuffer(size_t Size, TPageUse Use, TReusedBytes Reused) {
    if (Size != 0 && !AllocationAllowed(TAllocationSite::PixelBuffer, Size))
        throw EOutOfMemory(Size, "the pixel buffer");
    if (!Mapped(Size))
        return GetMem(Size);
    const size_t Length = MappedLength(Size);
    if (void* Buffer = KeptBuffers.Take(Length); Buffer != nullptr) {
        if (Reused == TReusedBytes::Cleared)
            std::memset(Buffer, 0, Size);
        return Buffer;
    }
    void* Buffer = MapAligned(Length, Use);
    if (Buffer == nullptr) { // the kept buffer's pages may be what is missing
        ReleaseKeptPixelBuffers();
        Buffer = MapAligned(Length, Use);
    }
    if (Buffer == nullptr)
        throw EOutOfMemory(Size, "the pixel buffer");
    return Buffer;
}

void FreePixelBuffer(void* Buffer, size_t Size) noexcept {
    if (Buffer == nullptr)
        return;
    if (Mapped(Size))
        KeptBuffers.Keep(Buffer, MappedLength(Size));
    else
        FreeMem(Buffer);
}
