#include "codec/pixels/RowTransform.h"

#include <cstring>

#include "codec/libpng/PngContext.h"
#include "codec/pixels/ReadPlan.h"

namespace {

void Correct8(png_bytep Data, size_t Pixels, unsigned Channels, unsigned Colour,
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
void Correct16(png_bytep Data, size_t Pixels, unsigned Channels, unsigned Colour,
               const uint16_t* Map) {
    for (size_t X = 0; X < Pixels; ++X, Data += 2 * Channels)
        for (unsigned C = 0; C < Colour; ++C) {
            png_bytep S = Data + 2 * C;
            const uint16_t V = Map[S[0] | S[1] << 8];
            S[0] = png_byte(V & 0xFF);
            S[1] = png_byte(V >> 8);
        }
}

void CorrectGamma(const TRowTransform& T, const png_row_info& Row, png_bytep Data) {
    const unsigned Channels = Row.channels;
    const unsigned Colour = Channels - ((Row.color_type & PNG_COLOR_MASK_ALPHA) != 0 ? 1 : 0);
    if (Row.bit_depth == 8 && T.Gamma.Table8 != nullptr)
        Correct8(Data, Row.width, Channels, Colour, T.Gamma.Table8->Map);
    else if (Row.bit_depth == 16 && T.Gamma.Table16 != nullptr)
        Correct16(Data, Row.width, Channels, Colour, T.Gamma.Table16->Map);
}

// Backwards in place, storing a whole pixel at once where libpng stores byte by byte; the
// store for pixel X spills only into pixel X - 1, written next, and never reaches a sample
// not yet read.
void Widen(const TRowTransform& T, png_row_info& Row, png_bytep Data) {
    const png_uint_32 Count = Row.width;
    if (T.Palette) {
        for (png_uint_32 X = Count - 1; X > 0; --X)
            std::memcpy(Data + 3 * size_t(X) - 1, &T.Entries[Data[X]], 4);
        std::memcpy(Data, reinterpret_cast<const png_byte*>(&T.Entries[Data[0]]) + 1, 3);
    } else if (Row.bit_depth == 8) {
        for (png_uint_32 X = Count - 1; X > 0; --X) {
            const uint32_t Grey = Data[X] * 0x01010101u;
            std::memcpy(Data + 3 * size_t(X) - 1, &Grey, 4);
        }
        Data[1] = Data[2] = Data[0];
    } else {
        for (png_uint_32 X = Count - 1; X > 0; --X) {
            uint16_t Sample;
            std::memcpy(&Sample, Data + 2 * size_t(X), 2);
            const uint64_t Grey = Sample * 0x0001000100010001ull;
            std::memcpy(Data + 6 * size_t(X) - 2, &Grey, 8);
        }
        std::memcpy(Data + 2, Data, 2);
        std::memcpy(Data + 4, Data, 2);
    }
    Row.channels = 3;
    Row.color_type = PNG_COLOR_TYPE_RGB;
}

} // namespace

void PrepareRowTransform(TRowTransform& Rows, const TReadPlan& Plan, int ColorType) {
    Rows.Widen = Plan.Widen;
    Rows.Palette = ColorType == PNG_COLOR_TYPE_PALETTE;
    Rows.CorrectSamples = Plan.CorrectSamples;
    Rows.Gamma = GammaTablesFor(Plan.Gamma);
}

void SetWidenedPalette(TRowTransform& Rows, const png_color* Entries, int Count) {
    const uint8_t* Map = Rows.Gamma.Table8 != nullptr ? Rows.Gamma.Table8->Map : nullptr;
    for (int I = 0; I < Count; ++I) {
        png_byte Bytes[4] = {0, Entries[I].red, Entries[I].green, Entries[I].blue};
        if (Map != nullptr)
            for (int C = 1; C < 4; ++C)
                Bytes[C] = Map[Bytes[C]];
        std::memcpy(&Rows.Entries[I], Bytes, 4);
    }
}

// Grey is corrected before it is widened, a third of the work; palette indices are not
// samples, their entries carry the correction.
extern "C" void PngTransformRow(png_structp png_ptr, png_row_infop Row, png_bytep Data) {
    const TPngOperation* Op = OperationOf(png_ptr);
    const TRowTransform* T = Op != nullptr ? Op->Rows : nullptr;
    if (T == nullptr || Row->width == 0)
        return;
    if (T->CorrectSamples && Row->color_type != PNG_COLOR_TYPE_PALETTE)
        CorrectGamma(*T, *Row, Data);
    if (T->Widen && Row->channels == 1)
        Widen(*T, *Row, Data);
}
