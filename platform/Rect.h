#pragma once
// Stand-in for the run-time library's rectangle record.

#include <cstdint>

struct TRect {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Right = 0;
    int32_t Bottom = 0;

    friend bool operator==(const TRect&, const TRect&) = default;
};

inline TRect Rect(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) {
    return TRect{Left, Top, Right, Bottom};
}

// A rectangle that holds every point, for "no bounds".
inline constexpr TRect UnboundedRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
