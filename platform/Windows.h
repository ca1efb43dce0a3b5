#pragma once
// Stand-ins for the few Win32 pieces the system calls directly: the calendar-time records
// with their conversion, and logical palettes.

#include <cstdint>

struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

// 100-nanosecond intervals since 1601-01-01 00:00 UTC, in two halves.
struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

// Computed from the calendar; false (and FileTime untouched) for an invalid date or time.
bool SystemTimeToFileTime(const SYSTEMTIME* SystemTime, FILETIME* FileTime);

struct PALETTEENTRY {
    uint8_t peRed;
    uint8_t peGreen;
    uint8_t peBlue;
    uint8_t peFlags;
};

// The palVersion of every LOGPALETTE: Win32 has known one layout since Windows 3.0.
inline constexpr uint16_t LogPaletteVersion = 0x0300;

// With room for all 256 entries, so that a palette is built in one fixed local record.
struct LOGPALETTE {
    uint16_t palVersion;
    uint16_t palNumEntries;
    PALETTEENTRY palPalEntry[256];
};

// A palette object; CreatePalette's caller owns it until it hands it to a bitmap.
struct TPaletteObject;
using HPALETTE = TPaletteObject*;

// Null for a count of 0 or above 256.
HPALETTE CreatePalette(const LOGPALETTE* Palette);
bool DeleteObject(HPALETTE Palette);
// Entries of a palette (count and colours); 0 for a null handle.
uint16_t GetPaletteEntries(HPALETTE Palette, uint16_t Start, uint16_t Count, PALETTEENTRY* Entries);
