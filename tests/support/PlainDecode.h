#pragma once
// A plain libpng decode from memory with the codec's transformations and none of its streams,
// callbacks or state: what the tests compare the codec against, and the floor the benchmarks
// measure it by. Header-only, for programs that link libpng themselves.

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

#include "support/PlainTransformations.h"

#include "codec/pixels/PixelBuffer.h"

namespace plain {

// Where the rows go. Preallocated keeps one buffer for every decode of the same size, as a
// decoder with a caller-owned buffer would; Fresh takes a new, untouched one from the heap
// each time; FreshPixelBuffer does the same through the codec's pixel buffer allocator;
// OneRow gives every row the same single row of memory, to learn whether libpng takes a file
// of any size at the cost of a row.
enum class TBufferMode { Preallocated, Fresh, FreshPixelBuffer, OneRow };

struct TTarget {
    TBufferMode Mode = TBufferMode::Preallocated;
    uint8_t* Pixels = nullptr; // not cleared: every byte is written by the decode
    size_t Size = 0;
    std::vector<png_bytep> Rows;
    uint32_t Width = 0;
    uint32_t Height = 0;
    size_t RowBytes = 0;
    int Channels = 0;

    TTarget() = default;
    explicit TTarget(TBufferMode M) : Mode(M) {}
    TTarget(const TTarget&) = delete;
    TTarget& operator=(const TTarget&) = delete;
    ~TTarget() { Free(); }

    void Prepare(uint32_t H, size_t RowB) {
        const size_t Need = Mode == TBufferMode::OneRow ? RowB : size_t(H) * RowB;
        if (Mode != TBufferMode::Preallocated || Need != Size) {
            Free();
            Pixels = static_cast<uint8_t*>(Mode == TBufferMode::FreshPixelBuffer
                                               ? AllocatePixelBuffer(Need)
                                               : ::operator new[](Need));
            Size = Need;
        }
        Rows.resize(H);
        for (uint32_t Y = 0; Y < H; ++Y)
            Rows[Y] = Mode == TBufferMode::OneRow ? Pixels : Pixels + size_t(Y) * RowB;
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

// What a decode tells besides the pixels, for comparing with the codec's callbacks.
struct TLog {
    std::string Error;                // libpng's message when the decode failed
    std::vector<uint32_t> RowNumbers; // what libpng passed to the read status callback
    std::vector<int> Passes;          // and the pass beside each row number
};

namespace detail {

struct TSource {
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    size_t At = 0;
    TLog* Log = nullptr;
};

inline void Read(png_structp Png, png_bytep Out, png_size_t Length) {
    auto* S = static_cast<TSource*>(png_get_io_ptr(Png));
    if (S->Size - S->At < Length)
        png_error(Png, "plain decode: data ends early");
    std::memcpy(Out, S->Data + S->At, Length);
    S->At += Length;
}

inline void Error(png_structp Png, png_const_charp Message) {
    auto* S = static_cast<TSource*>(png_get_error_ptr(Png));
    if (S->Log != nullptr)
        S->Log->Error = Message != nullptr ? Message : "";
    png_longjmp(Png, 1);
}

inline void Warning(png_structp, png_const_charp) {}

inline void Row(png_structp Png, png_uint_32 RowNumber, int Pass) {
    auto* S = static_cast<TSource*>(png_get_error_ptr(Png));
    S->Log->RowNumbers.push_back(RowNumber);
    S->Log->Passes.push_back(Pass);
}

// Holds the jump buffer: nothing here has a destructor, and the target is prepared outside
// libpng's frames in the caller's memory.
inline bool Run(png_structp Png, png_infop Info, TSource& Source, TTarget& Target, bool ExpandToRGB,
                bool Gamma) {
    if (setjmp(png_jmpbuf(Png)))
        return false;
    png_set_read_fn(Png, &Source, Read);
    if (Source.Log != nullptr)
        png_set_read_status_fn(Png, Row);
    png_uint_32 H = 0;
    plain::ReadInfoWithDisplayTransformations(Png, Info, ExpandToRGB, H, Gamma);
    Target.Width = png_get_image_width(Png, Info);
    Target.Channels = png_get_channels(Png, Info);
    Target.Prepare(H, png_get_rowbytes(Png, Info));
    png_read_image(Png, Target.Rows.data());
    png_read_end(Png, Info);
    return true;
}

} // namespace detail

// false when libpng refuses the data; Log, when given, receives libpng's message and the
// row callbacks. Gamma false leaves out libpng's gamma step.
inline bool Decode(const uint8_t* Data, size_t Size, TTarget& Target, bool ExpandToRGB = true,
                   bool Gamma = true, TLog* Log = nullptr) {
    detail::TSource Source{Data, Size, 0, Log};
    png_structp Png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &Source, detail::Error, detail::Warning);
    png_infop Info = Png != nullptr ? png_create_info_struct(Png) : nullptr;
    bool Ok = false;
    if (Info == nullptr) {
        if (Log != nullptr)
            Log->Error = "plain decode: no libpng structures";
    } else if (Size < 4 || png_sig_cmp(Data, 0, 4) != 0) {
        if (Log != nullptr)
            Log->Error = "plain decode: not a PNG signature";
    } else {
        // The first four signature bytes are checked here, as the codec checks them itself.
        Source.At = 4;
        png_set_sig_bytes(Png, 4);
        Ok = detail::Run(Png, Info, Source, Target, ExpandToRGB, Gamma);
    }
    png_destroy_read_struct(&Png, Info != nullptr ? &Info : nullptr, nullptr);
    return Ok;
}

// A decode into a buffer of its own, with its log: the form the tests compare with.
struct TDecoded : TLog {
    bool Ok = false;
    uint32_t Width = 0;
    uint32_t Height = 0;
    int Channels = 0;
    size_t RowBytes = 0;
    std::vector<uint8_t> Pixels; // as far as the rows were written when the decode failed
};

inline TDecoded Decode(const std::vector<uint8_t>& Png, bool ExpandToRGB = true) {
    TDecoded R;
    TTarget Target(TBufferMode::Fresh);
    R.Ok = Decode(Png.data(), Png.size(), Target, ExpandToRGB, true, &R);
    R.Width = Target.Width;
    R.Height = Target.Height;
    R.Channels = Target.Channels;
    R.RowBytes = Target.RowBytes;
    if (Target.Pixels != nullptr)
        R.Pixels.assign(Target.Pixels, Target.Pixels + Target.Size);
    return R;
}

// libpng's message when it refuses the file under the same transformations, empty when it
// takes it; no pixels are kept, so an image of any size costs one row.
inline std::string Refusal(const std::vector<uint8_t>& Png, bool ExpandToRGB = true) {
    TTarget Row(TBufferMode::OneRow);
    TLog Log;
    if (Decode(Png.data(), Png.size(), Row, ExpandToRGB, true, &Log))
        return std::string();
    return "libpng: " + Log.Error;
}

} // namespace plain
