/*
 * Checks the conversion of a SYSTEMTIME to a FILETIME against known counts of 100 ns intervals.
 * One helper builds a date from its fields; another converts it and joins the two 32-bit halves
 * into one number that can be compared and subtracted. Rejected dates bypass the second helper,
 * because there the return value and the untouched result are what matters.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/Windows.h"

namespace {

// The third member, the day of the week, stays 0 whatever the date.
SYSTEMTIME Date(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour = 0, uint16_t Minute = 0,
                uint16_t Second = 0, uint16_t Ms = 0) {
    return SYSTEMTIME{Year, Month, 0, Day, Hour, Minute, Second, Ms};
}

// A failed conversion is reported without ending the test; the count then comes from whatever F
// holds.
uint64_t Ticks(const SYSTEMTIME& Time) {
    FILETIME F{};
    EXPECT_TRUE(SystemTimeToFileTime(&Time, &F));
    return (uint64_t(F.dwHighDateTime) << 32) | F.dwLowDateTime;
}

// 24 * 3600 seconds of 10,000,000 intervals each.
constexpr uint64_t Day = 864000000000ull;

} // namespace

TEST(SystemTimeToFileTime, CountsIntervalsSince1601) {
    // 1604 is the first leap year in the range, so its 1 March comes 3 * 365 + 31 + 29 = 1155 days
    // after the start.
    const struct {
        SYSTEMTIME Time;
        uint64_t Expected;
    } Cases[] = {
        {Date(1601, 1, 1), 0},
        {Date(1970, 1, 1), 116444736000000000ull},
        {Date(2000, 1, 1), 125911584000000000ull},
        {Date(1601, 1, 1, 0, 0, 0, 1), 10000},
        {Date(1601, 1, 1, 1, 2, 3), (3600 + 120 + 3) * 10000000ull},
        {Date(1601, 3, 1), (31 + 28) * Day},
        {Date(1604, 3, 1), (3 * 365 + 31 + 29) * Day},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(testing::Message()
                     << C.Time.wYear << "-" << C.Time.wMonth << "-" << C.Time.wDay << " "
                     << C.Time.wHour << ":" << C.Time.wMinute);
        EXPECT_EQ(Ticks(C.Time), C.Expected);
    }
}

TEST(SystemTimeToFileTime, FollowsTheGregorianLeapRules) {
    // 1700 and 1900 are not leap years, 2000 is; the day of the week is ignored.
    EXPECT_EQ(Ticks(Date(1700, 3, 1)) - Ticks(Date(1700, 2, 28)), Day);
    EXPECT_EQ(Ticks(Date(1900, 3, 1)) - Ticks(Date(1900, 2, 28)), Day);
    EXPECT_EQ(Ticks(Date(2000, 3, 1)) - Ticks(Date(2000, 2, 28)), 2 * Day);
    SYSTEMTIME Saturday = Date(2000, 1, 1);
    Saturday.wDayOfWeek = 6;
    EXPECT_EQ(Ticks(Saturday), Ticks(Date(2000, 1, 1)));
    // The last moment Win32 accepts stays below 2^63 intervals.
    EXPECT_LT(Ticks(Date(30827, 12, 31, 23, 59, 59, 999)), uint64_t(1) << 63);
}

TEST(SystemTimeToFileTime, RejectsInvalidFieldsAndLeavesTheResultAlone) {
    // Each entry has one fault, mostly just past a limit; 31 April and 29 February 1900 need the
    // length of the actual month.
    const SYSTEMTIME Invalid[] = {
        Date(1600, 12, 31),
        Date(30828, 1, 1),
        Date(2000, 0, 1),
        Date(2000, 13, 1),
        Date(2000, 1, 0),
        Date(2000, 1, 32),
        Date(2000, 4, 31),
        Date(2001, 2, 29),
        Date(1900, 2, 29),
        Date(2000, 1, 1, 24),
        Date(2000, 1, 1, 0, 60),
        Date(2000, 1, 1, 0, 0, 60),
        Date(2000, 1, 1, 0, 0, 0, 1000),
    };
    for (const auto& Time : Invalid) {
        SCOPED_TRACE(testing::Message()
                     << Time.wYear << "-" << Time.wMonth << "-" << Time.wDay << " " << Time.wHour
                     << ":" << Time.wMinute << ":" << Time.wSecond << "." << Time.wMilliseconds);
        // Distinct nonzero halves reveal a result that was cleared or only partly written.
        FILETIME F{0x12345678u, 0x9ABCDEFu};
        EXPECT_FALSE(SystemTimeToFileTime(&Time, &F));
        EXPECT_EQ(F.dwLowDateTime, 0x12345678u);
        EXPECT_EQ(F.dwHighDateTime, 0x9ABCDEFu);
    }
}
