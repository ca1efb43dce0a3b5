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
};

namespace detail {

struct TState {
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    size_t At = 0;
    char Error[256] = {};
    std::vector<uint32_t>* RowNumbers = nullptr;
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

inline void Row(png_structp Png, png_uint_32 RowNumber, int) {
    auto* S = static_cast<TState*>(png_get_error_ptr(Png));
    S->RowNumbers->push_back(RowNumber);
}

// Holds the jump buffer: nothing in this frame has a destructor.
inline bool Run(png_structp Png, png_infop Info, TState& S, TDecoded& R, bool ExpandToRGB) {
    if (setjmp(png_jmpbuf(Png)))
        return false;
    static const png_byte Skipped[] = {'i', 'T', 'X', 't', '\0', 's', 'R', 'G', 'B', '\0'};
    static const png_byte Kept[] = {'i', 'C', 'C', 'P', '\0'};
    png_set_keep_unknown_chunks(Png, PNG_HANDLE_CHUNK_NEVER, Skipped, 2);
    png_set_keep_unknown_chunks(Png, PNG_HANDLE_CHUNK_ALWAYS, Kept, 1);
    png_set_read_fn(Png, &S, Read);
    png_set_read_status_fn(Png, Row);
    png_read_info(Png, Info);
    png_uint_32 W, H;
    int Depth, Type, Interlace;
    png_get_IHDR(Png, Info, &W, &H, &Depth, &Type, &Interlace, nullptr, nullptr);
    if (Type == PNG_COLOR_TYPE_PALETTE && ExpandToRGB)
        png_set_palette_to_rgb(Png);
    if (Type == PNG_COLOR_TYPE_GRAY && Depth < 8)
        png_set_expand_gray_1_2_4_to_8(Png);
    if (png_get_valid(Png, Info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(Png);
    if (ExpandToRGB && (Type == PNG_COLOR_TYPE_GRAY || Type == PNG_COLOR_TYPE_GRAY_ALPHA))
        png_set_gray_to_rgb(Png);
    double Gamma;
    if (png_get_gAMA(Png, Info, &Gamma))
        png_set_gamma(Png, 2.2, Gamma);
    png_set_invert_alpha(Png);
    if (Depth < 8)
        png_set_packing(Png);
    if (Depth == 16)
        png_set_swap(Png);
    if (Interlace == PNG_INTERLACE_ADAM7)
        png_set_interlace_handling(Png);
    png_read_update_info(Png, Info);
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

} // namespace detail

inline TDecoded Decode(const std::vector<uint8_t>& Png, bool ExpandToRGB = true) {
    TDecoded R;
    detail::TState S;
    S.Data = Png.data();
    S.Size = Png.size();
    S.RowNumbers = &R.RowNumbers;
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

} // namespace reference
