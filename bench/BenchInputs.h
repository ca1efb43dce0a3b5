#pragma once
// Deterministic inputs shared by the benchmarks.

#include <cstdint>

// Deterministic noise (xorshift32).
class TNoise {
public:
    explicit TNoise(uint32_t Seed = 0x9E3779B9u) : FState(Seed) {}
    uint32_t Next() {
        FState ^= FState << 13;
        FState ^= FState >> 17;
        FState ^= FState << 5;
        return FState;
    }

private:
    uint32_t FState;
};

inline int Clamp(int V, int Max) {
    return V < 0 ? 0 : (V > Max ? Max : V);
}
