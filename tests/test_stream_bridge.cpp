// libpng's callbacks: the transfers of the data callbacks, the progress throttle, and the
// chain of contexts of each thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "codec/LibpngConventions.h"
#include "codec/PngImage.h"
#include "codec/libpng/PngCallbacks.h"
#include "codec/libpng/PngContext.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"
#include "support/PngFixture.h"
#include "support/TransferLog.h"

namespace {

// Drives the throttle through the tick source, and gives the callbacks a libpng structure.
class BridgeTest : public ::testing::Test {
protected:
    // The previous source is kept and not assumed to be a default, so TearDown can put back
    // whatever was installed before the test.
    void SetUp() override {
        FSavedSource = SetTickCountSource([this] { return Now; });
    }
    void TearDown() override {
        // The installed lambda holds this. Left in place, it would read Now from a destroyed
        // fixture as soon as a later test asked for the time.
        SetTickCountSource(FSavedSource);
        if (FPng != nullptr)
            png_destroy_read_struct(&FPng, nullptr, nullptr);
    }
    // A structure whose callbacks work in Op (nullptr: in none). It has no error pointer,
    // so the callbacks' failures reach the test directly.
    png_structp PngOf(TPngContext* Op) {
        // One structure serves the whole test and is created on first use. Each call returns the
        // same pointer with a new context behind it, so a pointer taken for one context works for
        // another after the next call.
        if (FPng == nullptr)
            FPng = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        // Op travels as libpng's I/O pointer. No read function is needed, because the tests call
        // the callbacks themselves and libpng never reads through this structure, which is also
        // why a read structure will do for the write callbacks.
        png_set_read_fn(FPng, Op, nullptr);
        return FPng;
    }

    // The time in milliseconds that the tick source reports. It moves only when a test or its
    // handler changes it.
    uint32_t Now = 0;
    TPngImage Image;
    TMemoryStream Stream;

private:
    TTickCountSource FSavedSource;
    png_structp FPng = nullptr;
};

using StreamBridge = BridgeTest;

struct TransferCase {
    size_t Length;
    std::vector<size_t> Transfers; // what reaches the stream, in order
};

// Lengths on both sides of the 8193 limit. A request of 0 must not touch the stream at all, and
// 60000 is seven full transfers (57351 bytes) and a rest of 2649.
const TransferCase TransferCases[] = {
    {0, {}},
    {1, {1}},
    {8193, {8193}},
    {8194, {8193, 1}},
    {60000, {8193, 8193, 8193, 8193, 8193, 8193, 8193, 2649}}, // a long text chunk
};

Bytes Pattern(size_t Size) {
    Bytes B(Size);
    // I / 251 keeps the bytes from repeating every 256, so data taken from a wrong offset shows:
    // byte 0 is 0, while byte 8193, where the second transfer starts, is 39.
    for (size_t I = 0; I < Size; ++I)
        B[I] = uint8_t(I * 7 + I / 251);
    return B;
}

// Outside a running operation (no libpng structure) the callbacks raise directly.
TEST_F(StreamBridge, ReadsServeAnyLengthInTransfersOfAtMost8193Bytes) {
    // The longest case ends at 3 + 60000 = 60003, so no read here meets the end of the stream.
    const Bytes Source = Pattern(60010);
    for (const auto& C : TransferCases) {
        SCOPED_TRACE(C.Length);
        TTransferLog S(Source.data(), Source.size());
        // Starting away from 0 shows that the callback reads on from the current position and does
        // not seek.
        S.SetPosition(3);
        TPngContext Op(Image, S, TPngDirection::Decode);
        // The extra last byte is a guard: it must still hold 0xEE after the read, also for length
        // 0, where it is the whole buffer.
        Bytes Out(C.Length + 1, 0xEE);
        PngReadData(PngOf(&Op), Out.data(), C.Length);
        EXPECT_EQ(S.Reads, C.Transfers);
        EXPECT_EQ(S.Position(), int64_t(3 + C.Length));
        EXPECT_TRUE(std::equal(Out.begin(), Out.begin() + C.Length, Source.begin() + 3));
        EXPECT_EQ(Out[C.Length], 0xEE) << "wrote past the request";
    }
}

TEST_F(StreamBridge, WritesServeAnyLengthInTransfersOfAtMost8193Bytes) {
    const Bytes Source = Pattern(60000);
    for (const auto& C : TransferCases) {
        SCOPED_TRACE(C.Length);
        TTransferLog S;
        TPngContext Op(Image, S, TPngDirection::Encode);
        // libpng's write callbacks take a non-const pointer, hence the cast; the source is shared
        // by all the cases and must stay as it is.
        PngWriteData(PngOf(&Op), const_cast<uint8_t*>(Source.data()), C.Length);
        EXPECT_EQ(S.Writes, C.Transfers);
        EXPECT_EQ(S.Bytes(), Bytes(Source.begin(), Source.begin() + C.Length));
    }
}

TEST_F(StreamBridge, StreamEndingInsideALongRequestRaisesItsReadError) {
    const Bytes Source = Pattern(20000);
    TTransferLog S(Source.data(), Source.size());
    TPngContext Op(Image, S, TPngDirection::Decode);
    Bytes Out(30000);
    try {
        PngReadData(PngOf(&Op), Out.data(), Out.size());
        FAIL() << "read past the end";
    } catch (const Exception& E) {
        // The handler catches the base class, so the exact type has to be compared separately.
        EXPECT_EQ(typeid(E), typeid(EReadError));
        EXPECT_STREQ(E.what(), "Stream read error: 8193 bytes requested, 3614 available");
    }
    // What the stream held has been read; the failing transfer asked for no more than 8193.
    EXPECT_EQ(S.Position(), 20000);
    // Two full transfers leave 20000 - 16386 = 3614 bytes. The third asks for 8193 and gets those,
    // then asks again for the missing 4579 and gets nothing, which raises the error. The message
    // gives the numbers of the whole third transfer, not of the last attempt.
    EXPECT_EQ(S.Reads, (std::vector<size_t>{8193, 8193, 8193, 4579}));
    EXPECT_TRUE(std::equal(Source.begin(), Source.end(), Out.begin()));
}

TEST_F(StreamBridge, StreamFailuresPassThroughUnchanged) {
    const uint8_t Data[] = {1, 2, 3};
    TMemoryStream S(Data, sizeof Data);
    TPngContext Op(Image, S, TPngDirection::Decode);
    uint8_t Out[8];
    EXPECT_THROW(PngReadData(PngOf(&Op), Out, 8), EReadError);

    // Flushing is never passed on to the stream.
    S.SetPosition(1);
    PngFlushData(PngOf(&Op));
    EXPECT_EQ(S.Position(), 1);
    EXPECT_EQ(S.Size(), 3);
}

TEST_F(StreamBridge, RowHooksRaiseDirectlyWithoutAnErrorPointer) {
    TPngContext Op(Image, Stream, TPngDirection::Decode);
    // The hook is assigned after Op was made, so the callback has to look it up in the image at
    // the time of the call.
    Image.OnReadRow = [](png_struct_def*, uint32_t, int) { throw EReadError("hook"); };
    EXPECT_THROW(PngReadRowHook(PngOf(&Op), 1, 0), EReadError);
    Image.OnWriteRow = [](png_struct_def*, uint32_t, int) { throw EWriteError("hook"); };
    EXPECT_THROW(PngWriteRowHook(PngOf(&Op), 1, 0), EWriteError);
}

// One call of OnProgress. The rectangle and the message are kept as copies, since the handler
// receives them by reference and the events are checked after it has returned.
struct TRecorded {
    TObject* Sender;
    TProgressStage Stage;
    uint8_t Percent;
    bool RedrawNow;
    TRect R;
    std::string Msg;
};

// An image that records what reaches its OnProgress.
struct TRecordingImage {
    TPngImage Image;
    std::vector<TRecorded> Events;
    TRecordingImage() {
        // The handler holds this, so a TRecordingImage must stay where it was built: a copy's
        // handler would still add to the Events of the first object.
        Image.OnProgress = [this](TObject* Sender, TProgressStage Stage, uint8_t Percent,
                                  bool RedrawNow, const TRect& R, const std::string& Msg) {
            Events.push_back({Sender, Stage, Percent, RedrawNow, R, Msg});
        };
    }
};

using ProgressThrottle = BridgeTest;

TEST_F(ProgressThrottle, NeedsMoreThan100Milliseconds) {
    TRecordingImage Rec;
    Rec.Image.Height = 10;
    TPngContext Op(Rec.Image, Stream, TPngDirection::Decode);

    // The gap has to exceed 100. At 1100 it is exactly 100, so nothing is sent and the last tick
    // stays at 1000; at 1101 it is 101, and row 5 of 10 gives 50 percent.
    Op.Throttle.SetLast(1000);
    Now = 1100;
    PngRowProgress(PngOf(&Op), 5, 0);
    EXPECT_TRUE(Rec.Events.empty());
    EXPECT_EQ(Op.Throttle.Last(), 1000u);

    Now = 1101;
    PngRowProgress(PngOf(&Op), 5, 0);
    ASSERT_EQ(Rec.Events.size(), 1u);
    const TRecorded& E = Rec.Events[0];
    EXPECT_EQ(E.Sender, &Rec.Image);
    EXPECT_EQ(E.Stage, psRunning);
    EXPECT_EQ(E.Percent, 50);
    EXPECT_FALSE(E.RedrawNow);
    EXPECT_EQ(E.R, Rect(0, 0, 0, 0));
    EXPECT_EQ(E.Msg, "Running");
    EXPECT_EQ(Op.Throttle.Last(), 1101u);
    EXPECT_EQ(TProgressThrottle().Last(), 1101u) << "where the next operation starts";
}

TEST_F(ProgressThrottle, TimeSpentInTheHandlerDoesNotCount) {
    TRecordingImage Rec;
    Rec.Image.Height = 4;
    // A copy of the recording handler, taken before the assignment below replaces it; the new
    // handler calls it and then lets 500 ms pass.
    auto Inner = Rec.Image.OnProgress;
    Rec.Image.OnProgress = [&](TObject* S, TProgressStage St, uint8_t P, bool Rn, const TRect& R,
                               const std::string& M) {
        Inner(S, St, P, Rn, R, M);
        Now += 500;
    };
    TPngContext Op(Rec.Image, Stream, TPngDirection::Decode);
    Op.Throttle.SetLast(0);
    Now = 200;
    PngRowProgress(PngOf(&Op), 1, 0);
    // The event goes out at 200 and the handler moves the clock to 700, so the tick must be read
    // again after it returns. Had 200 been kept, the gap at 800 would be 600 and a second event
    // would follow.
    EXPECT_EQ(Op.Throttle.Last(), 700u);
    Now = 800; // 100 after the handler returned
    PngRowProgress(PngOf(&Op), 2, 0);
    EXPECT_EQ(Rec.Events.size(), 1u);
}

TEST_F(ProgressThrottle, WrappedCounterStillMeasuresTheGap) {
    TRecordingImage Rec;
    Rec.Image.Height = 100;
    TPngContext Op(Rec.Image, Stream, TPngDirection::Decode);
    // This is 2^32 - 50, so the unsigned difference to 50 is 100, which is still too short, and to
    // 51 it is 101.
    Op.Throttle.SetLast(0xFFFFFFFFu - 49); // 50 before the wrap
    Now = 50;                              // 100 later
    PngRowProgress(PngOf(&Op), 7, 0);
    EXPECT_TRUE(Rec.Events.empty());
    Now = 51;
    PngRowProgress(PngOf(&Op), 7, 0);
    ASSERT_EQ(Rec.Events.size(), 1u);
    EXPECT_EQ(Rec.Events[0].Percent, 7);
    EXPECT_EQ(Op.Throttle.Last(), 51u);
}

TEST_F(ProgressThrottle, ThreeRowsReport33And66And100) {
    TRecordingImage Rec;
    Rec.Image.Height = 3;
    TPngContext Op(Rec.Image, Stream, TPngDirection::Decode);
    Op.Throttle.SetLast(0);
    std::vector<int> Percents;
    for (uint32_t Row = 1; Row <= 3; ++Row) {
        // Each row comes 101 ms after the one before, just enough for the throttle to let every
        // row through. Percentages are rounded down: 2 of 3 gives 66.
        Now += 101;
        PngRowProgress(PngOf(&Op), Row, 0);
    }
    for (const auto& E : Rec.Events)
        Percents.push_back(E.Percent);
    EXPECT_EQ(Percents, (std::vector<int>{33, 66, 100}));
}

TEST_F(ProgressThrottle, IgnoredCallsLeaveTheTickAlone) {
    TRecordingImage Rec;
    Rec.Image.Height = 3;
    TPngContext Op(Rec.Image, Stream, TPngDirection::Decode);
    Op.Throttle.SetLast(5);
    // The gap is 99995 ms, so the throttle would let any call pass; what stops the calls below is
    // their row number or their lack of a context.
    Now = 100000;

    PngRowProgress(PngOf(&Op), PngNoRowNumber, 0);
    PngRowProgress(PngOf(&Op), 0xFFFFFFFFu, 0);
    PngRowProgress(nullptr, 1, 0);
    // Op is still this thread's innermost context here, so the callback must go by the structure's
    // own pointer and not fall back on the chain.
    PngRowProgress(PngOf(nullptr), 1, 0); // a structure of no operation

    EXPECT_TRUE(Rec.Events.empty());
    EXPECT_EQ(Op.Throttle.Last(), 5u);
}

// The throttle carries over from one operation to the next on a thread.
TEST_F(ProgressThrottle, StartsWhereThePreviousOperationLeftIt) {
    TRecordingImage Rec;
    Rec.Image.Height = 2;
    {
        TPngContext First(Rec.Image, Stream, TPngDirection::Decode);
        First.Throttle.SetLast(0);
        Now = 5000;
        PngRowProgress(PngOf(&First), 1, 0);
    }
    TPngContext Second(Rec.Image, Stream, TPngDirection::Decode);
    EXPECT_EQ(Second.Throttle.Last(), 5000u);
    // Only 100 ms after the event of First, so Second sends nothing. If it had started from 0,
    // this row would be a second event.
    Now = 5100;
    PngRowProgress(PngOf(&Second), 1, 0);
    EXPECT_EQ(Rec.Events.size(), 1u);
}

// Every event passes through the overridable Progress, never straight to OnProgress.
class TCountingImage : public TPngImage {
public:
    int Calls = 0;
    // The inherited Progress is deliberately not called, so OnProgress can run only if the
    // callback bypasses this override.
    void Progress(TObject*, TProgressStage, uint8_t, bool, const TRect&,
                  const std::string&) override {
        ++Calls;
    }
};

TEST_F(ProgressThrottle, RunningEventsGoThroughTheOverride) {
    TCountingImage Counting;
    Counting.Height = 2;
    bool HandlerCalled = false;
    Counting.OnProgress = [&](TObject*, TProgressStage, uint8_t, bool, const TRect&,
                              const std::string&) { HandlerCalled = true; };
    TPngContext Op(Counting, Stream, TPngDirection::Decode);
    Op.Throttle.SetLast(0);
    Now = 1000;
    PngRowProgress(PngOf(&Op), 1, 0);
    EXPECT_EQ(Counting.Calls, 1);
    EXPECT_FALSE(HandlerCalled);
}

TEST(Progress, UnassignedHandlerDoesNothing) {
    TPngImage Image;
    // Progress must check for a handler before calling it, at every stage; an exception from the
    // call would fail the test.
    for (TProgressStage Stage : {psStarting, psRunning, psEnding})
        Image.Progress(&Image, Stage, 50, false, Rect(0, 0, 0, 0), "Running");
    EXPECT_FALSE(Image.OnProgress);
}

TEST(Progress, ArgumentsReachTheHandlerUnchanged) {
    TRecordingImage Rec;
    TPngImage Other;
    // The sender is another image than the one whose Progress runs, which shows that the argument
    // is passed on and not replaced by the object itself.
    Rec.Image.Progress(&Other, psEnding, 77, true, Rect(1, 2, 3, 4), "x");
    ASSERT_EQ(Rec.Events.size(), 1u);
    const TRecorded& E = Rec.Events[0];
    EXPECT_EQ(E.Sender, &Other);
    EXPECT_EQ(E.Stage, psEnding);
    EXPECT_EQ(E.Percent, 77);
    EXPECT_TRUE(E.RedrawNow);
    EXPECT_EQ(E.R, Rect(1, 2, 3, 4));
    EXPECT_EQ(E.Msg, "x");
}

// A stream that hands out its bytes in small pieces and lets other threads run in between,
// so that two decodes interleave their reads.
class TYieldingStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    // May return less than was asked, even in the middle of the data, so a caller has to repeat
    // the read until its request is filled.
    size_t Read(void* Buffer, size_t Count) override {
        std::this_thread::yield();
        return TMemoryStream::Read(Buffer, Count < 7 ? Count : 7);
    }
};

Bytes StripedImage(uint32_t Width, uint32_t Height, uint8_t Seed) {
    PngBuilder B;
    B.Image = Ramp(Width, Height, 8, 2, 0, 31, 1, Seed);
    B.IdatSplit = 16;
    return B.Build();
}

TEST(ModuleState, TwoThreadsDecodeAtOnce) {
    // Sizes and seeds differ, so rows or state that slip from one decode into the other show up as
    // wrong dimensions or pixels.
    const Bytes A = StripedImage(13, 21, 1);
    const Bytes B = StripedImage(29, 7, 100);
    std::atomic<int> Failures{0};
    auto Worker = [&](const Bytes& Png, uint32_t Width, uint32_t Height, uint8_t Seed) {
        for (int Round = 0; Round < 20; ++Round) {
            // An exception that left a thread's function would end the whole program, so it is
            // counted as a failure here.
            try {
                TYieldingStream S(Png.data(), Png.size());
                TPngImage Image;
                bool Own = true; // the thread's innermost context is this thread's decode
                Image.OnProgress = [&](TObject*, TProgressStage, uint8_t, bool, const TRect&,
                                       const std::string&) {
                    const TPngContext* Innermost = TPngContext::Innermost();
                    // Own is combined with its old value, so one event that sees a foreign context
                    // fails the round even if later events see the right one.
                    Own = Own && Innermost != nullptr && &Innermost->Image == &Image &&
                          &Innermost->Stream == &S;
                };
                Image.LoadFromStream(S);
                bool Ok = Image.Width == Width && Image.Height == Height &&
                          S.Position() == int64_t(Png.size()) && Own &&
                          TPngContext::Innermost() == nullptr;
                // Ok in both loop conditions keeps the rows from being indexed when the dimensions
                // are wrong. For seed 1, byte 38 of row 20 is 659 modulo 256 = 147.
                for (uint32_t Y = 0; Ok && Y < Height; ++Y)
                    for (uint32_t I = 0; Ok && I < Width * 3; ++I)
                        Ok = Image.RowPointers[Y][I] == uint8_t(Seed + Y * 31 + I);
                if (!Ok)
                    ++Failures;
            } catch (const std::exception&) {
                ++Failures;
            }
        }
    };
    // std::thread copies its arguments, so std::cref passes the files by reference; they outlive
    // both threads, which are joined below.
    std::thread T1(Worker, std::cref(A), 13u, 21u, uint8_t(1));
    std::thread T2(Worker, std::cref(B), 29u, 7u, uint8_t(100));
    T1.join();
    T2.join();
    EXPECT_EQ(Failures.load(), 0);
}

TEST(ModuleState, EachThreadStartsEmpty) {
    TMemoryStream Mine;
    TPngImage Image;
    TPngContext Op(Image, Mine, TPngDirection::Decode);
    Op.Throttle.Passed(777);
    // Both variables start with values the checks reject, so the test cannot pass unless the
    // thread has really stored its own.
    const TPngContext* Seen = &Op;
    uint32_t SeenTick = 1;
    std::thread([&] {
        Seen = TPngContext::Innermost();
        SeenTick = TProgressThrottle().Last();
    }).join();
    EXPECT_EQ(Seen, nullptr);
    EXPECT_EQ(SeenTick, 0u);
    // The other thread's look at its own state must leave this thread's chain and tick as they
    // were.
    EXPECT_EQ(TPngContext::Innermost(), &Op);
    EXPECT_EQ(TProgressThrottle().Last(), 777u);
}

} // namespace
