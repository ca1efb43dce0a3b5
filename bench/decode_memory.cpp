// Peak resident memory of one decode of each large input: through libpng's rows, through the
// codec's own image data path, and that path on one thread. Each decode runs in a child of its
// own, which samples its anonymous resident memory (RssAnon) every 0.2 ms; the figure is the
// peak over what the child held before the decode, its free heap given back first. Code pages are
// left out: they are the program's, not the decode's. Not a benchmark, so bench/run.sh skips it.
//
//   decode_memory      prints a table: KB per input and path, and the IDAT data's size

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LargeInputs.h"
#include "codec/PngImage.h"
#include "codec/libpng/OwnImageData.h"
#include "platform/Stream.h"

namespace {

long RssAnonKb() {
    std::FILE* File = std::fopen("/proc/self/status", "r");
    if (File == nullptr)
        return -1;
    char Line[256];
    long Kb = -1;
    while (std::fgets(Line, sizeof Line, File) != nullptr)
        if (std::strncmp(Line, "RssAnon:", 8) == 0)
            Kb = std::atol(Line + 8);
    std::fclose(File);
    return Kb;
}

uint32_t Be32(const uint8_t* P) {
    return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}

size_t IdatBytes(const std::vector<uint8_t>& Png) {
    size_t Total = 0;
    for (size_t At = 8; At + 12 <= Png.size();) {
        const uint32_t Length = Be32(&Png[At]);
        if (std::memcmp(&Png[At + 4], "IDAT", 4) == 0)
            Total += Length;
        At += size_t(Length) + 12;
    }
    return Total;
}

enum class TPath { LibpngRows, Own, OwnOneThread };

// In the child: the decode's peak over what came before it, KB.
long PeakOfDecode(const std::vector<uint8_t>& Png, TPath Path) {
    SetOwnImageDataPath(Path != TPath::LibpngRows);
    if (Path == TPath::OwnOneThread)
        SetOwnImageDataBandsFrom(~uint64_t(0));
    std::atomic<bool> Done{false};
    std::atomic<long> Peak{0};
    // What the parent freed (making the inputs) would otherwise serve the decode unseen.
    malloc_trim(0);
    const long Before = RssAnonKb();
    std::thread Sampler([&] {
        while (!Done.load()) {
            const long Now = RssAnonKb();
            if (Now > Peak.load())
                Peak.store(Now);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    bool Decoded = true;
    {
        TMemoryStream Stream(Png.data(), Png.size());
        TPngImage Image;
        try {
            Image.LoadFromStream(Stream);
        } catch (...) {
            Decoded = false;
        }
        Done.store(true); // before the image goes: its pixels count
    }
    Sampler.join();
    return Decoded ? Peak.load() - Before : -1;
}

// The smallest of three children's figures, as noise only adds.
long Measure(const std::vector<uint8_t>& Png, TPath Path) {
    long Best = -1;
    for (int Run = 0; Run < 3; ++Run) {
        int Pipe[2];
        if (pipe(Pipe) != 0)
            return -1;
        const pid_t Child = fork();
        if (Child == 0) {
            close(Pipe[0]);
            const long Kb = PeakOfDecode(Png, Path);
            const ssize_t Written = write(Pipe[1], &Kb, sizeof Kb);
            _exit(Written == ssize_t(sizeof Kb) ? 0 : 1);
        }
        close(Pipe[1]);
        long Kb = -1;
        if (Child < 0 || read(Pipe[0], &Kb, sizeof Kb) != ssize_t(sizeof Kb))
            Kb = -1;
        close(Pipe[0]);
        if (Child > 0)
            waitpid(Child, nullptr, 0);
        if (Kb >= 0 && (Best < 0 || Kb < Best))
            Best = Kb;
    }
    return Best;
}

} // namespace

int main() {
    std::printf("| input | IDAT data | libpng's rows | own path | own path, one thread | own - "
                "rows - IDAT | one thread - rows - IDAT |\n|---|---:|---:|---:|---:|---:|---:|\n");
    for (int I = 0; I < large::PeerInputCount; ++I) {
        const std::vector<uint8_t> Png = large::Encode(large::TInput(I));
        const long Idat = long(IdatBytes(Png) / 1024);
        const long Rows = Measure(Png, TPath::LibpngRows);
        const long Own = Measure(Png, TPath::Own);
        const long One = Measure(Png, TPath::OwnOneThread);
        std::printf("| %s | %ld | %ld | %ld | %ld | %+ld | %+ld |\n", large::InputNames[I], Idat,
                    Rows, Own, One, Own - Rows - Idat, One - Rows - Idat);
        std::fflush(stdout);
    }
    return 0;
}
