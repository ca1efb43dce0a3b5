/*
 * Turns one stored row into output pixels along two routes. ExpandRowPlain takes each pixel
 * through the general rule, while ExpandRow looks for a loop that suits the settings and falls
 * back to ExpandRowPlain when none does. A change to the rule therefore has to reach both.
 * OutChannels tells how many samples a pixel takes in Out, and UnpackSamples prepares rows whose
 * samples are smaller than a byte, which neither route can read.
 */
#include "codec/pixels/ExpandRow.h"

#include <cstring>

#include "codec/PngConstants.h"

unsigned TRowExpansion::StoredChannels() const {
    return PngSamplesPerPixel(ColorType);
}

// A transparent key adds an alpha channel the stored row lacks: grey with a key and GreyToRgb
// gives 3 + 1 = 4 channels.
unsigned TRowExpansion::OutChannels() const {
    if (ColorType == 3)
        return KeepIndices ? 1 : (PaletteAlpha ? 4 : 3);
    const bool Grey = ColorType == 0 || ColorType == 4;
    const bool Alpha = ColorType == 4 || ColorType == 6 || KeyTransparent;
    return (Grey && !GreyToRgb ? 1 : 3) + (Alpha ? 1 : 0);
}

bool TRowExpansion::Identity() const {
    if (ColorType == 3)
        return KeepIndices;
    // 16-bit rows never qualify, because their bytes are swapped even when the values stay the
    // same.
    return BitDepth == 8 && ((ColorType == 0 && !GreyToRgb) || ColorType == 2) && !KeyTransparent &&
           Map8 == nullptr;
}

void ExpandRowPlain(const TRowExpansion& E, const uint8_t* Stored, uint8_t* Out, size_t Width) {
    const unsigned In = E.StoredChannels();
    const unsigned Bytes = unsigned(E.BitDepth / 8);
    const uint32_t Max = E.BitDepth == 16 ? 0xFFFF : 0xFF;
    // Writes the low byte first and moves Out on, so the order of the Put calls is the channel
    // order of the output.
    auto Put = [&](uint32_t V) {
        *Out++ = uint8_t(V & 0xFF);
        if (Bytes == 2)
            *Out++ = uint8_t(V >> 8);
    };
    for (size_t X = 0; X < Width; ++X, Stored += In * Bytes) {
        uint32_t S[4];
        for (unsigned C = 0; C < In; ++C)
            S[C] = Bytes == 2 ? uint32_t(Stored[2 * C] << 8 | Stored[2 * C + 1]) : Stored[C];
        if (E.ColorType == 3) {
            if (E.KeepIndices) {
                Put(S[0]);
                continue;
            }
            // Palette rows are 8-bit, so the index is at most 255 and stays inside the 256
            // entries.
            const uint8_t* Entry = E.Entries[S[0]];
            for (unsigned C = 0; C < (E.PaletteAlpha ? 4u : 3u); ++C)
                Put(Entry[C]);
            continue;
        }
        const bool Grey = E.ColorType == 0 || E.ColorType == 4;
        const unsigned Colours = Grey ? 1 : 3;
        bool HasAlpha = E.ColorType == 4 || E.ColorType == 6;
        uint32_t Alpha = HasAlpha ? S[Colours] : Max;
        // The key is compared with the stored samples, so this has to come before the gamma maps
        // change S. All colour samples must match for the pixel to become transparent.
        if (E.KeyTransparent) {
            bool Match = true;
            for (unsigned C = 0; C < Colours; ++C)
                Match = Match && S[C] == E.Key[C];
            Alpha = Match ? 0 : Max;
            HasAlpha = true;
        }
        // Only the colour samples go through the map; alpha was set aside above and stays linear.
        for (unsigned C = 0; C < Colours; ++C) {
            if (Bytes == 1 && E.Map8 != nullptr)
                S[C] = E.Map8[S[C]];
            else if (Bytes == 2 && E.Map16 != nullptr)
                S[C] = E.Map16[S[C]];
        }
        const unsigned Repeat = Grey && E.GreyToRgb ? 3 : 1;
        for (unsigned C = 0; C < Colours; ++C)
            for (unsigned R = 0; R < Repeat; ++R)
                Put(S[C]);
        // Alpha is written inverted: an opaque pixel gets 0 and a fully transparent one gets Max.
        if (HasAlpha)
            Put(Max - Alpha);
    }
}

namespace {

// The alpha byte of an RGBA pixel loaded as one 32-bit value on either byte order.
const uint32_t AlphaOfFour = [] {
    // Built from bytes in memory order, so the mask covers the fourth byte whatever the byte
    // order.
    const uint8_t Bytes[4] = {0, 0, 0, 0xFF};
    uint32_t V;
    std::memcpy(&V, Bytes, 4);
    return V;
}();

void InvertAlpha8(const uint8_t* In, uint8_t* Out, size_t Width, unsigned Channels,
                  const uint8_t* Map) {
    for (size_t X = 0; X < Width; ++X, In += Channels, Out += Channels) {
        for (unsigned C = 0; C + 1 < Channels; ++C)
            Out[C] = Map != nullptr ? Map[In[C]] : In[C];
        // For a byte, the complement equals 255 minus the value, matching Max - Alpha in
        // ExpandRowPlain.
        Out[Channels - 1] = uint8_t(~In[Channels - 1]);
    }
}

// 16-bit samples without alpha: big-endian to little-endian.
void Swap16(const uint8_t* In, uint8_t* Out, size_t Samples) {
    for (size_t I = 0; I < Samples; ++I, In += 2, Out += 2) {
        Out[0] = In[1];
        Out[1] = In[0];
    }
}

void SwapInvert16(const uint8_t* In, uint8_t* Out, size_t Width, unsigned Channels) {
    for (size_t X = 0; X < Width; ++X)
        for (unsigned C = 0; C < Channels; ++C, In += 2, Out += 2) {
            // Only the last channel is inverted. Flipping both bytes equals 65535 minus the
            // sample: stored 12 34 becomes CB ED, which reads as 0xEDCB little-endian.
            const unsigned Mask = C + 1 == Channels ? 0xFF : 0;
            Out[0] = uint8_t(In[1] ^ Mask);
            Out[1] = uint8_t(In[0] ^ Mask);
        }
}

// Each packed byte's samples, one byte each, for every depth and both ways of taking them.
struct TUnpackTable {
    uint8_t Samples[256][8];
    TUnpackTable(int Depth, bool Scale) {
        const unsigned PerByte = 8 / unsigned(Depth), Max = (1u << Depth) - 1;
        for (unsigned B = 0; B < 256; ++B)
            for (unsigned I = 0; I < PerByte; ++I) {
                // The first sample sits in the highest bits. At depth 2, byte 0x1B gives 0, 1, 2,
                // 3, or 0, 85, 170, 255 when scaled, since 255 / 3 = 85.
                const unsigned V = B >> (8 - Depth * (I + 1)) & Max;
                Samples[B][I] = uint8_t(Scale ? V * (255 / Max) : V);
            }
    }
};

const TUnpackTable& UnpackTableFor(int Depth, bool Scale) {
    // All six tables are built together on the first call and only read afterwards.
    static const TUnpackTable Tables[3][2] = {
        {{1, false}, {1, true}}, {{2, false}, {2, true}}, {{4, false}, {4, true}}};
    return Tables[Depth == 1 ? 0 : Depth == 2 ? 1 : 2][Scale ? 1 : 0];
}

} // namespace

void UnpackSamples(const uint8_t* Packed, uint8_t* Out, size_t Count, int Depth, bool Scale) {
    const TUnpackTable& Table = UnpackTableFor(Depth, Scale);
    const size_t PerByte = 8 / size_t(Depth);
    const size_t Whole = Count / PerByte;
    for (size_t I = 0; I < Whole; ++I, Out += PerByte)
        std::memcpy(Out, Table.Samples[Packed[I]], PerByte);
    // A partly used last byte is read only if samples remain: 10 samples at depth 1 take one whole
    // byte and two samples of the next. Out gets exactly Count bytes.
    if (Count % PerByte != 0)
        std::memcpy(Out, Table.Samples[Packed[Whole]], Count % PerByte);
}

void ExpandRow(const TRowExpansion& E, const uint8_t* Stored, uint8_t* Out, size_t Width) {
    const bool NoKey = !E.KeyTransparent;
    if (E.BitDepth == 8) {
        if (E.Identity()) {
            std::memcpy(Out, Stored, Width * E.StoredChannels());
            return;
        }
        // Entries already hold corrected colours and inverted alpha, so they are copied without
        // further mapping.
        if (E.ColorType == 3 && !E.KeepIndices) {
            if (E.PaletteAlpha) {
                for (size_t X = 0; X < Width; ++X)
                    std::memcpy(Out + 4 * X, E.Entries[Stored[X]], 4);
            } else {
                // Three bytes a pixel, stored four at a time; the last pixel stores three.
                for (size_t X = 0; X + 1 < Width; ++X)
                    std::memcpy(Out + 3 * X, E.Entries[Stored[X]], 4);
                // Storing three bytes here keeps the row from writing past its end, and the test
                // keeps Width - 1 from wrapping on an empty row.
                if (Width > 0)
                    std::memcpy(Out + 3 * (Width - 1), E.Entries[Stored[Width - 1]], 3);
            }
            return;
        }
        if (E.ColorType == 6 && E.Map8 == nullptr) { // alpha inverted, four bytes at a time
            for (size_t X = 0; X < Width; ++X) {
                uint32_t Pixel;
                std::memcpy(&Pixel, Stored + 4 * X, 4);
                Pixel ^= AlphaOfFour;
                std::memcpy(Out + 4 * X, &Pixel, 4);
            }
            return;
        }
        // Channel count is the same on both sides here; grey with alpha that widens to RGB is left
        // to ExpandRowPlain.
        if ((E.ColorType == 6 || (E.ColorType == 4 && !E.GreyToRgb)) && NoKey) {
            InvertAlpha8(Stored, Out, Width, E.StoredChannels(), E.Map8);
            return;
        }
        if ((E.ColorType == 2 || (E.ColorType == 0 && !E.GreyToRgb)) && NoKey && E.Map8) {
            // With no alpha in the row every byte is a colour sample, so pixel boundaries do not
            // matter.
            for (size_t I = 0, N = Width * E.StoredChannels(); I < N; ++I)
                Out[I] = E.Map8[Stored[I]];
            return;
        }
        if (E.ColorType == 0 && E.GreyToRgb && NoKey) {
            for (size_t X = 0; X < Width; ++X) {
                const uint8_t V = E.Map8 != nullptr ? E.Map8[Stored[X]] : Stored[X];
                Out[3 * X] = Out[3 * X + 1] = Out[3 * X + 2] = V;
            }
            return;
        }
    } else if (NoKey && E.Map16 == nullptr && E.GreyToRgb && E.ColorType == 0) {
        for (size_t X = 0; X < Width; ++X) {
            // The stored high byte comes first; the swapped pair is then repeated for red, green
            // and blue.
            const uint8_t Low = Stored[2 * X + 1], High = Stored[2 * X];
            const uint8_t Pixel[6] = {Low, High, Low, High, Low, High};
            std::memcpy(Out + 6 * X, Pixel, 6);
        }
        return;
    } else if (NoKey && E.Map16 == nullptr && !E.GreyToRgb) {
        if (E.ColorType == 0 || E.ColorType == 2) {
            Swap16(Stored, Out, Width * E.StoredChannels());
            return;
        }
        if (E.ColorType == 4 || E.ColorType == 6) {
            SwapInvert16(Stored, Out, Width, E.StoredChannels());
            return;
        }
    }
    // Reached, for example, by rows with a transparent key, 16-bit rows with a gamma map, and grey
    // with alpha widened to RGB.
    ExpandRowPlain(E, Stored, Out, Width);
}
