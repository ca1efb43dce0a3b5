#pragma once
// Stand-in for the run-time library's date-time value: days since 30 December 1899,
// the fraction being the time of day.

#include <cstdint>
#include <functional>

using TDateTime = double;

// Both raise EConvertError for values outside a valid date or time.
TDateTime EncodeDate(uint16_t Year, uint16_t Month, uint16_t Day);
TDateTime EncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec);

void DecodeDate(TDateTime Date, uint16_t& Year, uint16_t& Month, uint16_t& Day);
void DecodeTime(TDateTime Time, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec);

// The local date and time of the system clock, or of the source set below.
TDateTime Now();

// Replaces the clock behind Now, so that tests can stamp a chosen moment (an empty source
// restores the system clock); returns the source that was in place.
using TClockSource = std::function<TDateTime()>;
TClockSource SetClockSource(TClockSource Source);
