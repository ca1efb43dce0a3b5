/*
 * Converts between calendar fields and a day-count double, and reads the local time in that form.
 * Encoding throws on fields out of range; decoding rounds to whole milliseconds in one shared
 * split, so DecodeDate and DecodeTime agree on the day a value falls on. Now asks a replaceable
 * source first and falls back to the system clock.
 */
#include "platform/DateTime.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <utility>

#include "platform/Calendar.h"
#include "platform/Exception.h"

namespace {

constexpr double MSecsPerDay = 86400000.0;
// Day 0 of TDateTime.
constexpr int64_t DateDelta = Calendar::DaysFromCivil(1899, 12, 30);

// Splits a value into whole days and milliseconds of the day; negative values keep their
// time of day as the fraction's magnitude, as the day-count form defines.
void SplitMSecs(TDateTime Value, int64_t& Days, int64_t& MSecOfDay) {
    // Rounding the total before dividing lets a value just short of midnight carry into the next
    // day at 0:00 instead of giving hour 24.
    if (Value >= 0) {
        const int64_t Total = std::llround(Value * MSecsPerDay);
        Days = Total / 86400000;
        MSecOfDay = Total % 86400000;
        return;
    }
    const double Whole = std::trunc(Value);
    Days = int64_t(Whole);
    // -1.25 gives day -1 and 21600000 ms: 06:00 on 29 December 1899. Nothing carries here, so the
    // cap holds a fraction that rounds up to a full day at 23:59:59.999.
    MSecOfDay = std::min<int64_t>(std::llround((Whole - Value) * MSecsPerDay), 86399999);
}

} // namespace

TDateTime EncodeDate(uint16_t Year, uint16_t Month, uint16_t Day) {
    if (Year < 1 || Year > 9999 || !Calendar::IsValidDate(Year, Month, Day))
        throw EConvertError("Invalid argument to date encode: " + std::to_string(Year) + "-" +
                            std::to_string(Month) + "-" + std::to_string(Day));
    // DateDelta is -25569, so 1 January 1970, day 0 of the calendar, encodes as 25569.
    return TDateTime(Calendar::DaysFromCivil(Year, Month, Day) - DateDelta);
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
    const Calendar::TCivilDate Civil = Calendar::CivilFromDays(Days + DateDelta);
    Year = uint16_t(Civil.Year);
    Month = uint16_t(Civil.Month);
    Day = uint16_t(Civil.Day);
}

void DecodeTime(TDateTime Time, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec) {
    int64_t Days, Ms;
    SplitMSecs(Time, Days, Ms);
    Hour = uint16_t(Ms / 3600000);
    Min = uint16_t(Ms / 60000 % 60);
    Sec = uint16_t(Ms / 1000 % 60);
    MSec = uint16_t(Ms % 1000);
}

namespace {

TDateTime SystemNow() {
    timeval Tv{};
    gettimeofday(&Tv, nullptr);
    std::tm Local{};
    const time_t Seconds = Tv.tv_sec;
    localtime_r(&Seconds, &Local);
    // tm_year counts from 1900 and tm_mon from 0. A leap second of 60 becomes 59, as EncodeTime
    // would throw on it.
    return EncodeDate(uint16_t(Local.tm_year + 1900), uint16_t(Local.tm_mon + 1),
                      uint16_t(Local.tm_mday)) +
           EncodeTime(uint16_t(Local.tm_hour), uint16_t(Local.tm_min),
                      uint16_t(Local.tm_sec > 59 ? 59 : Local.tm_sec), uint16_t(Tv.tv_usec / 1000));
}

// Built on first use, so a call during another file's static initialisation finds it ready.
TClockSource& Source() {
    static TClockSource Current;
    return Current;
}

} // namespace

TDateTime Now() {
    const auto& Current = Source();
    return Current ? Current() : SystemNow();
}

TClockSource SetClockSource(TClockSource NewSource) {
    TClockSource Previous = std::move(Source());
    Source() = std::move(NewSource);
    return Previous;
}
