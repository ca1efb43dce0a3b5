/*
 * Text helpers that work byte by byte without the locale, so bytes from 128 up are neither
 * case-folded nor trimmed.
 */
#include "platform/StrUtils.h"

#include <algorithm>

namespace {

unsigned char UpperAscii(unsigned char C) {
    return (C >= 'a' && C <= 'z') ? C - 32 : C;
}

} // namespace

int CompareText(std::string_view S1, std::string_view S2) {
    const size_t Common = std::min(S1.size(), S2.size());
    for (size_t I = 0; I < Common; ++I) {
        const int D = int(UpperAscii(S1[I])) - int(UpperAscii(S2[I]));
        if (D != 0)
            return D;
    }
    // With equal common parts the shorter text sorts first: "ab" comes before "ABC".
    return S1.size() < S2.size() ? -1 : (S1.size() > S2.size() ? 1 : 0);
}

std::string IntToStr(int64_t Value) {
    return std::to_string(Value);
}

std::string Trim(std::string_view S) {
    // Without the cast, bytes from 128 up could be negative and count as blank.
    auto Blank = [](char C) { return static_cast<unsigned char>(C) <= 32; };
    size_t First = 0;
    size_t Last = S.size();
    while (First < Last && Blank(S[First]))
        ++First;
    while (Last > First && Blank(S[Last - 1]))
        --Last;
    return std::string(S.substr(First, Last - First));
}
