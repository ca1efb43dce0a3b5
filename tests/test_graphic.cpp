// The PNG picture format: refused operations, drawing, and one image shared between graphics.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codec/PngImage.h"
#include "graphic/PngGraphic.h"
#include "platform/Exception.h"
#include "platform/Graphics.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "support/ChangeLog.h"
#include "support/MessageOf.h"
#include "support/PngFixture.h"
#include "support/TempDir.h"
#include "support/TintedPng.h"

namespace {

// Exercises a graphic that keeps its decoded picture in a reference-counted TPngImage, so that
// several graphics can hold one image at once. The tests build small PNGs, feed them in from
// memory or from a temporary directory, and judge the picture by drawing it into a fresh bitmap.
// Ownership is checked from two sides: RefCount gives the number of shares, and a token planted in
// the image tells when it has been destroyed. Change logs are attached after the set-up, so they
// record only the signals of the operation under test.
void Load(TPngGraphic& Graphic, const Bytes& Png) {
    TMemoryStream Stream(Png.data(), Png.size());
    Graphic.LoadFromStream(Stream);
}

// Handed out by unique_ptr so that a test can destroy the graphic at a chosen point and then look
// at what became of its image.
std::unique_ptr<TPngGraphic> Loaded(uint32_t Width, uint32_t Height, uint8_t Tint) {
    auto Graphic = std::make_unique<TPngGraphic>();
    Load(*Graphic, TintedPng(Width, Height, Tint));
    return Graphic;
}

// What the graphic draws, through a canvas, into a white 16 x 16 bitmap.
std::unique_ptr<TBitmap> Drawn(TPngGraphic& Graphic, const TRect& Where = Rect(0, 0, 16, 16)) {
    // Each call gets its own bitmap, so a check sees only what this one Draw put there.
    auto Bitmap = std::make_unique<TBitmap>();
    Bitmap->SetPixelFormat(pf24bit);
    Bitmap->SetSize(16, 16);
    TBitmapCanvas Canvas(*Bitmap);
    Graphic.Draw(Canvas, Where);
    return Bitmap;
}

// Expires when the image is destroyed: the image's progress setting owns the token. This
// watches the freeing without touching the image afterwards.
std::weak_ptr<int> WatchDestruction(TPngImage& Image) {
    // The handler's copy of the token is the only one that outlives this function, since the local
    // one ends on return. Replacing or clearing OnProgress therefore expires the watch as well, so
    // a second watch on the same image ends the first.
    auto Token = std::make_shared<int>(0);
    Image.OnProgress = [Token](auto&&...) {};
    return Token;
}

TEST(PngGraphic, NewGraphicHoldsAnUndecodedImageAndIsNotEmpty) {
    TPngGraphic Graphic;
    // Being empty depends on whether an image object is held, not on whether it has pixels: this
    // one is 0 x 0 and still counts.
    EXPECT_FALSE(Graphic.Empty());
    EXPECT_EQ(Graphic.Width(), 0);
    EXPECT_EQ(Graphic.Height(), 0);
    EXPECT_TRUE(Graphic.Transparent());
    ASSERT_TRUE(Graphic.Image);
    EXPECT_EQ(Graphic.Image->RefCount, 1);
    EXPECT_EQ(Graphic.ClassName(), "TPngGraphic");
}

TEST(PngGraphic, RefusedOperationsRaiseTheirMessageAndChangeNothing) {
    // Recognisable non-zero values, passed by reference to the clipboard save, so that a refusal
    // that still wrote to its outputs would show in the checks after the loops.
    uint16_t Format = 7;
    THandle Data = 8;
    HPALETTE Palette = reinterpret_cast<HPALETTE>(uintptr_t(9));
    struct TCase {
        const char* Name;
        std::function<void(TPngGraphic&)> Act;
        const char* Message;
    };
    // The size setters are also tried with the present value, because a shortcut for an unchanged
    // size would skip the refusal. For the decoded 3 x 2 graphic the widths asked for are 3 and 8,
    // for the new one 0 and 5.
    const TCase Cases[] = {
        {"width as it is", [](TPngGraphic& G) { G.SetWidth(G.Width()); },
         "Cannot set width on a TPngGraphic"},
        {"another width", [](TPngGraphic& G) { G.SetWidth(G.Width() + 5); },
         "Cannot set width on a TPngGraphic"},
        {"height as it is", [](TPngGraphic& G) { G.SetHeight(G.Height()); },
         "Cannot set height on a TPngGraphic"},
        {"another height", [](TPngGraphic& G) { G.SetHeight(-1); },
         "Cannot set height on a TPngGraphic"},
        {"load from clipboard", [](TPngGraphic& G) { G.LoadFromClipboardFormat(1, 2, nullptr); },
         "Cannot load a TPngGraphic from the Clipboard"},
        {"save to clipboard",
         [&](TPngGraphic& G) { G.SaveToClipboardFormat(Format, Data, Palette); },
         "Cannot save a TPngGraphic to the Clipboard"},
    };
    for (const bool Decoded : {false, true}) {
        for (const TCase& Case : Cases) {
            SCOPED_TRACE(std::string(Case.Name) + (Decoded ? ", decoded 3 x 2" : ", new"));
            // A new graphic for each case, so that damage done by one operation cannot hide or
            // cause a failure in the next.
            auto Graphic = Decoded ? Loaded(3, 2, 0) : std::make_unique<TPngGraphic>();
            TChangeLog Log;
            Log.Watch(*Graphic);
            TPngImage* Image = Graphic->Image.get();
            const int32_t Width = Graphic->Width();
            const int32_t Height = Graphic->Height();

            EXPECT_EQ(MessageOf([&] { Case.Act(*Graphic); }), Case.Message);
            EXPECT_EQ(Graphic->Image.get(), Image);
            EXPECT_EQ(Graphic->Width(), Width);
            EXPECT_EQ(Graphic->Height(), Height);
            EXPECT_TRUE(Log.Senders.empty());
        }
    }
    EXPECT_EQ(Format, 7);
    EXPECT_EQ(Data, 8u);
    EXPECT_EQ(Palette, reinterpret_cast<HPALETTE>(uintptr_t(9)));
}

TEST(PngGraphic, DrawsAtTheCanvasOriginWhateverTheRectangle) {
    auto Graphic = Loaded(3, 2, 1);
    // The first rectangle has the picture's own size but lies elsewhere, the second is 1 x 1 and
    // too small for it, the third is the whole bitmap. The expected result is the same for all
    // three, so the rectangle may neither move, scale nor clip the picture.
    for (const TRect& Where : {Rect(10, 10, 13, 12), Rect(10, 10, 11, 11), Rect(0, 0, 16, 16)}) {
        SCOPED_TRACE("rectangle from (" + std::to_string(Where.Left) + ", " +
                     std::to_string(Where.Top) + ") to (" + std::to_string(Where.Right) + ", " +
                     std::to_string(Where.Bottom) + ")");
        EXPECT_TRUE(ShowsTinted(*Drawn(*Graphic, Where), 3, 2, 1));
    }
}

TEST(PngGraphic, AssignSharesTheImageUntilTheLastHolderLetsGo) {
    auto First = Loaded(3, 2, 0);
    auto Second = std::make_unique<TPngGraphic>();
    // Planted before Assign, because the second graphic's original image should be destroyed there
    // and cannot be asked afterwards.
    const std::weak_ptr<int> SecondOwnImage = WatchDestruction(*Second->Image);
    TChangeLog FirstLog, SecondLog;
    FirstLog.Watch(*First);
    SecondLog.Watch(*Second);

    Second->Assign(First.get());
    EXPECT_TRUE(Second->Image == First->Image);
    EXPECT_EQ(First->Image->RefCount, 2);
    EXPECT_TRUE(SecondOwnImage.expired()) << "its last share was given back";
    // Exactly one signal, from the graphic that received the image; the source is not changed and
    // stays silent.
    EXPECT_EQ(SecondLog.Senders, std::vector<TObject*>{Second.get()});
    EXPECT_TRUE(FirstLog.Senders.empty());
    EXPECT_EQ(Second->Width(), 3);
    EXPECT_EQ(Second->Height(), 2);

    const std::weak_ptr<int> Shared = WatchDestruction(*First->Image);
    First.reset();
    // Fatal on failure, because the next line reads the image through the second graphic and would
    // touch freed memory if the image had gone with the first.
    ASSERT_FALSE(Shared.expired());
    EXPECT_EQ(Second->Image->RefCount, 1);
    EXPECT_TRUE(ShowsTinted(*Drawn(*Second), 3, 2, 0));

    Second.reset();
    EXPECT_TRUE(Shared.expired());
}

TEST(PngGraphic, AssignFromAThirdGraphicGivesOneShareBack) {
    auto First = Loaded(3, 2, 0);
    auto Second = std::make_unique<TPngGraphic>();
    Second->Assign(First.get());
    auto Third = Loaded(2, 2, 4);
    // Plain pointers add no share, so the counts below are those of the graphics alone. The old
    // image goes from 2 to 1 and then to 0, the new one from 1 to 2 and then to 3.
    TPngImage* Old = First->Image.get();
    TPngImage* New = Third->Image.get();
    const std::weak_ptr<int> OldWatch = WatchDestruction(*Old);

    First->Assign(Third.get());
    EXPECT_EQ(First->Image.get(), New);
    EXPECT_EQ(New->RefCount, 2);
    ASSERT_FALSE(OldWatch.expired()) << "the second graphic still holds it";
    EXPECT_EQ(Old->RefCount, 1);
    EXPECT_TRUE(ShowsTinted(*Drawn(*Second), 3, 2, 0));
    EXPECT_TRUE(ShowsTinted(*Drawn(*First), 2, 2, 4));

    Second->Assign(Third.get());
    EXPECT_TRUE(OldWatch.expired()) << "that was its last share";
    EXPECT_EQ(New->RefCount, 3);
}

TEST(PngGraphic, AssignFromItselfKeepsExactlyOneLiveShare) {
    // A sole holder that released its share before taking the new one would destroy the image it
    // is about to keep. With a second holder the image would survive that, so there the exact
    // count of 2 is what reveals a share lost or gained.
    for (const bool SharedWithAnother : {false, true}) {
        SCOPED_TRACE(SharedWithAnother ? "shared with another graphic" : "sole holder");
        auto Graphic = Loaded(3, 2, 2);
        TPngGraphic Other;
        if (SharedWithAnother)
            Other.Assign(Graphic.get());
        TPngImage* Image = Graphic->Image.get();
        const std::weak_ptr<int> Watch = WatchDestruction(*Image);

        Graphic->Assign(Graphic.get());
        ASSERT_FALSE(Watch.expired());
        EXPECT_EQ(Graphic->Image.get(), Image);
        EXPECT_EQ(Image->RefCount, SharedWithAnother ? 2 : 1);
        EXPECT_TRUE(ShowsTinted(*Drawn(*Graphic), 3, 2, 2));
    }
}

TEST(PngGraphic, ChangeHandlerThatThrowsLeavesTheNewShareHeld) {
    auto Source = Loaded(3, 2, 3);
    auto Target = std::make_unique<TPngGraphic>();
    const std::weak_ptr<int> TargetOwnImage = WatchDestruction(*Target->Image);
    Target->OnChange = [](TObject*) { throw std::runtime_error("handler failed"); };

    // The exception comes out of Assign, yet the exchange is already complete: the new share is
    // taken and the old image freed before the handler runs.
    EXPECT_THROW(Target->Assign(Source.get()), std::runtime_error);
    EXPECT_TRUE(Target->Image == Source->Image);
    EXPECT_EQ(Source->Image->RefCount, 2);
    EXPECT_TRUE(TargetOwnImage.expired());

    // Itself as the source, with the same handler: still one share.
    EXPECT_THROW(Target->Assign(Target.get()), std::runtime_error);
    EXPECT_EQ(Target->Image->RefCount, 2);

    const std::weak_ptr<int> Shared = WatchDestruction(*Source->Image);
    // Takes the count from 2 to 1. Had the throwing handler cost the target its share, the image
    // would be destroyed here; had it left one too many, the image would outlive the target's
    // reset below.
    Source.reset();
    ASSERT_FALSE(Shared.expired());
    EXPECT_TRUE(ShowsTinted(*Drawn(*Target), 3, 2, 3));
    Target.reset();
    EXPECT_TRUE(Shared.expired());
}

TEST(PngGraphic, LoadingThroughOneSharerChangesEveryOneWithoutASignal) {
    TTempDir Dir;
    const std::string Path = Dir.Write("larger.png", TintedPng(4, 3, 5));
    auto First = Loaded(3, 2, 0);
    TPngGraphic Second;
    Second.Assign(First.get());
    TChangeLog FirstLog, SecondLog;
    FirstLog.Watch(*First);
    SecondLog.Watch(Second);

    // The load decodes into the image object already held instead of replacing it, so the second
    // graphic turns from 3 x 2 to 4 x 3 as well. Neither graphic signals a change, so code that
    // shows a sharer has to learn of it in another way.
    First->LoadFromFile(Path);
    EXPECT_TRUE(Second.Image == First->Image);
    EXPECT_EQ(Second.Image->RefCount, 2);
    EXPECT_EQ(Second.Width(), 4);
    EXPECT_EQ(Second.Height(), 3);
    EXPECT_TRUE(ShowsTinted(*Drawn(Second), 4, 3, 5));
    EXPECT_TRUE(FirstLog.Senders.empty());
    EXPECT_TRUE(SecondLog.Senders.empty());
}

// A picture's OnProgress hears a load's progress with the new graphic as the sender; the
// image object, which other graphics may share, keeps no handler once the load is over.
TEST(PngGraphic, LoadReportsItsProgressThroughThePicture) {
    TTempDir Dir;
    const std::string Path = Dir.Write("progress.png", TintedPng(40, 30, 1));
    TPicture Picture;
    std::vector<std::pair<TObject*, TProgressStage>> Events;
    Picture.OnProgress = [&](TObject* Sender, TProgressStage Stage, uint8_t, bool, const TRect&,
                             const std::string&) { Events.emplace_back(Sender, Stage); };
    Picture.LoadFromFile(Path);
    auto* Graphic = dynamic_cast<TPngGraphic*>(Picture.Graphic());
    ASSERT_NE(Graphic, nullptr);
    // Must stop the test on failure, since front and back are undefined on an empty vector.
    ASSERT_GE(Events.size(), 2u);
    // The cast to TObject gives the pair the same type as the recorded events, which hold the
    // sender as its base class.
    EXPECT_EQ(Events.front(), std::make_pair(static_cast<TObject*>(Graphic), psStarting));
    EXPECT_EQ(Events.back(), std::make_pair(static_cast<TObject*>(Graphic), psEnding));
    EXPECT_FALSE(Graphic->Image->OnProgress);
}

TEST(PngGraphic, FailedLoadPassesTheErrorOnAndKeepsTheImage) {
    TTempDir Dir;
    const Bytes Good = TintedPng(3, 2, 0);
    // Forty bytes hold the 8-byte signature, the 25-byte IHDR chunk and 7 bytes of the next chunk,
    // so the header is whole and the data breaks off right after it.
    const Bytes Cut(Good.begin(), Good.begin() + 40);
    const std::string CutPath = Dir.Write("cut.png", Cut);
    const std::string MissingPath = Dir.File("missing.png");
    struct TCase {
        const char* Name;
        std::function<void(TPngGraphic&)> Act;
        bool OpenError;
    };
    const TCase Cases[] = {
        {"missing file", [&](TPngGraphic& G) { G.LoadFromFile(MissingPath); }, true},
        {"cut file", [&](TPngGraphic& G) { G.LoadFromFile(CutPath); }, false},
        {"cut stream", [&](TPngGraphic& G) { Load(G, Cut); }, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto Graphic = Loaded(3, 2, 0);
        TChangeLog Log;
        Log.Watch(*Graphic);
        TPngImage* Image = Graphic->Image.get();
        // A file that cannot be opened must raise its own error class, while for damaged data any
        // Exception will do.
        if (Case.OpenError)
            EXPECT_THROW(Case.Act(*Graphic), EFOpenError);
        else
            EXPECT_THROW(Case.Act(*Graphic), Exception);
        // What is promised after a failure is the same image object with one share and no signal;
        // its size and pixels are not compared.
        EXPECT_EQ(Graphic->Image.get(), Image);
        EXPECT_EQ(Image->RefCount, 1);
        EXPECT_TRUE(Log.Senders.empty());
    }
}

TEST(PngGraphic, SavedImageLoadsBackAsTheSamePicture) {
    TTempDir Dir;
    auto Graphic = Loaded(3, 2, 6);

    TMemoryStream Stream;
    Graphic->SaveToStream(Stream);
    // Saving leaves the position behind the written bytes, so the stream has to be rewound before
    // it is read.
    Stream.SetPosition(0);
    TPngGraphic FromStream;
    FromStream.LoadFromStream(Stream);
    EXPECT_TRUE(ShowsTinted(*Drawn(FromStream), 3, 2, 6));

    const std::string Path = Dir.File("saved.png");
    Graphic->SaveToFile(Path);
    TPngGraphic FromFile;
    FromFile.LoadFromFile(Path);
    EXPECT_TRUE(ShowsTinted(*Drawn(FromFile), 3, 2, 6));
}

// The public Image field may be cleared by embedding code; every operation copes.
TEST(PngGraphic, WithoutAnImageObjectIsEmptyAndLoadingMakesOne) {
    TTempDir Dir;
    const std::string Path = Dir.Write("picture.png", TintedPng(3, 2, 7));
    TPngGraphic Graphic;
    // Holds a share of its own, so that clearing the field does not destroy the image. It is put
    // back at the end, where the count of 2 stands for this reference and the graphic's.
    const TPngImageRef Own = Graphic.Image;
    Graphic.Image = nullptr;

    EXPECT_TRUE(Graphic.Empty());
    EXPECT_EQ(Graphic.Width(), 0);
    EXPECT_EQ(Graphic.Height(), 0);
    EXPECT_TRUE(ShowsTinted(*Drawn(Graphic), 0, 0, 0)) << "nothing is drawn";
    TMemoryStream Stream;
    Graphic.SaveToStream(Stream);
    EXPECT_EQ(Stream.Size(), 0);
    Load(Graphic, TintedPng(3, 2, 7));
    // Loading from a stream without an image object raises nothing and makes none. LoadFromFile
    // below does create one, with a single share.
    EXPECT_FALSE(Graphic.Image);

    Graphic.LoadFromFile(Path);
    ASSERT_TRUE(Graphic.Image);
    EXPECT_EQ(Graphic.Image->RefCount, 1);
    EXPECT_EQ(Graphic.Width(), 3);
    Graphic.Image = Own;
    EXPECT_EQ(Own->RefCount, 2);
}

TEST(Persistent, AssignFromASourceNoClassTakesRaisesConvertError) {
    TPersistent Plain;
    TPicture EmptyPicture;
    TPngGraphic Graphic;
    TPicture Picture;
    struct TCase {
        TPersistent* Dest;
        TPersistent* Source;
        const char* Message;
    };
    // The message names the source first, by its class or as nil, and then the destination. The
    // empty picture is refused under its own class name because it has no graphic to hand over.
    const TCase Cases[] = {
        {&Graphic, nullptr, "Cannot assign a nil to a TPngGraphic"},
        {&Graphic, &Plain, "Cannot assign a TPersistent to a TPngGraphic"},
        {&Graphic, &EmptyPicture, "Cannot assign a TPicture to a TPngGraphic"},
        {&Picture, &Plain, "Cannot assign a TPersistent to a TPicture"},
        {&Plain, &Graphic, "Cannot assign a TPngGraphic to a TPersistent"},
    };
    TChangeLog Log;
    Log.Watch(Graphic);
    TPngImage* Image = Graphic.Image.get();
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Message);
        // Caught by hand because the text is compared as well as the type. ADD_FAILURE records the
        // failure without leaving the loop, so the remaining cases still run.
        try {
            Case.Dest->Assign(Case.Source);
            ADD_FAILURE() << "nothing raised";
        } catch (const EConvertError& E) {
            EXPECT_STREQ(E.what(), Case.Message);
        }
    }
    // Checked once after all the cases: not one of the refused sources may have cost the graphic
    // its image, changed the count or sent a signal.
    EXPECT_EQ(Graphic.Image.get(), Image);
    EXPECT_EQ(Image->RefCount, 1);
    EXPECT_TRUE(Log.Senders.empty());
    EXPECT_EQ(Picture.Graphic(), nullptr);
}

} // namespace
