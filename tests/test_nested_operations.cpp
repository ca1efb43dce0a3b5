// Operations started from inside another operation's progress events: each works in its own
// context, so the outer one goes on with its own stream and image. A decode into an image
// that has an operation of its own running is refused, since it would replace the buffer and
// the libpng handles that operation still uses; so is a save of an image being decoded,
// whose rows not decoded yet hold what the heap held before.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "codec/PngImage.h"
#include "codec/libpng/PngContext.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"
#include "support/ImageIo.h"
#include "support/MessageOf.h"
#include "support/PngFixture.h"

namespace {

enum class TOp { Decode, Save };
enum class TWhom { Other, Same };

struct NestedCase {
    const char* Name;
    TOp Outer;
    TOp Inner;
    TWhom Whom;
    TProgressStage At; // the outer event the inner operation runs in
    bool Refused;
};

const NestedCase Cases[] = {
    {"DecodeOtherAtStartOfDecode", TOp::Decode, TOp::Decode, TWhom::Other, psStarting, false},
    {"DecodeOtherWhileDecoding", TOp::Decode, TOp::Decode, TWhom::Other, psRunning, false},
    {"DecodeOtherAtEndOfDecode", TOp::Decode, TOp::Decode, TWhom::Other, psEnding, false},
    {"SaveOtherWhileDecoding", TOp::Decode, TOp::Save, TWhom::Other, psRunning, false},
    {"DecodeOtherWhileSaving", TOp::Save, TOp::Decode, TWhom::Other, psRunning, false},
    {"SaveOtherWhileSaving", TOp::Save, TOp::Save, TWhom::Other, psRunning, false},
    {"SaveSameWhileSaving", TOp::Save, TOp::Save, TWhom::Same, psRunning, false},
    {"SaveSameWhileDecoding", TOp::Decode, TOp::Save, TWhom::Same, psRunning, true},
    {"SaveSameAtEndOfDecode", TOp::Decode, TOp::Save, TWhom::Same, psEnding, true},
    {"DecodeSameAtStartOfDecode", TOp::Decode, TOp::Decode, TWhom::Same, psStarting, true},
    {"DecodeSameWhileDecoding", TOp::Decode, TOp::Decode, TWhom::Same, psRunning, true},
    {"DecodeSameWhileSaving", TOp::Save, TOp::Decode, TWhom::Same, psRunning, true},
};

const char* const DecodeRefusal =
    "Cannot decode into an image while one of its decodes or encodes is running";
const char* const SaveRefusal = "Cannot encode an image while one of its decodes is running";

class Nested : public ::testing::TestWithParam<NestedCase> {
protected:
    // Every tick reading is a second later: every finished row raises a running event.
    void SetUp() override {
        FSaved = SetTickCountSource([this] { return Tick += 1000; });
    }
    void TearDown() override { SetTickCountSource(FSaved); }
    uint32_t Tick = 0;

private:
    TTickCountSource FSaved;
};

TEST_P(Nested, EachOperationKeepsItsOwnStreamAndImage) {
    const NestedCase& C = GetParam();
    // The inner picture differs from the outer one in size and layout.
    PngBuilder Inner;
    Inner.Image = Ramp(9, 5, 8, 6, 0, 17, 3, 40);
    const Bytes InnerPng = Inner.Build();
    const Bytes InnerPixels = DecodedPixels(InnerPng);

    for (uint8_t Interlace : {0, 1}) {
        SCOPED_TRACE(Interlace ? "Adam7" : "progressive");
        PngBuilder B;
        B.Image = Ramp(16, 12, 8, 2, Interlace, 31, 1);
        const Bytes OuterPng = B.Build();
        const Bytes OuterPixels = DecodedPixels(OuterPng);

        TPngImage Outer, Other;
        if (C.Outer == TOp::Save)
            Decode(Outer, OuterPng);
        if (C.Inner == TOp::Save)
            Decode(Other, InnerPng);
        TPngImage& Target = C.Whom == TWhom::Same ? Outer : Other;

        TMemoryStream OuterStream(OuterPng.data(), OuterPng.size());
        TMemoryStream SaveStream;
        TStream& Stream = C.Outer == TOp::Decode ? static_cast<TStream&>(OuterStream) : SaveStream;
        int Runs = 0;
        std::string Failure;
        Bytes Saved;                   // what the inner save wrote
        bool OuterIsInnermost = false; // once the inner operation has ended
        Outer.OnProgress = [&](TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                               const std::string&) {
            if (Stage != C.At || Runs++ != 0)
                return;
            // A stream of this handler's own, gone when the handler returns.
            TMemoryStream In(InnerPng.data(), InnerPng.size());
            TMemoryStream Out;
            try {
                if (C.Inner == TOp::Decode)
                    Target.LoadFromStream(In);
                else
                    Target.SaveToStream(Out);
            } catch (const Exception& E) {
                Failure = E.what();
            }
            Saved = Out.Bytes();
            const TPngContext* Innermost = TPngContext::Innermost();
            OuterIsInnermost = Innermost != nullptr && &Innermost->Stream == &Stream &&
                               &Innermost->Image == &Outer && Innermost->Outer() == nullptr;
        };

        if (C.Outer == TOp::Decode)
            Outer.LoadFromStream(OuterStream);
        else
            Outer.SaveToStream(SaveStream);

        ASSERT_GT(Runs, 0) << "the event never came";
        EXPECT_TRUE(OuterIsInnermost);
        EXPECT_EQ(TPngContext::Innermost(), nullptr);
        // The outer operation is complete and right, whatever happened inside it.
        if (C.Outer == TOp::Decode) {
            EXPECT_EQ(PixelsOf(Outer), OuterPixels);
        } else {
            EXPECT_EQ(DecodedPixels(SaveStream.Bytes()), OuterPixels);
        }
        EXPECT_FALSE(HoldsLibpngHandles(Outer));

        if (C.Refused) {
            EXPECT_EQ(Failure, C.Inner == TOp::Decode ? DecodeRefusal : SaveRefusal);
            EXPECT_TRUE(Saved.empty());
            continue;
        }
        EXPECT_EQ(Failure, "");
        if (C.Whom == TWhom::Other) {
            EXPECT_EQ(C.Inner == TOp::Decode ? PixelsOf(Other) : DecodedPixels(Saved), InnerPixels);
        } else {
            EXPECT_EQ(DecodedPixels(Saved), OuterPixels);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, Nested, ::testing::ValuesIn(Cases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The refusal comes before the stream is touched.
TEST(NestedRefusal, LeavesTheInnerStreamUnread) {
    PngBuilder B;
    B.Image = Ramp(4, 3, 8, 2, 0, 5, 1);
    const Bytes Png = B.Build();
    TPngImage Image;
    TMemoryStream Second(Png.data(), Png.size());
    std::string Failure;
    Image.OnProgress = [&](TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                           const std::string&) {
        if (Stage == psStarting)
            Failure = MessageOf([&] { Image.LoadFromStream(Second); });
    };
    TMemoryStream First(Png.data(), Png.size());
    Image.LoadFromStream(First);
    EXPECT_EQ(Failure, DecodeRefusal);
    EXPECT_EQ(Second.Position(), 0);
    // Once the decode has ended, the same object decodes again.
    Image.OnProgress = nullptr;
    Image.LoadFromStream(Second);
    EXPECT_EQ(PixelsOf(Image), DecodedPixels(Png));
}

} // namespace
