// Encoding image objects into PNG datastreams: the chunks written, the header that describes
// the buffer, progress events, refusals and failures, and replacing files safely.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "codec/LibpngConventions.h"
#include "codec/PngImage.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"
#include "support/FailingStream.h"
#include "support/ImageIo.h"
#include "support/Noise.h"
#include "support/PngFixture.h"
#include "support/ProgressRecorder.h"
#include "support/TransferLog.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> TypesOf(const std::vector<Chunk>& Chunks) {
    std::vector<std::string> Types;
    for (const auto& C : Chunks)
        Types.push_back(C.Type);
    return Types;
}

// Gives the first chunk of that type, or nullptr when there is none. The pointer leads into the
// caller's vector, so keep that vector in a local variable for as long as the result is used.
const Chunk* Find(const std::vector<Chunk>& Chunks, const std::string& Type) {
    for (const auto& C : Chunks)
        if (C.Type == Type)
            return &C;
    return nullptr;
}

using TTexts = std::vector<std::pair<std::string, std::string>>;

TTexts TextsOf(const std::vector<Chunk>& Chunks) {
    TTexts Texts;
    for (const auto& C : Chunks) {
        if (C.Type != "tEXt")
            continue;
        // A tEXt chunk is the keyword, a zero byte and the text. Without a zero the whole data
        // becomes the keyword and the text stays empty, which is why the step past the zero below
        // is conditional.
        const auto Zero = std::find(C.Data.begin(), C.Data.end(), uint8_t(0));
        Texts.emplace_back(std::string(C.Data.begin(), Zero),
                           std::string(Zero == C.Data.end() ? Zero : Zero + 1, C.Data.end()));
    }
    return Texts;
}

// The fields a save must leave as they were.
struct TSnapshot {
    int32_t BitDepth, Channels, ColorType, InterlaceType, CompressionType, FilterType;
    uint32_t Width, Height, RowBytes;
    int32_t WriteFilters, CompressionLevel, PaletteCount;
    // These two are compared as addresses, so a save that swapped the buffer or the row table for
    // an equal copy would still count as a change.
    uint8_t* Pixels;
    uint8_t** RowPointers;
    // Stays empty when the constructor is told to leave the bytes out. Two snapshots can only be
    // compared usefully if both were taken with the same choice.
    Bytes PixelData;
    std::string Author, Description, Software, Title;
    TDateTime TimeStamp;
    // Comparing this before and after a save shows whether libpng structures were left attached to
    // the image, also when the save threw.
    bool NoLibpngHandles;

    // Without the buffer's bytes where the fields claim more rows than it holds.
    explicit TSnapshot(const TPngImage& I, bool WithPixelData = true)
        : BitDepth(I.BitDepth), Channels(I.Channels), ColorType(I.ColorType),
          InterlaceType(I.InterlaceType), CompressionType(I.CompressionType),
          FilterType(I.FilterType), Width(I.Width), Height(I.Height), RowBytes(I.RowBytes),
          WriteFilters(I.WriteFilters), CompressionLevel(I.CompressionLevel),
          PaletteCount(I.PaletteCount), Pixels(I.Pixels), RowPointers(I.RowPointers),
          PixelData(WithPixelData ? PixelsOf(I) : Bytes()), Author(I.Author),
          Description(I.Description), Software(I.Software), Title(I.Title), TimeStamp(I.TimeStamp),
          NoLibpngHandles(!HoldsLibpngHandles(I)) {}
    // The defaulted comparison covers each member, so a field added to the struct is compared
    // without further code, provided the constructor fills it.
    bool operator==(const TSnapshot&) const = default;
};

using EncodeTest = ProgressTest;

// ---------------------------------------------------------------------------------------
// The datastream

TEST(Datastream, SmallRgbImageGivesSignatureHeaderDataTimeAndEnd) {
    TPngImage Image;
    MakeDecoded(Image, 2, 2, 3, 8, 2);
    const Bytes Png = Save(Image);

    ASSERT_GE(Png.size(), 8u);
    EXPECT_EQ(Bytes(Png.begin(), Png.begin() + 8), PngSignature());
    const std::vector<Chunk> Chunks = ReadChunks(Png);
    EXPECT_EQ(TypesOf(Chunks), (std::vector<std::string>{"IHDR", "IDAT", "tIME", "IEND"}));
    for (const auto& C : Chunks)
        EXPECT_TRUE(C.CrcValid) << C.Type;
    EXPECT_EQ(Chunks[0].Data, Ihdr(2, 2, 8, 2));
    // Two bytes of year and one each for month, day, hour, minute and second.
    EXPECT_EQ(Chunks[2].Data.size(), 7u);
    EXPECT_TRUE(Chunks[3].Data.empty());

    TPngImage Back;
    // Reading the datastream back ties the chunk checks to the content: the header could be right
    // while the rows are not.
    Decode(Back, Png);
    EXPECT_EQ(PixelsOf(Back), PixelsOf(Image));
}

TEST(Datastream, AppendsAtTheStreamPositionAndKeepsEarlierBytes) {
    TPngImage Image;
    MakeDecoded(Image, 3, 2, 4, 8, 6);
    const Bytes Prefix = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    TMemoryStream S(Prefix.data(), Prefix.size());
    // The save starts wherever the stream stands, so the position is put behind the 7 prefix bytes
    // first. Starting at 0 would overwrite them.
    S.SetPosition(int64_t(Prefix.size()));
    Image.SaveToStream(S);

    const Bytes& All = S.Bytes();
    ASSERT_GT(All.size(), Prefix.size());
    EXPECT_EQ(Bytes(All.begin(), All.begin() + Prefix.size()), Prefix);
    // The position must end up behind the last byte written, so that a caller can go on writing
    // after the image.
    EXPECT_EQ(S.Position(), int64_t(All.size()));
    const Bytes Png(All.begin() + Prefix.size(), All.end());
    EXPECT_EQ(TypesOf(ReadChunks(Png)).back(), "IEND");
}

TEST(Datastream, SavesDifferOnlyInTheLocalTimeOfTheSave) {
    TPngImage Image;
    MakeDecoded(Image, 5, 4, 3, 8, 2);
    Image.Author = "someone";
    // The stamp holds whole seconds of the local clock.
    const TDateTime Before = std::floor(Now() * 86400.0) / 86400.0;
    const Bytes First = Save(Image);
    const Bytes Second = Save(Image);
    const TDateTime After = Now();

    // Both saves are split and compared chunk by chunk. The tIME chunk is left out of the byte
    // comparison because the clock may reach the next second between the saves; its value is
    // checked against the two clock readings instead.
    const std::vector<Chunk> A = ReadChunks(First), B = ReadChunks(Second);
    ASSERT_EQ(TypesOf(A), TypesOf(B));
    for (size_t I = 0; I < A.size(); ++I) {
        if (A[I].Type == "tIME")
            continue;
        EXPECT_EQ(A[I].Data, B[I].Data) << A[I].Type;
        EXPECT_EQ(A[I].Crc, B[I].Crc) << A[I].Type;
    }
    for (const auto* Png : {&A, &B}) {
        const Chunk* Time = Find(*Png, "tIME");
        ASSERT_NE(Time, nullptr);
        const Bytes& T = Time->Data;
        // The year has its high byte first: 7 and 232 make 2024. Whole days from the date and a
        // fraction of a day from the time add up to one TDateTime.
        const TDateTime Stamp =
            EncodeDate(uint16_t(T[0] << 8 | T[1]), T[2], T[3]) + EncodeTime(T[4], T[5], T[6], 0);
        // Before was rounded down to a whole second because the stamp has no smaller unit;
        // otherwise a stamp from the same second could appear to lie before it. The margin of 1e-9
        // days, about 0.09 ms, absorbs rounding in the day fractions.
        EXPECT_GE(Stamp, Before - 1e-9);
        EXPECT_LE(Stamp, After + 1e-9);
    }
}

// Makes Now return what Clock gives while it lives.
class TClockScope {
public:
    // SetClockSource hands back the source it replaces, and the destructor installs that one
    // again. Scopes therefore have to end in the reverse order of their creation, as local
    // variables do.
    explicit TClockScope(TClockSource Clock) : FPrevious(SetClockSource(std::move(Clock))) {}
    ~TClockScope() { SetClockSource(std::move(FPrevious)); }
    // A copy would hold the previous source as well and put it back a second time, possibly in the
    // middle of another scope.
    TClockScope(const TClockScope&) = delete;
    TClockScope& operator=(const TClockScope&) = delete;

private:
    TClockSource FPrevious;
};

// The six tIME fields: year, month, day, hour, minute, second.
std::vector<unsigned> TimeFieldsOf(const Bytes& Png) {
    // Held in a local variable because Find returns a pointer into it.
    const std::vector<Chunk> Chunks = ReadChunks(Png);
    const Chunk* Time = Find(Chunks, "tIME");
    // A missing chunk or one of the wrong length gives an empty list, which cannot equal the six
    // expected fields, so the comparison in the calling test fails without reading past the data.
    if (Time == nullptr || Time->Data.size() != 7)
        return {};
    const Bytes& T = Time->Data;
    return {unsigned(T[0] << 8 | T[1]), T[2], T[3], T[4], T[5], T[6]};
}

// Each case fixes the clock at a known moment and reads the six fields out of the saved chunk. The
// dates sit at the ends of months and years, where a month counted from 0 or a day off by one
// would show.
TEST(Datastream, TimeStampIsTheLocalMomentOfTheClockFieldByField) {
    const struct {
        const char* Label;
        uint16_t Year, Month, Day, Hour, Minute, Second, MSec;
    } Cases[] = {
        {"January", 2024, 1, 15, 8, 9, 10, 0},
        {"December", 2023, 12, 31, 12, 0, 0, 0},
        {"last day of February in a leap year", 2024, 2, 29, 6, 30, 0, 0},
        {"last day of April", 2023, 4, 30, 18, 45, 3, 0},
        {"one second before midnight, milliseconds dropped", 2023, 3, 31, 23, 59, 59, 999},
        {"midnight", 2000, 1, 1, 0, 0, 0, 0},
    };
    TPngImage Image;
    MakeDecoded(Image, 3, 2, 3, 8, 2);
    for (const auto& C : Cases) {
        const TDateTime Moment =
            EncodeDate(C.Year, C.Month, C.Day) + EncodeTime(C.Hour, C.Minute, C.Second, C.MSec);
        // Lives for one turn of the loop, so the earlier source is back before the next case sets
        // its own. The case at 23:59:59.999 expects second 59: the milliseconds are cut off, not
        // rounded up into the next day.
        TClockScope Clock([Moment] { return Moment; });
        EXPECT_EQ(TimeFieldsOf(Save(Image)),
                  (std::vector<unsigned>{C.Year, C.Month, C.Day, C.Hour, C.Minute, C.Second}))
            << C.Label;
    }
}

TEST(Datastream, TimeStampReadsTheClockOnceSoMidnightKeepsItsDate) {
    // Every reading a millisecond later: a date and a time of day read apart would be
    // 31 December with 00:00:00, a day early.
    TDateTime Reading = EncodeDate(2023, 12, 31) + EncodeTime(23, 59, 59, 999);
    int Readings = 0;
    TClockScope Clock([&] {
        // The exchange returns the current reading and then moves it on by a millisecond,
        // 1/86400000 of a day. The first call gives 23:59:59.999 on 31 December; a second would
        // give midnight on 1 January.
        ++Readings;
        return std::exchange(Reading, Reading + 1.0 / 86400000.0);
    });
    TPngImage Image;
    MakeDecoded(Image, 3, 2, 3, 8, 2);
    EXPECT_EQ(TimeFieldsOf(Save(Image)), (std::vector<unsigned>{2023, 12, 31, 23, 59, 59}));
    // The fields alone could come out right with a further, unused reading, so the count is
    // checked as well.
    EXPECT_EQ(Readings, 1);
}

// ---------------------------------------------------------------------------------------
// Text chunks

struct TextCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    std::string Name;
    std::string Author, Description, Software, Title;
    // The expected tEXt chunks in the order of the datastream. Vectors compare element by element,
    // so the right texts in the wrong order fail too.
    TTexts Expected;
};

class TextChunks : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextChunks, NonBlankValuesAreWrittenUntrimmedInAFixedOrder) {
    const TextCase& C = GetParam();
    TPngImage Image;
    MakeDecoded(Image, 2, 2, 1, 8, 0);
    // Set in reverse order: the chunks keep theirs.
    Image.Title = C.Title;
    Image.Software = C.Software;
    Image.Description = C.Description;
    Image.Author = C.Author;
    const std::vector<Chunk> Chunks = ReadChunks(Save(Image));
    EXPECT_EQ(TextsOf(Chunks), C.Expected);

    // Texts precede the image data.
    std::vector<std::string> Types = TypesOf(Chunks);
    // Every tEXt chunk has to come before the first IDAT, so counting from that chunk to the end
    // must give zero.
    const auto FirstIdat = std::find(Types.begin(), Types.end(), "IDAT");
    EXPECT_EQ(std::count(FirstIdat, Types.end(), "tEXt"), 0);
}

// Control characters count as blanks, so a value made of nothing else gives no chunk. The explicit
// lengths 4 and 5 keep the zero bytes inside the strings, at which a plain literal would end. In
// the zero byte case, five bytes go in and only \"ab\" is written.
INSTANTIATE_TEST_SUITE_P(
    Values, TextChunks,
    ::testing::Values(
        TextCase{"BlanksAroundAreKept", " A ", "", "", "", {{"Author", " A "}}},
        TextCase{"BlanksOnlyGiveNone", " \t\r\n ", std::string("\x01\x1f \0", 4), "  ", " ", {}},
        TextCase{"AllFourInTheirOrder",
                 "a",
                 "d",
                 "s",
                 "t",
                 {{"Author", "a"}, {"Description", "d"}, {"Software", "s"}, {"Title", "t"}}},
        TextCase{
            "ZeroByteEndsTheText", "", std::string("ab\0cd", 5), "", "", {{"Description", "ab"}}},
        TextCase{"LongValuesWhole",
                 std::string(8194, 'a'),
                 "",
                 "",
                 std::string(60000, 't'),
                 {{"Author", std::string(8194, 'a')}, {"Title", std::string(60000, 't')}}}),
    [](const auto& Info) { return Info.param.Name; });

// libpng hands over a whole text value at once, right after the chunk's length and type (8
// bytes) and its keyword (7 bytes with the zero); the value reaches the stream in pieces.
TEST(TextChunks, LongValuesGoOutInTransfersOfAtMost8193Bytes) {
    // Lengths at the limit, one above it and far above it: 60000 is seven pieces of 8193, together
    // 57351, and a rest of 2649.
    const std::pair<size_t, std::vector<size_t>> Cases[] = {
        {8193, {8193}},
        {8194, {8193, 1}},
        {60000, {8193, 8193, 8193, 8193, 8193, 8193, 8193, 2649}},
    };
    for (const auto& [Length, Pieces] : Cases) {
        SCOPED_TRACE(Length);
        TPngImage Image;
        MakeDecoded(Image, 2, 2, 3, 8, 2);
        Image.Author = std::string(Length, 'x');
        TTransferLog S;
        Image.SaveToStream(S);
        // The writes of one Author chunk in a row: 8 bytes of length and type, 7 for the keyword
        // with its zero, the pieces of the value, then 4 for the CRC.
        std::vector<size_t> Expected = {8, 7};
        Expected.insert(Expected.end(), Pieces.begin(), Pieces.end());
        Expected.push_back(4);
        // Other chunks come before and after, so the sequence is searched for within the log
        // instead of being compared with all of it.
        EXPECT_NE(std::search(S.Writes.begin(), S.Writes.end(), Expected.begin(), Expected.end()),
                  S.Writes.end());
        // The limit holds for every write of the save, the image data included, not just for the
        // text.
        EXPECT_LE(TTransferLog::Largest(S.Writes), 8193u);
        EXPECT_EQ(TextsOf(ReadChunks(S.Bytes())), (TTexts{{"Author", Image.Author}}));
    }
}

// The key and text of each iTXt chunk, which the encoder writes uncompressed, without
// language tag or translated keyword.
TTexts InternationalTextsOf(const std::vector<Chunk>& Chunks) {
    TTexts Texts;
    for (const auto& C : Chunks) {
        if (C.Type != "iTXt")
            continue;
        // The five zeros expected from here on are the end of the keyword, the compression flag,
        // the compression method, and the ends of the empty language tag and the empty translated
        // keyword.
        const auto Zero = std::find(C.Data.begin(), C.Data.end(), uint8_t(0));
        const std::string Key(C.Data.begin(), Zero);
        const Bytes Header(Zero, std::min(Zero + 5, C.Data.end()));
        EXPECT_EQ(Header, (Bytes{0, 0, 0, 0, 0})) << Key;
        // The text begins behind the keyword and those five bytes: for \"Title\" at offset 5 + 5 =
        // 10.
        Texts.emplace_back(Key,
                           std::string(C.Data.begin() + Key.size() + Header.size(), C.Data.end()));
    }
    return Texts;
}

// UTF-8 values go out as iTXt, so that readers do not take them for Latin-1; everything else,
// which may be Latin-1, as tEXt. Either way the value decodes back as it was written.
TEST(TextChunks, Utf8ValuesAreWrittenAsInternationalText) {
    struct Case {
        const char* Name;
        std::string Value;
        bool International;
    };
    // The invalid values sit next to valid ones at the edges of UTF-8. ED 9F BF is U+D7FF, the
    // last before the surrogates, and ED A0 80 is the first surrogate; F4 8F BF BF is U+10FFFF,
    // and F4 90 80 80 lies above it. C0 AF, E0 9F BF and F0 8F BF BF use more bytes than their
    // characters need. Plain ASCII is valid UTF-8 too, but stays tEXt.
    const Case Cases[] = {
        {"Ascii", "plain words", false},
        {"Latin1", "caf\xE9 \xA9 2007", false},
        {"Utf8Accents", "caf\xC3\xA9 \xC2\xA9 2007", true},
        {"Utf8Cjk", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", true},
        {"Utf8FourBytes", "smile \xF0\x9F\x98\x80", true},
        {"Utf8Long", std::string(20000, 'u') + "\xE2\x82\xAC", true},
        {"Overlong", "\xC0\xAF", false},
        {"Surrogate", "\xED\xA0\x80", false},
        {"OverlongThreeBytes", "\xE0\x9F\xBF", false},
        {"OverlongFourBytes", "\xF0\x8F\xBF\xBF", false},
        {"BadThirdByte", "\xE6\x97\x41", false},
        {"LastBeforeSurrogates", "\xED\x9F\xBF", true},
        {"LastOfUnicode", "\xF4\x8F\xBF\xBF", true},
        {"BeyondUnicode", "\xF4\x90\x80\x80", false},
        {"CutShort", "ok \xE6\x97", false},
        {"StrayContinuation", "\x80 euro in cp1252", false},
        {"Utf8BeforeAZeroByte", std::string("\xC3\xA9\0\xFF", 4), true},
        {"AsciiBeforeAZeroByte", std::string("ab\0\xC3\xA9", 5), false},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        TPngImage Image;
        MakeDecoded(Image, 2, 2, 3, 8, 2);
        Image.Title = C.Value;
        const Bytes Png = Save(Image);
        // Only the part before a zero byte is written, and only that part decides the chunk type:
        // C3 A9 followed by a zero and FF still counts as UTF-8, and \"ab\" followed by a zero and
        // an accented letter counts as ASCII.
        const std::string Written = C.Value.c_str(); // up to a zero byte
        const TTexts Expected = {{"Title", Written}};
        const std::vector<Chunk> Chunks = ReadChunks(Png);
        // The two checks together require the value in exactly one kind of chunk, with none of the
        // other kind.
        EXPECT_EQ(InternationalTextsOf(Chunks), C.International ? Expected : TTexts{});
        EXPECT_EQ(TextsOf(Chunks), C.International ? TTexts{} : Expected);

        TPngImage Back;
        Decode(Back, Png);
        EXPECT_EQ(Back.Title, Written);
    }
}

TEST(TextChunks, ADecodedLongDescriptionSavesAndLoadsBack) {
    const std::string Long = "Steps:\n" + std::string(20000, 's');
    PngBuilder B;
    // One row of two 8-bit RGB pixels, hence the six bytes. The texts are what matters here; the
    // picture is as small as it can be while still showing a valid RGB file.
    B.Image = {2, 1, 8, 2, 0, {Bytes{1, 2, 3, 4, 5, 6}}};
    B.BeforeIdat = {{"zTXt", Ztxt("Description", Long)}, {"tEXt", Text("Title", "short")}};
    TPngImage Image;
    Decode(Image, B.Build());
    ASSERT_EQ(Image.Description, Long);

    TPngImage Back;
    Decode(Back, Save(Image));
    EXPECT_EQ(Back.Description, Long);
    EXPECT_EQ(Back.Title, "short");
    // Two entries mean that each text came back once. An entry is the keyword, an equals sign and
    // the text.
    ASSERT_EQ(Back.Texts.Count(), 2);
    EXPECT_EQ(Back.Texts[0], "Description=" + Long);
    EXPECT_EQ(Back.Texts[1], "Title=short");
}

// ---------------------------------------------------------------------------------------
// The header written describes the buffer, which decodes back unchanged

struct LayoutCase {
    // The fields up to PaletteCount set up a decoded buffer, and the last two give the header it
    // must be saved under. The buffer decides, not the source file: grey widened to 4 channels is
    // written as colour type 6.
    std::string Name;
    int Channels;
    int BitDepth;  // as the source file had it
    int ColorType; // as the source file had it
    int Interlace;
    int PaletteCount;
    int WrittenColorType;
    int WrittenBitDepth;
};

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

// The image goes through a save and a decode, and is checked in three ways: the save left it
// unchanged, the header fits the buffer, and the decoded pixels equal the original ones.
TEST_P(Layouts, WrittenHeaderDescribesTheBufferAndDecodesBackToIt) {
    const LayoutCase& C = GetParam();
    TPngImage Image;
    MakeDecoded(Image, 13, 11, C.Channels, C.BitDepth, C.ColorType);
    Image.InterlaceType = C.Interlace;
    Image.PaletteCount = C.PaletteCount;
    // Red, green and blue follow different rules so that swapped components or shifted entries
    // show. Entry 40 is 40, 215 and 24, the last being 280 cut to a byte.
    for (int I = 0; I < 256; ++I)
        Image.Palette[I] = {uint8_t(I), uint8_t(255 - I), uint8_t(I * 7)};
    // Brings random indices into the palette: with 5 entries a byte of 13 becomes 3. A palette of
    // 256 needs no change and has to be left out, since 256 cast to a byte would be a division by
    // zero.
    if (C.PaletteCount > 0 && C.PaletteCount < 256 && C.Channels == 1)
        for (size_t I = 0; I < size_t(Image.Height) * Image.RowBytes; ++I)
            Image.Pixels[I] %= uint8_t(C.PaletteCount);
    // Taken after the last change to the image, so that any difference found later comes from the
    // save.
    const TSnapshot Before(Image);

    const Bytes Png = Save(Image);
    EXPECT_TRUE(TSnapshot(Image) == Before) << "the save changed the image";

    const std::vector<Chunk> Chunks = ReadChunks(Png);
    EXPECT_EQ(Chunks[0].Data, Ihdr(13, 11, uint8_t(C.WrittenBitDepth), uint8_t(C.WrittenColorType),
                                   uint8_t(C.Interlace)));
    const Chunk* Plte = Find(Chunks, "PLTE");
    // PLTE has to be there exactly when the written type is 3. A palette left over beside a
    // 4-channel buffer, or indices without any palette, must not produce one.
    ASSERT_EQ(Plte != nullptr, C.WrittenColorType == 3);

    TPngImage Back;
    // Grey and index buffers have one channel and would come back widened to RGB otherwise, so
    // they could not be compared with the original bytes.
    Back.ExpandToRGB = false;
    Decode(Back, Png);
    EXPECT_EQ(Back.Channels, Image.Channels);
    EXPECT_EQ(Back.RowBytes, Image.RowBytes);
    EXPECT_EQ(PixelsOf(Back), PixelsOf(Image));
    if (Plte != nullptr) {
        ASSERT_EQ(Back.PaletteCount, C.PaletteCount);
        for (int I = 0; I < C.PaletteCount; ++I) {
            EXPECT_EQ(Back.Palette[I].red, Image.Palette[I].red);
            EXPECT_EQ(Back.Palette[I].green, Image.Palette[I].green);
            EXPECT_EQ(Back.Palette[I].blue, Image.Palette[I].blue);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DecodedBuffers, Layouts,
                         ::testing::Values(LayoutCase{"Grey8", 1, 8, 0, 0, 0, 0, 8},
                                           LayoutCase{"GreyWidenedFrom4Bits", 1, 4, 0, 0, 0, 0, 8},
                                           LayoutCase{"Grey16", 1, 16, 0, 0, 0, 0, 16},
                                           LayoutCase{"GreyAlpha8", 2, 8, 4, 0, 0, 4, 8},
                                           LayoutCase{"GreyAlpha16", 2, 16, 4, 0, 0, 4, 16},
                                           LayoutCase{"GreyWithTrnsAsRgba", 4, 8, 0, 0, 0, 6, 8},
                                           LayoutCase{"Rgb8", 3, 8, 2, 0, 0, 2, 8},
                                           LayoutCase{"Rgb16", 3, 16, 2, 0, 0, 2, 16},
                                           LayoutCase{"Rgba8", 4, 8, 6, 0, 0, 6, 8},
                                           LayoutCase{"Rgba16", 4, 16, 6, 0, 0, 6, 16},
                                           LayoutCase{"PaletteIndices", 1, 8, 3, 0, 5, 3, 8},
                                           LayoutCase{"PaletteIndicesFrom2Bits", 1, 2, 3, 0, 4, 3,
                                                      8},
                                           LayoutCase{"FullPalette", 1, 8, 3, 0, 256, 3, 8},
                                           LayoutCase{"IndicesNoPalette", 1, 8, 3, 0, 0, 0, 8},
                                           LayoutCase{"PaletteExpandedToRgb", 3, 4, 3, 0, 0, 2, 8},
                                           LayoutCase{"PaletteWithTrnsAsRgba", 4, 8, 3, 0, 7, 6, 8},
                                           LayoutCase{"Adam7Rgba8", 4, 8, 6, 1, 0, 6, 8},
                                           LayoutCase{"Adam7GreyAlpha16", 2, 16, 4, 1, 0, 4, 16},
                                           LayoutCase{"Adam7PaletteIndices", 1, 8, 3, 1, 9, 3, 8}),
                         [](const auto& Info) { return Info.param.Name; });

// The stored rows: 16-bit samples high byte first and alpha as PNG has it, while the buffer
// keeps its own layout.
struct StoredCase {
    std::string Name;
    int Channels; // 0: the buffer is in PNG's layout already
    int BitDepth;
    int ColorType;
};

class StoredSamples : public ::testing::TestWithParam<StoredCase> {};

// Inflates the saved image data and compares it byte by byte with the buffer. This sees the stored
// order itself, which a decode back would hide if saving and loading made matching mistakes.
TEST_P(StoredSamples, AreBigEndianWithPngAlpha) {
    const StoredCase& C = GetParam();
    TPngImage Image;
    if (C.Channels == 0)
        MakeStored(Image, 5, 3, C.BitDepth, C.ColorType);
    else
        MakeDecoded(Image, 5, 3, C.Channels, C.BitDepth, C.ColorType);
    Image.WriteFilters = PngFilterNone; // the scanlines are the rows
    const Bytes Pixels = PixelsOf(Image);
    const std::vector<Chunk> Chunks = ReadChunks(Save(Image));
    EXPECT_EQ(PixelsOf(Image), Pixels);

    // Bytes in one sample: 2 at 16 bits, otherwise 1.
    const size_t Bytes16 = C.BitDepth == 16 ? 2 : 1;
    const size_t SampleCount = SamplesPerPixel(uint8_t(C.ColorType));
    // A decoded buffer keeps its alpha inverted against PNG, while a buffer in PNG's layout
    // (Channels 0) does not. Bit 4 of the colour type marks the types with alpha, 4 and 6.
    const bool Inverted = C.Channels != 0 && (C.ColorType & 4) != 0;
    // A filter byte precedes each row. Five RGB pixels at 16 bits take 30 bytes, so three rows
    // inflate to 3 * 31 = 93.
    const Bytes Raw = InflatedImageData(Chunks, size_t(Image.Height) * (1 + Image.RowBytes));
    ASSERT_EQ(Raw.size(), size_t(Image.Height) * (1 + Image.RowBytes));
    for (uint32_t Y = 0; Y < Image.Height; ++Y) {
        const uint8_t* Stored = &Raw[Y * (1 + Image.RowBytes)];
        EXPECT_EQ(Stored[0], 0) << "filter of row " << Y;
        const uint8_t* Row = Image.RowPointers[Y];
        for (size_t X = 0; X < Image.RowBytes; X += Bytes16) {
            // Alpha is the last sample of a pixel: in RGBA at 8 bits, byte 7 is sample 7 % 4 = 3
            // and thus alpha.
            const bool Alpha = Inverted && (X / Bytes16) % SampleCount == SampleCount - 1;
            for (size_t B = 0; B < Bytes16; ++B) {
                // At 16 bits the two bytes of a sample change places: stored byte 0 is Row[X + 1]
                // and stored byte 1 is Row[X]. This holds for Channels 0 as well; only the alpha
                // rule differs there. At 8 bits it is simply Row[X].
                const uint8_t Expected = Row[X + Bytes16 - 1 - B];
                // An inverted alpha of 255 in the buffer must be stored as 0. The cast is needed
                // because ~ works on an int and would give a negative number.
                EXPECT_EQ(Stored[1 + X + B], Alpha ? uint8_t(~Expected) : Expected)
                    << "row " << Y << " byte " << X + B;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Buffers, StoredSamples,
                         ::testing::Values(StoredCase{"DecodedRgb16", 3, 16, 2},
                                           StoredCase{"DecodedRgba8", 4, 8, 6},
                                           StoredCase{"DecodedGreyAlpha16", 2, 16, 4},
                                           StoredCase{"PngLayoutRgba8", 0, 8, 6},
                                           StoredCase{"PngLayoutGreyAlpha16", 0, 16, 4}),
                         [](const auto& Info) { return Info.param.Name; });

// A buffer in PNG's layout goes out under the header fields, packed samples and all.
TEST(HeaderAsItStands, PackedSamplesAndPalettesAreWrittenAsTheyLie) {
    struct Case {
        int BitDepth, ColorType, PaletteCount;
    };
    for (const Case C : {Case{1, 0, 0}, Case{2, 0, 0}, Case{4, 3, 16}, Case{2, 3, 3}}) {
        SCOPED_TRACE(::testing::Message() << "depth " << C.BitDepth << " type " << C.ColorType);
        TPngImage Image;
        MakeStored(Image, 10, 3, C.BitDepth, C.ColorType);
        Image.PaletteCount = C.PaletteCount;
        // All 256 entries are filled whatever the count, so the length check on PLTE shows that
        // only the counted ones are written: 16 entries give 48 bytes.
        for (int I = 0; I < 256; ++I)
            Image.Palette[I] = {uint8_t(I * 3), uint8_t(I), uint8_t(~I)};
        const int Levels = 1 << C.BitDepth;
        // Applies to the 2-bit case with 3 entries. Masking with 0x55 clears the upper bit of each
        // pair, leaving the indices 0 and 1. With 16 entries at 4 bits any value is a valid index.
        if (C.PaletteCount != 0 && C.PaletteCount < Levels) // indices within the palette
            for (size_t I = 0; I < size_t(Image.Height) * Image.RowBytes; ++I)
                Image.Pixels[I] &= 0x55;
        const Bytes Png = Save(Image);
        const std::vector<Chunk> Chunks = ReadChunks(Png);
        EXPECT_EQ(Chunks[0].Data, Ihdr(10, 3, uint8_t(C.BitDepth), uint8_t(C.ColorType)));
        if (C.PaletteCount != 0) {
            ASSERT_NE(Find(Chunks, "PLTE"), nullptr);
            EXPECT_EQ(Find(Chunks, "PLTE")->Data.size(), size_t(C.PaletteCount) * 3);
        }

        TPngImage Back;
        Back.ExpandToRGB = false;
        Decode(Back, Png);
        // The loop below reads one byte per pixel, so more channels would make it compare the
        // wrong bytes.
        ASSERT_EQ(Back.Channels, 1);
        for (uint32_t Y = 0; Y < Image.Height; ++Y)
            for (uint32_t X = 0; X < Image.Width; ++X) {
                // The leftmost pixel lies in the highest bits. At 2 bits, pixel 0 is shifted down
                // by 6 and pixel 3 by 0; pixel 4 starts again with 6 in the next byte.
                const unsigned Shift = 8 - C.BitDepth - (X * C.BitDepth) % 8;
                const unsigned Value =
                    (Image.RowPointers[Y][X * C.BitDepth / 8] >> Shift) & (Levels - 1);
                // Decoding spreads grey over the full range, while palette indices keep their
                // value. At 2 bits a grey of 2 becomes 2 * 255 / 3 = 170.
                const unsigned Expected = C.ColorType == 3 ? Value : Value * 255 / (Levels - 1);
                EXPECT_EQ(Back.RowPointers[Y][X], Expected) << X << "," << Y;
            }
    }
}

// ---------------------------------------------------------------------------------------
// Progress events and the row hook

TEST_F(EncodeTest, ASaveStartsRunsAndEnds) {
    TPngImage Image;
    MakeDecoded(Image, 4, 3, 3, 8, 2);
    Record(Image);
    // Enough time between events for the throttle to let every running event through; the next
    // test shows the opposite with 0.
    Step = 200;
    Save(Image);

    // One event at the start, one for each of the three rows and one at the end. The check has to
    // stop the test on failure because the lines below index the events.
    ASSERT_EQ(Events.size(), 5u);
    EXPECT_EQ(Events[0].Stage, psStarting);
    EXPECT_EQ(Events[0].Percent, 0);
    EXPECT_EQ(Events[0].Msg, "Starting PNG write");
    // Row number times 100 over the height, rounded down: 1 of 3 rows gives 33, 2 of 3 give 66.
    EXPECT_EQ(RunningPercents(), (std::vector<int>{33, 66, 100}));
    EXPECT_EQ(Events[4].Stage, psEnding);
    EXPECT_EQ(Events[4].Percent, 100);
    EXPECT_EQ(Events[4].Msg, "Ended PNG write");
    for (const auto& E : Events) {
        EXPECT_EQ(E.Sender, &Image);
        EXPECT_FALSE(E.RedrawNow);
        EXPECT_EQ(E.R, Rect(0, 0, 0, 0));
        if (E.Stage == psRunning) {
            EXPECT_EQ(E.Msg, "Running");
        }
    }
}

TEST_F(EncodeTest, RunningEventsAreThrottled) {
    TPngImage Image;
    MakeDecoded(Image, 2, 2, 3, 8, 2);
    Record(Image);
    Step = 0; // no time passes
    Save(Image);
    // Only the running events are dropped when no time passes. The starting and ending ones must
    // arrive regardless, since a handler may rely on the pair.
    ASSERT_EQ(Events.size(), 2u);
    EXPECT_EQ(Events[0].Msg, "Starting PNG write");
    EXPECT_EQ(Events[1].Msg, "Ended PNG write");
}

TEST_F(EncodeTest, AnInterlacedImageClimbsOncePerPass) {
    TPngImage Image;
    MakeDecoded(Image, 8, 8, 4, 8, 6);
    Image.InterlaceType = 1;
    Record(Image);
    Step = 200;
    Save(Image);
    // One event per row of each of the seven passes (1+1+1+2+2+4+4 rows for 8 x 8), libpng
    // numbering them by image row, so the percentages start over in every pass.
    const std::vector<int> P = RunningPercents();
    ASSERT_EQ(P.size(), 15u);
    int Restarts = 0;
    for (size_t I = 1; I < P.size(); ++I)
        Restarts += P[I] <= P[I - 1];
    // Seven passes meet at six boundaries, and at each the percentage falls back or at least does
    // not rise.
    EXPECT_GE(Restarts, 6);
    EXPECT_TRUE(Ended());
}

// NoteWrittenRow is a free function without any argument from the test, so it collects the row
// numbers here. Clear the list before each save, or rows from an earlier one remain.
std::vector<uint32_t> WrittenRows;

void NoteWrittenRow(png_struct_def*, uint32_t Row, int) {
    WrittenRows.push_back(Row);
}

void FailOnSecondRow(png_struct_def*, uint32_t Row, int) {
    // Rows are counted from 1, so with three rows the hook gives up after one has gone through and
    // before the last.
    if (Row == 2)
        throw EConvertError("row hook gave up");
}

// The second save keeps OnWriteRow assigned and adds OnProgress. The empty list then shows that
// the progress handler takes the place of the hook instead of running beside it.
TEST_F(EncodeTest, OnWriteRowRunsUnlessOnProgressIsAssigned) {
    TPngImage Image;
    MakeDecoded(Image, 4, 3, 3, 8, 2);
    Image.OnWriteRow = NoteWrittenRow;
    WrittenRows.clear();
    Save(Image);
    EXPECT_EQ(WrittenRows, (std::vector<uint32_t>{1, 2, 3}));

    WrittenRows.clear();
    Record(Image);
    Step = 200;
    Save(Image);
    EXPECT_TRUE(WrittenRows.empty());
    EXPECT_EQ(RunningPercents().size(), 3u);
}

// Lets a handler throw at each stage, and the row hook too, and checks that the same exception
// reaches the caller through libpng's code and how far the datastream had got by then.
TEST_F(EncodeTest, HandlerExceptionsEndTheSaveUnchanged) {
    struct Case {
        const char* Name;
        TProgressStage FailingStage; // psEnding + 1: the row hook fails instead
    };
    for (const Case C : {Case{"starting", psStarting}, Case{"running", psRunning},
                         Case{"ending", psEnding}, Case{"row hook", TProgressStage(3)}}) {
        SCOPED_TRACE(C.Name);
        TPngImage Image;
        MakeDecoded(Image, 4, 3, 3, 8, 2);
        Events.clear();
        // The fourth case uses the value after psEnding, which no event has, to choose the row
        // hook instead of the progress handler.
        if (C.FailingStage <= psEnding) {
            Image.OnProgress = [&](TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                                   const std::string&) {
                Events.push_back({});
                if (Stage == C.FailingStage)
                    throw EConvertError("handler gave up");
            };
        } else {
            Image.OnWriteRow = FailOnSecondRow;
        }
        Step = 200;
        TMemoryStream S;
        try {
            Image.SaveToStream(S);
            FAIL() << "saved";
        } catch (const EConvertError& E) {
            // Type and text together show that the handler's own exception arrived and not a
            // replacement raised on the way out.
            EXPECT_TRUE(std::string(E.what()).ends_with("gave up"));
        }
        // The starting event comes before the first byte, so a handler that refuses there leaves
        // the stream untouched.
        if (C.FailingStage == psStarting) {
            EXPECT_EQ(S.Size(), 0);
        }
        // A save stopped among the rows must not look complete. The ending case is left out
        // because by then the whole datastream has been written.
        if (C.FailingStage == psRunning || C.FailingStage == 3) {
            const std::vector<Chunk> Chunks = ReadChunks(S.Bytes());
            EXPECT_EQ(Find(Chunks, "IEND"), nullptr);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Refusals and failures

class Files : public EncodeTest {
protected:
    void SetUp() override {
        EncodeTest::SetUp();
        std::string Template = (fs::temp_directory_path() / "pngimage-encode-XXXXXX").string();
        // mkdtemp replaces the X characters in place with a unique ending, so it needs a writable
        // string, and FDir can take the name only afterwards.
        ASSERT_NE(::mkdtemp(Template.data()), nullptr);
        FDir = Template;
    }
    void TearDown() override {
        std::error_code Ec;
        // The overload with an error code does not throw, so a failed cleanup cannot end the test
        // run or keep the base class from its own TearDown.
        fs::remove_all(FDir, Ec);
        EncodeTest::TearDown();
    }

    std::string Path(const std::string& Name) const { return (FDir / Name).string(); }
    void Write(const std::string& Name, const Bytes& Data) const {
        std::ofstream(Path(Name), std::ios::binary)
            .write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    }
    Bytes Read(const std::string& Name) const {
        std::ifstream In(Path(Name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }
    // Every entry below the folder, relative to it.
    std::vector<std::string> Entries() const {
        std::vector<std::string> Names;
        for (const auto& E : fs::recursive_directory_iterator(FDir))
            Names.push_back(E.path().lexically_relative(FDir).string());
        // The iterator visits entries in no fixed order, so they are sorted to compare with a
        // literal list. Tests use that list to show that no temporary file was left in the folder.
        std::sort(Names.begin(), Names.end());
        return Names;
    }

    fs::path FDir;
};

struct RefusalCase {
    std::string Name;
    // A plain function pointer is enough because the lambdas below capture nothing. Each gets a
    // new image and brings it into the state to be refused.
    void (*Setup)(TPngImage&);
    std::string Message;
    bool BeforeTheStart;                // refused before the starting event
    std::vector<std::string> Written{}; // chunks already in the stream
    // False where the fields describe more rows than the buffer or the row table holds. The
    // snapshot then leaves out the pixel bytes, since collecting them would follow those fields
    // out of bounds.
    bool FieldsMatchTheBuffer = true;
};

const std::string NoPixels = "Cannot write PNG: the image has no pixels";
const std::string ShortBuffer = "Cannot write PNG: the pixel buffer is smaller than the image";

std::vector<RefusalCase> Refusals() {
    return {
        {"NewObject", [](TPngImage&) {}, NoPixels, true},
        {"RowTableWithoutPixels",
         [](TPngImage& I) {
             // The height is 2, so the refusal has to come from the missing pixels and not from an
             // image without rows.
             I.Height = 2;
             I.RowBytes = 0;
             I.AllocatePixels();
         },
         NoPixels, true},
        {"RowsShorterThanTheHeaderCallsFor",
         [](TPngImage& I) {
             // Four RGB pixels take 12 bytes at 8 bits. Raising the depth afterwards makes the
             // header call for 24 while the buffer stays as it was.
             MakeStored(I, 4, 2, 8, 2);
             I.BitDepth = 16;
         },
         ShortBuffer, true},
        {"MoreRowsThanTheBuffer",
         [](TPngImage& I) {
             // The buffer has two rows of 12 bytes, 24 in all; a third row would need 36.
             MakeDecoded(I, 4, 2, 3, 8, 2);
             I.Height = 3;
         },
         ShortBuffer,
         true,
         {},
         false},
        // Twice the rows at half the length fit the buffer, but the row table has two.
        {"RowTableShorterThanTheRows",
         [](TPngImage& I) {
             // Two rows of 6 bytes and four rows of 3 both make 12, so a check of the buffer size
             // alone would let this image through and the save would read row pointers that do not
             // exist.
             MakeDecoded(I, 2, 2, 3, 8, 2);
             I.Width = 1;
             I.Height = 4;
             I.RowBytes = 3;
         },
         "Cannot write PNG: the row table does not hold every row inside the pixel buffer",
         true,
         {},
         false},
        {"FiveChannels",
         [](TPngImage& I) {
             // The buffer is allocated for 4 channels first, so that the channel count is the only
             // thing changed.
             MakeDecoded(I, 2, 2, 4, 8, 6);
             I.Channels = 5;
         },
         "Cannot write PNG: a pixel buffer of 5 channels", true},
        // Refused by libpng, with its own message.
        {"BitDepthPngDoesNotHave",
         [](TPngImage& I) {
             // Four pixels of 3 bits need 2 bytes, and the row has 4, so the buffer checks pass
             // and the depth reaches libpng.
             MakeStored(I, 4, 2, 8, 0);
             I.BitDepth = 3;
         },
         "Invalid IHDR data", false},
        {"WidthOverLibpngsLimit", [](TPngImage& I) { MakeDecoded(I, 1000001, 1, 1, 8, 0); },
         "Invalid IHDR data", false},
        {"InterlaceMethodPngDoesNotHave",
         [](TPngImage& I) {
             MakeDecoded(I, 2, 2, 3, 8, 2);
             I.InterlaceType = 2;
         },
         "Invalid IHDR data", false},
        {"PaletteImageWithoutPalette", [](TPngImage& I) { MakeStored(I, 4, 2, 8, 3); },
         "Invalid palette", false},
        {"PaletteOfMoreThan256Entries",
         [](TPngImage& I) {
             MakeDecoded(I, 2, 2, 1, 8, 3);
             I.PaletteCount = 300;
         },
         "Invalid palette length", false},
        {"CompressionLevelZlibRefuses",
         [](TPngImage& I) {
             // zlib takes levels from -1 to 9. It learns of the level only when compression
             // begins, by which time IHDR is already in the stream.
             MakeDecoded(I, 2, 2, 3, 8, 2);
             I.CompressionLevel = 10;
         },
         "bad parameters to zlib",
         false,
         {"IHDR"}},
    };
}

// Files already derives from a GoogleTest fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class Refusal : public Files, public ::testing::WithParamInterface<RefusalCase> {
protected:
    template <typename F> void ExpectRefused(F&& Run) {
        try {
            Run();
            FAIL() << "saved";
        } catch (const Exception& E) {
            // The catch also accepts classes derived from Exception. Comparing the type ids
            // demands Exception itself, so a stream or conversion error with the same text would
            // fail.
            EXPECT_EQ(typeid(E), typeid(Exception));
            EXPECT_EQ(E.Message(), GetParam().Message);
        }
        // A refusal by libpng comes after the starting event and before any other, so exactly one
        // event is expected; the image's own checks come earlier and give none.
        EXPECT_EQ(Events.size(), GetParam().BeforeTheStart ? 0u : 1u);
    }
};

TEST_P(Refusal, RaisesWithTheImageUnchanged) {
    TPngImage Image;
    GetParam().Setup(Image);
    Record(Image);
    const bool Readable = GetParam().FieldsMatchTheBuffer;
    const TSnapshot Before(Image, Readable);
    TMemoryStream S;
    ExpectRefused([&] { Image.SaveToStream(S); });
    // The snapshot also holds the buffer addresses and whether libpng handles are attached, so a
    // refusal that left either changed is caught here.
    EXPECT_TRUE(TSnapshot(Image, Readable) == Before);
    if (GetParam().Written.empty()) {
        EXPECT_EQ(S.Size(), 0);
    } else {
        EXPECT_EQ(TypesOf(ReadChunks(S.Bytes())), GetParam().Written);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, Refusal, ::testing::ValuesIn(Refusals()),
                         [](const auto& Info) { return Info.param.Name; });

// Repeats the save with a stream that takes 0 writes, then 1, then 2 and so on, until a save gets
// through. In this way every single write fails once, in the signature, the header, the texts, the
// image data and the end.
TEST_F(EncodeTest, AStreamFailingAtAnyWriteFailsTheSaveWithItsError) {
    TPngImage Image;
    MakeDecoded(Image, 64, 64, 4, 16, 6);
    TNoise().Fill(Image.Pixels, size_t(Image.Height) * Image.RowBytes); // many IDAT chunks
    Image.Author = "a";
    Image.Title = "t";
    const Bytes Full = Save(Image);
    const std::vector<Chunk> Chunks = ReadChunks(Full);
    // Adds up to the offset of the tIME chunk: 8 bytes of signature, then 12 for each chunk
    // (length, type and CRC) plus its data. Up to that offset two saves of this image are
    // identical.
    size_t TimeAt = 8;
    for (const auto& C : Chunks) {
        if (C.Type == "tIME")
            break;
        TimeAt += 12 + C.Data.size();
    }
    Record(Image);
    for (size_t Writes = 0;; ++Writes) {
        // Ends the loop if no save ever succeeds, for instance because an error is raised whatever
        // the budget.
        ASSERT_LT(Writes, 1000u);
        Events.clear();
        // Takes Writes writes, then no more.
        TFailingStream S({}, TFailingStream::TBudget::Calls, Writes,
                         TFailingStream::TFailure::MovesNothing);
        try {
            Image.SaveToStream(S);
        } catch (const EWriteError&) {
            // The ending event announces a finished image, so it must not be sent when a write
            // failed, even the last one.
            EXPECT_FALSE(Ended());
            // What was written stays written, as a complete save would have it.
            const Bytes& Part = S.Bytes();
            // Parts reaching into tIME are not compared, because the clock may have moved on since
            // the full save.
            if (Part.size() <= TimeAt) {
                EXPECT_TRUE(std::equal(Part.begin(), Part.end(), Full.begin()));
            }
            continue;
        }
        EXPECT_TRUE(Ended());
        // Makes sure that the loop really went through many failing writes and did not succeed
        // after a handful.
        EXPECT_GT(Writes, 12u);
        break;
    }
}

// ---------------------------------------------------------------------------------------
// Files

TEST_F(Files, ReplaceAnExistingFileEntirelyAndKeepItsPermissions) {
    // Much longer than the new image, so that a save which only wrote over the beginning would
    // leave an old tail and a larger file.
    const Bytes Old(20000, 'z');
    Write("picture.png", Old);
    // An unusual mode, which a newly created file would hardly get by itself; finding it
    // afterwards shows that it was carried over.
    ASSERT_EQ(::chmod(Path("picture.png").c_str(), 0640), 0);
    TPngImage Image;
    MakeDecoded(Image, 6, 5, 3, 8, 2);
    Record(Image);
    Image.SaveToFile(Path("picture.png"));

    const Bytes Png = Read("picture.png");
    EXPECT_LT(Png.size(), Old.size());
    TPngImage Back;
    Decode(Back, Png);
    EXPECT_EQ(PixelsOf(Back), PixelsOf(Image));
    EXPECT_TRUE(Ended());
    struct stat St {};
    ASSERT_EQ(::stat(Path("picture.png").c_str(), &St), 0);
    // The mask drops the bits for the file type and keeps the permissions with the set-id and
    // sticky bits.
    EXPECT_EQ(St.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"picture.png"});

    // A new file, and a relative name.
    const fs::path Saved = fs::current_path();
    // A relative name is resolved against the current folder, which belongs to the whole process,
    // so it is put back right after the save.
    fs::current_path(FDir);
    Image.SaveToFile("new.png");
    fs::current_path(Saved);
    // The two files may differ in their time stamp, but that has a fixed length, so the sizes
    // agree.
    EXPECT_EQ(Read("new.png").size(), Png.size());
    EXPECT_EQ(Entries(), (std::vector<std::string>{"new.png", "picture.png"}));
}

TEST_F(Files, SymbolicLinksAreFollowedToTheirTarget) {
    fs::create_directory(FDir / "real");
    Write("real/picture.png", Bytes(100, 'z'));
    // Link targets are relative to the folder of the link, so these work wherever the test runs.
    // chain.png leads through link.png to the picture, and dangling.png names a file that does not
    // exist yet.
    fs::create_symlink("real/picture.png", FDir / "link.png");
    fs::create_symlink("link.png", FDir / "chain.png");
    fs::create_symlink("real/missing.png", FDir / "dangling.png");
    TPngImage Image;
    MakeDecoded(Image, 3, 3, 1, 8, 0);

    Image.SaveToFile(Path("chain.png"));
    Image.SaveToFile(Path("dangling.png"));
    // Putting a new file in place under the given name would replace the link itself. The links
    // must survive, with the picture arriving at the far end of the chain.
    EXPECT_TRUE(fs::is_symlink(FDir / "link.png"));
    EXPECT_TRUE(fs::is_symlink(FDir / "chain.png"));
    EXPECT_TRUE(fs::is_symlink(FDir / "dangling.png"));
    for (const char* Name : {"real/picture.png", "real/missing.png"}) {
        TPngImage Back;
        Back.ExpandToRGB = false;
        Decode(Back, Read(Name));
        EXPECT_EQ(PixelsOf(Back), PixelsOf(Image)) << Name;
    }
    EXPECT_EQ(Entries(), (std::vector<std::string>{"chain.png", "dangling.png", "link.png", "real",
                                                   "real/missing.png", "real/picture.png"}));
}

TEST_F(Files, TargetsThatCannotBeCreatedRaiseTheCreationError) {
    fs::create_directory(FDir / "folder");
    TPngImage Image;
    MakeDecoded(Image, 2, 2, 3, 8, 2);
    Record(Image);
    // Two ways to fail: the folder of the file does not exist, or the name already belongs to a
    // folder.
    for (const std::string& Name : {Path("absent/picture.png"), Path("folder")}) {
        try {
            Image.SaveToFile(Name);
            FAIL() << "created " << Name;
        } catch (const EFCreateError& E) {
            EXPECT_NE(std::string(E.what()).find(Name), std::string::npos) << E.what();
        }
    }
    // The target is tried before encoding begins, so not even the starting event is sent. The
    // listing shows that the failed attempts left nothing behind.
    EXPECT_TRUE(Events.empty());
    EXPECT_EQ(Entries(), std::vector<std::string>{"folder"});
}

TEST_F(Files, AFailedSaveLeavesTheOldFileAndNoOther) {
    const Bytes Old = {'o', 'l', 'd'};
    Write("picture.png", Old);
    TPngImage Image;
    MakeDecoded(Image, 2, 2, 3, 8, 2);
    // Fails once the whole datastream has been written.
    Image.OnProgress = [](TObject*, TProgressStage Stage, uint8_t, bool, const TRect&,
                          const std::string&) {
        // The ending event is the latest point at which a handler can fail. The old content must
        // still be there, which means that the new file may take its place only after the save has
        // returned without error.
        if (Stage == psEnding)
            throw Exception("stopped");
    };
    EXPECT_THROW(Image.SaveToFile(Path("picture.png")), Exception);
    EXPECT_EQ(Read("picture.png"), Old);
    EXPECT_EQ(Entries(), std::vector<std::string>{"picture.png"});
}

// Runs the same refusals through SaveToFile, where the old file takes the part of the untouched
// stream: its three bytes must remain and no half-written neighbour may stay in the folder.
TEST_P(Refusal, LeavesTheOldFileAndNoOther) {
    const Bytes Old = {'o', 'l', 'd'};
    Write("picture.png", Old);
    TPngImage Image;
    GetParam().Setup(Image);
    Record(Image);
    ExpectRefused([&] { Image.SaveToFile(Path("picture.png")); });
    EXPECT_EQ(Read("picture.png"), Old);
    EXPECT_EQ(Entries(), std::vector<std::string>{"picture.png"});
}

} // namespace
