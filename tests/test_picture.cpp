// The picture container and its registry of formats, and the base class's file defaults.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/PngImage.h"
#include "graphic/PngGraphic.h"
#include "platform/Exception.h"
#include "platform/Picture.h"
#include "platform/Stream.h"
#include "support/ChangeLog.h"
#include "support/PngFixture.h"
#include "support/TempDir.h"
#include "support/TintedPng.h"

namespace {

// A format that keeps the bytes of its file, to reach the base class's file operations.
class TRecordingGraphic : public TGraphic {
public:
    static constexpr const char* StaticClassName = "TRecordingGraphic";
    std::string ClassName() const override { return StaticClassName; }

    // Holds what the last load read. Width and emptiness both follow from it, so a graphic with
    // five bytes is five wide.
    Bytes Data;

    // A source of the same class hands over its bytes and the change is announced. For another
    // class, or for null, the cast yields null and the base class decides.
    void Assign(TPersistent* Source) override {
        if (auto* Other = dynamic_cast<TRecordingGraphic*>(Source)) {
            Data = Other->Data;
            Changed(this);
            return;
        }
        TGraphic::Assign(Source);
    }
    void Draw(TCanvas&, const TRect&) override {}
    bool GetEmpty() override { return Data.empty(); }
    int32_t GetHeight() override { return 1; }
    int32_t GetWidth() override { return int32_t(Data.size()); }
    void SetHeight(int32_t) override {}
    void SetWidth(int32_t) override {}
    // Takes what lies between the stream's position and its end, not the whole stream. Data is
    // resized before the read, so it has its new length even if ReadBuffer raises.
    void LoadFromStream(TStream& Stream) override {
        Data.resize(size_t(Stream.Size() - Stream.Position()));
        Stream.ReadBuffer(Data.data(), Data.size());
    }
    void SaveToStream(TStream& Stream) override { Stream.WriteBuffer(Data.data(), Data.size()); }
    void LoadFromClipboardFormat(uint16_t, THandle, HPALETTE) override {}
    void SaveToClipboardFormat(uint16_t&, THandle&, HPALETTE&) override {}
};

const TGraphicClass& RecordingClass() {
    return GraphicClassOf<TRecordingGraphic>();
}
// The registry test compares a format's class with this object's address, so it counts on getting
// the same object from each call.
const TGraphicClass& PngClass() {
    return GraphicClassOf<TPngGraphic>();
}

// Registers the recording format for the test's duration.
struct TRecordingFormat {
    explicit TRecordingFormat(const std::vector<std::string>& Extensions) {
        for (const std::string& Extension : Extensions)
            TPicture::RegisterFileFormat(Extension, "Recorded bytes", RecordingClass());
    }
    // One call by class removes all the extensions registered above. It also runs when a failed
    // ASSERT leaves the test early; otherwise a borrowed extension such as "png" would stay taken
    // for later tests in the same process.
    ~TRecordingFormat() { TPicture::UnregisterGraphicClass(RecordingClass()); }
};

// Null when the picture is empty or holds a graphic of another class. The pointer is borrowed from
// the picture and must not be kept across a load or SetGraphic.
TPngGraphic* PngOf(TPicture& Picture) {
    return dynamic_cast<TPngGraphic*>(Picture.Graphic());
}

TEST(PictureRegistry, PngIsRegisteredFromProgramStart) {
    // Nothing in this test registers the format. Counting the matches, instead of stopping at the
    // first, also catches a double registration.
    int Found = 0;
    for (const TFileFormat& Format : TPicture::FileFormats())
        if (Format.Class == &PngClass()) {
            ++Found;
            EXPECT_EQ(Format.Extension, "PNG");
            EXPECT_EQ(Format.Description, "Portable Network Graphics");
        }
    EXPECT_EQ(Found, 1);

    const std::unique_ptr<TGraphic> Made = PngClass().Create();
    EXPECT_NE(dynamic_cast<TPngGraphic*>(Made.get()), nullptr);
    // InheritsFrom asks about an instance, not about another class object, and null is an instance
    // of nothing.
    EXPECT_TRUE(PngClass().InheritsFrom(Made.get()));
    TRecordingGraphic Other;
    EXPECT_FALSE(PngClass().InheritsFrom(&Other));
    EXPECT_FALSE(PngClass().InheritsFrom(nullptr));
}

TEST(Picture, LoadFromFileCreatesAPngGraphicForAnyLetterCase) {
    TTempDir Dir;
    // The last name shows that only the part after the final dot is the extension.
    for (const char* Name : {"lower.png", "UPPER.PNG", "Mixed.pNg", "two.dots.png"}) {
        SCOPED_TRACE(Name);
        const std::string Path = Dir.Write(Name, TintedPng(3, 2, 0));
        TPicture Picture;
        TChangeLog Log;
        Log.Watch(Picture);

        Picture.LoadFromFile(Path);
        ASSERT_NE(PngOf(Picture), nullptr);
        EXPECT_EQ(Picture.Width(), 3);
        EXPECT_EQ(Picture.Height(), 2);
        // A count of 1 means that nothing used during the load still shares the image with the
        // picture's graphic.
        EXPECT_EQ(PngOf(Picture)->Image->RefCount, 1);
        // One load gives exactly one notice, and its sender is the picture, not the graphic inside
        // it.
        EXPECT_EQ(Log.Senders, std::vector<TObject*>{&Picture});
    }
}

TEST(Picture, FailedLoadKeepsThePreviousGraphic) {
    TTempDir Dir;
    const std::string Good = Dir.Write("good.png", TintedPng(3, 2, 0));
    const Bytes Png = TintedPng(4, 4, 1);
    // 45 bytes cover the 8-byte signature, the 25-byte IHDR chunk and 12 bytes more, so the size
    // is readable but the image data is not complete.
    const std::string Cut = Dir.Write("cut.png", Bytes(Png.begin(), Png.begin() + 45));
    struct TCase {
        std::string Path;
        std::string Message; // empty: whatever the decoder or the file stream says
    };
    // The messages quote the extension in the letter case given, and a dot in a folder name does
    // not count as one. The last two paths have a known extension, so they fail later: in decoding
    // and in opening the file.
    const TCase Cases[] = {
        {Dir.File("picture.xyz"), "Unknown picture file extension (.xyz)"},
        {Dir.File("picture.PNGX"), "Unknown picture file extension (.PNGX)"},
        {Dir.File("no-extension"),
         "No picture file extension in \"" + Dir.File("no-extension") + "\""},
        {Dir.File("folder.png/picture"),
         "No picture file extension in \"" + Dir.File("folder.png/picture") + "\""},
        {Cut, ""},
        {Dir.File("missing.png"), ""},
    };
    for (const bool HadGraphic : {true, false}) {
        for (const TCase& Case : Cases) {
            SCOPED_TRACE(Case.Path + (HadGraphic ? ", over a loaded picture" : ", empty"));
            TPicture Picture;
            if (HadGraphic)
                Picture.LoadFromFile(Good);
            // Null for the empty picture, so the one comparison after the load serves both rounds.
            TGraphic* Before = Picture.Graphic();
            TChangeLog Log;
            Log.Watch(Picture);

            // An EInvalidGraphic must carry exactly the case's message. Another Exception is
            // accepted only where the message is left empty, as for the cut and the missing file.
            try {
                Picture.LoadFromFile(Case.Path);
                ADD_FAILURE() << "nothing raised";
            } catch (const EInvalidGraphic& E) {
                EXPECT_EQ(E.what(), Case.Message);
            } catch (const Exception& E) {
                EXPECT_TRUE(Case.Message.empty()) << E.what();
            }
            EXPECT_EQ(Picture.Graphic(), Before);
            // The cut file announces a width of 4, so a 3 here proves that its header did not
            // reach the picture.
            EXPECT_EQ(Picture.Width(), HadGraphic ? 3 : 0);
            EXPECT_TRUE(Log.Senders.empty());
        }
    }
}

TEST(PictureRegistry, FormatsAreFoundByExtensionAndRemovedByClass) {
    TTempDir Dir;
    const Bytes Content{1, 2, 3, 4, 5};
    // Written in upper case but registered as "rec" below, so the lookup has to ignore letter
    // case.
    const std::string Recorded = Dir.Write("data.REC", Content);
    const std::string PngPath = Dir.Write("picture.png", TintedPng(3, 2, 0));
    const size_t Before = TPicture::FileFormats().size();
    {
        // "png" overlaps the format registered at program start on purpose, to see which of the
        // two is chosen.
        TRecordingFormat Format({"rec", ".Rc2", "png"});
        const std::vector<TFileFormat> Formats = TPicture::FileFormats();
        // New entries go to the end in the order of registration, so the first of the three stands
        // at index Before.
        ASSERT_EQ(Formats.size(), Before + 3);
        EXPECT_EQ(Formats[Before].Extension, "rec");
        EXPECT_EQ(Formats[Before + 1].Extension, "Rc2") << "registered without the dot";
        EXPECT_EQ(Formats[Before + 2].Description, "Recorded bytes");

        // Loading and saving through the base class's file defaults.
        TPicture Picture;
        Picture.LoadFromFile(Recorded);
        auto* Graphic = dynamic_cast<TRecordingGraphic*>(Picture.Graphic());
        ASSERT_NE(Graphic, nullptr);
        EXPECT_EQ(Graphic->Data, Content);
        // The old file is 64 bytes long and the new content only 5, so bytes left over from the
        // old one would show in the comparison.
        const std::string Saved = Dir.Write("saved.rc2", Bytes(64, 0xEE));
        Picture.SaveToFile(Saved);
        EXPECT_EQ(TTempDir::Read(Saved), Content) << "the file is made anew";

        // The later registration of an extension wins.
        Picture.LoadFromFile(PngPath);
        EXPECT_NE(dynamic_cast<TRecordingGraphic*>(Picture.Graphic()), nullptr);
    }
    // The guard has gone out of scope: its three entries are removed, "rec" is unknown again and
    // "png" leads back to the PNG class.
    EXPECT_EQ(TPicture::FileFormats().size(), Before);
    TPicture Picture;
    EXPECT_THROW(Picture.LoadFromFile(Recorded), EInvalidGraphic);
    Picture.LoadFromFile(PngPath);
    EXPECT_NE(PngOf(Picture), nullptr);
    // Without its dot this extension is empty, and an empty extension is refused.
    EXPECT_THROW(TPicture::RegisterFileFormat(".", "Nothing", RecordingClass()), EInvalidGraphic);
}

TEST(Picture, GraphicIsCopiedBySharingAndItsChangesReachThePicture) {
    TTempDir Dir;
    TPngGraphic Source;
    Source.LoadFromFile(Dir.Write("source.png", TintedPng(2, 5, 0)));
    TPicture Picture;
    TChangeLog Log;
    Log.Watch(Picture);

    // The picture makes a graphic of its own, hence the different address, but both graphics point
    // to one image, whose count rises from 1 to 2.
    Picture.SetGraphic(&Source);
    ASSERT_NE(PngOf(Picture), nullptr);
    EXPECT_NE(Picture.Graphic(), &Source);
    EXPECT_EQ(PngOf(Picture)->Image, Source.Image);
    EXPECT_EQ(Source.Image->RefCount, 2);
    EXPECT_EQ(Picture.Width(), 2);
    EXPECT_EQ(Log.Senders.size(), 1u);

    // A change of the held graphic is the picture's change.
    TPngGraphic Other;
    // Assigning an empty graphic gives up the share in the image, so the count falls from 2 to 1.
    // The picture passes the notice on under its own name.
    Picture.Graphic()->Assign(&Other);
    EXPECT_EQ(Picture.Width(), 0);
    EXPECT_EQ(Source.Image->RefCount, 1);
    EXPECT_EQ(Log.Senders, (std::vector<TObject*>{&Picture, &Picture}));

    // Pictures assign to pictures and to graphics through the graphic they hold.
    Picture.SetGraphic(&Source);
    TPicture Copy;
    Copy.Assign(&Picture);
    TPngGraphic Target;
    Target.Assign(&Picture);
    EXPECT_EQ(PngOf(Copy)->Image, Source.Image);
    EXPECT_EQ(Target.Image, Source.Image);
    // The four holders are Source, the graphics inside Picture and Copy, and Target.
    EXPECT_EQ(Source.Image->RefCount, 4);

    // Null empties the picture and releases its share, 4 to 3, while Copy keeps the image it
    // holds.
    Picture.SetGraphic(nullptr);
    EXPECT_EQ(Picture.Graphic(), nullptr);
    EXPECT_EQ(Picture.Width(), 0);
    EXPECT_EQ(Source.Image->RefCount, 3);
    Copy.Assign(nullptr);
    EXPECT_EQ(Copy.Graphic(), nullptr);

    // Only a registered class can be created for the copy.
    TRecordingGraphic Unregistered;
    Picture.SetGraphic(&Source);
    // No recording format is registered at this point. The failure must come before the held
    // graphic is given up, so the picture still shows the shared image.
    EXPECT_THROW(Picture.SetGraphic(&Unregistered), EInvalidGraphic);
    EXPECT_EQ(PngOf(Picture)->Image, Source.Image);
}

TEST(Graphic, TransparencySignalsAChangeOnlyWhenItChanges) {
    TRecordingGraphic Graphic;
    std::vector<TObject*> Senders;
    Graphic.OnChange = [&](TObject* Sender) { Senders.push_back(Sender); };
    // Three calls give two notices: false to true, no change, then true to false. A new graphic
    // therefore has to start as not transparent.
    Graphic.SetTransparent(true);
    Graphic.SetTransparent(true);
    EXPECT_TRUE(Graphic.Transparent());
    Graphic.SetTransparent(false);
    EXPECT_EQ(Senders, (std::vector<TObject*>{&Graphic, &Graphic}));
}

TEST(Graphic, FileDefaultsPassTheFileStreamErrorsOn) {
    TTempDir Dir;
    TRecordingGraphic Graphic;
    EXPECT_THROW(Graphic.LoadFromFile(Dir.File("missing.rec")), EFOpenError);
    EXPECT_THROW(Graphic.SaveToFile(Dir.File("no-folder/out.rec")), EFCreateError);
}

TEST(Picture, SavesThroughItsPngGraphic) {
    TTempDir Dir;
    TPicture Picture;
    // Saving an empty picture is no error; it returns without touching the disk.
    Picture.SaveToFile(Dir.File("nothing.png"));
    EXPECT_FALSE(std::filesystem::exists(Dir.File("nothing.png"))) << "no graphic, no file";

    Picture.LoadFromFile(Dir.Write("picture.png", TintedPng(3, 2, 4)));
    // The upper-case extension has to work for the reload too, which looks the format up by it.
    const std::string Saved = Dir.File("saved.PNG");
    Picture.SaveToFile(Saved);
    TPicture Reloaded;
    Reloaded.LoadFromFile(Saved);
    EXPECT_EQ(Reloaded.Width(), 3);
    EXPECT_EQ(Reloaded.Height(), 2);
}

} // namespace
