#include "codec/pixels/RowTransform.h"

#include <cstring>

#include "codec/pixels/ReadPlan.h"

namespace {

void Correct8(uint8_t* Data, size_t Pixels, unsigned Channels, unsigned Colour,
              const uint8_t* Map) {
    if (Colour == Channels) {
        for (size_t I = 0, N = Pixels * Channels; I < N; ++I)
            Data[I] = Map[Data[I]];
        return;
    }
    for (size_t X = 0; X < Pixels; ++X, Data += Channels)
        for (unsigned C = 0; C < Colour; ++C)
            Data[C] = Map[Data[C]];
}

// The samples are little-endian here: png_set_swap runs before the user transformation.
void Correct16(uint8_t* Data, size_t Pixels, unsigned Channels, unsigned Colour,
               const uint16_t* Map) {
    for (size_t X = 0; X < Pixels; ++X, Data += 2 * Channels)
        for (unsigned C = 0; C < Colour; ++C) {
            uint8_t* S = Data + 2 * C;
            const uint16_t V = Map[S[0] | S[1] << 8];
            S[0] = uint8_t(V & 0xFF);
            S[1] = uint8_t(V >> 8);
        }
}

void CorrectGamma(const TRowTransform& T, const TRowShape& Row, uint8_t* Data) {
    const unsigned Channels = Row.Channels;
    const unsigned Colour = Channels - ((Row.ColorType & PngColorMaskAlpha) != 0 ? 1 : 0);
    if (Row.BitDepth == 8 && T.Gamma.Table8 != nullptr)
        Correct8(Data, Row.Width, Channels, Colour, T.Gamma.Table8->Map);
    else if (Row.BitDepth == 16 && T.Gamma.Table16 != nullptr)
        Correct16(Data, Row.Width, Channels, Colour, T.Gamma.Table16->Map);
}

// Backwards in place, storing a whole pixel at once where libpng stores byte by byte; the
// store for pixel X spills only into pixel X - 1, written next, and never reaches a sample
// not yet read.
void Widen(const TRowTransform& T, TRowShape& Row, uint8_t* Data) {
    const uint32_t Count = Row.Width;
    if (T.Palette) {
        for (uint32_t X = Count - 1; X > 0; --X)
            std::memcpy(Data + 3 * size_t(X) - 1, &T.Entries[Data[X]], 4);
        std::memcpy(Data, reinterpret_cast<const uint8_t*>(&T.Entries[Data[0]]) + 1, 3);
    } else if (Row.BitDepth == 8) {
        for (uint32_t X = Count - 1; X > 0; --X) {
            const uint32_t Grey = Data[X] * 0x01010101u;
            std::memcpy(Data + 3 * size_t(X) - 1, &Grey, 4);
        }
        Data[1] = Data[2] = Data[0];
    } else {
        for (uint32_t X = Count - 1; X > 0; --X) {
            uint16_t Sample;
            std::memcpy(&Sample, Data + 2 * size_t(X), 2);
            const uint64_t Grey = Sample * 0x0001000100010001ull;
            std::memcpy(Data + 6 * size_t(X) - 2, &Grey, 8);
        }
        std::memcpy(Data + 2, Data, 2);
        std::memcpy(Data + 4, Data, 2);
    }
    Row.Channels = 3;
    Row.ColorType = PngColorTypeRgb;
}

} // namespace

void PrepareRowTransform(TRowTransform& Rows, const TReadPlan& Plan, int ColorType) {
    Rows.Widen = Plan.Widen;
    Rows.Palette = ColorType == PngColorTypePalette;
    Rows.CorrectSamples = Plan.CorrectSamples;
    Rows.Gamma = GammaTablesFor(Plan.Gamma);
}

void SetWidenedPalette(TRowTransform& Rows, const uint8_t (*Entries)[3], int Count) {
    const uint8_t* Map = Rows.Gamma.Table8 != nullptr ? Rows.Gamma.Table8->Map : nullptr;
    for (int I = 0; I < Count; ++I) {
        uint8_t Bytes[4] = {0, Entries[I][0], Entries[I][1], Entries[I][2]};
        if (Map != nullptr)
            for (int C = 1; C < 4; ++C)
                Bytes[C] = Map[Bytes[C]];
        std::memcpy(&Rows.Entries[I], Bytes, 4);
    }
}

// Grey is corrected before it is widened, a third of the work; palette indices are not
// samples, their entries carry the correction.
void TransformRow(const TRowTransform& Rows, TRowShape& Row, uint8_t* Data) {
    if (Row.Width == 0)
        return;
    if (Rows.CorrectSamples && Row.ColorType != PngColorTypePalette)
        CorrectGamma(Rows, Row, Data);
    if (Rows.Widen && Row.Channels == 1)
        Widen(Rows, Row, Data);
}
