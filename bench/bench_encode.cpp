// Encoding 4096 x 4096 images made here, side by side: SaveToStream of the image object and a
// plain libpng write of the same rows with the same level, filters and transformations into
// memory (the floor for any encoder built on libpng).
//
// Run from a Release build:
//   bench_encode --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// and compare each median with the PlainLibpngWrite median of the same input.

#include <benchmark/benchmark.h>

#include "BenchInputs.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <png.h>

#include "codec/PngImage.h"
#include "platform/Stream.h"

namespace {

constexpr uint32_t Side = 4096;

enum TInput { Rgb8, Rgba8, Grey16, Adam7Rgb8, InputCount };

const char* const InputNames[InputCount] = {"rgb8", "rgba8", "grey16", "adam7_rgb8"};

// A decoded image, photo-like: smooth gradients with noise, alpha sweeping the whole range.
// Samples are in the decoded layout: 16-bit low byte first, alpha inverted.
TPngImage& Image(TInput Which) {
    static TPngImage Images[InputCount];
    TPngImage* I = &Images[Which];
    if (I->Pixels != nullptr)
        return *I;
    I->Width = Side;
    I->Height = Side;
    I->BitDepth = Which == Grey16 ? 16 : 8;
    I->ColorType = Which == Rgba8 ? 6 : Which == Grey16 ? 0 : 2;
    I->Channels = Which == Rgba8 ? 4 : Which == Grey16 ? 1 : 3;
    I->InterlaceType = Which == Adam7Rgb8 ? 1 : 0;
    I->RowBytes = Side * I->Channels * (I->BitDepth / 8);
    I->AllocatePixels();
    TNoise Noise(BenchSeed);
    for (uint32_t Y = 0; Y < Side; ++Y) {
        uint8_t* Row = I->RowPointers[Y];
        for (uint32_t X = 0; X < Side; ++X) {
            const int N = int(Noise.Next() % 17) - 8;
            if (Which == Grey16) {
                const int V = Clamp(int((X + Y) * 65535u / (2 * Side)) + N * 97, 65535);
                Row[2 * X] = uint8_t(V);
                Row[2 * X + 1] = uint8_t(V >> 8);
                continue;
            }
            uint8_t* P = Row + size_t(X) * I->Channels;
            P[0] = uint8_t(Clamp(int(X * 255 / Side) + N, 255));
            P[1] = uint8_t(Clamp(int(Y * 255 / Side) - N, 255));
            P[2] = uint8_t(Clamp(int((X + Y) * 255 / (2 * Side)) + N / 2, 255));
            if (I->Channels == 4)
                P[3] = uint8_t(255 - Clamp(int((X * 3 + Y) * 300 / (4 * Side)) - 20 + N, 255));
        }
    }
    return *I;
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

// Holds the jump buffer: nothing here has a destructor. The same calls as the codec makes,
// minus its stream bridge, events and checks.
bool RunPlainWrite(png_structp Png, png_infop Info, const TPngImage& I, std::vector<uint8_t>& Out) {
    if (setjmp(png_jmpbuf(Png)))
        return false;
    png_set_write_fn(Png, &Out, WriteToVector, FlushNothing);
    png_set_compression_level(Png, I.CompressionLevel);
    const int ColorType = I.Channels == 4 ? 6 : I.Channels == 3 ? 2 : 0;
    png_set_IHDR(Png, Info, I.Width, I.Height, I.BitDepth, ColorType, I.InterlaceType, 0, 0);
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

void PlainWrite(const TPngImage& I, std::vector<uint8_t>& Out) {
    Out.clear();
    png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, WriteFailed, nullptr);
    png_infop Info = png_create_info_struct(Png);
    const bool Ok = Info != nullptr && RunPlainWrite(Png, Info, I, Out);
    png_destroy_write_struct(&Png, &Info);
    if (!Ok)
        std::abort();
}

// Both writes must give the same datastream but for the time stamp, or the comparison would
// mean nothing.
void CheckSameOutput(TInput Which) {
    static bool Checked[InputCount] = {};
    if (Checked[Which])
        return;
    Checked[Which] = true;
    TPngImage& I = Image(Which);
    std::vector<uint8_t> Plain;
    PlainWrite(I, Plain);
    TMemoryStream Stream;
    I.SaveToStream(Stream);
    const std::vector<uint8_t>& Codec = Stream.Bytes();
    bool Same = Plain.size() == Codec.size();
    const uint8_t Time[] = {'t', 'I', 'M', 'E'};
    for (size_t At = 0; Same && At < Plain.size(); ++At) {
        if (At + 4 <= Plain.size() && std::memcmp(&Plain[At], Time, 4) == 0) {
            At += 4 + 7 + 4 - 1; // type, data and CRC differ
            continue;
        }
        Same = Plain[At] == Codec[At];
    }
    if (!Same) {
        std::fprintf(stderr, "bench_encode: %s is written differently\n", InputNames[Which]);
        std::abort();
    }
}

TInput InputOf(const benchmark::State& State) {
    return TInput(State.range(0));
}

void Finish(benchmark::State& State) {
    const TPngImage& I = Image(InputOf(State));
    State.SetLabel(InputNames[InputOf(State)]);
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(I.Height) * I.RowBytes);
}

void PlainLibpngWrite(benchmark::State& State) {
    CheckSameOutput(InputOf(State));
    const TPngImage& I = Image(InputOf(State));
    // Room for the whole datastream, touched before timing, as the memory stream has it.
    std::vector<uint8_t> Out(size_t(I.Height) * I.RowBytes);
    for (auto _ : State) {
        PlainWrite(I, Out);
        benchmark::DoNotOptimize(Out.data());
    }
    Finish(State);
}

// One memory stream, rewound, with room for the whole datastream touched before timing: a
// run takes one iteration, and growing the stream inside it would be timed as encoding.
void PngImageSaveToStream(benchmark::State& State) {
    CheckSameOutput(InputOf(State));
    TPngImage& I = Image(InputOf(State));
    TMemoryStream Stream;
    Stream.SetSize(size_t(I.Height) * I.RowBytes);
    for (auto _ : State) {
        Stream.SetPosition(0);
        I.SaveToStream(Stream);
        benchmark::DoNotOptimize(Stream.Memory());
    }
    Finish(State);
}

void Inputs(benchmark::internal::Benchmark* B) {
    for (int I = 0; I < InputCount; ++I)
        B->Arg(I);
    B->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(PlainLibpngWrite)->Apply(Inputs);
BENCHMARK(PngImageSaveToStream)->Apply(Inputs);

} // namespace
