#pragma once
// The proleptic Gregorian calendar behind the platform's date values (TDateTime, FILETIME):
// validity of a date and its day number, in one place, on std::chrono's civil calendar.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace Calendar {

struct TCivilDate {
    int Year;
    unsigned Month; // 1 to 12
    unsigned Day;   // 1 to the length of the month
};

// Whether the date is a day of the calendar: a month from 1 to 12 and a day within it.
constexpr bool IsValidDate(int Year, unsigned Month, unsigned Day) {
    using namespace std::chrono;
    // year holds -32767 to 32767, day only 0 to 255.
    if (Year < int(year::min()) || Year > int(year::max()) || Day > 31)
        return false;
    return year_month_day{year{Year}, month{Month}, day{Day}}.ok();
}

// Days from 1970-01-01 to a valid date, negative before it.
constexpr int64_t DaysFromCivil(int Year, unsigned Month, unsigned Day) {
    using namespace std::chrono;
    return sys_days{year_month_day{year{Year}, month{Month}, day{Day}}}.time_since_epoch().count();
}

// The date of a day number; numbers past the years -32767 to 32767 give the nearest end.
constexpr TCivilDate CivilFromDays(int64_t Days) {
    using namespace std::chrono;
    constexpr int64_t First = sys_days{year::min() / 1 / 1}.time_since_epoch().count();
    constexpr int64_t Last = sys_days{year::max() / 12 / 31}.time_since_epoch().count();
    const year_month_day Date{sys_days{days{std::clamp(Days, First, Last)}}};
    return {int(Date.year()), unsigned(Date.month()), unsigned(Date.day())};
}

} // namespace Calendar
