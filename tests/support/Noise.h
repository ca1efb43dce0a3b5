#pragma once
// Deterministic noise (xorshift32): rows that do not compress and differ from run to run of
// the seed only.

#include <cstddef>
#include <cstdint>

class TNoise {
public:
    explicit TNoise(uint32_t Seed = 2463534242u) : FState(Seed) {}
    uint32_t Next() {
        FState ^= FState << 13;
        FState ^= FState >> 17;
        FState ^= FState << 5;
        return FState;
    }
    uint8_t NextByte() { return uint8_t(Next()); }
    void Fill(uint8_t* Data, size_t Size) {
        for (size_t I = 0; I < Size; ++I)
            Data[I] = NextByte();
    }

private:
    uint32_t FState;
};
