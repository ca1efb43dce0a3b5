#include "codec/deflate/BandRelay.h"

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Longer than the gap between two bands of a decode, short enough that a worker whose
// source has stalled gives its thread back at once.
std::atomic<unsigned> OfferWaitMicroseconds{200};

inline void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Looks until Ready holds or Microseconds pass; whether it held.
template <typename F> bool SpinFor(unsigned Microseconds, F&& Ready) noexcept {
    const auto Until = std::chrono::steady_clock::now() + std::chrono::microseconds(Microseconds);
    for (;;) {
        for (int I = 0; I < 64; ++I) {
            if (Ready())
                return true;
            Pause();
        }
        if (std::chrono::steady_clock::now() >= Until)
            return Ready();
    }
}

} // namespace

unsigned TBandRelay::SetOfferWaitMicroseconds(unsigned Microseconds) {
    return OfferWaitMicroseconds.exchange(Microseconds);
}

TBandRelay::~TBandRelay() {
    FStopping.store(true);
    FPool.Withdraw(*this);
}

void TBandRelay::Offer(uint64_t Bands) noexcept {
    if (Bands <= FOffered.load())
        return;
    FOffered.store(Bands);
    // Either the worker sees the offer before it stops looking, or this sees it stopped.
    if (!FActive.load())
        FPool.Submit(*this);
}

bool TBandRelay::TryBand(uint64_t Limit) noexcept {
    uint64_t Band = FClaimed.load();
    // In order: a band is claimed only once the one before is done.
    if (Band >= Limit || FDone.load(std::memory_order_acquire) != Band ||
        !FClaimed.compare_exchange_strong(Band, Band + 1))
        return false;
    FWork.DoBand(Band);
    FDone.store(Band + 1, std::memory_order_release);
    return true;
}

void TBandRelay::Complete(uint64_t Bands) noexcept {
    while (FDone.load(std::memory_order_acquire) < Bands) {
        if (TryBand(Bands))
            continue;
        // The worker is doing one: it ends soon, unless its thread was taken off the processor.
        if (!SpinFor(OfferWaitMicroseconds.load(),
                     [&] { return FDone.load(std::memory_order_acquire) == FClaimed.load(); }))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void TBandRelay::Run() noexcept {
    FActive.store(true);
    for (;;) {
        if (TryBand(FOffered.load()))
            continue;
        if (FStopping.load())
            break;
        const bool Offered = SpinFor(OfferWaitMicroseconds.load(), [&] {
            return FStopping.load() || (FOffered.load() > FClaimed.load() &&
                                        FDone.load(std::memory_order_acquire) == FClaimed.load());
        });
        if (Offered)
            continue;
        FActive.store(false);
        if (FOffered.load() == FClaimed.load() || FStopping.load())
            return;
        FActive.store(true); // an offer came as it stopped looking
    }
    FActive.store(false);
}
