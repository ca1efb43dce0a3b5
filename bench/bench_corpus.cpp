// The per-file cost on small files, timed side by side (Paired.h):
// - the reference images in one loop: the image object, a plain libpng decode with the same
//   transformations, and the same plain decode without the gamma step;
// - icons made here (16 x 16 to 256 x 256, RGBA and palette, no gAMA): the image object
//   against plain libpng, into fresh buffers from the same allocator and into kept rows;
// - both loops on 1, 2, 4 and all hardware threads at once, one image object per thread.
//
// The reference folder is PNGIMAGE_CORPUS when set, else the build's default; without it
// the reference loops say so and the icon loops still run.
//
// Run from a Release build:
//   bench_corpus --benchmark_repetitions=7 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

#include "BenchInputs.h"
#include "Paired.h"
#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "support/Corpus.h"
#include "support/PlainDecode.h"

namespace {

using TFiles = std::vector<std::vector<uint8_t>>;

// The reference files that both decoders take, sorted by name. Files that libpng refuses
// measure error paths, not decoding, and are left out.
const TFiles& Corpus() {
    static const TFiles Loaded = [] {
        TFiles Files;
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
                Files.push_back(std::move(Bytes));
        }
        return Files;
    }();
    return Loaded;
}

void WriteToVector(png_structp Png, png_bytep Data, png_size_t Length) {
    auto* Out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(Png));
    Out->insert(Out->end(), Data, Data + Length);
}

void FlushNothing(png_structp) {}

void WriteFailed(png_structp Png, png_const_charp) {
    png_longjmp(Png, 1);
}

struct TIcon {
    uint32_t Side;
    bool Palette;
    bool Trns; // palette icons: a tRNS chunk, as icons with a transparent background have
    std::vector<uint8_t> Pixels;
    std::vector<png_color> Colours;
    std::vector<png_byte> Alpha;
};

// Holds the jump buffer: nothing here has a destructor.
bool WriteIcon(png_structp Png, png_infop Info, const TIcon& Icon, png_bytep* Rows,
               std::vector<uint8_t>& Out) {
    if (setjmp(png_jmpbuf(Png)))
        return false;
    png_set_write_fn(Png, &Out, WriteToVector, FlushNothing);
    png_set_IHDR(Png, Info, Icon.Side, Icon.Side, 8,
                 Icon.Palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (Icon.Palette)
        png_set_PLTE(Png, Info, Icon.Colours.data(), int(Icon.Colours.size()));
    if (Icon.Trns)
        png_set_tRNS(Png, Info, Icon.Alpha.data(), int(Icon.Alpha.size()), nullptr);
    png_write_info(Png, Info);
    png_write_image(Png, Rows);
    png_write_end(Png, Info);
    return true;
}

// A round shape on a transparent ground with a soft edge and a little noise, as icons are.
std::vector<uint8_t> MakeIcon(uint32_t Side, bool Palette, bool Trns) {
    TIcon Icon{Side, Palette, Trns, {}, {}, {}};
    TNoise Noise(Side * 977u + (Palette ? 13u : 0u) + (Trns ? 7u : 0u));
    const int Channels = Palette ? 1 : 4;
    Icon.Pixels.resize(size_t(Side) * Side * Channels);
    if (Palette)
        for (int I = 0; I < 64; ++I) {
            Icon.Colours.push_back({png_byte(I * 4), png_byte(255 - I * 3), png_byte(I * 2 + 40)});
            Icon.Alpha.push_back(png_byte(I == 0 ? 0 : (I < 8 ? I * 32 : 255)));
        }
    const int C = int(Side) / 2;
    for (uint32_t Y = 0; Y < Side; ++Y)
        for (uint32_t X = 0; X < Side; ++X) {
            const int Dx = int(X) - C, Dy = int(Y) - C;
            const int Distance = Clamp(255 - (Dx * Dx + Dy * Dy) * 255 / (C * C), 255);
            uint8_t* P = Icon.Pixels.data() + (size_t(Y) * Side + X) * Channels;
            const int N = int(Noise.Next() % 9) - 4;
            if (Palette) {
                P[0] = uint8_t(Distance == 0 ? 0 : Clamp(Distance / 4 + N, 63));
            } else {
                P[0] = uint8_t(Clamp(int(X * 255 / Side) + N, 255));
                P[1] = uint8_t(Clamp(int(Y * 255 / Side) - N, 255));
                P[2] = uint8_t(Clamp(Distance + N, 255));
                P[3] = uint8_t(Clamp(Distance * 2, 255));
            }
        }
    std::vector<png_bytep> Rows(Side);
    for (uint32_t Y = 0; Y < Side; ++Y)
        Rows[Y] = Icon.Pixels.data() + size_t(Y) * Side * Channels;
    std::vector<uint8_t> Out;
    png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, WriteFailed, nullptr);
    png_infop Info = png_create_info_struct(Png);
    const bool Ok = Info != nullptr && WriteIcon(Png, Info, Icon, Rows.data(), Out);
    png_destroy_write_struct(&Png, &Info);
    if (!Ok)
        std::abort();
    return Out;
}

TFiles MakeIcons(uint32_t Largest) {
    TFiles Files;
    for (uint32_t Side : {16u, 24u, 32u, 48u, 64u, 96u, 128u, 256u})
        if (Side <= Largest) {
            Files.push_back(MakeIcon(Side, false, false));
            Files.push_back(MakeIcon(Side, true, false));
            Files.push_back(MakeIcon(Side, true, true));
        }
    return Files;
}

// Every icon, or only those up to 48 x 48, where the cost of a decode beside libpng's own
// work weighs most.
const TFiles& Icons(bool SmallOnly) {
    static const TFiles All = MakeIcons(256), Small = MakeIcons(48);
    return SmallOnly ? Small : All;
}

// files: 0 every icon, 1 the reference images, 2 the icons up to 48 x 48.
const TFiles& FilesOf(const benchmark::State& State) {
    return State.range(0) == 1 ? Corpus() : Icons(State.range(0) == 2);
}

const char* NameOf(const benchmark::State& State) {
    return State.range(0) == 1 ? "reference" : (State.range(0) == 2 ? "icons to 48 x 48" : "icons");
}

bool Available(benchmark::State& State) {
    if (!FilesOf(State).empty())
        return true;
    State.SkipWithError(("no reference images in " + CorpusDir()).c_str());
    return false;
}

// One loop over the files; the time of each method is the loop's, per file in run.sh.
void FilesSideBySide(benchmark::State& State) {
    if (!Available(State))
        return;
    const TFiles& Files = FilesOf(State);
    const bool ToRGB = State.range(1) != 0;
    std::vector<std::unique_ptr<TMemoryStream>> Streams;
    for (const auto& Bytes : Files)
        Streams.push_back(std::make_unique<TMemoryStream>(Bytes.data(), Bytes.size()));
    plain::TTarget Fresh(plain::TBufferMode::FreshPixelBuffer);
    std::vector<std::unique_ptr<plain::TTarget>> Kept;
    for (size_t I = 0; I < Files.size(); ++I)
        Kept.push_back(std::make_unique<plain::TTarget>());

    auto Plain = [&](bool Gamma) {
        for (const auto& Bytes : Files) {
            plain::Decode(Bytes.data(), Bytes.size(), Fresh, ToRGB, Gamma);
            benchmark::DoNotOptimize(Fresh.Pixels);
            Fresh.Release();
        }
        benchmark::ClobberMemory();
    };
    std::vector<paired::TMethod> Methods = {
        {"PlainLibpngFreshPixelBuffer", [&] { Plain(true); }},
        {"PlainLibpngKeptRows",
         [&] {
             for (size_t I = 0; I < Files.size(); ++I) {
                 plain::Decode(Files[I].data(), Files[I].size(), *Kept[I], ToRGB);
                 benchmark::DoNotOptimize(Kept[I]->Pixels);
             }
             benchmark::ClobberMemory();
         }},
        {"PlainLibpngNoGamma", [&] { Plain(false); }},
        {"PngImageFresh", // a new object per file, as the picture class has
         [&] {
             for (auto& Stream : Streams) {
                 Stream->SetPosition(0);
                 TPngImage Image;
                 Image.ExpandToRGB = ToRGB;
                 Image.LoadFromStream(*Stream);
                 benchmark::DoNotOptimize(Image.Pixels);
             }
             benchmark::ClobberMemory();
         }},
    };
    // Without gAMA chunks the icons' gamma-free loop is the floor itself: left out there.
    if (State.range(0) != 1)
        Methods.erase(Methods.begin() + 2);
    paired::Measure(State, Methods);
    State.counters["files"] = double(Files.size());
    State.SetLabel(NameOf(State));
}

// Each thread decodes the whole loop with its own image object; files per second over all
// threads together is the items rate.
void FilesOnThreads(benchmark::State& State) {
    if (!Available(State))
        return;
    const TFiles& Files = FilesOf(State);
    std::vector<std::unique_ptr<TMemoryStream>> Streams;
    for (const auto& Bytes : Files)
        Streams.push_back(std::make_unique<TMemoryStream>(Bytes.data(), Bytes.size()));
    TPngImage Image;
    for (auto _ : State) {
        for (auto& Stream : Streams) {
            Stream->SetPosition(0);
            Image.LoadFromStream(*Stream);
            benchmark::DoNotOptimize(Image.Pixels);
        }
        benchmark::ClobberMemory();
    }
    State.SetItemsProcessed(int64_t(State.iterations()) * int64_t(Files.size()));
    State.SetLabel(NameOf(State));
}

void ThreadCounts(benchmark::internal::Benchmark* B) {
    B->ArgName("files")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    const int All = int(std::max(1u, std::thread::hardware_concurrency()));
    for (int T : {1, 2, 4})
        if (T < All)
            B->Threads(T);
    B->Threads(All);
}

} // namespace

BENCHMARK(FilesSideBySide)
    ->ArgNames({"files", "expand"})
    ->Args({0, 1})
    ->Args({2, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(FilesOnThreads)->Apply(ThreadCounts);
