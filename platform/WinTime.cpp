// Stand-in for Win32's calendar-time conversion, computed from the proleptic Gregorian
// calendar that FILETIME counts in.

#include <cstdint>

#include "platform/Calendar.h"
#include "platform/Windows.h"

namespace {

constexpr int64_t FileTimeEpochDay = Calendar::DaysFromCivil(1601, 1, 1);
constexpr uint64_t TicksPerMillisecond = 10000;
constexpr uint64_t TicksPerSecond = 1000 * TicksPerMillisecond;

// The range Win32 accepts: FILETIME starts in 1601, and 30827 is the last year whose
// moments stay below 2^63 intervals.
constexpr int MinYear = 1601;
constexpr int MaxYear = 30827;

bool IsValid(const SYSTEMTIME& T) {
    return T.wYear >= MinYear && T.wYear <= MaxYear && T.wMonth >= 1 && T.wMonth <= 12 &&
           Calendar::IsValidDate(T.wYear, T.wMonth, T.wDay) && T.wHour < 24 && T.wMinute < 60 &&
           T.wSecond < 60 && T.wMilliseconds < 1000;
}

} // namespace

// wDayOfWeek is ignored, as Win32 does.
bool SystemTimeToFileTime(const SYSTEMTIME* SystemTime, FILETIME* FileTime) {
    if (SystemTime == nullptr || FileTime == nullptr || !IsValid(*SystemTime)) {
        return false;
    }
    const SYSTEMTIME& T = *SystemTime;
    const auto Days =
        uint64_t(Calendar::DaysFromCivil(T.wYear, T.wMonth, T.wDay) - FileTimeEpochDay);
    const uint64_t Seconds = Days * 86400 + T.wHour * 3600u + T.wMinute * 60u + T.wSecond;
    const uint64_t Ticks = Seconds * TicksPerSecond + T.wMilliseconds * TicksPerMillisecond;
    FileTime->dwLowDateTime = uint32_t(Ticks & 0xFFFFFFFFu);
    FileTime->dwHighDateTime = uint32_t(Ticks >> 32);
    return true;
}
