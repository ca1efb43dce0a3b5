// DrawToBitmap and Draw beside a memcpy of the same bytes, on 4096 x 4096 images made here.
//
// Run from a Release build:
//   bench_render --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// and compare each DrawToBitmap and Draw median with the Memcpy median of the same channel
// count. Draw makes its own bitmap on every call, as a paint does.

#include <benchmark/benchmark.h>

#include "BenchInputs.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/PngImage.h"
#include "codec/pixels/PngRender.h"
#include "platform/Graphics.h"

namespace {

constexpr uint32_t Side = 4096;

uint8_t Clamp(int V) {
    return uint8_t(V < 0 ? 0 : (V > 255 ? 255 : V));
}

// Photo-like: smooth gradients with noise; with four channels the (inverted) alpha sweeps
// the whole range, so most pixels are mixed and some are fully opaque or fully clear.
std::unique_ptr<TPngImage> MakeImage(int Channels) {
    auto Image = std::make_unique<TPngImage>();
    Image->Width = Side;
    Image->Height = Side;
    Image->BitDepth = 8;
    Image->Channels = Channels;
    Image->ColorType = Channels == 4 ? 6 : 2;
    Image->RowBytes = Side * uint32_t(Channels);
    Image->AllocatePixels();
    TNoise Noise(0x2545F491u);
    for (uint32_t Y = 0; Y < Side; ++Y) {
        uint8_t* Row = Image->RowPointers[Y];
        for (uint32_t X = 0; X < Side; ++X, Row += Channels) {
            const int N = int(Noise.Next() % 17) - 8;
            Row[0] = Clamp(int(X * 255 / Side) + N);
            Row[1] = Clamp(int(Y * 255 / Side) - N);
            Row[2] = Clamp(int((X + Y) * 255 / (2 * Side)) + N / 2);
            if (Channels == 4)
                Row[3] = Clamp(int((X * 3 + Y) * 300 / (4 * Side)) - 20 + N);
        }
    }
    return Image;
}

struct TFixture {
    std::unique_ptr<TPngImage> Image;
    TBitmap Bitmap;
    std::vector<uint8_t> Copy;

    explicit TFixture(int Channels) : Image(MakeImage(Channels)) {
        Image->DrawToBitmap(Bitmap, 0, 0); // the bitmap is grown once, outside the timing
        Copy.assign(size_t(Image->Height) * Image->RowBytes, 0);
    }
};

TFixture& Fixture(int Channels) {
    static TFixture Rgb(3);
    static TFixture Rgba(4);
    return Channels == 4 ? Rgba : Rgb;
}

void Memcpy(benchmark::State& State) {
    TFixture& F = Fixture(int(State.range(0)));
    const size_t Bytes = F.Copy.size();
    for (auto _ : State) {
        std::memcpy(F.Copy.data(), F.Image->Pixels, Bytes);
        benchmark::DoNotOptimize(F.Copy.data());
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Bytes));
}

void DrawWith(benchmark::State& State, const PngRender::TRowKernels& Kernels) {
    TFixture& F = Fixture(int(State.range(0)));
    const PngRender::TRowKernels& Previous = PngRender::SetActiveKernels(Kernels);
    for (auto _ : State) {
        F.Image->DrawToBitmap(F.Bitmap, 0, 0);
        benchmark::DoNotOptimize(F.Bitmap.ScanLine(0));
        benchmark::ClobberMemory();
    }
    PngRender::SetActiveKernels(Previous);
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(F.Copy.size()));
}

void DrawToBitmap(benchmark::State& State) {
    State.SetLabel(PngRender::ActiveKernels().Name);
    DrawWith(State, PngRender::ActiveKernels());
}

void DrawToBitmapPortable(benchmark::State& State) {
    DrawWith(State, PngRender::PortableKernels());
}

// Takes the bitmap as a painter would get it and draws nothing, so that Draw's own cost shows.
class TNullCanvas : public TCanvas {
public:
    void Draw(int32_t, int32_t, const TBitmap& Bitmap) override {
        benchmark::DoNotOptimize(Bitmap.ScanLine(Bitmap.Height() - 1));
    }
};

void Draw(benchmark::State& State) {
    TFixture& F = Fixture(int(State.range(0)));
    TNullCanvas Canvas;
    for (auto _ : State) {
        F.Image->Draw(Canvas);
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(F.Copy.size()));
}

} // namespace

BENCHMARK(Memcpy)->ArgName("channels")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(DrawToBitmap)->ArgName("channels")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(Draw)->ArgName("channels")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(DrawToBitmapPortable)->ArgName("channels")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
