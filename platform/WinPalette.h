#pragma once
// Diagnostics of the palette stand-in, for leak checks in tests.

#include <cstddef>

// Palette objects made by CreatePalette and not yet deleted.
size_t LivePaletteCount();
