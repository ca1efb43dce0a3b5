/*
 * Serves tick readings from a replaceable function, falling back to the steady clock while none is
 * set.
 */
#include "platform/TickCount.h"

#include <chrono>

namespace {

uint32_t MonotonicTicks() {
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so a count of 4294967296 reads as 0.
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TTickCountSource& Source() {
    static TTickCountSource Current;
    return Current;
}

} // namespace

uint32_t GetTickCount() {
    const auto& Current = Source();
    return Current ? Current() : MonotonicTicks();
}

TTickCountSource SetTickCountSource(TTickCountSource NewSource) {
    TTickCountSource Previous = std::move(Source());
    Source() = std::move(NewSource);
    return Previous;
}
