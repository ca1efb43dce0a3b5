#pragma once
// When an operation's next running progress event is due: more than PngProgressIntervalMs
// after the last one of this thread had returned, the last one of an earlier operation
// included.

#include <cstdint>

class TProgressThrottle {
public:
    // Starts from the last running event of this thread (0 before its first).
    TProgressThrottle() noexcept;

    // Whether an event is due at tick Now; the tick counter may wrap around.
    bool Due(uint32_t Now) const noexcept;
    // An event has returned at tick Now: the next one is measured from here, in this
    // operation and the next one of this thread.
    void Passed(uint32_t Now) noexcept;

    // The tick the next event is measured from; tests set it.
    uint32_t Last() const noexcept { return FLast; }
    void SetLast(uint32_t Tick) noexcept { FLast = Tick; }
    // Tests: where the next operation of this thread starts from.
    static void SetLastOfThread(uint32_t Tick) noexcept;

private:
    uint32_t FLast;
};
