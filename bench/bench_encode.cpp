// Saving 4096 x 4096 images made here, side by side (bench/Paired.h): SaveToStream of the
// image object on 1, 2, 4, 8 and all hardware threads (on 1 and all also with a row hook,
// and on all with an OnProgress handler, both doing nothing), a plain libpng write of the same rows
// with the same level, filters and transformations into memory, and the peers at the
// matching setting: libspng (same level, filters None, Sub and Up), stb_image_write (same
// level; it chooses among all five filters itself, and has no 16-bit output) and Qt's
// writer (setCompression(11 x level): Qt's scale is 0 to 100).
//
// Before timing, each input and level is checked once: the image object's datastream is the
// same on 1 thread as on all, decodes to the image's pixels with libpng, libspng and
// stb_image, and the label gives its size against libpng's.
//
// A run of every case takes long at level 9; filter, e.g.
//   bench_encode --benchmark_filter='level:3' --benchmark_repetitions=3

#include <benchmark/benchmark.h>

#include "BenchInputs.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>
#include <spng.h>
#include <stb_image.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include "Paired.h"
#include "codec/PngImage.h"
#include "platform/Stream.h"
#include "support/PlainDecode.h"
#include "support/PngFixture.h"

// stb_image_write's PNG writer into memory: in its library, not in its public header.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes,
                                                int x, int y, int n, int* out_len);
extern "C" int stbi_write_png_compression_level;

namespace {

constexpr uint32_t Side = 4096;

enum TInput { PhotoRgb8, PhotoRgba8, ScreenRgb8, ScreenRgba8, PhotoRgb16, InputCount };

const char* const InputNames[InputCount] = {"photo_rgb8", "photo_rgba8", "screen_rgb8",
                                            "screen_rgba8", "photo_rgb16"};

struct TInputImage {
    TPngImage Image; // the decoded layout: 16-bit low byte first, alpha inverted
    Bytes Stored;    // the same pixels in PNG's layout, for the peers
    int Channels = 0;
    int BitDepth = 8;
};

// Photo-like: smooth gradients with noise, alpha sweeping the whole range.
void Photo(TInputImage& In, uint32_t X, uint32_t Y, TNoise& Noise, uint16_t* Samples) {
    const int N = int(Noise.Next() % 17) - 8;
    if (In.BitDepth == 16) {
        Samples[0] = uint16_t(Clamp(int(X * 65535u / Side) + N * 97, 65535));
        Samples[1] = uint16_t(Clamp(int(Y * 65535u / Side) - N * 89, 65535));
        Samples[2] = uint16_t(Clamp(int((X + Y) * 65535u / (2 * Side)) + N * 61, 65535));
        return;
    }
    Samples[0] = uint16_t(Clamp(int(X * 255 / Side) + N, 255));
    Samples[1] = uint16_t(Clamp(int(Y * 255 / Side) - N, 255));
    Samples[2] = uint16_t(Clamp(int((X + Y) * 255 / (2 * Side)) + N / 2, 255));
    Samples[3] = uint16_t(Clamp(int((X * 3 + Y) * 300 / (4 * Side)) - 20 + N, 255));
}

// Screenshot-like: flat windows with title bars on a desktop gradient, lines of small glyphs
// drawn from a set of 64, a few photos, transparent corners around the windows.
void Screen(uint32_t X, uint32_t Y, uint16_t* Samples) {
    const uint32_t Cell = 512;
    const uint32_t Wx = X % Cell, Wy = Y % Cell, Window = (X / Cell) * 8 + Y / Cell;
    uint8_t R = uint8_t(40 + Y / 64), G = uint8_t(80 + X / 64), B = 160, A = 255;
    if (Wx >= 16 && Wx < Cell - 16 && Wy >= 16 && Wy < Cell - 16) {
        if (Wy < 40) { // title bar
            R = G = B = uint8_t(Window % 3 == 0 ? 60 : 200);
        } else if (Window % 7 == 3 && Wy >= 60 && Wy < 300 && Wx >= 40 && Wx < 400) {
            TNoise Pixel(X * 7919u + Y); // a picture inside the window
            R = uint8_t(Wx / 2 + Pixel.Next() % 9);
            G = uint8_t(Wy / 2 + Pixel.Next() % 9);
            B = uint8_t((Wx + Wy) / 4);
        } else {
            R = G = B = 250;
            const uint32_t Line = (Wy - 40) / 14, Column = (Wx - 16) / 8;
            if ((Wy - 40) % 14 < 11 && Column < 56 && (Line * 31 + Column * 17 + Window) % 9 != 0) {
                TNoise Glyph((Line * 131 + Column * 7 + Window) % 64 + 1);
                uint32_t Bits = 0;
                for (uint32_t K = 0; K <= (Wy - 40) % 14; ++K)
                    Bits = Glyph.Next();
                if ((Bits >> ((Wx - 16) % 8)) & 1)
                    R = G = B = 20;
            }
        }
    } else if ((Wx < 16 || Wx >= Cell - 16) && (Wy < 16 || Wy >= Cell - 16)) {
        A = 0; // rounded corners' outside
    } else if (Wx < 16 || Wy < 16 || Wx >= Cell - 16 || Wy >= Cell - 16) {
        A = 128; // shadow
        R = G = B = 0;
    }
    Samples[0] = R;
    Samples[1] = G;
    Samples[2] = B;
    Samples[3] = A;
}

TInputImage& InputImage(TInput Which) {
    static TInputImage Inputs[InputCount];
    TInputImage& In = Inputs[Which];
    if (In.Channels != 0)
        return In;
    In.Channels = Which == PhotoRgba8 || Which == ScreenRgba8 ? 4 : 3;
    In.BitDepth = Which == PhotoRgb16 ? 16 : 8;
    TPngImage& I = In.Image;
    I.Width = Side;
    I.Height = Side;
    I.BitDepth = In.BitDepth;
    I.ColorType = In.Channels == 4 ? 6 : 2;
    I.Channels = In.Channels;
    I.RowBytes = Side * In.Channels * (In.BitDepth / 8);
    I.AllocatePixels();
    In.Stored.resize(size_t(Side) * I.RowBytes);
    TNoise Noise(BenchSeed);
    const bool IsScreen = Which == ScreenRgb8 || Which == ScreenRgba8;
    for (uint32_t Y = 0; Y < Side; ++Y) {
        uint8_t* Row = I.RowPointers[Y];
        uint8_t* Stored = In.Stored.data() + size_t(Y) * I.RowBytes;
        for (uint32_t X = 0; X < Side; ++X) {
            uint16_t S[4] = {};
            if (IsScreen)
                Screen(X, Y, S);
            else
                Photo(In, X, Y, Noise, S);
            for (int C = 0; C < In.Channels; ++C) {
                if (In.BitDepth == 16) {
                    const size_t At = (size_t(X) * In.Channels + C) * 2;
                    Row[At] = uint8_t(S[C]);
                    Row[At + 1] = uint8_t(S[C] >> 8);
                    Stored[At] = uint8_t(S[C] >> 8);
                    Stored[At + 1] = uint8_t(S[C]);
                } else {
                    const size_t At = size_t(X) * In.Channels + C;
                    Stored[At] = uint8_t(S[C]);
                    Row[At] = uint8_t(C == 3 ? 255 - S[C] : S[C]);
                }
            }
        }
    }
    return In;
}

void WriteToVector(png_structp Png, png_bytep Data, png_size_t Length) {
    auto* Out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(Png));
    Out->insert(Out->end(), Data, Data + Length);
}

void FlushNothing(png_structp) {}

void WriteFailed(png_structp Png, png_const_charp Message) {
    std::fprintf(stderr, "bench_encode: plain write failed: %s\n", Message);
    png_longjmp(Png, 1);
}

// Holds the jump buffer: nothing here has a destructor. The same calls as the codec makes
// for libpng's own writer, minus its stream bridge, events and checks.
bool RunPlainWrite(png_structp Png, png_infop Info, const TPngImage& I, std::vector<uint8_t>& Out) {
    if (setjmp(png_jmpbuf(Png)))
        return false;
    png_set_write_fn(Png, &Out, WriteToVector, FlushNothing);
    png_set_compression_level(Png, I.CompressionLevel);
    png_set_IHDR(Png, Info, I.Width, I.Height, I.BitDepth, I.ColorType, 0, 0, 0);
    png_write_info(Png, Info);
    png_set_filter(Png, PNG_FILTER_TYPE_BASE, I.WriteFilters);
    if (I.BitDepth == 16)
        png_set_swap(Png);
    if (I.Channels == 4)
        png_set_invert_alpha(Png);
    png_write_image(Png, I.RowPointers);
    png_time Time{};
    Time.year = 2000;
    Time.month = 1;
    Time.day = 1;
    png_set_tIME(Png, Info, &Time);
    png_write_end(Png, Info);
    return true;
}

bool PlainWrite(const TPngImage& I, std::vector<uint8_t>& Out) {
    Out.clear();
    png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, WriteFailed, nullptr);
    png_infop Info = png_create_info_struct(Png);
    const bool Ok = Info != nullptr && RunPlainWrite(Png, Info, I, Out);
    png_destroy_write_struct(&Png, &Info);
    return Ok;
}

bool SpngWrite(const TInputImage& In, int Level, std::vector<uint8_t>& Out) {
    spng_ctx* Ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(Ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(Ctx, SPNG_IMG_COMPRESSION_LEVEL, Level);
    spng_set_option(Ctx, SPNG_FILTER_CHOICE,
                    SPNG_FILTER_CHOICE_NONE | SPNG_FILTER_CHOICE_SUB | SPNG_FILTER_CHOICE_UP);
    spng_ihdr Header{};
    Header.width = Side;
    Header.height = Side;
    Header.bit_depth = uint8_t(In.BitDepth);
    Header.color_type = uint8_t(In.Channels == 4 ? 6 : 2);
    spng_set_ihdr(Ctx, &Header);
    int Error = spng_encode_image(Ctx, In.Stored.data(), In.Stored.size(), SPNG_FMT_RAW,
                                  SPNG_ENCODE_FINALIZE);
    size_t Size = 0;
    void* Png = Error == 0 ? spng_get_png_buffer(Ctx, &Size, &Error) : nullptr;
    if (Png != nullptr)
        Out.assign(static_cast<uint8_t*>(Png), static_cast<uint8_t*>(Png) + Size);
    std::free(Png);
    spng_ctx_free(Ctx);
    return Error == 0;
}

bool StbWrite(const TInputImage& In, int Level, std::vector<uint8_t>& Out) {
    stbi_write_png_compression_level = Level;
    int Size = 0;
    unsigned char* Png = stbi_write_png_to_mem(In.Stored.data(), int(Side) * In.Channels, int(Side),
                                               int(Side), In.Channels, &Size);
    if (Png != nullptr)
        Out.assign(Png, Png + Size);
    std::free(Png);
    return Png != nullptr;
}

QImage AsQImage(const TInputImage& In) {
    if (In.BitDepth == 16) { // Qt's 16-bit format holds native-endian samples and one for alpha
        static std::vector<uint16_t> Rgbx;
        Rgbx.resize(size_t(Side) * Side * 4);
        const TPngImage& I = In.Image;
        for (uint32_t Y = 0; Y < Side; ++Y)
            for (uint32_t X = 0; X < Side; ++X) {
                for (int C = 0; C < 3; ++C) {
                    const uint8_t* P = I.RowPointers[Y] + (size_t(X) * 3 + C) * 2;
                    Rgbx[(size_t(Y) * Side + X) * 4 + C] = uint16_t(P[0] | P[1] << 8);
                }
                Rgbx[(size_t(Y) * Side + X) * 4 + 3] = 0xFFFF;
            }
        return QImage(reinterpret_cast<const uchar*>(Rgbx.data()), int(Side), int(Side),
                      int(Side) * 8, QImage::Format_RGBX64);
    }
    return QImage(In.Stored.data(), int(Side), int(Side), int(Side) * In.Channels,
                  In.Channels == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
}

bool QtWrite(const QImage& Image, int Level, QByteArray& Out) {
    Out.clear();
    QBuffer Buffer(&Out);
    Buffer.open(QIODevice::WriteOnly);
    QImageWriter Writer(&Buffer, "png");
    Writer.setCompression(Level * 11);
    return Writer.write(Image);
}

// Which decoder does not give the input's pixels from Png: libpng, libspng, stb_image;
// nullptr when all do.
const char* DecodeFault(const TInputImage& In, const std::vector<uint8_t>& Png) {
    const plain::TDecoded Plain = plain::Decode(Png, true);
    const TPngImage& I = In.Image;
    if (!Plain.Ok || Plain.Pixels.size() != size_t(I.Height) * I.RowBytes ||
        std::memcmp(Plain.Pixels.data(), I.Pixels, Plain.Pixels.size()) != 0)
        return "libpng decodes other pixels";

    spng_ctx* Ctx = spng_ctx_new(0);
    spng_set_png_buffer(Ctx, Png.data(), Png.size());
    std::vector<uint8_t> Spng(In.Stored.size());
    const int Error = spng_decode_image(Ctx, Spng.data(), Spng.size(), SPNG_FMT_RAW, 0);
    spng_ctx_free(Ctx);
    if (Error != 0 || Spng != In.Stored)
        return "libspng decodes other pixels";

    int W = 0, H = 0, N = 0;
    bool Same = false;
    if (In.BitDepth == 16) {
        stbi_us* Stb = stbi_load_16_from_memory(Png.data(), int(Png.size()), &W, &H, &N, 3);
        Same = Stb != nullptr && std::memcmp(Stb, I.Pixels, In.Stored.size()) == 0;
        stbi_image_free(Stb);
    } else {
        stbi_uc* Stb = stbi_load_from_memory(Png.data(), int(Png.size()), &W, &H, &N, In.Channels);
        Same = Stb != nullptr && std::memcmp(Stb, In.Stored.data(), In.Stored.size()) == 0;
        stbi_image_free(Stb);
    }
    return Same ? nullptr : "stb_image decodes other pixels";
}

// Handlers that do nothing: what a save pays for having one.
void IgnoreRow(png_struct_def*, uint32_t, int) {}
void IgnoreProgress(TObject*, TProgressStage, uint8_t, bool, const TRect&, const std::string&) {}

std::vector<uint8_t> Saved(TPngImage& I, uint32_t Threads) {
    TMemoryStream Stream;
    I.SaveThreads = Threads;
    I.SaveToStream(Stream);
    return Stream.Bytes();
}

// The checks of the header comment, once per input and level; the sizes against libpng's
// for the label.
std::string Check(TInput Which, int Level) {
    static std::string Labels[InputCount][10];
    std::string& Label = Labels[Which][Level];
    if (!Label.empty())
        return Label;
    TInputImage& In = InputImage(Which);
    TPngImage& I = In.Image;
    I.CompressionLevel = Level;
    std::vector<uint8_t> Plain;
    const std::vector<uint8_t> All = Saved(I, 0);
    const char* Fault = !PlainWrite(I, Plain)                          ? "libpng fails"
                        : WithoutTime(Saved(I, 1)) != WithoutTime(All) ? "threads differ"
                                                                       : DecodeFault(In, All);
    if (Fault != nullptr) {
        std::fprintf(stderr, "bench_encode: %s at level %d: %s\n", InputNames[Which], Level, Fault);
        std::abort();
    }
    std::vector<uint8_t> Spng, Stb;
    QByteArray Qt;
    SpngWrite(In, Level, Spng);
    if (In.BitDepth == 8)
        StbWrite(In, Level, Stb);
    QtWrite(AsQImage(In), Level, Qt);
    char Text[200];
    std::snprintf(Text, sizeof Text,
                  "size / libpng's %zu bytes: PngImage %.4f, libspng %.4f, stb %.4f, Qt %.4f",
                  Plain.size(), double(All.size()) / Plain.size(),
                  double(Spng.size()) / Plain.size(), double(Stb.size()) / Plain.size(),
                  double(Qt.size()) / Plain.size());
    return Label = Text;
}

void EncodeSideBySide(benchmark::State& State) {
    const TInput Which = TInput(State.range(0));
    const int Level = int(State.range(1));
    TInputImage& In = InputImage(Which);
    TPngImage& I = In.Image;
    const std::string Sizes = Check(Which, Level);
    I.CompressionLevel = Level;
    const QImage Q = AsQImage(In);

    std::vector<uint8_t> Plain, Spng, Stb;
    Plain.reserve(In.Stored.size());
    QByteArray Qt;
    TMemoryStream Stream;
    Stream.SetSize(In.Stored.size()); // room touched before timing, as the vector has it
    bool Failed = false;
    enum class THandler { None, RowHook, Progress };
    auto SaveOn = [&](uint32_t Threads, THandler Handler = THandler::None) {
        return [&, Threads, Handler] {
            Stream.SetPosition(0);
            I.SaveThreads = Threads;
            I.OnWriteRow = Handler == THandler::RowHook ? IgnoreRow : nullptr;
            I.OnProgress = nullptr;
            if (Handler == THandler::Progress)
                I.OnProgress = IgnoreProgress;
            I.SaveToStream(Stream);
            I.OnWriteRow = nullptr;
            I.OnProgress = nullptr;
            benchmark::DoNotOptimize(Stream.Memory());
        };
    };
    std::vector<paired::TMethod> Methods = {
        {"PlainLibpngWrite", [&] { Failed |= !PlainWrite(I, Plain); }},
        {"PngImageThreads1", SaveOn(1)},
        {"PngImageThreads2", SaveOn(2)},
        {"PngImageThreads4", SaveOn(4)},
        {"PngImageThreads8", SaveOn(8)},
        {"PngImageThreadsAll", SaveOn(0)},
        {"PngImageThreads1RowHook", SaveOn(1, THandler::RowHook)},
        {"PngImageThreadsAllRowHook", SaveOn(0, THandler::RowHook)},
        {"PngImageThreadsAllProgress", SaveOn(0, THandler::Progress)},
        {"Libspng", [&] { Failed |= !SpngWrite(In, Level, Spng); }},
        {"QtImageWriter", [&] { Failed |= !QtWrite(Q, Level, Qt); }},
    };
    if (In.BitDepth == 8)
        Methods.push_back({"StbImageWrite", [&] { Failed |= !StbWrite(In, Level, Stb); }});
    paired::Measure(State, Methods, false);
    if (Failed)
        State.SkipWithError("a writer failed");
    State.SetLabel(std::string(InputNames[Which]) + "; " + Sizes);
}

} // namespace

BENCHMARK(EncodeSideBySide)
    ->ArgNames({"input", "level"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, InputCount - 1, 1), {3, 6, 9}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
