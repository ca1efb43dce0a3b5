// The platform stand-ins as embedding code uses them: a filled bitmap whose rows are then
// written in any order, drawing between 8-bit bitmaps of different palettes, and a picture
// refusing a graphic whose own class is not registered.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "graphic/PngGraphic.h"
#include "platform/Exception.h"
#include "platform/Graphics.h"
#include "platform/Picture.h"
#include "platform/WinPalette.h"
#include "platform/Windows.h"
#include "support/MessageOf.h"
#include "support/TempDir.h"
#include "support/TintedPng.h"

namespace {

// ---------------------------------------------------------------------------------------
// A bitmap filled by NewPixels, then written row by row

// A grey that every format holds exactly (132 = 16 in five bits, widened back).
const TColor FillColor = RGB(132, 132, 132);

struct FillCase {
    std::string Name;
    int32_t Width;
    int32_t Height;
    TPixelFormat Format;
};

void PrintTo(const FillCase& C, std::ostream* Out) {
    *Out << C.Name;
}

// The rows an embedder writes, in the order it writes them.
struct WriteOrder {
    std::string Name;
    std::function<std::vector<int32_t>(int32_t Height)> Rows;
    bool PointersFirst; // takes every row's address before writing any
};

const WriteOrder Orders[] = {
    {"TopDown",
     [](int32_t H) {
         std::vector<int32_t> R(size_t(H), 0);
         for (int32_t Y = 0; Y < H; ++Y)
             R[size_t(Y)] = Y;
         return R;
     },
     false},
    {"BottomUp",
     [](int32_t H) {
         std::vector<int32_t> R;
         for (int32_t Y = H - 1; Y >= 0; --Y)
             R.push_back(Y);
         return R;
     },
     false},
    {"EveryOtherRow",
     [](int32_t H) {
         std::vector<int32_t> R;
         for (int32_t Y = 0; Y < H; Y += 2)
             R.push_back(Y);
         return R;
     },
     false},
    // Odd rows upwards, then a scattered third of the even ones.
    {"Scattered",
     [](int32_t H) {
         std::vector<int32_t> R;
         for (int32_t Y = (H - 1) | 1; Y >= 0; Y -= 2)
             if (Y < H)
                 R.push_back(Y);
         for (int32_t Y = 0; Y < H; Y += 6)
             R.push_back((Y * 7) % H & ~1);
         return R;
     },
     false},
    {"BottomUpThroughPointersTakenFirst",
     [](int32_t H) {
         std::vector<int32_t> R;
         for (int32_t Y = H - 1; Y >= 0; Y -= 3)
             R.push_back(Y);
         return R;
     },
     true},
};

uint8_t Written(int32_t Y, size_t I) {
    return uint8_t(Y * 7 + int32_t(I) * 13 + 1);
}

class FilledBitmap : public ::testing::TestWithParam<FillCase> {};

TEST_P(FilledBitmap, HoldsTheWrittenRowsAndTheFillElsewhere) {
    const FillCase& C = GetParam();
    TBitmap Reference; // one pixel of the fill in the format's bytes
    Reference.NewPixels(1, 1, C.Format, FillColor);
    ASSERT_EQ(Reference.Pixel(0, 0), FillColor);
    const std::vector<uint8_t> FillPixel(Reference.ScanLine(0),
                                         Reference.ScanLine(0) + Reference.BytesPerPixel());

    for (const WriteOrder& Order : Orders) {
        SCOPED_TRACE(Order.Name);
        TBitmap Bitmap;
        Bitmap.SetSize(3, 2); // pixels of an earlier shape, which must not survive
        Bitmap.NewPixels(C.Width, C.Height, C.Format, FillColor);
        const size_t Used = size_t(C.Width) * size_t(Bitmap.BytesPerPixel());
        const std::vector<int32_t> Rows = Order.Rows(C.Height);
        std::vector<uint8_t*> Addresses;
        if (Order.PointersFirst)
            for (int32_t Y : Rows)
                Addresses.push_back(Bitmap.ScanLine(Y));
        for (size_t K = 0; K < Rows.size(); ++K) {
            uint8_t* Row = Order.PointersFirst ? Addresses[K] : Bitmap.ScanLine(Rows[K]);
            for (size_t I = 0; I < Used; ++I)
                Row[I] = Written(Rows[K], I);
        }

        std::vector<bool> IsWritten(size_t(C.Height), false);
        for (int32_t Y : Rows)
            IsWritten[size_t(Y)] = true;
        int Mismatches = 0;
        for (int32_t Y = 0; Y < C.Height && Mismatches < 5; ++Y) {
            const uint8_t* Row = std::as_const(Bitmap).ScanLine(Y);
            for (size_t I = 0; I < Bitmap.RowStride(); ++I) {
                const uint8_t Expected = I >= Used              ? 0
                                         : IsWritten[size_t(Y)] ? Written(Y, I)
                                                                : FillPixel[I % FillPixel.size()];
                if (Row[I] != Expected && ++Mismatches < 5)
                    ADD_FAILURE() << "row " << Y << " byte " << I << ": " << int(Row[I])
                                  << " instead of " << int(Expected)
                                  << (IsWritten[size_t(Y)] ? " (written)" : " (fill)");
            }
            if (!IsWritten[size_t(Y)]) {
                EXPECT_EQ(Bitmap.Pixel(C.Width - 1, Y), FillColor) << "row " << Y;
            }
        }
    }
}

// Large ones hold far more rows than the fill takes at once, so most rows are filled only
// when first fetched.
const FillCase FillCases[] = {
    {"Small24", 7, 5, pf24bit},      {"Small8", 5, 6, pf8bit},        {"Small16", 3, 4, pf16bit},
    {"Small32", 6, 3, pf32bit},      {"Large24", 1500, 400, pf24bit}, {"Large8", 3001, 300, pf8bit},
    {"Large16", 2000, 301, pf16bit}, {"Large32", 1000, 333, pf32bit},
};

INSTANTIATE_TEST_SUITE_P(Shapes, FilledBitmap, ::testing::ValuesIn(FillCases),
                         [](const auto& Info) { return Info.param.Name; });

// ---------------------------------------------------------------------------------------
// 8-bit onto 8-bit

HPALETTE MakePalette(const std::vector<TColor>& Colors) {
    LOGPALETTE Log{};
    Log.palVersion = 0x0300;
    Log.palNumEntries = uint16_t(Colors.size());
    for (size_t I = 0; I < Colors.size(); ++I)
        Log.palPalEntry[I] = {GetRValue(Colors[I]), GetGValue(Colors[I]), GetBValue(Colors[I]), 0};
    return CreatePalette(&Log);
}

TEST(BitmapCanvas, EightBitOntoEightBitMapsColoursNotIndices) {
    TBitmap Source;
    Source.SetPixelFormat(pf8bit);
    Source.SetPalette(MakePalette({RGB(200, 0, 0), RGB(0, 200, 0), RGB(0, 0, 200), RGB(9, 9, 9)}));
    Source.SetSize(4, 2);
    for (int32_t X = 0; X < 4; ++X) {
        Source.ScanLine(0)[X] = uint8_t(X);
        Source.ScanLine(1)[X] = uint8_t(3 - X);
    }
    TBitmap Target;
    Target.SetPixelFormat(pf8bit);
    // The same colours at other indices, and none for (9, 9, 9): its nearest is black.
    Target.SetPalette(MakePalette(
        {RGB(255, 255, 255), RGB(0, 0, 200), RGB(0, 0, 0), RGB(200, 0, 0), RGB(0, 200, 0)}));
    Target.SetSize(5, 2);

    TBitmapCanvas(Target).Draw(1, 0, Source);
    const uint8_t Expected[2][5] = {{0, 3, 4, 1, 2}, {0, 2, 1, 4, 3}};
    for (int32_t Y = 0; Y < 2; ++Y)
        for (int32_t X = 0; X < 5; ++X)
            EXPECT_EQ(Target.ScanLine(Y)[X], Expected[Y][X]) << X << "," << Y;
    EXPECT_EQ(Target.Pixel(1, 0), RGB(200, 0, 0));
    EXPECT_EQ(Target.Pixel(4, 0), RGB(0, 0, 0));
    EXPECT_EQ(Target.Pixel(0, 0), RGB(255, 255, 255)) << "outside the drawing";
}

// ---------------------------------------------------------------------------------------
// A picture creates its copies only from registered classes

class TDerivedPng : public TPngGraphic {
public:
    static constexpr const char* StaticClassName = "TDerivedPng";
    std::string ClassName() const override { return StaticClassName; }
};

TEST(Picture, RefusesAGraphicWhoseOwnClassIsNotRegistered) {
    TTempDir Dir;
    const std::string File = Dir.Write("tinted.png", TintedPng(3, 2, 0));
    TDerivedPng Derived;
    Derived.LoadFromFile(File);
    TPngGraphic Plain;
    Plain.LoadFromFile(File);
    TPicture Picture;
    Picture.SetGraphic(&Plain);

    // A copy of the registered base class would lose what the derived class adds.
    EXPECT_EQ(MessageOf([&] { Picture.SetGraphic(&Derived); }),
              "Cannot copy a TDerivedPng into a picture: its class is not registered");
    EXPECT_THROW(Picture.Assign(&Derived), EInvalidGraphic);
    ASSERT_NE(Picture.Graphic(), nullptr);
    EXPECT_EQ(Picture.Graphic()->ClassName(), "TPngGraphic");

    // Registered, the derived class makes the copy itself.
    TPicture::RegisterFileFormat("derivedpng", "Derived", GraphicClassOf<TDerivedPng>());
    Picture.SetGraphic(&Derived);
    TPicture::UnregisterGraphicClass(GraphicClassOf<TDerivedPng>());
    ASSERT_NE(Picture.Graphic(), nullptr);
    EXPECT_EQ(Picture.Graphic()->ClassName(), "TDerivedPng");
    EXPECT_EQ(Picture.Width(), 3);
}

} // namespace
