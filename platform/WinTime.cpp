// Stand-in for Win32's calendar-time conversion, computed from the proleptic Gregorian
// calendar that FILETIME counts in.

#include <cstdint>

#include "platform/Windows.h"

namespace {

constexpr bool IsLeapYear(int64_t Year) {
    return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

constexpr int DaysInMonth(int64_t Year, int Month) {
    constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
}

// Days from 1970-01-01 to the given date (Howard Hinnant's days_from_civil): the year is
// shifted to start in March so that the leap day falls at its end.
constexpr int64_t DaysFromCivil(int64_t Year, int Month, int Day) {
    Year -= Month <= 2;
    const int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
    const int64_t YearOfEra = Year - Era * 400;
    const int64_t DayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
    const int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
    return Era * 146097 + DayOfEra - 719468;
}

constexpr int64_t FileTimeEpochDay = DaysFromCivil(1601, 1, 1);
constexpr uint64_t TicksPerMillisecond = 10000;
constexpr uint64_t TicksPerSecond = 1000 * TicksPerMillisecond;

// The range Win32 accepts: FILETIME starts in 1601, and 30827 is the last year whose
// moments stay below 2^63 intervals.
constexpr int MinYear = 1601;
constexpr int MaxYear = 30827;

bool IsValid(const SYSTEMTIME& T) {
    return T.wYear >= MinYear && T.wYear <= MaxYear && T.wMonth >= 1 && T.wMonth <= 12 &&
           T.wDay >= 1 && T.wDay <= DaysInMonth(T.wYear, T.wMonth) && T.wHour < 24 &&
           T.wMinute < 60 && T.wSecond < 60 && T.wMilliseconds < 1000;
}

} // namespace

// wDayOfWeek is ignored, as Win32 does.
bool SystemTimeToFileTime(const SYSTEMTIME* SystemTime, FILETIME* FileTime) {
    if (SystemTime == nullptr || FileTime == nullptr || !IsValid(*SystemTime)) {
        return false;
    }
    const SYSTEMTIME& T = *SystemTime;
    const auto Days = uint64_t(DaysFromCivil(T.wYear, T.wMonth, T.wDay) - FileTimeEpochDay);
    const uint64_t Seconds = Days * 86400 + T.wHour * 3600u + T.wMinute * 60u + T.wSecond;
    const uint64_t Ticks = Seconds * TicksPerSecond + T.wMilliseconds * TicksPerMillisecond;
    FileTime->dwLowDateTime = uint32_t(Ticks & 0xFFFFFFFFu);
    FileTime->dwHighDateTime = uint32_t(Ticks >> 32);
    return true;
}
