// The edge of MaxMetadataBytes: metadata of exactly the limit is taken, one byte more is
// refused, and the image data never counts, however large the image.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "codec/PngImage.h"
#include "codec/libpng/PngMemory.h"
#include "platform/Exception.h"
#include "support/ImageIo.h"
#include "support/MessageOf.h"
#include "support/PngFixture.h"

namespace {

std::string Refusal(uint64_t Limit) {
    return "PNG metadata exceeds the limit of " + std::to_string(Limit) +
           " bytes set by MaxMetadataBytes";
}

// The count itself: what libpng takes while it is counted, what the object copies, what
// libpng gives back.
TEST(MetadataEdge, ExactlyTheLimitIsTakenOneByteMoreIsNot) {
    TPngMemory Memory;
    Memory.LimitMetadata(1000);
    EXPECT_NO_THROW(Memory.CheckMetadata(1000));
    EXPECT_EQ(MessageOf([&] { Memory.CheckMetadata(1001); }), Refusal(1000));

    Memory.CountMetadata(true);
    void* Held = Memory.Allocate(600);
    ASSERT_NE(Held, nullptr);
    Memory.CountMetadata(false);
    void* NotMetadata = Memory.Allocate(5000); // rows, zlib: not counted
    ASSERT_NE(NotMetadata, nullptr);
    EXPECT_NO_THROW(Memory.CheckMetadata(400));
    EXPECT_EQ(MessageOf([&] { Memory.CheckMetadata(401); }), Refusal(1000));
    EXPECT_NO_THROW(Memory.ChargeMetadata(400)); // the object's copy: now at the limit
    EXPECT_EQ(MessageOf([&] { Memory.ChargeMetadata(1); }), Refusal(1000));
    TPngMemory::Free(Held);
    TPngMemory::Free(NotMetadata);
    EXPECT_NO_THROW(Memory.ChargeMetadata(600));
    EXPECT_EQ(MessageOf([&] { Memory.CheckMetadata(1); }), Refusal(1000));
}

// An image of Width x Width pixels with a title and a comment before its image data.
Bytes WithTexts(uint32_t Width, uint8_t BitDepth, uint8_t ColorType, uint8_t Interlace) {
    PngBuilder B;
    B.Image = Ramp(Width, Width, BitDepth, ColorType, Interlace, 7, 3);
    B.BeforeIdat = {{"tEXt", Text("Title", std::string(3000, 't'))},
                    {"zTXt", Ztxt("Comment", std::string(5000, 'c'))}};
    B.IdatSplit = 1000;
    return B.Build();
}

bool Takes(const Bytes& Png, uint64_t Limit) {
    TPngImage Image;
    Image.MaxMetadataBytes = Limit;
    const std::string Message = MessageOf([&] { Decode(Image, Png); });
    if (Message == "(no exception)")
        return true;
    EXPECT_EQ(Message, Refusal(Limit));
    return false;
}

// The least limit a file decodes under: every limit below it refuses the file with the
// limit's message, every one from it on takes it.
uint64_t LeastLimit(const Bytes& Png) {
    uint64_t Low = 1, High = 1 << 20; // refused at Low - 1 ... taken at High
    EXPECT_TRUE(Takes(Png, High));
    while (Low < High) {
        const uint64_t Middle = Low + (High - Low) / 2;
        if (Takes(Png, Middle))
            High = Middle;
        else
            Low = Middle + 1;
    }
    return Low;
}

// The image data is no metadata: the same texts need the same limit in a 1 x 1 image as in
// large ones of every layout, and a plain 100 x 100 image decodes under 16 KiB.
TEST(MetadataEdge, TheImageDataNeverCounts) {
    const uint64_t Tiny = LeastLimit(WithTexts(1, 8, 2, 0));
    EXPECT_TRUE(Takes(WithTexts(1, 8, 2, 0), Tiny));
    EXPECT_FALSE(Takes(WithTexts(1, 8, 2, 0), Tiny - 1));
    // Both copies of the title and the comment, and libpng's of the title at least.
    EXPECT_GT(Tiny, 3000u * 3 + 5000u * 2);
    struct TLayout {
        uint32_t Width;
        uint8_t BitDepth, ColorType, Interlace;
    };
    for (const TLayout L : {TLayout{100, 8, 2, 0}, TLayout{300, 16, 6, 0}, TLayout{300, 16, 6, 1},
                            TLayout{200, 4, 0, 1}}) {
        SCOPED_TRACE(std::to_string(L.Width) + " pixels wide, " + std::to_string(L.BitDepth) +
                     " bits, type " + std::to_string(L.ColorType));
        const Bytes Png = WithTexts(L.Width, L.BitDepth, L.ColorType, L.Interlace);
        EXPECT_TRUE(Takes(Png, Tiny));
        EXPECT_FALSE(Takes(Png, Tiny - 1));
    }

    PngBuilder Plain;
    Plain.Image = Ramp(100, 100, 8, 2, 0, 7, 3);
    EXPECT_TRUE(Takes(Plain.Build(), 16 * 1024));
    Plain.Image = Ramp(100, 100, 16, 6, 1, 7, 3);
    EXPECT_TRUE(Takes(Plain.Build(), 16 * 1024));
}

} // namespace

// Beyond libpng's cache of 1000 chunks: every text before the image data is kept, the last
// one a Title; past what the limit holds the decode is refused, never shortened. Palettes
// that the object does not keep come and go with the texts.
TEST(ManyTexts, AreAllKeptWithinTheLimitAndRefusedBeyondIt) {
    for (bool WithPalettes : {false, true}) {
        SCOPED_TRACE(WithPalettes ? "with suggested palettes" : "texts only");
        PngBuilder B;
        B.Image = Ramp(3, 2, 8, 2, 0, 7, 3);
        for (int I = 0; I < 1500; ++I) {
            B.BeforeIdat.push_back({"tEXt", Text("Comment", "text " + std::to_string(I))});
            if (WithPalettes && I % 3 == 0)
                B.BeforeIdat.push_back({"sPLT", {'s', 'p', 0, 8, 1, 2, 3, 4, 0, 1}});
        }
        B.BeforeIdat.push_back({"zTXt", Ztxt("Title", "The last of them")});
        const Bytes Png = B.Build();

        TPngImage Image;
        ASSERT_EQ(MessageOf([&] { Decode(Image, Png); }), "(no exception)");
        const std::vector<std::string> Lines = LinesOf(Image.Texts);
        ASSERT_EQ(Lines.size(), 1501u);
        EXPECT_EQ(Lines[0], "Comment=text 0");
        EXPECT_EQ(Lines[1499], "Comment=text 1499");
        EXPECT_EQ(Lines[1500], "Title=The last of them");
        EXPECT_EQ(Image.Title, "The last of them");

        TPngImage Limited;
        Limited.MaxMetadataBytes = 40000; // far less than 1501 texts with their lines
        EXPECT_EQ(MessageOf([&] { Decode(Limited, Png); }), Refusal(40000));
        EXPECT_EQ(Limited.Title, "");
    }
}

// A million texts, each moved out of libpng as the next is read, fit the default limit.
TEST(ManyTexts, AMillionTextsAreAllKept) {
    PngBuilder B;
    B.Image = Ramp(1, 1, 8, 2, 0, 7, 3);
    const Chunk One = {"tEXt", Text("k", "")};
    B.BeforeIdat.assign(1000000, One);
    const Bytes Png = B.Build();
    TPngImage Image;
    ASSERT_EQ(MessageOf([&] { Decode(Image, Png); }), "(no exception)");
    EXPECT_EQ(Image.Texts.Count(), 1000000);
}
