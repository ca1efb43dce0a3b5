#pragma once
// Deterministic inputs shared by the benchmarks.

#include <cstdint>

#include "support/Noise.h"

// The noise the benchmark inputs were made with.
constexpr uint32_t BenchSeed = 0x9E3779B9u;

inline int Clamp(int V, int Max) {
    return V < 0 ? 0 : (V > Max ? Max : V);
}
