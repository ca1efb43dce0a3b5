// Failures in the middle of decoding and encoding: progress handlers and row hooks that
// throw, and streams that fail at every byte. Each must reach the caller unchanged, with
// libpng's structures gone and the image still usable; leaks are left to LSan.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <typeinfo>

#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"
#include "support/FailingStream.h"
#include "support/ImageChecks.h"
#include "support/ImageIo.h"
#include "support/PngFixture.h"

namespace {

// A failure of our own class, so that slicing or rewrapping on the way out shows.
class EStopped : public Exception {
public:
    using Exception::Exception;
};

// Every row raises a running event: each reading of the counter is 101 ms after the last.
class TFastTicks {
public:
    TFastTicks() : FPrevious(SetTickCountSource([this] { return FTick += 101; })) {}
    ~TFastTicks() { SetTickCountSource(FPrevious); }
    TFastTicks(const TFastTicks&) = delete;
    TFastTicks& operator=(const TFastTicks&) = delete;

private:
    uint32_t FTick = 0;
    TTickCountSource FPrevious;
};

// Small files that still pass through every part of a decode: texts, a time stamp, IDAT in
// several chunks, and an interlaced palette image with transparency.
Bytes RgbWithTexts() {
    PngBuilder B;
    B.Image = Ramp(5, 4, 8, 2, 0, 40, 9);
    B.BeforeIdat = {{"tEXt", Text("Title", "Stress")}, {"gAMA", Be32(45455)}};
    B.IdatSplit = 16;
    B.AfterIdat = {{"tIME", {0x07, 0xD7, 12, 24, 13, 45, 30}}};
    return B.Build();
}

Bytes InterlacedPalette() {
    PngBuilder B;
    B.Image = Ramp(6, 5, 4, 3, 1, 40, 9);
    for (int I = 0; I < 16; ++I)
        B.Plte.insert(B.Plte.end(), {uint8_t(I * 16), uint8_t(I), uint8_t(255 - I)});
    B.BeforeIdat = {{"tRNS", {0, 64, 128}}, {"bKGD", {2}}};
    return B.Build();
}

struct TFixture {
    const char* Name;
    Bytes (*Make)();
};
const TFixture Fixtures[] = {{"RgbWithTexts", RgbWithTexts},
                             {"InterlacedPalette", InterlacedPalette}};

std::string FixtureName(const testing::TestParamInfo<TFixture>& Info) {
    return Info.param.Name;
}

template <typename E, typename F> void ExpectFailure(F&& Action, const std::string& Message) {
    try {
        Action();
        ADD_FAILURE() << "no exception; expected " << typeid(E).name() << ": " << Message;
    } catch (const Exception& X) {
        EXPECT_EQ(typeid(X), typeid(E)) << X.what();
        EXPECT_EQ(X.Message(), Message);
    }
}

// After any failure the same object must decode the good file as a fresh object does.
void ExpectUsable(TPngImage& Image, const Bytes& Png, const Bytes& Reference) {
    EXPECT_TRUE(NoLibpngHandles(Image));
    Image.OnProgress = nullptr;
    Image.OnReadRow = nullptr;
    ASSERT_NO_THROW(Decode(Image, Png));
    EXPECT_EQ(PixelsOf(Image), Reference);
}

class DecodeStress : public testing::TestWithParam<TFixture> {};

TEST_P(DecodeStress, StreamFailingAtEveryByte) {
    const Bytes Png = GetParam().Make();
    const Bytes Reference = DecodedPixels(Png);
    TPngImage Image;
    for (size_t N = 0; N < Png.size(); ++N) {
        SCOPED_TRACE("failing after " + std::to_string(N) + " of " + std::to_string(Png.size()));
        TFailingStream Stream(Png, TFailingStream::TBudget::Bytes, N);
        ExpectFailure<EInjectedReadError>([&] { Image.LoadFromStream(Stream); },
                                          "injected read failure");
        ExpectUsable(Image, Png, Reference);
    }
}

TEST_P(DecodeStress, StreamEndingAtEveryByte) {
    const Bytes Png = GetParam().Make();
    const Bytes Reference = DecodedPixels(Png);
    TPngImage Image;
    for (size_t N = 0; N < Png.size(); ++N) {
        SCOPED_TRACE("ending after " + std::to_string(N) + " of " + std::to_string(Png.size()));
        TMemoryStream Stream(Png.data(), N);
        try {
            Image.LoadFromStream(Stream);
            ADD_FAILURE() << "a truncated file decoded";
        } catch (const Exception& X) {
            EXPECT_EQ(typeid(X), typeid(EReadError)) << X.what();
        }
        ExpectUsable(Image, Png, Reference);
    }
}

void ThrowingRowHook(png_struct_def*, uint32_t, int) {
    throw EStopped("stopped by the row hook");
}

TEST_P(DecodeStress, InterruptedByItsCallbacks) {
    const Bytes Png = GetParam().Make();
    const Bytes Reference = DecodedPixels(Png);
    TFastTicks Ticks;
    for (TProgressStage Stage : {psStarting, psRunning, psEnding}) {
        SCOPED_TRACE("stage " + std::to_string(Stage));
        TPngImage Image;
        int Events = 0;
        Image.OnProgress = [&](TObject*, TProgressStage S, uint8_t, bool, const TRect&,
                               const std::string&) {
            ++Events;
            if (S == Stage)
                throw EStopped("stopped at stage " + std::to_string(S));
        };
        ExpectFailure<EStopped>([&] { Decode(Image, Png); },
                                "stopped at stage " + std::to_string(Stage));
        EXPECT_GE(Events, 1);
        ExpectUsable(Image, Png, Reference);
    }
    TPngImage Image;
    Image.OnReadRow = ThrowingRowHook;
    ExpectFailure<EStopped>([&] { Decode(Image, Png); }, "stopped by the row hook");
    ExpectUsable(Image, Png, Reference);
}

// The tick source behind the throttle is replaceable, so reading it can throw as well: at
// its first reading, and at a later one in the middle of the rows.
TEST_P(DecodeStress, InterruptedByItsTickSource) {
    const Bytes Png = GetParam().Make();
    const Bytes Reference = DecodedPixels(Png);
    for (int Failing : {1, 3}) {
        SCOPED_TRACE("reading " + std::to_string(Failing) + " fails");
        int Readings = 0;
        const TTickCountSource Previous = SetTickCountSource([&] {
            if (++Readings == Failing)
                throw EStopped("the clock stopped");
            return uint32_t(Readings * 101);
        });
        TPngImage Image;
        Image.OnProgress = [](TObject*, TProgressStage, uint8_t, bool, const TRect&,
                              const std::string&) {};
        ExpectFailure<EStopped>([&] { Decode(Image, Png); }, "the clock stopped");
        SetTickCountSource(Previous);
        ExpectUsable(Image, Png, Reference);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeStress, testing::ValuesIn(Fixtures), FixtureName);

// Encoding: the RGB fixture as decoded (its buffer is what its header describes), written
// progressively and as Adam7.
struct TEncodeCase {
    const char* Name;
    int32_t InterlaceType;
};

void PrintTo(const TEncodeCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class EncodeStress : public testing::TestWithParam<TEncodeCase> {
protected:
    void SetUp() override {
        Decode(Image, RgbWithTexts());
        Image.InterlaceType = GetParam().InterlaceType;
        Image.Author = "Someone";
        Complete = Save(Image);
    }

    // The object still saves a complete file that decodes to its pixels.
    void ExpectStillSaves() {
        Image.OnProgress = nullptr;
        TMemoryStream Again;
        ASSERT_NO_THROW(Image.SaveToStream(Again));
        EXPECT_EQ(Again.Bytes().size(), Complete.size());
        TPngImage Copy;
        ASSERT_NO_THROW(Decode(Copy, Again.Bytes()));
        EXPECT_EQ(PixelsOf(Copy), PixelsOf(Image));
    }

    TPngImage Image;
    Bytes Complete;
};

TEST_P(EncodeStress, StreamFailingAtEveryByte) {
    const Bytes Pixels = PixelsOf(Image);
    for (size_t N = 0; N < Complete.size(); ++N) {
        SCOPED_TRACE("failing after " + std::to_string(N) + " of " +
                     std::to_string(Complete.size()));
        TFailingStream Sink({}, TFailingStream::TBudget::Bytes, N);
        ExpectFailure<EInjectedWriteError>([&] { Image.SaveToStream(Sink); },
                                           "injected write failure");
        // What reached the stream stays there: exactly the bytes before the failure.
        EXPECT_EQ(Sink.Bytes().size(), N);
        // Saves differ only in the time stamp; the tIME chunk and IEND are the last 31 bytes.
        const size_t Stable = std::min(N, Complete.size() - 31);
        EXPECT_TRUE(
            std::equal(Sink.Bytes().begin(), Sink.Bytes().begin() + Stable, Complete.begin()));
        ASSERT_EQ(PixelsOf(Image), Pixels);
    }
    ExpectStillSaves();
}

TEST_P(EncodeStress, InterruptedByItsProgressHandler) {
    TFastTicks Ticks;
    for (TProgressStage Stage : {psStarting, psRunning, psEnding}) {
        SCOPED_TRACE("stage " + std::to_string(Stage));
        Image.OnProgress = [Stage](TObject*, TProgressStage S, uint8_t, bool, const TRect&,
                                   const std::string&) {
            if (S == Stage)
                throw EStopped("stopped at stage " + std::to_string(S));
        };
        TMemoryStream Sink;
        ExpectFailure<EStopped>([&] { Image.SaveToStream(Sink); },
                                "stopped at stage " + std::to_string(Stage));
        EXPECT_LE(Sink.Bytes().size(), Complete.size());
        ExpectStillSaves();
    }
}

TEST_P(EncodeStress, InterruptedByItsTickSource) {
    const TTickCountSource Previous =
        SetTickCountSource([]() -> uint32_t { throw EStopped("the clock stopped"); });
    Image.OnProgress = [](TObject*, TProgressStage, uint8_t, bool, const TRect&,
                          const std::string&) {};
    TMemoryStream Sink;
    ExpectFailure<EStopped>([&] { Image.SaveToStream(Sink); }, "the clock stopped");
    SetTickCountSource(Previous);
    ExpectStillSaves();
}

const TEncodeCase EncodeCases[] = {{"Progressive", 0}, {"Adam7", 1}};
INSTANTIATE_TEST_SUITE_P(Layouts, EncodeStress, testing::ValuesIn(EncodeCases),
                         [](const testing::TestParamInfo<TEncodeCase>& Info) {
                             return std::string(Info.param.Name);
                         });

} // namespace
