#pragma once
// PNG's Paeth predictor, shared by the filters of a save and their reversal in a decode: of
// the left (A), upper (B) and upper-left (C) neighbours, the one nearest A + B - C, ties going
// to A, then B.

#include <cstdint>
#include <cstdlib>

inline uint8_t PaethPredictor(int A, int B, int C) {
    const int Pa = std::abs(B - C);
    const int Pb = std::abs(A - C);
    const int Pc = std::abs(A + B - 2 * C);
    return uint8_t(Pa <= Pb && Pa <= Pc ? A : Pb <= Pc ? B : C);
}
