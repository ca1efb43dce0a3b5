/*
 * Builds synthetic 4096 x 4096 pictures in memory and turns them into complete PNG datastreams.
 * Encode is the entry point: MakeRaw fills a TRaw with header fields, palette, alpha and packed
 * rows, and WritePng hands these to libpng, whose output callback appends to the vector that
 * Encode returns. The noise generator starts from the same seed on each call. A libpng error jumps
 * back into WritePng, and Encode then aborts the process, so a caller never receives a partial
 * datastream.
 */
#pragma once
// The large images the decode benchmarks are made of, encoded by libpng.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <png.h>

#include "BenchInputs.h"

namespace large {

inline constexpr uint32_t Side = 4096;

// The first five are the inputs every decoder is compared on; the low depths come after.
enum TInput { Rgb8, Rgba8, Palette8, Grey16, Adam7Rgb8, Palette8Trns, Grey2, Palette4, InputCount };
// Palette8Trns has the value 5, so this is 6; bench_decode.cpp sizes its input cache and its
// benchmark range with it, and inputs placed after Palette8Trns stay out of both.
inline constexpr int PeerInputCount = Palette8Trns + 1;

// Indexed by TInput, so the order must follow the enumerators.
inline const char* const InputNames[InputCount] = {
    "rgb8", "rgba8", "palette8", "grey16", "adam7_rgb8", "palette8_trns", "grey2", "palette4"};

struct TRaw {
    // These defaults describe Rgb8, which is why MakeRaw has no case for it.
    int ColorType = PNG_COLOR_TYPE_RGB;
    int BitDepth = 8;
    int Interlace = PNG_INTERLACE_NONE;
    size_t RowBytes = 0;
    std::vector<uint8_t> Pixels; // big-endian samples, as PNG stores them
    std::vector<png_color> Palette;
    std::vector<png_byte> Alpha; // tRNS: the first entries' alpha
};

// Photo-like: smooth gradients with noise; alpha sweeps the whole range.
inline TRaw MakeRaw(TInput Input) {
    TRaw Raw;
    TNoise Noise(BenchSeed);
    int Channels = 3;
    switch (Input) {
    case Rgba8:
        Raw.ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
        Channels = 4;
        break;
    case Palette8:
    case Palette8Trns:
        Raw.ColorType = PNG_COLOR_TYPE_PALETTE;
        Channels = 1;
        break;
    case Grey16:
        Raw.ColorType = PNG_COLOR_TYPE_GRAY;
        Raw.BitDepth = 16;
        Channels = 1;
        break;
    case Adam7Rgb8:
        Raw.Interlace = PNG_INTERLACE_ADAM7;
        break;
    case Grey2:
        Raw.ColorType = PNG_COLOR_TYPE_GRAY;
        Raw.BitDepth = 2;
        Channels = 1;
        break;
    case Palette4:
        Raw.ColorType = PNG_COLOR_TYPE_PALETTE;
        Raw.BitDepth = 4;
        Channels = 1;
        break;
    default:
        break;
    }
    // Rounded up to whole bytes: Grey2 gives (4096 * 1 * 2 + 7) / 8 = 1024.
    Raw.RowBytes = (size_t(Side) * Channels * Raw.BitDepth + 7) / 8;
    // resize zeroes the bytes, which the packed depths rely on because they OR their samples in.
    Raw.Pixels.resize(Raw.RowBytes * Side);
    if (Input == Palette4) {
        for (int I = 0; I < 16; ++I)
            Raw.Palette.push_back(
                {png_byte(I * 17), png_byte((I * 7 * 17) & 0xFF), png_byte(255 - I * 17)});
    }
    if (Input == Palette8 || Input == Palette8Trns) {
        for (int I = 0; I < 256; ++I)
            Raw.Palette.push_back({png_byte(I), png_byte((I * 7) & 0xFF), png_byte(255 - I)});
    }
    if (Input == Palette8Trns) // a sweep of alpha over the first quarter of the entries
        for (int I = 0; I < 64; ++I)
            Raw.Alpha.push_back(png_byte(I * 4));
    for (uint32_t Y = 0; Y < Side; ++Y) {
        uint8_t* Row = Raw.Pixels.data() + Y * Raw.RowBytes;
        for (uint32_t X = 0; X < Side; ++X) {
            // Drawn once per pixel in every format, before the branches, so the format does not
            // change how far the generator advances.
            const int N = int(Noise.Next() % 17) - 8;
            if (Raw.BitDepth < 8) { // bands with noisy edges, packed from the high bits
                const int Max = (1 << Raw.BitDepth) - 1;
                // With BitDepth 2, X = 21, Y = 0 and N = 7, the band is 1 and N / 6 adds 1, so V
                // is 2; X % 4 is 1, the shift is 4, and byte 5 receives 0x20.
                const int V = Clamp(int((X / 16 + Y / 32) % (Max + 1)) + N / 6, Max);
                const unsigned Shift = 8 - Raw.BitDepth * (X % (8 / Raw.BitDepth) + 1);
                Row[X * Raw.BitDepth / 8] |= uint8_t(V << Shift);
            } else if (Input == Grey16) {
                // The product stays within 32 bits: at most 8190 * 65535, about 537 million.
                const int V = Clamp(int((X + Y) * 65535u / (2 * Side)) + N * 97, 65535);
                Row[2 * X] = uint8_t(V >> 8);
                Row[2 * X + 1] = uint8_t(V);
            } else if (Input == Palette8 || Input == Palette8Trns) {
                // Bands of a few colours with noisy edges, as a quantised picture has.
                Row[X] = uint8_t(Clamp(int((X / 4 + Y / 8) % 256) + N / 4, 255));
            } else {
                uint8_t* P = Row + size_t(X) * Channels;
                P[0] = uint8_t(Clamp(int(X * 255 / Side) + N, 255));
                P[1] = uint8_t(Clamp(int(Y * 255 / Side) - N, 255));
                P[2] = uint8_t(Clamp(int((X + Y) * 255 / (2 * Side)) + N / 2, 255));
                // The ramp runs from -20 to 279 before noise, so clamping leaves fully transparent
                // and fully opaque areas at its ends.
                if (Channels == 4)
                    P[3] = uint8_t(Clamp(int((X * 3 + Y) * 300 / (4 * Side)) - 20 + N, 255));
            }
        }
    }
    return Raw;
}

inline void WriteToVector(png_structp Png, png_bytep Data, png_size_t Length) {
    auto* Out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(Png));
    Out->insert(Out->end(), Data, Data + Length);
}

// Passed because libpng, given a null flush function, would install its default, which treats the
// io pointer as a FILE.
inline void FlushNothing(png_structp) {}

// libpng requires its error handler not to return; the jump lands at the setjmp in WritePng.
inline void WriteFailed(png_structp Png, png_const_charp Message) {
    std::fprintf(stderr, "cannot make a benchmark input: %s\n", Message);
    png_longjmp(Png, 1);
}

// Holds the jump buffer: nothing here has a destructor.
inline bool WritePng(png_structp Png, png_infop Info, const TRaw& Raw, png_bytep* Rows,
                     std::vector<uint8_t>& Out) {
    if (setjmp(png_jmpbuf(Png)))
        return false;
    png_set_write_fn(Png, &Out, WriteToVector, FlushNothing);
    png_set_IHDR(Png, Info, Side, Side, Raw.BitDepth, Raw.ColorType, Raw.Interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!Raw.Palette.empty())
        png_set_PLTE(Png, Info, Raw.Palette.data(), int(Raw.Palette.size()));
    if (!Raw.Alpha.empty())
        png_set_tRNS(Png, Info, Raw.Alpha.data(), int(Raw.Alpha.size()), nullptr);
    png_write_info(Png, Info);
    // Takes the whole image and runs the seven Adam7 passes itself when the header asks for
    // interlacing.
    png_write_image(Png, Rows);
    png_write_end(Png, Info);
    return true;
}

inline std::vector<uint8_t> Encode(TInput Input) {
    const TRaw Raw = MakeRaw(Input);
    std::vector<png_bytep> Rows(Side);
    for (uint32_t Y = 0; Y < Side; ++Y)
        Rows[Y] = const_cast<png_bytep>(Raw.Pixels.data()) + Y * Raw.RowBytes;
    std::vector<uint8_t> Out;
    png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, WriteFailed, nullptr);
    png_infop Info = png_create_info_struct(Png);
    // Info is also null when the write struct could not be created, so this one test covers both
    // failures.
    const bool Ok = Info != nullptr && WritePng(Png, Info, Raw, Rows.data(), Out);
    png_destroy_write_struct(&Png, &Info);
    if (!Ok)
        std::abort();
    return Out;
}

} // namespace large
