// Inputs that the fuzzer found to crash, exhaust memory or trip a sanitizer, rebuilt by code.
// Each row keeps one finding; run under the sanitizers they show the fault again if it returns.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <typeinfo>

#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "platform/Graphics.h"
#include "platform/Stream.h"
#include "support/ImageChecks.h"
#include "support/MessageOf.h"
#include "support/PngFixture.h"

namespace {

// Signature, IHDR of a small grey image, then a chunk header claiming Length bytes of which
// only a few follow: what the fuzzer made of a PngSuite file.
Bytes ChunkClaiming(const std::string& Type, uint32_t Length) {
    Bytes Png = PngSignature();
    AppendChunk(Png, "IHDR", Ihdr(32, 32, 4, 0));
    const Bytes L = Be32(Length);
    Png.insert(Png.end(), L.begin(), L.end());
    Png.insert(Png.end(), Type.begin(), Type.end());
    const std::string Some = "Title PngSuite and some more bytes";
    Png.insert(Png.end(), Some.begin(), Some.end());
    return Png;
}

struct TDecodeFinding {
    const char* Name;
    std::function<Bytes()> Make;
    const std::type_info& Class;
    std::string Message; // how the message starts; empty: any message of that class
};

// libpng allocated the declared length of a chunk before reading it and only warned that
// the length was past its limit, so a 100-byte file asked for gigabytes. Such chunks are now
// refused as too large before anything is allocated for them, image data included.
const TDecodeFinding DecodeFindings[] = {
    {"TextClaimingGigabytes", [] { return ChunkClaiming("tEXt", 0x5B00000E); }, typeid(Exception),
     "tEXt: chunk data is too large"},
    {"TextClaimingTheLargestLength", [] { return ChunkClaiming("tEXt", 0x7FFFFFFF); },
     typeid(Exception), "tEXt: chunk data is too large"},
    {"CompressedTextClaimingGigabytes", [] { return ChunkClaiming("zTXt", 0x6FFFFFF0); },
     typeid(Exception), "zTXt: chunk data is too large"},
    {"ImageDataClaimingOneGigabyte", [] { return ChunkClaiming("IDAT", 0x40000000); },
     typeid(Exception), "IDAT: chunk data is too large"},
    // Each text within the limit of one chunk, 280 MB in all from a 300 KB file.
    {"CompressedTextsInflatingToHundredsOfMegabytes",
     [] {
         PngBuilder B;
         B.Image = {1, 1, 8, 0, 0, {{7}}};
         const Bytes Inflating = Ztxt("Comment", std::string(7900000, 'a'), 9);
         B.BeforeIdat.assign(36, {"zTXt", Inflating});
         return B.Build();
     },
     typeid(Exception), "PNG metadata exceeds the limit of 67108864 bytes set by MaxMetadataBytes"},
};

// Names the row where gtest would print the object's bytes, padding included.
void PrintTo(const TDecodeFinding& Finding, std::ostream* Out) {
    *Out << Finding.Name;
}

class DecodeFinding : public testing::TestWithParam<TDecodeFinding> {};

TEST_P(DecodeFinding, EndsInItsException) {
    const Bytes Png = GetParam().Make();
    TPngImage Image;
    TMemoryStream Stream(Png.data(), Png.size());
    try {
        Image.LoadFromStream(Stream);
        ADD_FAILURE() << "decoded";
    } catch (const Exception& X) {
        EXPECT_EQ(typeid(X), GetParam().Class) << X.what();
        if (!GetParam().Message.empty()) {
            EXPECT_EQ(X.Message().rfind(GetParam().Message, 0), 0u) << X.Message();
        }
    }
    EXPECT_TRUE(NoLibpngHandles(Image));
}

INSTANTIATE_TEST_SUITE_P(Findings, DecodeFinding, testing::ValuesIn(DecodeFindings),
                         [](const testing::TestParamInfo<TDecodeFinding>& Info) {
                             return std::string(Info.param.Name);
                         });

// Drawing into a fresh bitmap grows it in height first: for a moment it has rows but no
// columns and no bits, and widening it then copied zero bytes from a null row (UBSan).
TEST(BitmapFinding, WideningABitmapOfRowsWithoutColumns) {
    PngBuilder B;
    B.Image = {2, 3, 8, 2, 0, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {13, 14, 15, 0, 0, 0}}};
    const Bytes Png = B.Build();
    TPngImage Image;
    TMemoryStream Stream(Png.data(), Png.size());
    Image.LoadFromStream(Stream);

    TBitmap Bitmap;
    Image.DrawToBitmap(Bitmap, 1, 0);
    ASSERT_EQ(Bitmap.Width(), 3);
    ASSERT_EQ(Bitmap.Height(), 3);
    EXPECT_EQ(Bitmap.Pixel(0, 0), clWhite);
    EXPECT_EQ(Bitmap.Pixel(1, 0), RGB(1, 2, 3));
    EXPECT_EQ(Bitmap.Pixel(2, 2), RGB(0, 0, 0));
}

// Height is a public field: raised after a decode, it made the renderer read past the
// buffer. Fields that no longer describe the buffer are refused before the bitmap changes.
TEST(BitmapFinding, FieldsThatNoLongerDescribeTheBufferAreRefused) {
    PngBuilder B;
    B.Image = {2, 3, 8, 2, 0, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {13, 14, 15, 0, 0, 0}}};
    const Bytes Png = B.Build();
    const struct {
        const char* Name;
        void (*Change)(TPngImage&);
        std::string Message;
    } Cases[] = {
        {"Height raised", [](TPngImage& I) { I.Height = 1000; },
         "Pixel buffer of 18 bytes is smaller than 1000 rows of 6 bytes"},
        {"RowBytes raised", [](TPngImage& I) { I.RowBytes = 12; },
         "Pixel buffer of 18 bytes is smaller than 3 rows of 12 bytes"},
        {"Channels raised", [](TPngImage& I) { I.Channels = 4; },
         "Pixel buffer rows of 6 bytes are shorter than 8 bytes of pixels"},
        {"16-bit samples claimed", [](TPngImage& I) { I.BitDepth = 16; },
         "Pixel buffer rows of 6 bytes are shorter than 12 bytes of pixels"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TPngImage Image;
        TMemoryStream Stream(Png.data(), Png.size());
        Image.LoadFromStream(Stream);
        Case.Change(Image);
        TBitmap Bitmap;
        EXPECT_EQ(MessageOf([&] { Image.DrawToBitmap(Bitmap, 0, 0); }), Case.Message);
        EXPECT_EQ(Bitmap.Width(), 0);
        EXPECT_EQ(Bitmap.Height(), 0);
    }
}

} // namespace
