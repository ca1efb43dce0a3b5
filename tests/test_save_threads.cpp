// What a save does with threads, seen through the writer's report and the pool's counters
// rather than timings, and the pool as a library inside another program must keep it: forks,
// exits from a handler, a handler that takes its time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "codec/PngImage.h"
#include "codec/deflate/Crew.h"
#include "codec/deflate/ParallelDeflate.h"
#include "codec/deflate/WorkerPool.h"
#include "platform/TickCount.h"
#include "support/ChildProcess.h"
#include "support/ImageIo.h"
#include "support/PngFixture.h"
#include "support/SegmentBytes.h"
#include "support/WaitFor.h"

namespace {

// 200 rows of 601 filtered bytes: 100 segments of 2 rows under the segment size used here.
constexpr size_t SmallSegment = 1300;
void MakeImage(TPngImage& Image, uint32_t Threads) {
    MakeDecoded(Image, 200, 200, 3, 8, 2);
    Image.SaveThreads = Threads;
}

TEST(SaveThreads, TheOwnWriterRunsOnTheThreadsAsked) {
    const TSegments Segments(SmallSegment);
    TPngImage Image;
    MakeImage(Image, 1);
    const Bytes Expected = WithoutTime(Save(Image));
    const uint32_t Hardware = HardwareThreads();
    struct TCase {
        uint32_t Asked, Threads;
    };
    for (const TCase C :
         {TCase{1, 1}, TCase{2, std::min(2u, Hardware)}, TCase{3, std::min(3u, Hardware)},
          TCase{0, Hardware}, TCase{500, Hardware}}) {
        const uint64_t Before = LastImageDataReport().Writes;
        Image.SaveThreads = C.Asked;
        EXPECT_EQ(WithoutTime(Save(Image)), Expected) << C.Asked << " threads";
        const TImageDataReport Report = LastImageDataReport();
        EXPECT_EQ(Report.Writes, Before + 1) << C.Asked << " threads";
        EXPECT_EQ(Report.Threads, C.Threads) << C.Asked << " threads";
        EXPECT_EQ(Report.Segments, 100u);
    }
    ASSERT_NE(TWorkerPool::SharedIfStarted(), nullptr);
    EXPECT_EQ(TWorkerPool::SharedIfStarted()->Workers(), Hardware - 1);

    // Images the own writer leaves to libpng's.
    const uint64_t Before = LastImageDataReport().Writes;
    Image.InterlaceType = 1;
    Save(Image);
    Image.InterlaceType = 0;
    const TSegments One(SIZE_MAX);
    Save(Image);
    EXPECT_EQ(LastImageDataReport().Writes, Before);
}

// In a child, which starts without its parent's pool.
TEST(SaveThreads, OneThreadSavesLeaveThePoolUnstarted) {
    const TChildResult Result = RunInChild([] {
        const TSegments Segments(SmallSegment);
        TPngImage Image;
        MakeImage(Image, 1);
        if (TWorkerPool::SharedIfStarted() != nullptr)
            return 2;
        const uint64_t Before = LastImageDataReport().Writes;
        Save(Image);
        Save(Image);
        if (LastImageDataReport().Writes != Before + 2 || TWorkerPool::SharedIfStarted() != nullptr)
            return 3;
        Image.SaveThreads = 2;
        Save(Image);
        return TWorkerPool::SharedIfStarted() != nullptr ? 0 : 4;
    });
    EXPECT_TRUE(Result.Exited && Result.Status == 0) << Result.Describe();
}

// A child forked after saves started the pool saves on workers of its own, also when
// another thread is saving as it forks; it exits through its static destructors, whether it
// saved or not. (Exits wait for the other thread to end: the child's leak checks would count
// the heap of a thread it does not have.)
TEST(Fork, AChildSavesAndExitsWithoutItsParentsWorkers) {
    if (HardwareThreads() < 2)
        GTEST_SKIP() << "one hardware thread: no pool";
    const TSegments Segments(SmallSegment);
    TPngImage Image;
    MakeImage(Image, 0);
    const Bytes Expected = WithoutTime(Save(Image));
    auto SaveInChild = [&] {
        TPngImage Own;
        MakeImage(Own, 0);
        if (WithoutTime(Save(Own)) != Expected)
            return 2;
        return LastImageDataReport().Threads == HardwareThreads() ? 0 : 3;
    };
    std::atomic<bool> Stop{false};
    std::thread Busy;
    if (ForkBesideAllocatingThreads)
        Busy = std::thread([&] {
            TPngImage Other;
            MakeImage(Other, 0);
            while (!Stop)
                Save(Other);
        });
    for (int Round = 0; Round < 5; ++Round) {
        const TChildResult Result = RunInChild(SaveInChild);
        EXPECT_TRUE(Result.Exited && Result.Status == 0) << "saving child: " << Result.Describe();
    }
    Stop = true;
    if (Busy.joinable())
        Busy.join();
    for (bool Saves : {false, true}) {
        const TChildResult Result = RunInChild([&] { return Saves ? SaveInChild() : 0; }, 60, true);
        EXPECT_TRUE(Result.Exited && Result.Status == 0)
            << (Saves ? "saving" : "idle") << " child exiting: " << Result.Describe();
    }
    EXPECT_EQ(WithoutTime(Save(Image)), Expected);
    EXPECT_EQ(LastImageDataReport().Threads, HardwareThreads());
}

// exit() from a progress event in the middle of a save on every thread: the process ends
// with the status given, never waiting for the workers.
TEST(Exit, FromAProgressEventDuringAMultiThreadedSave) {
    const TChildResult Result = RunInChild([] {
        const TSegments Segments(SmallSegment);
        uint32_t Tick = 0;
        SetTickCountSource([&] { return Tick += 1000; }); // every row raises an event
        TPngImage Image;
        MakeImage(Image, 0);
        int Events = 0;
        Image.OnProgress = [&](TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                               const std::string&) {
            if (Stage == psRunning && ++Events == 20)
                std::exit(7);
        };
        Save(Image);
        return 2;
    });
    EXPECT_TRUE(Result.Exited && Result.Status == 7) << Result.Describe();
}

// A row handler that waits: the save's helpers fill its slots and go back to the pool,
// where another save's helpers find every worker free.
std::atomic<bool> Release{false};
std::atomic<bool> Waiting{false};
void WaitForRelease(png_struct_def*, uint32_t Row, int) {
    if (Row != 2)
        return;
    Waiting = true;
    WaitFor([] { return Release.load(); });
}

std::atomic<uint64_t> HelpersBefore{0};
std::atomic<bool> HelpersCame{false};
void WaitForHelpers(png_struct_def*, uint32_t Row, int) {
    if (Row == 2)
        HelpersCame = WaitFor([] { return SegmentsCompressedByHelpers() > HelpersBefore; });
}

TEST(SlowHandler, LeavesTheWorkersToOtherSaves) {
    if (HardwareThreads() < 3)
        GTEST_SKIP() << "too few hardware threads for a pool of two";
    const TSegments Segments(SmallSegment);
    TPngImage Slow;
    MakeImage(Slow, 0);
    const Bytes Expected = WithoutTime(Save(Slow));
    TWorkerPool& Pool = *TWorkerPool::SharedIfStarted();
    Slow.OnWriteRow = WaitForRelease;
    Release = false;
    Waiting = false;
    Bytes SlowResult;
    std::thread Saver([&] { SlowResult = WithoutTime(Save(Slow)); });

    ASSERT_TRUE(WaitFor([] { return Waiting.load(); }));
    const bool AllIdle = WaitFor([&] { return Pool.IdleWorkers() == Pool.Workers(); });
    EXPECT_TRUE(AllIdle) << Pool.IdleWorkers() << " of " << Pool.Workers() << " workers idle";

    // Another save meanwhile gets workers: its own handler waits for them.
    TPngImage Other;
    MakeImage(Other, 0);
    Other.OnWriteRow = WaitForHelpers;
    HelpersBefore = SegmentsCompressedByHelpers();
    HelpersCame = false;
    EXPECT_EQ(WithoutTime(Save(Other)), Expected);
    EXPECT_TRUE(HelpersCame);

    Release = true;
    Saver.join();
    EXPECT_EQ(SlowResult, Expected);
    EXPECT_GT(LastImageDataReport().SegmentsByHelpers, 0u);
}

// A handler that, in the event of row r, writes row r + Ahead and rows r and r - 1: every
// change ahead of the event is saved and none behind it, whatever the writer, its threads
// and their timing. 2 rows a segment (15 rows ahead is 7 segments on, and each row is read
// by the next 28 segments for their dictionaries) and 50 rows a segment.
TPngImage* Changed = nullptr;
uint32_t Ahead = 0;
uint32_t RunningEvents = 0;
constexpr uint8_t Behind = 0x5A;
uint8_t AheadValue(uint32_t Row) {
    return Row % 2 != 0 ? 0xC3 : 0x3C;
}
void ChangeRowsAround(uint32_t Row) {
    if (Row + Ahead < Changed->Height)
        std::memset(Changed->RowPointers[Row + Ahead], AheadValue(Row + Ahead), Changed->RowBytes);
    std::memset(Changed->RowPointers[Row], Behind, Changed->RowBytes);
    if (Row > 0)
        std::memset(Changed->RowPointers[Row - 1], Behind, Changed->RowBytes);
}
void ChangeRowsAroundHook(png_struct_def*, uint32_t RowNumber, int) {
    ChangeRowsAround(RowNumber - 1);
}

TEST(RowHandler, ChangesAheadOfTheEventAreSavedAndBehindItNever) {
    uint32_t Tick = 0;
    const TTickCountSource Clock = SetTickCountSource([&] { return Tick += 1000; });
    const uint32_t Hardware = HardwareThreads();
    for (const uint32_t A : {1u, 15u}) {
        TPngImage Wanted;
        MakeImage(Wanted, 1);
        for (uint32_t Y = A; Y < Wanted.Height; ++Y)
            std::memset(Wanted.RowPointers[Y], AheadValue(Y), Wanted.RowBytes);
        const Bytes Pixels = PixelsOf(Wanted);
        for (const size_t SegmentBytes :
             {SIZE_MAX, SmallSegment, size_t(30100)}) { // SIZE_MAX: libpng's
            const TSegments Segments(SegmentBytes);
            // The datastream of the picture the handler leaves, saved without one.
            const Bytes Expected = WithoutTime(Save(Wanted));
            for (const uint32_t Threads : {1u, 2u, 0u})
                for (const bool Progress : {false, true}) {
                    TPngImage Image;
                    MakeImage(Image, Threads);
                    Changed = &Image;
                    Ahead = A;
                    RunningEvents = 0;
                    if (Progress)
                        // The clock makes every row's event due: the n-th is row n - 1's.
                        Image.OnProgress = [](TObject*, TProgressStage Stage, uint8_t, bool,
                                              const TRect&, const std::string&) {
                            if (Stage == psRunning)
                                ChangeRowsAround(RunningEvents++);
                        };
                    else
                        Image.OnWriteRow = ChangeRowsAroundHook;
                    const Bytes Png = Save(Image);
                    const std::string Case = std::to_string(A) + " rows ahead, " +
                                             std::to_string(SegmentBytes) + " bytes a segment, " +
                                             std::to_string(Threads) + " threads, " +
                                             (Progress ? "OnProgress" : "row hook");
                    EXPECT_EQ(DecodedPixels(Png), Pixels) << Case;
                    EXPECT_TRUE(WithoutTime(Png) == Expected) << Case;
                    if (Progress) {
                        EXPECT_EQ(RunningEvents, Image.Height);
                    }
                    if (SegmentBytes != SIZE_MAX) {
                        const TImageDataReport Report = LastImageDataReport();
                        EXPECT_EQ(Report.Threads,
                                  std::min(Threads == 0 ? Hardware : Threads, Report.Segments));
                    }
                }
        }
    }
    SetTickCountSource(Clock);
}

// The writer on its own, without libpng: the chunks it gives its sink are the image data
// the encoder saves, and an exception from the sink comes out once no worker runs for it.
class TCollectingSink final : public TChunkSink {
public:
    void WriteChunk(const char* Type, const uint8_t* Data, size_t Size) override {
        if (Chunks == FailAt)
            throw std::runtime_error("the sink gave up");
        ++Chunks;
        EXPECT_EQ(std::string(Type, 4), "IDAT");
        ImageData.insert(ImageData.end(), Data, Data + Size);
    }
    void RowRead(uint32_t Row) override {
        EXPECT_EQ(Row, Rows);
        Rows = Row + 1;
    }
    Bytes ImageData;
    int Chunks = 0;
    int FailAt = -1;
    uint32_t Rows = 0;
};

TEST(WriterAlone, GivesTheSinkTheImageDataAndPassesItsFailureOn) {
    const TSegments Segments(SmallSegment);
    TPngImage Image;
    MakeImage(Image, 0);
    Bytes Saved;
    for (const Chunk& C : ReadChunks(Save(Image)))
        if (C.Type == "IDAT")
            Saved.insert(Saved.end(), C.Data.begin(), C.Data.end());
    TImageData Data;
    Data.Rows = Image.RowPointers;
    Data.Width = Image.Width;
    Data.Height = Image.Height;
    Data.BitDepth = 8;
    Data.ColorType = 2;
    Data.Level = Image.CompressionLevel;
    Data.Filters = Image.WriteFilters;
    ASSERT_TRUE(TakesImageData(Data));
    TCollectingSink Sink;
    WriteImageData(Data, Sink, true);
    EXPECT_EQ(Sink.ImageData, Saved);
    EXPECT_EQ(Sink.Rows, Image.Height);
    ASSERT_GT(Sink.Chunks, 2);

    for (int FailAt : {0, 1, Sink.Chunks - 1}) {
        TCollectingSink Failing;
        Failing.FailAt = FailAt;
        EXPECT_THROW(WriteImageData(Data, Failing, false), std::runtime_error);
        EXPECT_EQ(Failing.Chunks, FailAt);
    }
}

// The pool itself: a task submitted while it runs runs once more; each of many waiting
// withdrawers returns as its own task ends, in whatever order they end.
class TGatedTask final : public TPoolTask {
public:
    void Run() noexcept override {
        Started = true;
        WaitFor([this] { return Open.load(); });
        if (++Runs == 1 && Resubmit != nullptr)
            Resubmit->Submit(*this);
    }
    std::atomic<bool> Open{false};
    std::atomic<bool> Started{false};
    std::atomic<int> Runs{0};
    TWorkerPool* Resubmit = nullptr;
};

TEST(WorkerPool, SubmittedWhileRunningRunsAgain) {
    TWorkerPool Pool(2);
    ASSERT_EQ(Pool.Workers(), 2u);
    TGatedTask Task;
    Task.Open = true;
    Task.Resubmit = &Pool;
    Pool.Submit(Task);
    EXPECT_TRUE(WaitFor([&] { return Task.Runs.load() == 2; }));
    Pool.Withdraw(Task);
    EXPECT_EQ(Task.Runs.load(), 2);
}

// In a child, which a withdrawer that is never woken leaves hanging.
TEST(WorkerPool, EachWithdrawerReturnsWhenItsTaskEnds) {
    const TChildResult Result = RunInChild(
        [] {
            constexpr int Count = 8;
            TWorkerPool Pool(Count);
            TGatedTask Tasks[Count];
            for (TGatedTask& T : Tasks)
                Pool.Submit(T);
            WaitFor([&] {
                return std::all_of(std::begin(Tasks), std::end(Tasks),
                                   [](const TGatedTask& T) { return T.Started.load(); });
            });
            std::atomic<bool> Returned[Count] = {};
            std::thread Withdrawers[Count];
            for (int I = 0; I < Count; ++I)
                Withdrawers[I] = std::thread([&, I] {
                    Pool.Withdraw(Tasks[I]);
                    Returned[I] = true;
                });
            // Every withdrawer at its wait, so that one wake-up could go to the wrong one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int I : {5, 0, 7, 2, 1, 6, 3, 4}) {
                Tasks[I].Open = true;
                WaitFor([&] { return Returned[I].load(); });
            }
            for (std::thread& T : Withdrawers)
                T.join();
            return 0;
        },
        30);
    EXPECT_TRUE(Result.Exited && Result.Status == 0) << Result.Describe();
}

} // namespace
