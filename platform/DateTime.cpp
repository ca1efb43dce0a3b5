#include "platform/DateTime.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <sys/time.h>

#include "platform/Exception.h"

namespace {

constexpr double MSecsPerDay = 86400000.0;
// Day number of 1899-12-30 counted the way DaysFromCivil counts.
constexpr int64_t DateDelta = -25569;

bool IsLeapYear(int Year) {
    return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

int DaysInMonth(int Year, int Month) {
    static const int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
    Y -= M <= 2;
    const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
    const unsigned Yoe = unsigned(Y - Era * 400);
    const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
    const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
    return Era * 146097 + int64_t(Doe) - 719468;
}

void CivilFromDays(int64_t Z, int64_t& Y, unsigned& M, unsigned& D) {
    Z += 719468;
    const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
    const unsigned Doe = unsigned(Z - Era * 146097);
    const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
    const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
    const unsigned Mp = (5 * Doy + 2) / 153;
    D = Doy - (153 * Mp + 2) / 5 + 1;
    M = Mp < 10 ? Mp + 3 : Mp - 9;
    Y = int64_t(Yoe) + Era * 400 + (M <= 2);
}

// Splits a value into whole days and milliseconds of the day; negative values keep their
// time of day as the fraction's magnitude, as the day-count form defines.
void SplitMSecs(TDateTime Value, int64_t& Days, int64_t& MSecOfDay) {
    if (Value >= 0) {
        const int64_t Total = std::llround(Value * MSecsPerDay);
        Days = Total / 86400000;
        MSecOfDay = Total % 86400000;
        return;
    }
    const double Whole = std::trunc(Value);
    Days = int64_t(Whole);
    MSecOfDay = std::min<int64_t>(std::llround((Whole - Value) * MSecsPerDay), 86399999);
}

} // namespace

TDateTime EncodeDate(uint16_t Year, uint16_t Month, uint16_t Day) {
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
        Day > DaysInMonth(Year, Month))
        throw EConvertError("Invalid argument to date encode: " + std::to_string(Year) + "-" +
                            std::to_string(Month) + "-" + std::to_string(Day));
    return TDateTime(DaysFromCivil(Year, Month, Day) - DateDelta);
}

TDateTime EncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec) {
    if (Hour > 23 || Min > 59 || Sec > 59 || MSec > 999)
        throw EConvertError("Invalid argument to time encode: " + std::to_string(Hour) + ":" +
                            std::to_string(Min) + ":" + std::to_string(Sec) + "." +
                            std::to_string(MSec));
    return (((Hour * 60.0 + Min) * 60.0 + Sec) * 1000.0 + MSec) / MSecsPerDay;
}

void DecodeDate(TDateTime Date, uint16_t& Year, uint16_t& Month, uint16_t& Day) {
    int64_t Days, MSecOfDay;
    SplitMSecs(Date, Days, MSecOfDay);
    int64_t Y;
    unsigned M, D;
    CivilFromDays(Days + DateDelta, Y, M, D);
    Year = uint16_t(Y);
    Month = uint16_t(M);
    Day = uint16_t(D);
}

void DecodeTime(TDateTime Time, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec) {
    int64_t Days, Ms;
    SplitMSecs(Time, Days, Ms);
    Hour = uint16_t(Ms / 3600000);
    Min = uint16_t(Ms / 60000 % 60);
    Sec = uint16_t(Ms / 1000 % 60);
    MSec = uint16_t(Ms % 1000);
}

TDateTime Now() {
    timeval Tv{};
    gettimeofday(&Tv, nullptr);
    std::tm Local{};
    const time_t Seconds = Tv.tv_sec;
    localtime_r(&Seconds, &Local);
    return EncodeDate(uint16_t(Local.tm_year + 1900), uint16_t(Local.tm_mon + 1),
                      uint16_t(Local.tm_mday)) +
           EncodeTime(uint16_t(Local.tm_hour), uint16_t(Local.tm_min),
                      uint16_t(Local.tm_sec > 59 ? 59 : Local.tm_sec), uint16_t(Tv.tv_usec / 1000));
}
