#pragma once
// A plain libpng encode into memory: rows in PNG's own layout written by libpng's writer
// alone, with none of the codec's choices. What the tests compare the codec's writers with.
// Header-only, for programs that link libpng themselves.

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include <png.h>

namespace plain {

struct TStoredImage {
    uint32_t Width = 0;
    uint32_t Height = 0;
    int BitDepth = 8;
    int ColorType = PNG_COLOR_TYPE_RGB;
    int Interlace = PNG_INTERLACE_NONE;
    const uint8_t* const* Rows = nullptr; // PNG's layout: packed, 16-bit big-endian
    std::vector<png_color> Palette;       // written as PLTE when not empty
    bool Swap16 = false;                  // 16-bit samples low byte first (png_set_swap)
};

struct TEncoded {
    bool Ok = false;
    std::string Error; // libpng's message when it refused
    std::vector<uint8_t> Png;
};

namespace encode_detail {

struct TSink {
    std::vector<uint8_t>* Out = nullptr;
    std::string* Error = nullptr;
};

inline void Write(png_structp Png, png_bytep Data, png_size_t Length) {
    auto* S = static_cast<TSink*>(png_get_io_ptr(Png));
    S->Out->insert(S->Out->end(), Data, Data + Length);
}

inline void Flush(png_structp) {}

inline void Error(png_structp Png, png_const_charp Message) {
    auto* S = static_cast<TSink*>(png_get_error_ptr(Png));
    *S->Error = Message != nullptr ? Message : "";
    png_longjmp(Png, 1);
}

inline void Warning(png_structp, png_const_charp) {}

// Holds the jump buffer; nothing here has a destructor. The level and the filters are set
// where the codec sets them: the level before the header, the filters after it.
inline bool Run(png_structp Png, png_infop Info, const TStoredImage& Image, int Level,
                int Filters) {
    if (setjmp(png_jmpbuf(Png)))
        return false;
    png_set_compression_level(Png, Level);
    png_set_IHDR(Png, Info, Image.Width, Image.Height, Image.BitDepth, Image.ColorType,
                 Image.Interlace, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (!Image.Palette.empty())
        png_set_PLTE(Png, Info, Image.Palette.data(), int(Image.Palette.size()));
    png_write_info(Png, Info);
    png_set_filter(Png, PNG_FILTER_TYPE_BASE, Filters);
    if (Image.Swap16)
        png_set_swap(Png);
    png_write_image(Png, const_cast<png_bytepp>(Image.Rows));
    png_write_end(Png, Info);
    return true;
}

} // namespace encode_detail

// IHDR, PLTE, IDAT and IEND as libpng writes them at this zlib level and filter mask.
inline TEncoded Encode(const TStoredImage& Image, int Level = 3, int Filters = 0x38) {
    TEncoded R;
    encode_detail::TSink Sink{&R.Png, &R.Error};
    png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &Sink, encode_detail::Error,
                                              encode_detail::Warning);
    png_infop Info = Png != nullptr ? png_create_info_struct(Png) : nullptr;
    if (Info == nullptr) {
        R.Error = "plain encode: no libpng structures";
    } else {
        png_set_write_fn(Png, &Sink, encode_detail::Write, encode_detail::Flush);
        R.Ok = encode_detail::Run(Png, Info, Image, Level, Filters);
    }
    png_destroy_write_struct(&Png, Info != nullptr ? &Info : nullptr);
    if (!R.Ok)
        R.Png.clear();
    return R;
}

} // namespace plain
