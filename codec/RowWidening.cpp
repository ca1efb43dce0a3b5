#include "codec/RowWidening.h"

#include <cstring>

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

// libpng's last transformation. Grey is corrected before it is widened, a third of the
// work; palette indices are not samples, their entries carry the correction.
extern "C" void PngTransformRow(png_structp png_ptr, png_row_infop Row, png_bytep Data) {
    const auto* T = static_cast<const TRowTransform*>(png_get_user_transform_ptr(png_ptr));
    if (T == nullptr || Row->width == 0)
        return;
    if (T->CorrectSamples && Row->color_type != PNG_COLOR_TYPE_PALETTE)
        CorrectGamma(*T, *Row, Data);
    if (T->Widen && Row->channels == 1)
        Widen(*T, *Row, Data);
}

// The significant bits libpng's 16-bit table is built for: those of its own copy of sBIT,
// which it keeps only when the chunk is valid, as png_get_sBIT reports it.
unsigned SignificantBits(png_structp Png, png_infop Info, int ColorType) {
    png_color_8p Bits = nullptr;
    if (png_get_sBIT(Png, Info, &Bits) == 0 || Bits == nullptr)
        return 0;
    if ((ColorType & PNG_COLOR_MASK_COLOR) == 0)
        return Bits->gray;
    png_byte Most = Bits->red;
    if (Bits->green > Most)
        Most = Bits->green;
    if (Bits->blue > Most)
        Most = Bits->blue;
    return Most;
}

} // namespace

bool TakeGammaStep(TRowTransform& Rows, png_structp Png, png_infop Info, double Screen, double File,
                   int ColorType, int BitDepth, bool ExpandToRGB) {
    TFixedGamma FixedScreen = 0, FixedFile = 0;
    if (!FixedGammaOf(Screen, FixedScreen) || !FixedGammaOf(File, FixedFile))
        return false;
    Rows.Gamma =
        GammaCorrectionFor(FixedFile, FixedScreen, BitDepth, SignificantBits(Png, Info, ColorType));
    const bool HasTable = Rows.Gamma.Table8 != nullptr || Rows.Gamma.Table16 != nullptr;
    // Palette rows that stay indices until here are not corrected: libpng corrects only its
    // own palette entries. With a tRNS chunk libpng expands them to RGBA itself.
    const bool Trns = png_get_valid(Png, Info, PNG_INFO_tRNS) == PNG_INFO_tRNS;
    const bool Indices =
        ColorType == PNG_COLOR_TYPE_PALETTE && (Rows.Widen || (!ExpandToRGB && !Trns));
    Rows.CorrectSamples = HasTable && !Indices;
    return true;
}

bool IsRowTransformNeeded(const TRowTransform& Rows) {
    return Rows.Widen || Rows.CorrectSamples;
}

void InstallRowTransform(png_structp Png, TRowTransform& Rows, int BitDepth) {
    png_set_read_user_transform_fn(Png, PngTransformRow);
    if (Rows.Widen)
        png_set_user_transform_info(Png, &Rows, BitDepth == 16 ? 16 : 8, 3);
    else
        png_set_user_transform_info(Png, &Rows, 0, 0);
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
