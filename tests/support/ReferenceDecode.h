#pragma once
// A plain libpng decode from memory, for comparing against the codec: the same
// transformations, with none of the codec's streams, callbacks or state. Header-only, for
// test programs that link libpng themselves.

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

#include "support/PlainTransformations.h"

namespace reference {

struct TDecoded {
    bool Ok = false;
    std::string Error; // libpng's message when Ok is false
    uint32_t Width = 0;
    uint32_t Height = 0;
    int Channels = 0;
    size_t RowBytes = 0;
    std::vector<uint8_t> Pixels;
    std::vector<uint32_t> RowNumbers; // what libpng passed to the read status callback
    std::vector<int> Passes;          // and the pass beside each row number
};

namespace detail {

struct TState {
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    size_t At = 0;
    char Error[256] = {};
    std::vector<uint32_t>* RowNumbers = nullptr;
    std::vector<int>* Passes = nullptr;
    std::vector<png_bytep> Rows;
};

inline void Read(png_structp Png, png_bytep Out, png_size_t Length) {
    auto* S = static_cast<TState*>(png_get_io_ptr(Png));
    if (S->Size - S->At < Length)
        png_error(Png, "reference: data ends early");
    std::memcpy(Out, S->Data + S->At, Length);
    S->At += Length;
}

inline void Error(png_structp Png, png_const_charp Message) {
    auto* S = static_cast<TState*>(png_get_error_ptr(Png));
    std::snprintf(S->Error, sizeof S->Error, "%s", Message);
    png_longjmp(Png, 1);
}

inline void Warning(png_structp, png_const_charp) {}

inline void Row(png_structp Png, png_uint_32 RowNumber, int Pass) {
    auto* S = static_cast<TState*>(png_get_error_ptr(Png));
    S->RowNumbers->push_back(RowNumber);
    S->Passes->push_back(Pass);
}

// Holds the jump buffer: nothing in this frame has a destructor.
inline bool Run(png_structp Png, png_infop Info, TState& S, TDecoded& R, bool ExpandToRGB) {
    if (setjmp(png_jmpbuf(Png)))
        return false;
    png_set_read_fn(Png, &S, Read);
    png_set_read_status_fn(Png, Row);
    png_uint_32 H = 0;
    plain::ReadInfoWithDisplayTransformations(Png, Info, ExpandToRGB, H);
    const png_uint_32 W = png_get_image_width(Png, Info);
    R.Width = W;
    R.Height = H;
    R.RowBytes = png_get_rowbytes(Png, Info);
    R.Channels = png_get_channels(Png, Info);
    R.Pixels.resize(R.RowBytes * H);
    S.Rows.resize(H);
    for (png_uint_32 Y = 0; Y < H; ++Y)
        S.Rows[Y] = R.Pixels.data() + Y * R.RowBytes;
    png_read_image(Png, S.Rows.data());
    png_read_end(Png, Info);
    return true;
}

// Reads every row into one row buffer: whether libpng takes the file, at the cost of a row.
inline bool RunRowByRow(png_structp Png, png_infop Info, TState& S, bool ExpandToRGB,
                        png_bytep& Row) {
    if (setjmp(png_jmpbuf(Png)))
        return false;
    png_set_read_fn(Png, &S, Read);
    png_uint_32 H = 0;
    plain::ReadInfoWithDisplayTransformations(Png, Info, ExpandToRGB, H);
    Row = static_cast<png_bytep>(png_malloc(Png, png_get_rowbytes(Png, Info)));
    const int Passes = png_get_interlace_type(Png, Info) == PNG_INTERLACE_ADAM7 ? 7 : 1;
    for (int Pass = 0; Pass < Passes; ++Pass)
        for (png_uint_32 Y = 0; Y < H; ++Y)
            png_read_row(Png, Row, nullptr);
    png_read_end(Png, Info);
    return true;
}

} // namespace detail

inline TDecoded Decode(const std::vector<uint8_t>& Png, bool ExpandToRGB = true) {
    TDecoded R;
    detail::TState S;
    S.Data = Png.data();
    S.Size = Png.size();
    S.RowNumbers = &R.RowNumbers;
    S.Passes = &R.Passes;
    png_structp P =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &S, detail::Error, detail::Warning);
    png_infop I = P != nullptr ? png_create_info_struct(P) : nullptr;
    if (I == nullptr) {
        png_destroy_read_struct(&P, nullptr, nullptr);
        R.Error = "reference: no libpng structures";
        return R;
    }
    R.Ok = detail::Run(P, I, S, R, ExpandToRGB);
    if (!R.Ok)
        R.Error = S.Error;
    png_destroy_read_struct(&P, &I, nullptr);
    return R;
}

// libpng's message when it refuses the file under the same transformations, empty when it
// decodes it; the pixels are not kept, so an image of any size costs a row.
inline std::string Refusal(const std::vector<uint8_t>& Png, bool ExpandToRGB = true) {
    detail::TState S;
    S.Data = Png.data();
    S.Size = Png.size();
    png_structp P =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &S, detail::Error, detail::Warning);
    png_infop I = P != nullptr ? png_create_info_struct(P) : nullptr;
    if (I == nullptr) {
        png_destroy_read_struct(&P, nullptr, nullptr);
        return "reference: no libpng structures";
    }
    png_bytep Row = nullptr;
    const bool Ok = detail::RunRowByRow(P, I, S, ExpandToRGB, Row);
    png_free(P, Row);
    png_destroy_read_struct(&P, &I, nullptr);
    return Ok ? std::string() : std::string("libpng: ") + S.Error;
}

} // namespace reference
