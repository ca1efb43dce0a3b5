#pragma once
// The floor for any libpng-based decoder: a plain libpng decode from memory with the
// codec's transformations, no streams, no progress and no image object.

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

#include <png.h>

#include "support/PlainTransformations.h"

#include "codec/PixelBuffer.h"

namespace plain {

// Where the rows go. Preallocated keeps one buffer for every decode of the same size, as a
// decoder with a caller-owned buffer would; Fresh takes a new, untouched one from the heap
// each time; FreshPixelBuffer does the same through the codec's pixel buffer allocator.
enum class TBufferMode { Preallocated, Fresh, FreshPixelBuffer };

struct TTarget {
    TBufferMode Mode = TBufferMode::Preallocated;
    uint8_t* Pixels = nullptr; // not cleared: every byte is written by the decode
    size_t Size = 0;
    std::vector<png_bytep> Rows;
    uint32_t Height = 0;
    size_t RowBytes = 0;
    int Channels = 0;

    TTarget() = default;
    explicit TTarget(TBufferMode M) : Mode(M) {}
    TTarget(const TTarget&) = delete;
    TTarget& operator=(const TTarget&) = delete;
    ~TTarget() { Free(); }

    void Prepare(uint32_t H, size_t RowB) {
        const size_t Need = size_t(H) * RowB;
        if (Mode != TBufferMode::Preallocated || Need != Size) {
            Free();
            Pixels = static_cast<uint8_t*>(Mode == TBufferMode::FreshPixelBuffer
                                               ? AllocatePixelBuffer(Need)
                                               : ::operator new[](Need));
            Size = Need;
        }
        Rows.resize(H);
        for (uint32_t Y = 0; Y < H; ++Y)
            Rows[Y] = Pixels + size_t(Y) * RowB;
        Height = H;
        RowBytes = RowB;
    }

    // A fresh buffer is given back after each decode, as an image object would on reload.
    void Release() {
        if (Mode != TBufferMode::Preallocated)
            Free();
    }

private:
    void Free() {
        if (Pixels == nullptr)
            return;
        if (Mode == TBufferMode::FreshPixelBuffer)
            FreePixelBuffer(Pixels, Size);
        else
            ::operator delete[](Pixels);
        Pixels = nullptr;
        Size = 0;
    }
};

namespace detail {

struct TSource {
    const uint8_t* Data;
    size_t Size;
    size_t At;
};

inline void Read(png_structp Png, png_bytep Out, png_size_t Length) {
    auto* S = static_cast<TSource*>(png_get_io_ptr(Png));
    if (S->Size - S->At < Length)
        png_error(Png, "data ends early");
    std::memcpy(Out, S->Data + S->At, Length);
    S->At += Length;
}

inline void Error(png_structp Png, png_const_charp) {
    png_longjmp(Png, 1);
}
inline void Warning(png_structp, png_const_charp) {}

// Holds the jump buffer: nothing here has a destructor, and the target is prepared outside
// libpng's frames in the caller's memory.
inline bool Run(png_structp Png, png_infop Info, TSource& Source, TTarget& Target, bool ExpandToRGB,
                bool Gamma) {
    if (setjmp(png_jmpbuf(Png)))
        return false;
    png_set_read_fn(Png, &Source, Read);
    png_uint_32 H = 0;
    plain::ReadInfoWithDisplayTransformations(Png, Info, ExpandToRGB, H, Gamma);
    Target.Channels = png_get_channels(Png, Info);
    Target.Prepare(H, png_get_rowbytes(Png, Info));
    png_read_image(Png, Target.Rows.data());
    png_read_end(Png, Info);
    return true;
}

} // namespace detail

// false when libpng refuses the data. Gamma false leaves out libpng's gamma step.
inline bool Decode(const uint8_t* Data, size_t Size, TTarget& Target, bool ExpandToRGB = true,
                   bool Gamma = true) {
    detail::TSource Source{Data, Size, 0};
    png_structp Png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, detail::Error, detail::Warning);
    if (Png == nullptr)
        return false;
    png_infop Info = png_create_info_struct(Png);
    bool Ok = false;
    if (Info != nullptr) {
        // Skip the first four signature bytes, as the codec does after its own check.
        if (Size < 4 || png_sig_cmp(Data, 0, 4) != 0) {
            png_destroy_read_struct(&Png, &Info, nullptr);
            return false;
        }
        Source.At = 4;
        png_set_sig_bytes(Png, 4);
        Ok = detail::Run(Png, Info, Source, Target, ExpandToRGB, Gamma);
    }
    png_destroy_read_struct(&Png, Info != nullptr ? &Info : nullptr, nullptr);
    return Ok;
}

} // namespace plain
