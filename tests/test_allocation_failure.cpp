// Running out of memory at any request of a decode or an encode: libpng's own requests, the
// pixel buffer and row table, and every C++ allocation of the codec. Each must end in
// EOutOfMemory with libpng's structures gone and the image usable, or in a complete result:
// never another exception, and never a success that lost a text entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "codec/PngImage.h"
#include "codec/PngMemory.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "support/ImageChecks.h"
#include "support/ImageIo.h"
#include "support/PngFixture.h"
#include "support/TempDir.h"

namespace {

// 0: every request is met. Otherwise the request that counts this down to 0 fails.
long Countdown = 0;
bool Fired = false;

bool TakeRequest() {
    if (Countdown == 0 || --Countdown != 0)
        return true;
    Fired = true;
    return false;
}

} // namespace

// Every C++ allocation of the program passes here, so the codec's strings and lists fail too.
void* operator new(size_t Size) {
    if (!TakeRequest())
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
    explicit TFailingHeap(long N)
        : FPrevious(SetAllocationHook([](size_t) noexcept { return TakeRequest(); })) {
        Fired = false;
        Countdown = N;
    }
    ~TFailingHeap() { Disarm(); }
    TFailingHeap(const TFailingHeap&) = delete;
    TFailingHeap& operator=(const TFailingHeap&) = delete;

    void Disarm() {
        Countdown = 0;
        SetAllocationHook(FPrevious);
    }

private:
    TAllocationHook FPrevious;
};

enum class TOutcome { Complete, OutOfMemory, Other };

struct TResult {
    TOutcome Outcome = TOutcome::Complete;
    bool Fired = false;
    std::string What; // class and message of another exception
};

template <typename F> TResult RunFailingAt(long N, F&& Operation) {
    TResult Result;
    TFailingHeap Heap(N);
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

// Sweeps N from the first request until an operation runs without meeting its failure.
template <typename F, typename C> int Sweep(F&& Operation, C&& CheckComplete) {
    int Failures = 0;
    for (long N = 1; N < 100000; ++N) {
        SCOPED_TRACE("request " + std::to_string(N) + " fails");
        const TResult Result = RunFailingAt(N, Operation);
        if (Result.Outcome == TOutcome::Other)
            ADD_FAILURE() << Result.What;
        if (Result.Outcome == TOutcome::Complete) {
            CheckComplete();
            if (!Result.Fired)
                return Failures;
        } else {
            EXPECT_TRUE(Result.Fired);
            ++Failures;
        }
    }
    ADD_FAILURE() << "the sweep did not end";
    return Failures;
}

TEST(AllocationFailure, DecodeEndsInOutOfMemoryOrWithEveryText) {
    const Bytes Png = TextsFixture();
    TPngImage Reference;
    Decode(Reference, Png);
    ASSERT_EQ(LinesOf(Reference.Texts).size(), 4u);

    TPngImage Image;
    TMemoryStream Stream(Png.data(), Png.size());
    const int Failures = Sweep(
        [&] {
            Image.Texts.Clear();
            Stream.SetPosition(0);
            Image.LoadFromStream(Stream);
        },
        [&] {
            EXPECT_EQ(LinesOf(Image.Texts), LinesOf(Reference.Texts));
            EXPECT_EQ(Image.Title, "Swept");
            EXPECT_EQ(Image.Description, "four texts");
            EXPECT_EQ(Image.TimeStamp, Reference.TimeStamp);
            EXPECT_EQ(PixelsOf(Image), PixelsOf(Reference));
        });
    EXPECT_GT(Failures, 0);

    // After all those failures the same object decodes as a fresh one does.
    EXPECT_TRUE(NoLibpngHandles(Image));
    ASSERT_NO_THROW(Decode(Image, Png));
    EXPECT_EQ(PixelsOf(Image), PixelsOf(Reference));
}

TEST(AllocationFailure, EncodeEndsInOutOfMemoryOrWithAFileThatDecodes) {
    TPngImage Image;
    Decode(Image, TextsFixture());
    Image.Software = "sweep";
    TMemoryStream Sink;
    const int Failures = Sweep(
        [&] {
            Sink.Clear();
            Image.SaveToStream(Sink);
        },
        [&] {
            TPngImage Copy;
            ASSERT_NO_THROW(Decode(Copy, Sink.Bytes()));
            EXPECT_EQ(PixelsOf(Copy), PixelsOf(Image));
            EXPECT_EQ(Copy.Title, "Swept");
            EXPECT_EQ(Copy.Author, "Someone");
            EXPECT_EQ(Copy.Description, "four texts");
            EXPECT_EQ(LinesOf(Copy.Texts).size(), 4u);
        });
    EXPECT_GT(Failures, 0);
}

// The names in a folder, or the descriptors of this process.
std::vector<std::string> EntriesOf(const std::filesystem::path& Dir) {
    std::vector<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Dir))
        Names.push_back(Entry.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
}

// Replacing a file: the new file beside it and its descriptor are gone after every failure,
// and the file keeps its contents.
TEST(AllocationFailure, SaveToFileEndsInOutOfMemoryWithTheFileAsItWas) {
    TPngImage Image;
    Decode(Image, TextsFixture());
    Image.Software = "sweep";
    TTempDir Dir;
    const std::string Path = Dir.Write("out.png", Bytes(100, 'z'));
    const std::filesystem::path Folder = std::filesystem::path(Path).parent_path();
    const std::vector<std::string> Descriptors = EntriesOf("/proc/self/fd");
    int Failures = 0;
    for (long N = 1; N < 100000; ++N) {
        SCOPED_TRACE("request " + std::to_string(N) + " fails");
        Dir.Write("out.png", Bytes(100, 'z'));
        const TResult Result = RunFailingAt(N, [&] { Image.SaveToFile(Path); });
        EXPECT_EQ(EntriesOf(Folder), std::vector<std::string>{"out.png"});
        EXPECT_EQ(EntriesOf("/proc/self/fd"), Descriptors);
        if (Result.Outcome == TOutcome::Other)
            ADD_FAILURE() << Result.What;
        if (Result.Outcome == TOutcome::OutOfMemory) {
            EXPECT_EQ(TTempDir::Read(Path), Bytes(100, 'z'));
            ++Failures;
            continue;
        }
        EXPECT_EQ(DecodedPixels(TTempDir::Read(Path)), PixelsOf(Image));
        if (!Result.Fired)
            break;
    }
    EXPECT_GT(Failures, 0);
}

} // namespace
