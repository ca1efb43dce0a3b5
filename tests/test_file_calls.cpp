// The system calls behind LoadFromFile and SaveToFile follow the file's size, not the number
// of its chunks or of libpng's transfers; counted by the kernel in /proc/self/io.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "codec/PngImage.h"
#include "platform/FileReplacement.h"
#include "platform/Stream.h"
#include "support/ImageIo.h"
#include "support/PngFixture.h"
#include "support/TempDir.h"

namespace {

struct TCalls {
    uint64_t Reads = 0;
    uint64_t Writes = 0;
};

// The read and write calls this process has made so far.
std::optional<TCalls> CallsSoFar() {
    std::ifstream In("/proc/self/io");
    std::string Key;
    uint64_t Value = 0;
    TCalls Calls;
    int Found = 0;
    while (In >> Key >> Value) {
        if (Key == "syscr:")
            Calls.Reads = Value, ++Found;
        else if (Key == "syscw:")
            Calls.Writes = Value, ++Found;
    }
    if (Found != 2)
        return std::nullopt;
    return Calls;
}

// Calls made by Operation, less those of the counting itself; nothing when they cannot be
// told apart from others. Valgrind's scheduler reads and writes a pipe of its own inside the
// process, so its counts hold those too.
template <typename F> std::optional<TCalls> CallsOf(F&& Operation) {
    if (const char* Preload = std::getenv("LD_PRELOAD");
        Preload != nullptr && std::strstr(Preload, "vgpreload") != nullptr)
        return std::nullopt;
    const std::optional<TCalls> Idle0 = CallsSoFar();
    const std::optional<TCalls> Idle1 = CallsSoFar();
    const std::optional<TCalls> Before = CallsSoFar();
    Operation();
    const std::optional<TCalls> After = CallsSoFar();
    if (!Idle0 || !Idle1 || !Before || !After)
        return std::nullopt;
    const uint64_t OwnReads = Idle1->Reads - Idle0->Reads;
    return TCalls{After->Reads - Before->Reads - OwnReads, After->Writes - Before->Writes};
}

TEST(FileCalls, LoadFromFileReadsOncePerBufferNotPerChunk) {
    // libpng reads each chunk's length, type and CRC apart: 3 transfers per chunk.
    PngBuilder B;
    B.Image = Ramp(16, 16, 8, 2, 0, 1, 3);
    for (int I = 0; I < 20000; ++I)
        B.BeforeIdat.push_back({"tEXt", Text("k", std::to_string(I))});
    const Bytes Png = B.Build();
    TTempDir Dir;
    const std::string Path = Dir.Write("many-chunks.png", Png);

    TPngImage Image;
    const std::optional<TCalls> Calls = CallsOf([&] { Image.LoadFromFile(Path); });
    if (!Calls)
        GTEST_SKIP() << "/proc/self/io does not count this process's own calls here";
    EXPECT_EQ(PixelsOf(Image), DecodedPixels(Png));
    EXPECT_LE(Calls->Reads, Png.size() / TFileStream::ReadAheadSize + 8);
}

TEST(FileCalls, SaveToFileWritesWholeBuffers) {
    TPngImage Image;
    MakeDecoded(Image, 512, 512, 3, 8, 2); // noise: 768 KiB that zlib cannot shrink
    Image.Title = "many IDAT chunks";
    TTempDir Dir;
    const std::string Path = Dir.File("out.png");
    // The process-wide count also holds what starting the shared worker threads writes (the
    // sanitizers probe memory through a pipe), so they start before the counted save.
    Image.SaveToFile(Path);

    const std::optional<TCalls> Calls = CallsOf([&] { Image.SaveToFile(Path); });
    if (!Calls)
        GTEST_SKIP() << "/proc/self/io does not count this process's own calls here";
    const Bytes Written = TTempDir::Read(Path);
    EXPECT_EQ(DecodedPixels(Written), PixelsOf(Image));
    EXPECT_LE(Calls->Writes, Written.size() / TFileReplacement::BufferSize + 8);
}

} // namespace
