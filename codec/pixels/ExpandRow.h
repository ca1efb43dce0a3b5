#pragma once
// One stored row of 8- or 16-bit samples (filters reversed) into the decoded layout: palette
// lookup, tRNS to alpha, grey to RGB, gamma on the colour samples, inverted alpha, 16-bit
// samples little-endian. The result is that of libpng's transformations followed by the
// codec's own row step, for the images the codec's image data path takes. Rows of 1, 2 or 4
// bits per sample are unpacked to bytes first (UnpackSamples).

#include <cstddef>
#include <cstdint>

struct TRowExpansion {
    int ColorType = 0; // as stored: 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    int BitDepth = 8;  // 8 or 16 (palette: 8)
    bool GreyToRgb = false;
    bool KeepIndices = false; // palette rows stay indices (no tRNS)
    // tRNS of a grey or RGB image: the stored value that is transparent, libpng's way (the
    // low byte of each sample for 8-bit images).
    bool KeyTransparent = false;
    uint16_t Key[3] = {};
    // Palette images: the bytes red, green, blue, inverted alpha of each entry, gamma-corrected;
    // zeros and opaque past the palette's entries, as libpng leaves them.
    bool PaletteAlpha = false; // the entries' alpha goes into the row
    uint8_t Entries[256][4] = {};
    // Gamma for grey and RGB samples; nullptr where they stay as they are.
    const uint8_t* Map8 = nullptr;
    const uint16_t* Map16 = nullptr;

    unsigned StoredChannels() const;
    unsigned OutChannels() const;
    // Bytes per complete stored pixel, for the filters.
    unsigned StoredPixelBytes() const { return StoredChannels() * unsigned(BitDepth / 8); }
    // Whether a decoded row is the stored row unchanged.
    bool Identity() const;
};

// Samples of Depth 1, 2 or 4 bits, high bits first, one byte each into Out: as they are
// (palette indices) or scaled to 8 bits (grey levels, as png_set_expand_gray_1_2_4_to_8).
void UnpackSamples(const uint8_t* Packed, uint8_t* Out, size_t Count, int Depth, bool Scale);

// Out receives Width decoded pixels; Stored holds Width stored ones. No overlap.
void ExpandRow(const TRowExpansion& E, const uint8_t* Stored, uint8_t* Out, size_t Width);

// The same, one sample at a time through the general rule, to check the fast cases.
void ExpandRowPlain(const TRowExpansion& E, const uint8_t* Stored, uint8_t* Out, size_t Width);
