// The run-time stand-ins that decoding relies on: date-time values, streams, string helpers
// and the replaceable tick counter.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/StrUtils.h"
#include "platform/Stream.h"
#include "platform/StringList.h"
#include "platform/TickCount.h"

namespace {

// Shared by the valid and the impossible dates. The latter leave Expected at 0, and their test
// does not read it.
struct DateCase {
    uint16_t Year, Month, Day;
    double Expected; // days since 1899-12-30
};

TEST(DateTime, EncodeDateCountsDaysFrom30December1899) {
    // 1900 is no leap year: 1 January is day 2, and 31 + 28 days later 1 March is day 61. The
    // first and last years of the accepted range, 1 and 9999, are covered too.
    const DateCase Cases[] = {
        {1899, 12, 30, 0},     {1899, 12, 29, -1},  {1900, 1, 1, 2},
        {1900, 3, 1, 61},      {2000, 1, 1, 36526}, {2000, 2, 29, 36585},
        {2007, 12, 24, 39440}, {1, 1, 1, -693593},  {9999, 12, 31, 2958465},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Year) + "-" + std::to_string(C.Month) + "-" +
                     std::to_string(C.Day));
        // Whole day counts of this size are exact in a double, so plain equality is enough.
        EXPECT_EQ(EncodeDate(C.Year, C.Month, C.Day), C.Expected);
        uint16_t Y = 0, M = 0, D = 0;
        // Decodes the expected number, not the encoder's result, so an error in one direction
        // cannot hide an error in the other.
        DecodeDate(C.Expected, Y, M, D);
        EXPECT_EQ(Y, C.Year);
        EXPECT_EQ(M, C.Month);
        EXPECT_EQ(D, C.Day);
    }
}

TEST(DateTime, EncodeDateRejectsImpossibleDates) {
    // Zero and one past the end for month and day, 29 February in two common years, and the years
    // just outside 1 to 9999.
    const DateCase Cases[] = {
        {2007, 0, 1, 0},  {2007, 13, 1, 0}, {2007, 1, 0, 0}, {2007, 4, 31, 0}, {2007, 2, 29, 0},
        {1900, 2, 29, 0}, {2007, 1, 32, 0}, {0, 1, 1, 0},    {10000, 1, 1, 0},
    };
    for (const auto& C : Cases) {
        // The numbers are not padded, so the message has to contain the date in the form
        // 2007-2-29.
        const std::string Label =
            std::to_string(C.Year) + "-" + std::to_string(C.Month) + "-" + std::to_string(C.Day);
        SCOPED_TRACE(Label);
        try {
            EncodeDate(C.Year, C.Month, C.Day);
            ADD_FAILURE() << "accepted";
        } catch (const EConvertError& E) {
            // The message names the rejected value.
            EXPECT_NE(std::string(E.what()).find(Label), std::string::npos) << E.what();
        }
    }
}

TEST(DateTime, EncodeTimeIsTheFractionOfADay) {
    // Halves and quarters of a day are exact in binary and compare exactly; 49530 / 86400 is not,
    // so that check allows for rounding.
    EXPECT_EQ(EncodeTime(0, 0, 0, 0), 0.0);
    EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
    EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
    EXPECT_DOUBLE_EQ(EncodeTime(13, 45, 30, 0), (13 * 3600 + 45 * 60 + 30) / 86400.0);
    // The last millisecond must stay below 1, or adding it to a date would give the next day.
    EXPECT_LT(EncodeTime(23, 59, 59, 999), 1.0);

    struct TimeCase {
        uint16_t H, M, S, Ms;
    };
    // Each case puts one field just past its largest value and leaves the others at 0, so each
    // limit is tested alone. Second 60 is refused, so there are no leap seconds.
    for (const TimeCase C : {TimeCase{24, 0, 0, 0}, TimeCase{0, 60, 0, 0}, TimeCase{0, 0, 60, 0},
                             TimeCase{0, 0, 0, 1000}}) {
        SCOPED_TRACE(std::to_string(C.H) + ":" + std::to_string(C.M) + ":" + std::to_string(C.S) +
                     "." + std::to_string(C.Ms));
        EXPECT_THROW(EncodeTime(C.H, C.M, C.S, C.Ms), EConvertError);
    }
}

TEST(DateTime, DecodeSplitsDateAndTimeOfDay) {
    struct Case {
        uint16_t Y, Mo, D, H, Mi, S, Ms;
    };
    const Case Cases[] = {
        {2007, 12, 24, 13, 45, 30, 0}, {1999, 12, 31, 23, 59, 59, 999}, {2000, 2, 29, 0, 0, 0, 1},
        {1899, 12, 30, 0, 0, 0, 0},    {2038, 1, 19, 3, 14, 7, 500},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Y) + "-" + std::to_string(C.Mo) + "-" + std::to_string(C.D));
        // The sum is rounded to the nearest double, so the fraction can come out slightly low. A
        // decoder that merely cut it off could turn .999 into .998, which the comparison of
        // milliseconds would show.
        const TDateTime Value = EncodeDate(C.Y, C.Mo, C.D) + EncodeTime(C.H, C.Mi, C.S, C.Ms);
        uint16_t Y, Mo, D, H, Mi, S, Ms;
        DecodeDate(Value, Y, Mo, D);
        DecodeTime(Value, H, Mi, S, Ms);
        EXPECT_EQ((std::array<uint16_t, 7>{Y, Mo, D, H, Mi, S, Ms}),
                  (std::array<uint16_t, 7>{C.Y, C.Mo, C.D, C.H, C.Mi, C.S, C.Ms}));
    }
    // Before the epoch the fraction still counts forward from the day's midnight:
    // -1.25 is 29 December 1899, 06:00.
    uint16_t Y, Mo, D, H, Mi, S, Ms;
    // The day is the number cut toward zero, -1, and the time is the size of the fraction, 0.25 x
    // 24 = 6 hours. The plain sum used in the loop fails before the epoch: -1 + 0.25 is -0.75,
    // which reads as 18:00 on 30 December.
    DecodeDate(-1.25, Y, Mo, D);
    DecodeTime(-1.25, H, Mi, S, Ms);
    EXPECT_EQ((std::array<uint16_t, 7>{Y, Mo, D, H, Mi, S, Ms}),
              (std::array<uint16_t, 7>{1899, 12, 29, 6, 0, 0, 0}));
}

TEST(MemoryStream, ReadWriteSeekAndSize) {
    TMemoryStream S;
    const uint8_t Data[] = {1, 2, 3, 4, 5};
    S.WriteBuffer(Data, sizeof Data);
    EXPECT_EQ(S.Position(), 5);
    EXPECT_EQ(S.Size(), 5);
    EXPECT_EQ(S.Position(), 5); // Size() leaves the position alone

    S.SetPosition(1);
    uint8_t Got[3] = {};
    S.ReadBuffer(Got, 3);
    EXPECT_EQ((std::array<uint8_t, 3>{Got[0], Got[1], Got[2]}), (std::array<uint8_t, 3>{2, 3, 4}));
    EXPECT_EQ(S.Position(), 4);

    // A partial read reports what it moved; reading at the end moves nothing.
    EXPECT_EQ(S.Read(Got, 3), 1u);
    EXPECT_EQ(Got[0], 5);
    EXPECT_EQ(S.Read(Got, 3), 0u);

    // Writing past the end grows the stream; the gap reads as zeros.
    S.Seek(2, TSeekOrigin::soEnd);
    S.WriteBuffer(Data, 1);
    EXPECT_EQ(S.Size(), 8);
    EXPECT_EQ(S.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 1}));

    EXPECT_EQ(S.Seek(-3, TSeekOrigin::soCurrent), 5);
    // Shrinking below the position pulls it back to the new end, here from 5 to 2.
    S.SetSize(2);
    EXPECT_EQ(S.Position(), 2);
    EXPECT_EQ(S.Size(), 2);
}

TEST(MemoryStream, ShortReadAndBadSeekRaiseStreamErrors) {
    const uint8_t Data[] = {1, 2, 3, 4};
    TMemoryStream S(Data, sizeof Data);
    // Leaves 4 - 1 = 3 bytes, the number that the message must report as available.
    S.SetPosition(1);
    uint8_t Buffer[10];
    try {
        S.ReadBuffer(Buffer, 10);
        FAIL() << "short read accepted";
    } catch (const EReadError& E) {
        EXPECT_STREQ(E.what(), "Stream read error: 10 bytes requested, 3 available");
    }
    // Both seeks come to position -1, the second as 4 - 5. Positions before the start are refused,
    // though those past the end are allowed.
    EXPECT_THROW(S.Seek(-1, TSeekOrigin::soBeginning), EStreamError);
    EXPECT_THROW(S.Seek(-5, TSeekOrigin::soEnd), EStreamError);
}

class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folders.
        FDir = std::filesystem::temp_directory_path() /
               ("pngimage_platform_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(FDir);
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }
    // Only builds the name and creates nothing, which the tests for missing files rely on.
    std::string Path(const std::string& Name) const { return (FDir / Name).string(); }

    std::filesystem::path FDir;
};

TEST_F(FileStreamTest, CreateWriteReopenRead) {
    const uint8_t Data[] = {10, 20, 30, 40};
    {
        // The inner blocks close each stream before its file is opened again or measured.
        TFileStream Out(Path("a.bin"), fmCreate);
        Out.WriteBuffer(Data, sizeof Data);
        EXPECT_EQ(Out.Size(), 4);
    }
    {
        // The create mode empties an existing file.
        TFileStream Out(Path("b.bin"), fmCreate);
        Out.WriteBuffer(Data, sizeof Data);
    }
    { TFileStream Empty(Path("b.bin"), fmCreate); }
    EXPECT_EQ(std::filesystem::file_size(Path("b.bin")), 0u);

    TFileStream In(Path("a.bin"), fmOpenRead);
    EXPECT_EQ(In.Size(), 4);
    In.SetPosition(2);
    uint8_t Got[2];
    In.ReadBuffer(Got, 2);
    EXPECT_EQ(Got[0], 30);
    EXPECT_EQ(Got[1], 40);
    EXPECT_THROW(In.ReadBuffer(Got, 1), EReadError);
    // A read-only stream refuses writes with the write error.
    EXPECT_THROW(In.WriteBuffer(Data, 1), EWriteError);
}

// The bytes read ahead belong to the reader: positions, seeks and writes see the stream where
// the reader stands, on both sides of a buffer's end.
TEST_F(FileStreamTest, ReadAheadKeepsThePositionOfTheReader) {
    // One and a half buffers, so the data crosses one buffer's end and stops in the middle of the
    // next.
    std::vector<uint8_t> Data(3 * TFileStream::ReadAheadSize / 2);
    // I * 7 alone would repeat after 256 bytes. The I / 251 term shifts the pattern, so a read
    // that is 256 bytes off shows.
    for (size_t I = 0; I < Data.size(); ++I)
        Data[I] = uint8_t(I * 7 + I / 251);
    {
        TFileStream Out(Path("data.bin"), fmCreate);
        Out.WriteBuffer(Data.data(), Data.size());
    }
    TFileStream In(Path("data.bin"), fmOpenReadWrite);
    // Checks the position, then reads one byte and so moves one on. Data is captured by reference,
    // so a byte changed later in the test counts as the expected one.
    const auto ByteAt = [&](int64_t Expected) {
        EXPECT_EQ(In.Position(), Expected);
        uint8_t Got = 0;
        In.ReadBuffer(&Got, 1);
        return Got == Data[size_t(Expected)];
    };
    EXPECT_TRUE(ByteAt(0));
    // The reader stands at 1, so this leads to 10. Counted from where the file itself stands after
    // filling the buffer, it would lead far beyond.
    In.Seek(9, TSeekOrigin::soCurrent);
    EXPECT_TRUE(ByteAt(10));
    // Across the end of the first buffer.
    std::vector<uint8_t> Span(100);
    // 50 bytes come from the first buffer and 50 from the next, in a single call.
    In.SetPosition(int64_t(TFileStream::ReadAheadSize) - 50);
    In.ReadBuffer(Span.data(), Span.size());
    EXPECT_TRUE(
        std::equal(Span.begin(), Span.end(), Data.begin() + TFileStream::ReadAheadSize - 50));
    EXPECT_TRUE(ByteAt(int64_t(TFileStream::ReadAheadSize) + 50));
    In.Seek(-1, TSeekOrigin::soEnd);
    EXPECT_TRUE(ByteAt(int64_t(Data.size()) - 1));
    EXPECT_THROW(In.ReadBuffer(Span.data(), 1), EReadError);

    // A write after a read lands where the reader stands.
    In.SetPosition(0);
    EXPECT_TRUE(ByteAt(0));
    // The complement differs from the old byte whatever that was, so the write cannot go
    // unnoticed.
    const uint8_t Mark = uint8_t(~Data[1]);
    In.WriteBuffer(&Mark, 1);
    EXPECT_EQ(In.Position(), 2);
    Data[1] = Mark;
    // In is still open here, so the written byte must have reached the file already. Comparing the
    // whole file also shows a write that landed after the bytes read ahead.
    std::ifstream Back(Path("data.bin"), std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(Back), {}), Data);
}

TEST_F(FileStreamTest, OpenAndCreateFailuresNameTheFile) {
    const std::string Missing = Path("missing.png");
    try {
        TFileStream S(Missing, fmOpenRead);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& E) {
        EXPECT_NE(std::string(E.what()).find(Missing), std::string::npos) << E.what();
    }
    // Creating a file does not create its parent folders, so this fails even with write access.
    const std::string Unmakeable = Path("no/such/dir/out.png");
    try {
        TFileStream S(Unmakeable, fmCreate);
        FAIL() << "created a file in a missing folder";
    } catch (const EFCreateError& E) {
        EXPECT_NE(std::string(E.what()).find(Unmakeable), std::string::npos) << E.what();
    }
}

TEST(StrUtils, CompareTextFoldsAsciiLettersOnly) {
    struct Case {
        const char* A;
        const char* B;
        int Sign;
    };
    const Case Cases[] = {
        {"Title", "TITLE", 0},
        {"title", "Title", 0},
        {"", "", 0},
        {"Author", "Title", -1},
        {"Titles", "Title", 1},
        {"Tit", "Title", -1},
        // Letters compare as upper case, so '[' (after 'Z') sorts after 'a'.
        {"[", "a", 1},
        {"_", "A", 1},
        // Bytes beyond ASCII are compared as they are, not folded.
        {"\xE4", "\xC4", 1},
        {"\xC4", "\xE4", -1},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(C.A) + " vs " + C.B);
        const int R = CompareText(C.A, C.B);
        // Only the sign of the result counts, so its size is reduced to -1, 0 or 1.
        EXPECT_EQ((R > 0) - (R < 0), C.Sign);
    }
}

TEST(StrUtils, TrimRemovesControlCharactersAndBlanksAtBothEnds) {
    struct Case {
        std::string In, Out;
    };
    // The string with control characters needs its explicit length of 5, as it would otherwise end
    // at its leading NUL.
    const Case Cases[] = {
        {"  Title \t\r\n", "Title"},
        {"a b", "a b"},
        {"   ", ""},
        {"", ""},
        {std::string("\0\x01x\x1f ", 5), "x"},
        // Bytes above 127 are text, not blanks.
        {"\xA0x\xFF", "\xA0x\xFF"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(Trim(C.In), C.Out) << '"' << C.In << '"';
}

TEST(StrUtils, IntToStr) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(-1), "-1");
    EXPECT_EQ(IntToStr(8194), "8194");
    EXPECT_EQ(IntToStr(4294967295LL), "4294967295");
    // The smallest value has no positive counterpart in 64 bits, so a conversion that negates
    // first would overflow.
    EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
}

TEST(StringList, KeepsOrderAndChecksIndices) {
    TStringList L;
    L.Add("Title=a");
    L.Add("Title=b");
    EXPECT_EQ(L.Count(), 2);
    EXPECT_EQ(L[1], "Title=b");
    // Each line ends in a line feed, the last one included, and equal names are kept side by side.
    EXPECT_EQ(L.Text(), "Title=a\nTitle=b\n");
    EXPECT_THROW(L.Strings(2), Exception);
    EXPECT_THROW(L.Strings(-1), Exception);
    L.Clear();
    EXPECT_EQ(L.Count(), 0);
}

TEST(TickCount, SourceIsReplaceableAndRestorable) {
    uint32_t Now = 12345;
    // The source reads Now by reference, so it must be replaced before the test ends and Now is
    // gone. The call returns the source it displaces, to be put back later.
    TTickCountSource Previous = SetTickCountSource([&] { return Now; });
    EXPECT_EQ(GetTickCount(), 12345u);
    Now = 0xFFFFFFFFu;
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
    TTickCountSource Mine = SetTickCountSource(Previous);
    ASSERT_TRUE(Mine);
    EXPECT_EQ(Mine(), 0xFFFFFFFFu);
    // With no source of its own the counter is monotonic.
    const uint32_t A = GetTickCount();
    const uint32_t B = GetTickCount();
    // The unsigned difference stays right when the counter wraps, for example 1 - 0xFFFFFFFF = 2.
    // If the counter ran backwards, it would be huge and fail the limit.
    EXPECT_LE(uint32_t(B - A), 1000u);
}

} // namespace
