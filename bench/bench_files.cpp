// Decoding a file of very many small chunks, side by side: LoadFromFile of the image object
// and libpng reading the same file through stdio (its own buffered FILE), the floor for a
// reader that leaves buffering to the C library. libpng reads each chunk's length, type and
// CRC apart, so without a buffer of its own a file stream makes three system calls per chunk.
//
// Run from a Release build:
//   bench_files --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include "Paired.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <png.h>
#include <unistd.h>

#include "codec/PngImage.h"
#include "support/PngFixture.h"
#include "support/TempDir.h"

namespace {

// A 16 x 16 RGB image after Chunks tEXt chunks, written once per count into a folder of the
// program's own.
std::string FileOfChunks(int Chunks) {
    static TTempDir Dir;
    const std::string Name = "chunks-" + std::to_string(Chunks) + ".png";
    if (std::filesystem::exists(Dir.File(Name)))
        return Dir.File(Name);
    PngBuilder B;
    B.Image = Ramp(16, 16, 8, 2, 0, 1, 3);
    B.BeforeIdat.reserve(size_t(Chunks));
    for (int I = 0; I < Chunks; ++I)
        B.BeforeIdat.push_back({"tEXt", Text("Comment", std::to_string(I))});
    return Dir.Write(Name, B.Build());
}

void Quiet(png_structp, png_const_charp) {}

// libpng on stdio: the header, the rows and the end, with nothing kept.
bool StdioDecode(const std::string& Path, std::vector<uint8_t>& Pixels) {
    FILE* File = std::fopen(Path.c_str(), "rb");
    if (File == nullptr)
        return false;
    png_structp Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, Quiet);
    png_infop Info = png_create_info_struct(Png);
    bool Ok = false;
    if (setjmp(png_jmpbuf(Png)) == 0) {
        png_init_io(Png, File);
        png_read_info(Png, Info);
        const size_t RowBytes = png_get_rowbytes(Png, Info);
        const uint32_t Height = png_get_image_height(Png, Info);
        Pixels.resize(RowBytes * Height);
        for (uint32_t Y = 0; Y < Height; ++Y)
            png_read_row(Png, Pixels.data() + Y * RowBytes, nullptr);
        png_read_end(Png, Info);
        Ok = true;
    }
    png_destroy_read_struct(&Png, &Info, nullptr);
    std::fclose(File);
    return Ok;
}

void ManyChunksSideBySide(benchmark::State& State) {
    const std::string Path = FileOfChunks(int(State.range(0)));
    std::vector<uint8_t> Pixels;
    bool Failed = false;
    const std::vector<paired::TMethod> Methods = {
        {"LibpngStdioRead",
         [&] {
             Failed |= !StdioDecode(Path, Pixels);
             benchmark::DoNotOptimize(Pixels.data());
         }},
        {"PngImageLoadFromFile",
         [&] {
             TPngImage Image;
             Image.LoadFromFile(Path);
             benchmark::DoNotOptimize(Image.Pixels);
         }},
    };
    paired::Measure(State, Methods);
    if (Failed)
        State.SkipWithError("libpng refused the file");
    State.SetLabel(std::to_string(std::filesystem::file_size(Path)) + " bytes");
}

} // namespace

BENCHMARK(ManyChunksSideBySide)
    ->ArgName("chunks")
    ->Arg(10000)
    ->Arg(250000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
