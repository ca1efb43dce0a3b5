// Running out of memory at any request of a decode or an encode, from a stream or a file:
// libpng's own requests, the pixel buffer and row table, and every C++ allocation of the
// program. The failure is planted once (the heap refuses one request and recovers) or for
// good (every request from the Nth on fails, as when the heap is exhausted). Each run must
// end in EOutOfMemory with libpng's structures gone and the image usable, or in a complete
// result: never another exception, never a success that lost a text entry, never a file
// left behind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <typeinfo>

#include "codec/PngImage.h"
#include "codec/deflate/ParallelDeflate.h"
#include "codec/deflate/WorkerPool.h"
#include "codec/libpng/OwnImageData.h"
#include "codec/pixels/AllocationHook.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "support/ChildProcess.h"
#include "support/ImageChecks.h"
#include "support/ImageIo.h"
#include "support/PngFixture.h"
#include "support/TempDir.h"

namespace {

// The codec's sites of TAllocationSite, and the C++ heap of the whole program.
enum class TSite { Libpng, PixelBuffer, RowTable, CppHeap };

const char* NameOf(TSite Site) {
    switch (Site) {
    case TSite::Libpng:
        return "libpng";
    case TSite::PixelBuffer:
        return "pixel buffer";
    case TSite::RowTable:
        return "row table";
    case TSite::CppHeap:
        return "C++ heap";
    }
    return "?";
}

TSite SiteOf(TAllocationSite Site) {
    switch (Site) {
    case TAllocationSite::Libpng:
        return TSite::Libpng;
    case TAllocationSite::PixelBuffer:
        return TSite::PixelBuffer;
    case TAllocationSite::RowTable:
        return TSite::RowTable;
    }
    return TSite::CppHeap;
}

// 0: every request is met. Otherwise the request that counts this down to 0 fails, and with
// Sticky every one after it.
long Countdown = 0;
bool Sticky = false;
bool Exhausted = false;
bool Fired = false;
TSite FiredAt = TSite::CppHeap;

bool TakeRequest(TSite Site) noexcept {
    if (Exhausted)
        return false;
    if (Countdown == 0 || --Countdown != 0)
        return true;
    Fired = true;
    FiredAt = Site;
    Exhausted = Sticky;
    return false;
}

} // namespace

// Every C++ allocation of the program passes here, so the codec's strings and lists fail too.
void* operator new(size_t Size) {
    if (!TakeRequest(TSite::CppHeap))
        throw std::bad_alloc();
    if (void* Block = std::malloc(Size != 0 ? Size : 1))
        return Block;
    throw std::bad_alloc();
}
// The replacement pair itself: GCC cannot tell that this free matches the malloc above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* Block) noexcept {
    std::free(Block);
}
void operator delete(void* Block, size_t) noexcept {
    std::free(Block);
}
#pragma GCC diagnostic pop

namespace {

// Arms the failure at the Nth request for one operation; the hook sees libpng's requests,
// the pixel buffer and the row table.
class TFailingHeap {
public:
    TFailingHeap(long N, bool ForGood)
        : FPrevious(SetAllocationHook(
              [](TAllocationSite Site, size_t) noexcept { return TakeRequest(SiteOf(Site)); })) {
        Fired = false;
        Exhausted = false;
        Sticky = ForGood;
        Countdown = N;
    }
    ~TFailingHeap() { Disarm(); }
    TFailingHeap(const TFailingHeap&) = delete;
    TFailingHeap& operator=(const TFailingHeap&) = delete;

    void Disarm() {
        Countdown = 0;
        Exhausted = false;
        SetAllocationHook(FPrevious);
    }

private:
    TAllocationHook FPrevious;
};

enum class TOutcome { Complete, OutOfMemory, Other };

struct TResult {
    TOutcome Outcome = TOutcome::Complete;
    bool Fired = false;
    TSite FiredAt = TSite::CppHeap;
    std::string What; // class and message of another exception
};

TResult RunFailingAt(long N, bool ForGood, const std::function<void()>& Operation) {
    TResult Result;
    TFailingHeap Heap(N, ForGood);
    try {
        Operation();
    } catch (const EOutOfMemory&) {
        Heap.Disarm();
        Result.Outcome = TOutcome::OutOfMemory;
    } catch (const std::exception& X) {
        Heap.Disarm();
        Result.Outcome = TOutcome::Other;
        Result.What = std::string(typeid(X).name()) + ": " + X.what();
    } catch (...) {
        Heap.Disarm();
        Result.Outcome = TOutcome::Other;
        Result.What = "not a std::exception";
    }
    Heap.Disarm();
    Result.Fired = Fired;
    Result.FiredAt = FiredAt;
    return Result;
}

// Texts, one compressed, in an interlaced image with a time stamp after the image data, so
// the sweep passes through text parsing, inflating, all seven passes and the end.
Bytes TextsFixture() {
    PngBuilder B;
    B.Image = Ramp(7, 5, 8, 2, 1, 31, 7);
    B.BeforeIdat = {{"tEXt", Text("Title", "Swept")},
                    {"zTXt", Ztxt("Comment", std::string(300, 'z'))},
                    {"tEXt", Text("Author", "Someone")},
                    {"tEXt", Text("Description", "four texts")}};
    B.AfterIdat = {{"tIME", {0x07, 0xD7, 12, 24, 13, 45, 30}}};
    return B.Build();
}

// One operation swept: run from a clean start, checked after each run.
struct TSwept {
    std::function<void()> Prepare;  // before each run, with the heap intact
    std::function<void()> Run;      // under the failing heap
    std::function<void()> Complete; // after a run that ended without an exception
    std::function<void()> Refused;  // after EOutOfMemory
};

// Sweeps N from the first request until an operation runs without meeting its failure;
// returns the sites where a planted failure ended a run in EOutOfMemory.
std::set<TSite> Sweep(const TSwept& Op, bool ForGood) {
    std::set<TSite> Sites;
    for (long N = 1; N < 100000; ++N) {
        SCOPED_TRACE("request " + std::to_string(N) + " fails" + (ForGood ? " and on" : ""));
        Op.Prepare();
        const TResult Result = RunFailingAt(N, ForGood, Op.Run);
        if (Result.Outcome == TOutcome::Other)
            ADD_FAILURE() << Result.What;
        if (Result.Outcome == TOutcome::Complete) {
            Op.Complete();
            if (!Result.Fired)
                return Sites;
        } else if (Result.Outcome == TOutcome::OutOfMemory) {
            EXPECT_TRUE(Result.Fired);
            Sites.insert(Result.FiredAt);
            Op.Refused();
        }
    }
    ADD_FAILURE() << "the sweep did not end";
    return Sites;
}

std::string NamesOf(const std::set<TSite>& Sites) {
    std::string Names;
    for (TSite Site : Sites)
        Names += std::string(Names.empty() ? "" : ", ") + NameOf(Site);
    return Names;
}

// The decoded image holds exactly what a decode with an intact heap gives.
struct TDecodeCheck {
    TPngImage Reference;
    explicit TDecodeCheck(const Bytes& Png) { Decode(Reference, Png); }
    void operator()(const TPngImage& Image) const {
        EXPECT_EQ(LinesOf(Image.Texts), LinesOf(Reference.Texts));
        EXPECT_EQ(Image.Title, "Swept");
        EXPECT_EQ(Image.Description, "four texts");
        EXPECT_EQ(Image.TimeStamp, Reference.TimeStamp);
        EXPECT_EQ(PixelsOf(Image), PixelsOf(Reference));
    }
};

// An encoded file decodes to the image it came from, with every text.
void ExpectSavedCopy(const TPngImage& Image, const Bytes& Saved) {
    TPngImage Copy;
    ASSERT_NO_THROW(Decode(Copy, Saved));
    EXPECT_EQ(PixelsOf(Copy), PixelsOf(Image));
    EXPECT_EQ(Copy.Title, "Swept");
    EXPECT_EQ(Copy.Author, "Someone");
    EXPECT_EQ(Copy.Description, "four texts");
    EXPECT_EQ(LinesOf(Copy.Texts).size(), 4u);
}

// The names in a folder, or with /proc/self/fd the descriptors this process holds open.
std::set<std::string> FilesIn(const std::string& Folder) {
    std::set<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Folder))
        Names.insert(Entry.path().filename().string());
    return Names;
}

enum class TWay { DecodeStream, DecodeOnWorker, DecodeFile, EncodeStream, SaveToFile };

struct TSweepCase {
    const char* Name;
    TWay Way;
    bool ForGood;
};

class AllocationFailure : public testing::TestWithParam<TSweepCase> {};

// Each way of decoding and encoding under a heap that refuses one request, and under one
// that refuses every request from then on. Every site the way allocates at must have been
// among the failures that ended a run, so a path that stops consulting the hook shows.
TEST_P(AllocationFailure, EndsInOutOfMemoryOrCompleteAtEverySite) {
    const TSweepCase& Case = GetParam();
    const Bytes Png = TextsFixture();
    const TDecodeCheck Check(Png);
    ASSERT_EQ(LinesOf(Check.Reference.Texts).size(), 4u);
    TTempDir Dir;
    const std::string Source = Dir.Write("source.png", Png);
    const Bytes Old = Png; // what SaveToFile replaces
    const std::string Target = Dir.File("target.png");

    TPngImage Image;
    TMemoryStream Stream(Png.data(), Png.size());
    TMemoryStream Sink;
    const std::set<std::string> Descriptors = FilesIn("/proc/self/fd");
    TSwept Op;
    std::set<TSite> Expected = {TSite::Libpng, TSite::CppHeap};
    switch (Case.Way) {
    case TWay::DecodeStream:
    case TWay::DecodeOnWorker:
    case TWay::DecodeFile:
        Expected.insert({TSite::PixelBuffer, TSite::RowTable});
        Op.Prepare = [&] {
            // A list that kept its capacity would shift the requests of later runs.
            std::destroy_at(&Image.Texts);
            std::construct_at(&Image.Texts);
            Stream.SetPosition(0);
        };
        if (Case.Way == TWay::DecodeStream)
            Op.Run = [&] { Image.LoadFromStream(Stream); };
        else if (Case.Way == TWay::DecodeOnWorker)
            Op.Run = [&] {
                // Rows laid out in bands on a worker, however small the image.
                struct TBandsForAll {
                    uint64_t Saved = SetOwnImageDataBandsFrom(0);
                    ~TBandsForAll() { SetOwnImageDataBandsFrom(Saved); }
                } Bands;
                Image.LoadFromStream(Stream);
            };
        else
            Op.Run = [&] { Image.LoadFromFile(Source); };
        Op.Complete = [&] { Check(Image); };
        Op.Refused = [&] {
            EXPECT_TRUE(NoLibpngHandles(Image));
            EXPECT_EQ(FilesIn("/proc/self/fd"), Descriptors);
        };
        break;
    case TWay::EncodeStream:
        Decode(Image, Png);
        Image.Software = "sweep";
        Op.Prepare = [&] { Sink.Clear(); };
        Op.Run = [&] { Image.SaveToStream(Sink); };
        Op.Complete = [&] { ExpectSavedCopy(Image, Sink.Bytes()); };
        Op.Refused = [] {};
        break;
    case TWay::SaveToFile:
        Decode(Image, Png);
        Image.Software = "sweep";
        Op.Prepare = [&] { Dir.Write("target.png", Old); };
        Op.Run = [&] { Image.SaveToFile(Target); };
        Op.Complete = [&] {
            ExpectSavedCopy(Image, TTempDir::Read(Target));
            EXPECT_EQ(FilesIn(Dir.File("")), (std::set<std::string>{"source.png", "target.png"}));
        };
        Op.Refused = [&] {
            EXPECT_EQ(TTempDir::Read(Target), Old) << "the target was touched";
            EXPECT_EQ(FilesIn(Dir.File("")), (std::set<std::string>{"source.png", "target.png"}));
            EXPECT_EQ(FilesIn("/proc/self/fd"), Descriptors);
        };
        break;
    }

    const std::set<TSite> Sites = Sweep(Op, Case.ForGood);
    EXPECT_EQ(NamesOf(Sites), NamesOf(Expected)) << "sites whose failure ended a run";

    // After all those failures the same object decodes as a fresh one does.
    EXPECT_TRUE(NoLibpngHandles(Image));
    ASSERT_NO_THROW(Decode(Image, Png));
    EXPECT_EQ(PixelsOf(Image), PixelsOf(Check.Reference));
}

const TSweepCase SweepCases[] = {
    {"DecodeStreamOnce", TWay::DecodeStream, false},
    {"DecodeStreamForGood", TWay::DecodeStream, true},
    {"DecodeOnWorkerOnce", TWay::DecodeOnWorker, false},
    {"DecodeOnWorkerForGood", TWay::DecodeOnWorker, true},
    {"DecodeFileOnce", TWay::DecodeFile, false},
    {"DecodeFileForGood", TWay::DecodeFile, true},
    {"EncodeStreamOnce", TWay::EncodeStream, false},
    {"EncodeStreamForGood", TWay::EncodeStream, true},
    {"SaveToFileOnce", TWay::SaveToFile, false},
    {"SaveToFileForGood", TWay::SaveToFile, true},
};
INSTANTIATE_TEST_SUITE_P(Ways, AllocationFailure, testing::ValuesIn(SweepCases),
                         [](const testing::TestParamInfo<TSweepCase>& Info) {
                             return std::string(Info.param.Name);
                         });

// A save on every thread, swept in children of their own: each starts its pool in the save,
// so the failure meets the workers' start and the helpers' hand-over too. Never the end of
// the process, and SaveToFile leaves the old file or the new one, nothing else.
TEST(AllocationFailure, SavesOnThreadsStartingThePool) {
    TPngImage Image;
    MakeDecoded(Image, 120, 100, 3, 8, 2);
    Image.SaveThreads = 0;
    const Bytes Pixels = PixelsOf(Image);
    TTempDir Dir;
    const std::string Target = Dir.File("target.png");
    const Bytes Old = TextsFixture();
    const size_t Previous = SetSegmentBytes(2000); // 18 segments
    for (bool ForGood : {false, true}) {
        bool Ended = false;
        for (long N = 1; N < 2000 && !Ended; ++N) {
            Dir.Write("target.png", Old);
            const TChildResult Child = RunInChild([&] {
                if (TWorkerPool::SharedIfStarted() != nullptr)
                    return 9;
                const TResult Result = RunFailingAt(N, ForGood, [&] { Image.SaveToFile(Target); });
                if (FilesIn(Dir.File("")) != std::set<std::string>{"target.png"})
                    return 8;
                const Bytes Saved = TTempDir::Read(Target);
                switch (Result.Outcome) {
                case TOutcome::Complete: {
                    TPngImage Copy;
                    Decode(Copy, Saved);
                    if (PixelsOf(Copy) != Pixels)
                        return 7;
                    return Result.Fired ? 1 : 0;
                }
                case TOutcome::OutOfMemory:
                    return Saved == Old ? 2 : 6;
                case TOutcome::Other:
                    return 5;
                }
                return 4;
            });
            ASSERT_TRUE(Child.Exited && Child.Status <= 2)
                << "request " << N << " fails" << (ForGood ? " and on" : "") << ": "
                << Child.Describe();
            Ended = Child.Status == 0;
        }
        EXPECT_TRUE(Ended);
    }
    SetSegmentBytes(Previous);
}

// With no heap left at all, the exception still carries a message.
TEST(OutOfMemoryMessage, NeedsNoHeap) {
    TResult Result = RunFailingAt(1, true, [] { throw EOutOfMemory(1234, "the test"); });
    EXPECT_EQ(Result.Outcome, TOutcome::OutOfMemory);
    try {
        TFailingHeap Heap(1, true);
        throw EOutOfMemory::While("testing");
    } catch (const EOutOfMemory& X) {
        EXPECT_STREQ(X.what(), "Out of memory");
    }
    EXPECT_STREQ(EOutOfMemory(1234, "the test").what(),
                 "Out of memory: cannot allocate 1234 bytes for the test");
}

} // namespace
