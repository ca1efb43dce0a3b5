// Large decodes one by one. DecodeSpread: how far the slowest of many decodes of the same
// file lies from the fastest (page faults, huge pages, compaction show here, not in a mean),
// the image object beside plain libpng into the codec's allocator and into heap buffers.
// OwnPathSideBySide: the image object through libpng's rows and through its own image data
// path, paired (Paired.h), on the inputs that path takes.
//
// Run from a Release build:
//   decode_spread --benchmark_filter=DecodeSpread/input:3
//   PNGIMAGE_SPREAD_DECODES=30 decode_spread      fewer decodes per method (default 100)

#include <benchmark/benchmark.h>

#include "LargeInputs.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Paired.h"
#include "codec/PngImage.h"
#include "codec/deflate/ImageDataInflater.h"
#include "codec/libpng/OwnImageData.h"
#include "platform/Stream.h"
#include "support/PlainDecode.h"

namespace {

using namespace large;

const std::vector<uint8_t>& Input(TInput Which) {
    static std::vector<uint8_t> Inputs[InputCount];
    std::vector<uint8_t>& Bytes = Inputs[Which];
    if (Bytes.empty())
        Bytes = Encode(Which);
    return Bytes;
}

size_t SpreadDecodes() {
    const char* Text = std::getenv("PNGIMAGE_SPREAD_DECODES");
    const long N = Text != nullptr ? std::atol(Text) : 0;
    return N > 0 ? size_t(N) : 100;
}

// A fresh image object per decode, as the picture class has; with a progress handler, as the
// viewer sets one.
void DecodeObject(const std::vector<uint8_t>& Bytes, bool Own, bool Fast, bool Progress = false) {
    const bool Was = SetOwnImageDataPath(Own);
    SetFastInflater(Fast && FastInflaterAvailable());
    {
        TMemoryStream Stream(Bytes.data(), Bytes.size());
        TPngImage Image;
        int Events = 0;
        if (Progress)
            Image.OnProgress = [&Events](TObject*, TProgressStage, uint8_t, bool, const TRect&,
                                         const std::string&) { ++Events; };
        Image.LoadFromStream(Stream);
        benchmark::DoNotOptimize(Image.Pixels);
        benchmark::ClobberMemory();
    }
    SetFastInflater(true);
    SetOwnImageDataPath(Was);
}

bool DecodePlain(const std::vector<uint8_t>& Bytes, plain::TBufferMode Mode) {
    plain::TTarget Target(Mode);
    const bool Ok = plain::Decode(Bytes.data(), Bytes.size(), Target);
    benchmark::DoNotOptimize(Target.Pixels);
    benchmark::ClobberMemory();
    return Ok;
}

// Every round runs each method once in a shuffled order; each decode is timed on its own.
// Counters per method: the fastest decode (ms), the median, and p90 and the slowest as
// multiples of the fastest.
void DecodeSpread(benchmark::State& State) {
    const std::vector<uint8_t>& Bytes = Input(TInput(State.range(0)));
    bool Failed = false;
    const std::vector<paired::TMethod> Methods = {
        {"PngImageFresh", [&] { DecodeObject(Bytes, true, true); }}, // the default
        {"PngImageLibpngRows", [&] { DecodeObject(Bytes, false, false); }},
        {"PlainLibpngFreshPixelBuffer",
         [&] { Failed |= !DecodePlain(Bytes, plain::TBufferMode::FreshPixelBuffer); }},
        {"PlainLibpngFreshHeap", [&] { Failed |= !DecodePlain(Bytes, plain::TBufferMode::Fresh); }},
    };
    const size_t Rounds = SpreadDecodes();
    std::vector<std::vector<double>> Ms(Methods.size());
    std::vector<size_t> Order(Methods.size());
    std::iota(Order.begin(), Order.end(), size_t(0));
    std::mt19937 Random(0x5EED);
    for (const paired::TMethod& M : Methods) // first-use work outside the figures
        M.Run();
    for (auto _ : State)
        for (size_t Round = 0; Round < Rounds; ++Round) {
            std::shuffle(Order.begin(), Order.end(), Random);
            for (size_t I : Order) {
                const auto Start = std::chrono::steady_clock::now();
                Methods[I].Run();
                const auto End = std::chrono::steady_clock::now();
                Ms[I].push_back(std::chrono::duration<double, std::milli>(End - Start).count());
            }
        }
    for (size_t I = 0; I < Methods.size(); ++I) {
        std::vector<double>& T = Ms[I];
        std::sort(T.begin(), T.end());
        const double Min = T.front();
        const std::string& Name = Methods[I].Name;
        State.counters[Name + "_min"] = Min;
        State.counters[Name + "_median"] = T[T.size() / 2];
        State.counters[Name + "_p90/min"] = T[T.size() * 9 / 10] / Min;
        State.counters[Name + "_max/min"] = T.back() / Min;
    }
    if (Failed)
        State.SkipWithError("a decoder refused the input");
    State.SetLabel(InputNames[State.range(0)]);
}

void OwnPathSideBySide(benchmark::State& State) {
    const std::vector<uint8_t>& Bytes = Input(TInput(State.range(0)));
    bool Failed = false;
    std::vector<paired::TMethod> Methods = {
        {"PngImageLibpngRows", [&] { DecodeObject(Bytes, false, false); }},
        {"PngImageOwnZlib", [&] { DecodeObject(Bytes, true, false); }},
        {"PlainLibpngFreshPixelBuffer",
         [&] { Failed |= !DecodePlain(Bytes, plain::TBufferMode::FreshPixelBuffer); }},
    };
    if (FastInflaterAvailable()) {
        Methods.push_back({"PngImageOwnFast", [&] { DecodeObject(Bytes, true, true); }});
        Methods.push_back(
            {"PngImageOwnFastProgress", [&] { DecodeObject(Bytes, true, true, true); }});
    }
    paired::Measure(State, Methods);
    if (Failed)
        State.SkipWithError("a decoder refused the input");
    State.SetLabel(InputNames[State.range(0)]);
}

} // namespace

BENCHMARK(DecodeSpread)
    ->ArgName("input")
    ->Arg(Rgb8)
    ->Arg(Grey16)
    ->Arg(Adam7Rgb8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(OwnPathSideBySide)
    ->ArgName("input")
    ->Arg(Rgb8)
    ->Arg(Grey16)
    ->Arg(Adam7Rgb8)
    ->Arg(Grey2)
    ->Arg(Palette4)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
