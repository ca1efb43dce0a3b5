/*
 * Spaces out progress events by elapsed ticks, handing the last tick from one operation to the
 * next through a thread-local, so no locking is needed.
 */
#include "codec/pixels/ProgressThrottle.h"

#include "codec/PngDefaults.h"

namespace {

constinit thread_local uint32_t LastOfThread = 0;

} // namespace

TProgressThrottle::TProgressThrottle() noexcept : FLast(LastOfThread) {}

bool TProgressThrottle::Due(uint32_t Now) const noexcept {
    // Unsigned subtraction survives the wrap: FLast 0xFFFFFFFB and Now 5 give 10.
    return uint32_t(Now - FLast) > PngProgressIntervalMs;
}

void TProgressThrottle::Passed(uint32_t Now) noexcept {
    FLast = LastOfThread = Now;
}

void TProgressThrottle::SetLastOfThread(uint32_t Tick) noexcept {
    LastOfThread = Tick;
}
