// Loading from and saving to pipes and FIFOs: no byte past the datastream leaves a stream that
// cannot take it back, and signals that cut system calls short change nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/PngImage.h"
#include "platform/Stream.h"
#include "support/ImageIo.h"
#include "support/PngFixture.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

Bytes SmallPng(uint8_t Seed) {
    PngBuilder B;
    B.Image = Ramp(8, 4, 8, 2, 0, Seed, 3, Seed);
    return B.Build();
}

// Reads a descriptor to its end.
Bytes ReadToEnd(int Handle) {
    Bytes Data;
    uint8_t Chunk[4096];
    for (ssize_t N; (N = ::read(Handle, Chunk, sizeof Chunk)) != 0;) {
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0)
            break;
        Data.insert(Data.end(), Chunk, Chunk + N);
    }
    return Data;
}

void WriteAllTo(int Handle, const Bytes& Data) {
    for (size_t Done = 0; Done < Data.size();) {
        const ssize_t N = ::write(Handle, Data.data() + Done, Data.size() - Done);
        ASSERT_GT(N, 0) << std::strerror(errno);
        Done += size_t(N);
    }
}

// A pipe holding two datastreams and a tail, as a shell hands it on: each decode takes its
// own datastream and leaves the rest on the pipe. Under its /dev/fd name, and as the standard
// input of a process of its own.
TEST(SpecialFiles, DecodeFromAPipeLeavesTheFollowingBytes) {
    const Bytes First = SmallPng(1), Second = SmallPng(2);
    const Bytes Tail = {'t', 'a', 'i', 'l'};
    Bytes All = First;
    All.insert(All.end(), Second.begin(), Second.end());
    All.insert(All.end(), Tail.begin(), Tail.end());
    for (const bool AsStandardInput : {false, true}) {
        SCOPED_TRACE(AsStandardInput ? "/dev/stdin" : "/dev/fd/N");
        int Pipe[2];
        ASSERT_EQ(::pipe2(Pipe, O_CLOEXEC), 0);
        WriteAllTo(Pipe[1], All);
        ::close(Pipe[1]);
        // Both decodes and what they leave, as a number of faults (0 for none).
        const auto Check = [&](const std::string& Name, int Reader) {
            TPngImage Image;
            Image.LoadFromFile(Name);
            int Faults = PixelsOf(Image) != DecodedPixels(First);
            Image.LoadFromFile(Name);
            Faults += PixelsOf(Image) != DecodedPixels(Second);
            Faults += ReadToEnd(Reader) != Tail;
            return Faults;
        };
        if (!AsStandardInput) {
            EXPECT_EQ(Check("/dev/fd/" + std::to_string(Pipe[0]), Pipe[0]), 0);
            ::close(Pipe[0]);
            continue;
        }
        std::fflush(nullptr);
        const pid_t Child = ::fork();
        ASSERT_GE(Child, 0);
        if (Child == 0) {
            int Faults = 9;
            try {
                if (::dup2(Pipe[0], 0) == 0)
                    Faults = Check("/dev/stdin", 0);
            } catch (...) {
            }
            ::_exit(Faults);
        }
        ::close(Pipe[0]);
        int Status = 0;
        ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
    }
}

// A FIFO open for reading and writing: the bytes written go behind those still unread, and
// none of those is lost.
TEST(SpecialFiles, FifoOpenForReadAndWriteKeepsItsOrder) {
    TTempDir Dir;
    const std::string Path = Dir.File("fifo");
    ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
    TFileStream Stream(Path, fmOpenReadWrite);
    const int Writer = ::open(Path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(Writer, 0);
    WriteAllTo(Writer, Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});

    char Got[10] = {};
    ASSERT_EQ(Stream.Read(Got, 2), 2u);
    EXPECT_EQ(std::string(Got, 2), "ab");
    Stream.WriteBuffer("X", 1);
    // More behind, so that a lost byte shows instead of a wait.
    WriteAllTo(Writer, Bytes(9, 'Y'));
    Stream.ReadBuffer(Got, 9);
    EXPECT_EQ(std::string(Got, 9), "cdefghijX");
    ::close(Writer);
}

// Interrupts the thread Target while it waits in a system call, until stopped: a handler
// installed without SA_RESTART, as many programs have, makes the call fail with EINTR.
class TInterrupter {
public:
    explicit TInterrupter(pthread_t Target) : FTarget(Target) {
        struct sigaction Action {};
        Action.sa_handler = [](int) { ++Delivered; };
        sigemptyset(&Action.sa_mask);
        Action.sa_flags = 0;
        ::sigaction(SIGUSR1, &Action, &FOld);
        // A side that gives up early must not end the process through the other.
        Action.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &Action, &FOldPipe);
    }
    ~TInterrupter() {
        ::sigaction(SIGUSR1, &FOld, nullptr);
        ::sigaction(SIGPIPE, &FOldPipe, nullptr);
    }

    void Interrupt() { ::pthread_kill(FTarget, SIGUSR1); }

    static inline std::atomic<int> Delivered{0};

private:
    pthread_t FTarget;
    struct sigaction FOld {};
    struct sigaction FOldPipe {};
};

// The other end of a FIFO, fed or drained by a thread in small pieces while the test's
// thread, blocked on it, is interrupted before each piece.
TEST(SpecialFiles, LoadFromAFifoUnderSignals) {
    TTempDir Dir;
    const std::string Path = Dir.File("fifo");
    ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
    TPngImage Source;
    MakeDecoded(Source, 64, 64, 3, 8, 2);
    const Bytes Png = Save(Source);

    TInterrupter Signals(::pthread_self());
    const int Before = TInterrupter::Delivered;
    std::thread Feeder([&] {
        const int Writer = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
        for (size_t Done = 0; Writer >= 0 && Done < Png.size();) {
            std::this_thread::sleep_for(1ms);
            Signals.Interrupt();
            std::this_thread::sleep_for(1ms);
            const size_t Piece = std::min<size_t>(Png.size() - Done, 997);
            const ssize_t N = ::write(Writer, Png.data() + Done, Piece);
            if (N <= 0)
                break;
            Done += size_t(N);
        }
        ::close(Writer);
    });
    TPngImage Image;
    EXPECT_NO_THROW(Image.LoadFromFile(Path));
    Feeder.join();
    EXPECT_GT(TInterrupter::Delivered - Before, 0);
    EXPECT_EQ(PixelsOf(Image), PixelsOf(Source));
}

// A write cut short after part of its bytes goes on from there, never repeating them.
TEST(SpecialFiles, SaveToAFifoUnderSignals) {
    TTempDir Dir;
    const std::string Path = Dir.File("fifo");
    ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
    TPngImage Image;
    MakeDecoded(Image, 200, 200, 3, 8, 2); // noise: far more than the pipe's buffer

    TInterrupter Signals(::pthread_self());
    Bytes Received;
    std::thread Drainer([&] {
        const int Reader = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        uint8_t Chunk[3000];
        for (ssize_t N = 1; Reader >= 0 && N != 0;) {
            std::this_thread::sleep_for(1ms);
            Signals.Interrupt();
            std::this_thread::sleep_for(1ms);
            N = ::read(Reader, Chunk, sizeof Chunk);
            if (N < 0)
                break;
            Received.insert(Received.end(), Chunk, Chunk + N);
        }
        ::close(Reader);
    });
    EXPECT_NO_THROW(Image.SaveToFile(Path));
    Drainer.join();
    EXPECT_EQ(DecodedPixels(Received), PixelsOf(Image));
}

} // namespace
