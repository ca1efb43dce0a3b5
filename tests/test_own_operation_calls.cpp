// Calls on an image from the events of its own decode or save (the table in PngImage.h):
// each refused call raises its message and leaves the running operation as it was, each
// allowed one works; the same from inside another image's operation nested in the event
// (two levels), and after such a nested operation has ended.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "codec/deflate/SegmentPlan.h"
#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "platform/Graphics.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"
#include "support/ImageIo.h"
#include "support/MessageOf.h"
#include "support/PngFixture.h"

namespace {

enum class TOp { Decode, Save };

// Where the call is made: in the image's own event, in an event of another image's decode
// or save running inside it, or in the image's event once such a nested operation ended.
enum class TWhere { Own, InsideOtherDecode, InsideOtherSave, AfterOtherDecode, AfterOtherSave };

enum class TCall { Load, Save, AllocatePixels, DrawToBitmap, Draw, Geometry, Release };

const char* const DecodeRefusal =
    "Cannot decode into an image while one of its decodes or encodes is running";
const char* const SaveRefusal = "Cannot encode an image while one of its decodes is running";
const char* const AllocateRefusal =
    "Cannot call AllocatePixels while one of the image's decodes or encodes is running";
const char* const DrawToBitmapRefusal =
    "Cannot call DrawToBitmap while one of the image's decodes is running";
const char* const DrawRefusal = "Cannot call Draw while one of the image's decodes is running";
std::string GeometryRefusal(const char* Operation) {
    return std::string("Cannot change Width, Height, RowBytes, BitDepth, Channels, ColorType, "
                       "InterlaceType, Pixels or RowPointers while one of the image's ") +
           Operation + " is running";
}

struct TRule {
    TCall Call;
    TOp Outer;
    std::string CallFails;      // the call's own exception, empty when it is allowed
    std::string OperationFails; // the outer operation's, empty when it succeeds
};

const TRule Rules[] = {
    {TCall::Load, TOp::Decode, DecodeRefusal, ""},
    {TCall::Load, TOp::Save, DecodeRefusal, ""},
    {TCall::Save, TOp::Decode, SaveRefusal, ""},
    {TCall::Save, TOp::Save, "", ""},
    {TCall::AllocatePixels, TOp::Decode, AllocateRefusal, ""},
    {TCall::AllocatePixels, TOp::Save, AllocateRefusal, ""},
    {TCall::DrawToBitmap, TOp::Decode, DrawToBitmapRefusal, ""},
    {TCall::DrawToBitmap, TOp::Save, "", ""},
    {TCall::Draw, TOp::Decode, DrawRefusal, ""},
    {TCall::Draw, TOp::Save, "", ""},
    {TCall::Geometry, TOp::Decode, "", GeometryRefusal("decodes")},
    {TCall::Geometry, TOp::Save, "", GeometryRefusal("encodes")},
    {TCall::Release, TOp::Decode, "", ""},
    {TCall::Release, TOp::Save, "", ""},
};

struct TCase {
    TRule Rule;
    TWhere Where;
    bool Interlaced;
};

std::string NameOf(const TCase& C) {
    static const char* const Calls[] = {"Load", "Save",     "AllocatePixels", "DrawToBitmap",
                                        "Draw", "Geometry", "Release"};
    static const char* const Wheres[] = {"Own", "InsideOtherDecode", "InsideOtherSave",
                                         "AfterOtherDecode", "AfterOtherSave"};
    return std::string(Calls[int(C.Rule.Call)]) + "_In" +
           (C.Rule.Outer == TOp::Decode ? "Decode" : "Save") + "_" + Wheres[int(C.Where)] +
           (C.Interlaced ? "_Adam7" : "");
}

void PrintTo(const TCase& C, std::ostream* Out) {
    *Out << NameOf(C);
}

std::vector<TCase> AllCases() {
    std::vector<TCase> Cases;
    for (const TRule& R : Rules)
        for (TWhere W : {TWhere::Own, TWhere::InsideOtherDecode, TWhere::InsideOtherSave,
                         TWhere::AfterOtherDecode, TWhere::AfterOtherSave})
            for (bool Interlaced : {false, true})
                if (!Interlaced || W == TWhere::Own)
                    Cases.push_back({R, W, Interlaced});
    return Cases;
}

// Sees its own end.
class TWatched : public TPngImage {
public:
    explicit TWatched(bool& Gone) : FGone(Gone) {}
    ~TWatched() override { FGone = true; }

private:
    bool& FGone;
};

class OwnOperationCalls : public ::testing::TestWithParam<TCase> {
protected:
    // Every tick reading is a second later: every finished row raises a running event. The
    // own writer takes the saves, on three threads.
    void SetUp() override {
        FSaved = SetTickCountSource([this] { return Tick += 1000; });
        FSegments = SetSegmentBytes(300);
    }
    void TearDown() override {
        SetTickCountSource(FSaved);
        SetSegmentBytes(FSegments);
    }
    uint32_t Tick = 0;

private:
    TTickCountSource FSaved;
    size_t FSegments = 0;
};

// Makes the call on Image; its own exception's message, empty when it returned.
std::string Make(TCall Call, TPngImage& Image, const Bytes& Png) {
    TMemoryStream In(Png.data(), Png.size()), Out;
    TBitmap Bitmap;
    TBitmapCanvas Canvas(Bitmap);
    try {
        switch (Call) {
        case TCall::Load:
            Image.LoadFromStream(In);
            break;
        case TCall::Save:
            Image.SaveToStream(Out);
            EXPECT_FALSE(Out.Bytes().empty());
            break;
        case TCall::AllocatePixels:
            Image.AllocatePixels();
            break;
        case TCall::DrawToBitmap:
            Image.DrawToBitmap(Bitmap, 0, 0);
            break;
        case TCall::Draw:
            Image.Draw(Canvas);
            break;
        case TCall::Geometry:
            Image.Height += 1;
            break;
        case TCall::Release:
            Image.Release();
            break;
        }
    } catch (const Exception& E) {
        return E.what();
    }
    return "";
}

TEST_P(OwnOperationCalls, FollowTheRuleTable) {
    const TCase& C = GetParam();
    PngBuilder B;
    B.Image = Ramp(40, 12, 8, 6, C.Interlaced ? 1 : 0, 31, 1);
    const Bytes Png = B.Build();
    const Bytes Pixels = DecodedPixels(Png);

    bool Gone = false;
    auto* Image = new TWatched(Gone); // its one share is the test's, unless Release gives it
    if (C.Rule.Outer == TOp::Save)
        Decode(*Image, Png);
    Image->SaveThreads = 3;
    TPngImage Other;
    Decode(Other, Png);

    int Calls = 0;
    std::string CallFails = "(never called)";
    auto Call = [&] {
        if (Calls == 0) {
            ++Calls;
            CallFails = Make(C.Rule.Call, *Image, Png);
            EXPECT_FALSE(Gone) << "destroyed while its operation runs";
        }
    };
    const bool Inside = C.Where == TWhere::InsideOtherDecode || C.Where == TWhere::InsideOtherSave;
    const bool OtherDecodes =
        C.Where == TWhere::InsideOtherDecode || C.Where == TWhere::AfterOtherDecode;
    Other.OnProgress = [&](TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                           const std::string&) {
        if (Inside && Stage == psRunning)
            Call();
    };
    int Events = 0;
    Image->OnProgress = [&](TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                            const std::string&) {
        if (Stage != psRunning || Events++ != 1)
            return;
        if (C.Where == TWhere::Own) {
            Call();
            return;
        }
        TMemoryStream In(Png.data(), Png.size()), Out;
        if (OtherDecodes)
            Other.LoadFromStream(In);
        else
            Other.SaveToStream(Out);
        EXPECT_EQ(PixelsOf(Other), Pixels);
        if (!Inside)
            Call();
    };

    TMemoryStream In(Png.data(), Png.size()), Out;
    const std::string OperationFails = MessageOf([&] {
        if (C.Rule.Outer == TOp::Decode)
            Image->LoadFromStream(In);
        else
            Image->SaveToStream(Out);
    });

    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(CallFails, C.Rule.CallFails);
    EXPECT_EQ(OperationFails,
              C.Rule.OperationFails.empty() ? "(no exception)" : C.Rule.OperationFails);
    if (C.Rule.Call == TCall::Release) {
        // The operation went on with the object, which went once the operation had ended.
        EXPECT_TRUE(Gone);
        if (C.Rule.Outer == TOp::Save) {
            EXPECT_EQ(DecodedPixels(Out.Bytes()), Pixels);
        }
        return;
    }
    EXPECT_FALSE(Gone);
    if (C.Rule.OperationFails.empty()) {
        // The operation's result is whole, whatever the call did.
        EXPECT_EQ(C.Rule.Outer == TOp::Decode ? PixelsOf(*Image) : DecodedPixels(Out.Bytes()),
                  Pixels);
    }
    EXPECT_FALSE(HoldsLibpngHandles(*Image));
    Image->Release();
    EXPECT_TRUE(Gone);
}

INSTANTIATE_TEST_SUITE_P(Calls, OwnOperationCalls, ::testing::ValuesIn(AllCases()),
                         [](const auto& Info) { return NameOf(Info.param); });

// A refused call leaves the image to work once its operation has ended.
TEST(OwnOperationCallsAfterwards, AreAllowedAgain) {
    PngBuilder B;
    B.Image = Ramp(8, 6, 8, 2, 0, 5, 1);
    const Bytes Png = B.Build();
    TPngImage Image;
    std::string Refused;
    Image.OnProgress = [&](TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                           const std::string&) {
        if (Stage == psEnding)
            Refused = MessageOf([&] { Image.AllocatePixels(); });
    };
    Decode(Image, Png);
    EXPECT_EQ(Refused, AllocateRefusal);
    Image.OnProgress = nullptr;
    EXPECT_EQ(MessageOf([&] { Image.AllocatePixels(); }), "(no exception)");
    TBitmap Bitmap;
    EXPECT_EQ(MessageOf([&] { Image.DrawToBitmap(Bitmap, 0, 0); }), "(no exception)");
}

} // namespace
