#pragma once
// Stand-in for the system tick counter: milliseconds, wrapping at 2^32.

#include <cstdint>
#include <functional>

using TTickCountSource = std::function<uint32_t()>;

uint32_t GetTickCount();

// Replaces the counter behind GetTickCount, so that tests can drive the progress throttle (an
// empty source restores the monotonic clock); returns the source that was in place.
TTickCountSource SetTickCountSource(TTickCountSource Source);
