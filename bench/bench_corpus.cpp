// The per-call cost on small files: every reference image in one loop, decoded by the image
// object and by a plain libpng decode with the same transformations, from memory.
//
// The folder is PNGIMAGE_CORPUS when set, else the build's default; without it there is
// nothing to measure and every benchmark says so.
//
// Run from a Release build:
//   bench_corpus --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// and compare the per_file counters of the same expand setting.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PlainDecode.h"
#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "support/Corpus.h"

namespace {

// The files that both decoders take, read into memory once, sorted by name. Files that
// libpng refuses measure error paths, not decoding, and are left out.
struct TCorpus {
    std::vector<std::vector<uint8_t>> Files;
    size_t Refused = 0;
};

const TCorpus& Corpus() {
    static const TCorpus Loaded = [] {
        TCorpus C;
        std::vector<std::filesystem::path> Paths;
        std::error_code Error;
        for (const auto& Entry : std::filesystem::directory_iterator(CorpusDir(), Error))
            if (Entry.path().extension() == ".png")
                Paths.push_back(Entry.path());
        std::sort(Paths.begin(), Paths.end());
        for (const auto& Path : Paths) {
            std::ifstream In(Path, std::ios::binary);
            std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)),
                                       std::istreambuf_iterator<char>());
            plain::TTarget Target;
            bool Ok = plain::Decode(Bytes.data(), Bytes.size(), Target, true) &&
                      plain::Decode(Bytes.data(), Bytes.size(), Target, false);
            if (Ok) {
                try {
                    TPngImage Image;
                    TMemoryStream Stream(Bytes.data(), Bytes.size());
                    Image.LoadFromStream(Stream);
                } catch (const Exception&) {
                    Ok = false;
                }
            }
            if (Ok)
                C.Files.push_back(std::move(Bytes));
            else
                ++C.Refused;
        }
        return C;
    }();
    return Loaded;
}

bool Expand(const benchmark::State& State) {
    return State.range(0) != 0;
}

void Finish(benchmark::State& State, size_t Files) {
    State.counters["files"] = double(Files);
    State.counters["per_file"] = benchmark::Counter(
        double(Files), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    State.SetLabel("refused " + std::to_string(Corpus().Refused));
}

bool Available(benchmark::State& State) {
    if (!Corpus().Files.empty())
        return true;
    State.SkipWithError(("no reference images in " + CorpusDir()).c_str());
    return false;
}

// The floor: one kept buffer per file.
void CorpusPlainLibpng(benchmark::State& State) {
    if (!Available(State))
        return;
    const auto& Files = Corpus().Files;
    std::vector<std::unique_ptr<plain::TTarget>> Targets;
    for (size_t I = 0; I < Files.size(); ++I)
        Targets.push_back(std::make_unique<plain::TTarget>());
    const bool ToRGB = Expand(State);
    for (auto _ : State) {
        for (size_t I = 0; I < Files.size(); ++I) {
            plain::Decode(Files[I].data(), Files[I].size(), *Targets[I], ToRGB);
            benchmark::DoNotOptimize(Targets[I]->Pixels);
        }
        benchmark::ClobberMemory();
    }
    Finish(State, Files.size());
}

// One image object per file, as the picture class has; the stream is rewound, not copied.
void CorpusPngImage(benchmark::State& State) {
    if (!Available(State))
        return;
    const auto& Files = Corpus().Files;
    std::vector<std::unique_ptr<TMemoryStream>> Streams;
    for (const auto& Bytes : Files)
        Streams.push_back(std::make_unique<TMemoryStream>(Bytes.data(), Bytes.size()));
    const bool ToRGB = Expand(State);
    for (auto _ : State) {
        for (auto& Stream : Streams) {
            Stream->SetPosition(0);
            TPngImage Image;
            Image.ExpandToRGB = ToRGB;
            Image.LoadFromStream(*Stream);
            benchmark::DoNotOptimize(Image.Pixels);
        }
        benchmark::ClobberMemory();
    }
    Finish(State, Files.size());
}

void Settings(benchmark::internal::Benchmark* B) {
    B->ArgName("expand")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
}

} // namespace

BENCHMARK(CorpusPlainLibpng)->Apply(Settings);
BENCHMARK(CorpusPngImage)->Apply(Settings);
