// Decoding 4096 x 4096 images made here, side by side on the same bytes in memory: the image
// object, a plain libpng decode into a fresh buffer from the same allocator (the floor) and
// into kept rows, libspng, stb_image and Qt's own reader, timed in shuffled order within
// every iteration (Paired.h).
//
// Run from a Release build:
//   bench_decode --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
// and read the medians of the "/base" counters.

#include <benchmark/benchmark.h>

#include "LargeInputs.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>
#include <spng.h>
#include <zlib.h>
#ifdef PNGIMAGE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#ifdef PNGIMAGE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <stb_image.h>

#include <QByteArray>
#include <QImage>

#include "Paired.h"
#include "codec/PngImage.h"
#include "codec/deflate/ImageDataInflater.h"
#include "codec/deflate/Inflater.h"
#include "codec/libpng/OwnImageData.h"
#include "codec/pixels/PixelBuffer.h"
#include "platform/Stream.h"
#include "support/PlainDecode.h"

namespace {

using namespace large;

// Each input is made once, on first use, and checked: the image object must give the very
// bytes of the floor, or the comparison would mean nothing.
const std::vector<uint8_t>& Input(TInput Which) {
    static std::vector<uint8_t> Inputs[PeerInputCount];
    std::vector<uint8_t>& Bytes = Inputs[Which];
    if (Bytes.empty()) {
        Bytes = Encode(Which);
        plain::TTarget Floor;
        TPngImage Image;
        TMemoryStream Stream(Bytes.data(), Bytes.size());
        Image.LoadFromStream(Stream);
        if (!plain::Decode(Bytes.data(), Bytes.size(), Floor) || Floor.Size == 0 ||
            Floor.Size != size_t(Image.Height) * Image.RowBytes ||
            std::memcmp(Floor.Pixels, Image.Pixels, Floor.Size) != 0) {
            std::fprintf(stderr, "bench_decode: %s decodes differently\n", InputNames[Which]);
            std::abort();
        }
    }
    return Bytes;
}

// The IDAT chunks' data of a datastream, one after another.
std::vector<uint8_t> ImageDataOf(const std::vector<uint8_t>& Png) {
    std::vector<uint8_t> Out;
    for (size_t At = 8; At + 12 <= Png.size();) {
        const uint32_t Length = uint32_t(Png[At]) << 24 | uint32_t(Png[At + 1]) << 16 |
                                uint32_t(Png[At + 2]) << 8 | Png[At + 3];
        if (std::memcmp(&Png[At + 4], "IDAT", 4) == 0)
            Out.insert(Out.end(), Png.begin() + At + 8, Png.begin() + At + 8 + Length);
        At += 12 + size_t(Length);
    }
    return Out;
}

// The image data inflated alone into one buffer, the limit of any one-stream decode: zlib,
// ISA-L and libdeflate where the build has them, and the codec's own inflater (in its band
// of 256 KiB, taken as it fills, as the image data path takes it).
bool InflateZlib(const std::vector<uint8_t>& Data, std::vector<uint8_t>& Out) {
    uLongf Size = uLongf(Out.size());
    return uncompress(Out.data(), &Size, Data.data(), uLong(Data.size())) == Z_OK;
}

#ifdef PNGIMAGE_HAVE_ISAL
bool InflateIsal(const std::vector<uint8_t>& Data, std::vector<uint8_t>& Out) {
    inflate_state State{};
    isal_inflate_init(&State);
    State.crc_flag = ISAL_ZLIB;
    State.next_in = const_cast<uint8_t*>(Data.data());
    State.avail_in = uint32_t(Data.size());
    State.next_out = Out.data();
    State.avail_out = uint32_t(Out.size());
    return isal_inflate(&State) == ISAL_DECOMP_OK && State.block_state == ISAL_BLOCK_FINISH;
}
#endif

#ifdef PNGIMAGE_HAVE_LIBDEFLATE
bool InflateLibdeflate(const std::vector<uint8_t>& Data, std::vector<uint8_t>& Out) {
    libdeflate_decompressor* D = libdeflate_alloc_decompressor();
    size_t Size = 0;
    const bool Ok = libdeflate_zlib_decompress(D, Data.data(), Data.size(), Out.data(), Out.size(),
                                               &Size) == LIBDEFLATE_SUCCESS;
    libdeflate_free_decompressor(D);
    return Ok;
}
#endif

bool InflateOwn(const TByteBlocks& Data, std::vector<uint8_t>& Out) {
    TInflater Inflater(256 * 1024);
    size_t At = 0;
    for (;;) {
        const TInflater::TStatus Status = Inflater.Run(Data);
        const size_t N = std::min(Inflater.Available(), Out.size() - At);
        std::memcpy(Out.data() + At, Inflater.Output(), N);
        At += N;
        Inflater.Consume(Inflater.Available());
        if (Status != TInflater::TStatus::Full)
            return Status == TInflater::TStatus::End;
    }
}

// The image object, the libpng floor and the peers on one input, timed side by side. The
// primary baseline is the floor into a fresh buffer from the codec's own allocator, as the
// image object takes one; the floor into rows kept between decodes is the second column.
// libspng writes into a fresh buffer from the same allocator; stb_image and Qt allocate
// their own results, as they offer no other way.
void DecodeSideBySide(benchmark::State& State) {
    const TInput Which = TInput(State.range(0));
    const std::vector<uint8_t>& Bytes = Input(Which);
    plain::TTarget Fresh(plain::TBufferMode::FreshPixelBuffer);
    plain::TTarget Kept(plain::TBufferMode::Preallocated);
    TMemoryStream Stream(Bytes.data(), Bytes.size());
    TPngImage Reloaded;
    const bool WithAlpha = Which == Rgba8 || Which == Palette8Trns;
    const int SpngFormat =
        WithAlpha ? SPNG_FMT_RGBA8 : (Which == Grey16 ? SPNG_FMT_PNG : SPNG_FMT_RGB8);
    const int StbChannels = WithAlpha ? 4 : (Which == Grey16 ? 1 : 3);
    const QByteArray Data = QByteArray::fromRawData(reinterpret_cast<const char*>(Bytes.data()),
                                                    qsizetype(Bytes.size()));
    bool Failed = false;
    const std::vector<uint8_t> ImageData = ImageDataOf(Bytes);
    // Filtered rows: a filter byte and the stored samples each; Adam7's passes take a little more.
    std::vector<uint8_t> Inflated(size_t(Side) * (Side * 8 + 1) + (1u << 20));
    TByteBlocks ImageBlocks;
    ImageBlocks.Append(ImageData.data(), ImageData.size());
    // The image object with libpng's rows, or its own image data path with zlib or the own
    // inflater; PngImageFresh below is the default (the own path and inflater).
    auto DecodeWith = [&](bool Own, bool Fast) {
        const bool Was = SetOwnImageDataPath(Own);
        SetFastInflater(Fast);
        Stream.SetPosition(0);
        {
            TPngImage Image;
            Image.LoadFromStream(Stream);
            benchmark::DoNotOptimize(Image.Pixels);
            benchmark::ClobberMemory();
        }
        SetFastInflater(true);
        SetOwnImageDataPath(Was);
    };

    auto Alone = [&](auto Inflate, const auto& In) {
        return [&, Inflate] {
            Failed |= !Inflate(In, Inflated);
            benchmark::DoNotOptimize(Inflated.data());
            benchmark::ClobberMemory();
        };
    };
    std::vector<paired::TMethod> Methods = {
        {"InflateAloneZlib", Alone(InflateZlib, ImageData)},
#ifdef PNGIMAGE_HAVE_ISAL
        {"InflateAloneIsal", Alone(InflateIsal, ImageData)},
#endif
#ifdef PNGIMAGE_HAVE_LIBDEFLATE
        {"InflateAloneLibdeflate", Alone(InflateLibdeflate, ImageData)},
#endif
        {"InflateAloneOwn", Alone(InflateOwn, ImageBlocks)},
        {"PngImageLibpngRows", [&] { DecodeWith(false, true); }},
        {"PngImageOwnZlib", [&] { DecodeWith(true, false); }},
        {"PngImageOwnFast", [&] { DecodeWith(true, true); }},
        {"PlainLibpngFreshPixelBuffer",
         [&] {
             Failed |= !plain::Decode(Bytes.data(), Bytes.size(), Fresh);
             benchmark::DoNotOptimize(Fresh.Pixels);
             benchmark::ClobberMemory();
             Fresh.Release();
         }},
        {"PlainLibpngKeptRows",
         [&] {
             Failed |= !plain::Decode(Bytes.data(), Bytes.size(), Kept);
             benchmark::DoNotOptimize(Kept.Pixels);
             benchmark::ClobberMemory();
         }},
        {"PngImageFresh", // a new object for every file, as the picture class does
         [&] {
             Stream.SetPosition(0);
             TPngImage Image;
             Image.LoadFromStream(Stream);
             benchmark::DoNotOptimize(Image.Pixels);
             benchmark::ClobberMemory();
         }},
        {"PngImageReload", // one object reloaded, as a viewer that keeps its picture does
         [&] {
             Stream.SetPosition(0);
             Reloaded.LoadFromStream(Stream);
             benchmark::DoNotOptimize(Reloaded.Pixels);
             benchmark::ClobberMemory();
         }},
        {"LibspngPixelBuffer",
         [&] {
             spng_ctx* Ctx = spng_ctx_new(0);
             spng_set_png_buffer(Ctx, Bytes.data(), Bytes.size());
             size_t Size = 0;
             int Error = spng_decoded_image_size(Ctx, SpngFormat, &Size);
             if (Error == 0) {
                 void* Out = AllocatePixelBuffer(Size);
                 Error = spng_decode_image(Ctx, Out, Size, SpngFormat, SPNG_DECODE_TRNS);
                 benchmark::DoNotOptimize(Out);
                 benchmark::ClobberMemory();
                 FreePixelBuffer(Out, Size);
             }
             spng_ctx_free(Ctx);
             Failed |= Error != 0;
         }},
        {"StbImage",
         [&] {
             int W = 0, H = 0, N = 0;
             void* Pixels = Which == Grey16
                                ? static_cast<void*>(stbi_load_16_from_memory(
                                      Bytes.data(), int(Bytes.size()), &W, &H, &N, StbChannels))
                                : static_cast<void*>(stbi_load_from_memory(
                                      Bytes.data(), int(Bytes.size()), &W, &H, &N, StbChannels));
             Failed |= Pixels == nullptr;
             benchmark::DoNotOptimize(Pixels);
             benchmark::ClobberMemory();
             stbi_image_free(Pixels);
         }},
        {"QtLoadFromData",
         [&] {
             QImage Image;
             Failed |= !Image.loadFromData(Data, "PNG");
             benchmark::DoNotOptimize(Image.constBits());
             benchmark::ClobberMemory();
         }},
    };
    paired::Measure(State, Methods);
    if (Failed)
        State.SkipWithError("a decoder refused the input");
    State.SetLabel(InputNames[Which]);
}

} // namespace

BENCHMARK(DecodeSideBySide)
    ->ArgName("input")
    ->DenseRange(0, PeerInputCount - 1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
