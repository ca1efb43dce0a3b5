// The codec's own image data path against libpng's row reader: the same decode of every
// file, well-formed or damaged, in every field, pixel, message, row callback and progress
// event, with the fast inflater and with zlib alone. Its parts (the filters reversed, the
// rows laid out) against their plain versions.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <typeinfo>
#include <vector>

#include <zlib.h>

#include "codec/PngImage.h"
#include "codec/deflate/ImageDataInflater.h"
#include "codec/libpng/OwnImageData.h"
#include "codec/pixels/ExpandRow.h"
#include "codec/pixels/ProgressThrottle.h"
#include "codec/pixels/Unfilter.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"
#include "support/Corpus.h"
#include "support/Noise.h"
#include "support/PngFixture.h"

namespace {

// With PNGIMAGE_CHECKPOINT_EVERY_BLOCK set (a CTest entry of its own), every test here runs
// with a checkpoint at every block, so that each fall-back to zlib starts at one.
[[maybe_unused]] const bool EveryBlock = [] {
    const bool Set = std::getenv("PNGIMAGE_CHECKPOINT_EVERY_BLOCK") != nullptr;
    if (Set)
        SetImageDataCheckpointBytes(1);
    return Set;
}();

enum class TPath { Libpng, OwnFast, OwnZlib };
const TPath OwnPaths[] = {TPath::OwnFast, TPath::OwnZlib};

const char* NameOf(TPath P) {
    return P == TPath::Libpng ? "libpng" : P == TPath::OwnFast ? "own, fast" : "own, zlib";
}

Bytes Time(uint16_t Year, uint8_t Month, uint8_t Day, uint8_t Hour, uint8_t Minute,
           uint8_t Second) {
    Bytes B = Be16(Year);
    B.insert(B.end(), {Month, Day, Hour, Minute, Second});
    return B;
}

thread_local std::vector<std::string>* Log = nullptr;

void LogRow(png_struct_def*, uint32_t Row, int Pass) {
    Log->push_back("row " + std::to_string(Row) + " pass " + std::to_string(Pass));
}

// Cancel: a progress handler that fails at its fourth event, as a host cancels a load.
enum class THooks { None, ReadRow, Progress, Cancel };

struct TOutcome {
    std::string Verdict;
    std::string Fields;
    std::vector<std::string> Events;
    Bytes Pixels; // successful decodes only: a failed one leaves rows unwritten
    Bytes Buffer; // every row, written or not
    bool TookOwnPath = false;
};

std::string FieldsOf(const TPngImage& I) {
    std::string S;
    auto Add = [&](const char* Name, auto Value) {
        S += Name;
        S += '=';
        S += std::to_string(Value);
        S += ' ';
    };
    Add("Width", I.Width);
    Add("Height", I.Height);
    Add("BitDepth", I.BitDepth);
    Add("ColorType", I.ColorType);
    Add("Interlace", I.InterlaceType);
    Add("Compression", I.CompressionType);
    Add("Filter", I.FilterType);
    Add("Background", I.BackgroundColor);
    Add("HasBackground", int(I.HasBackground));
    Add("PaletteCount", I.PaletteCount);
    for (int P = 0; P < I.PaletteCount; ++P)
        Add("P", I.Palette[P].red << 16 | I.Palette[P].green << 8 | I.Palette[P].blue);
    Add("FileGamma", I.FileGamma);
    Add("ScreenGamma", I.ScreenGamma);
    Add("RowBytes", I.RowBytes);
    Add("Channels", I.Channels);
    Add("PassCount", I.PassCount);
    Add("TimeStamp", I.TimeStamp);
    S += "Title=" + I.Title + " Author=" + I.Author + " Description=" + I.Description;
    for (int L = 0; L < I.Texts.Count(); ++L)
        S += " [" + I.Texts[L] + "]";
    return S;
}

TOutcome Decode(const Bytes& Png, TPath Path, bool ExpandToRGB = true, THooks Hooks = THooks::None,
                uint64_t MaxMetadataBytes = 0) {
    const bool WasOwn = SetOwnImageDataPath(Path != TPath::Libpng);
    SetFastInflater(Path == TPath::OwnFast);
    TOutcome Out;
    uint32_t Tick = 5000;
    // Every reading of the clock moves it on by 7 ms: the throttle lets an event through now
    // and then, at rows that depend on how often the decode looks at the clock.
    const TTickCountSource Saved = SetTickCountSource([&Tick] { return Tick += 7; });
    TProgressThrottle::SetLastOfThread(0);
    {
        TPngImage Image;
        Image.ExpandToRGB = ExpandToRGB;
        Image.MaxMetadataBytes = MaxMetadataBytes;
        Log = &Out.Events;
        if (Hooks == THooks::ReadRow)
            Image.OnReadRow = LogRow;
        if (Hooks == THooks::Progress || Hooks == THooks::Cancel)
            Image.OnProgress = [&Out, Hooks](TObject*, TProgressStage Stage, uint8_t Percent, bool,
                                             const TRect&, const std::string& Msg) {
                Out.Events.push_back(std::to_string(int(Stage)) + " " + std::to_string(Percent) +
                                     " " + Msg);
                if (Hooks == THooks::Cancel && Out.Events.size() == 4)
                    throw Exception("cancelled");
            };
        try {
            TMemoryStream Stream(Png.data(), Png.size());
            Image.LoadFromStream(Stream);
            Out.Verdict = "decoded, stream at " + std::to_string(Stream.Position());
            for (uint32_t Y = 0; Y < Image.Height; ++Y)
                Out.Pixels.insert(Out.Pixels.end(), Image.RowPointers[Y],
                                  Image.RowPointers[Y] + Image.RowBytes);
        } catch (const Exception& E) {
            Out.Verdict = std::string(typeid(E).name()) + ": " + E.what();
        }
        Out.Fields = FieldsOf(Image);
        if (Image.Pixels != nullptr && Image.RowPointers != nullptr)
            for (uint32_t Y = 0; Y < Image.Height; ++Y)
                Out.Buffer.insert(Out.Buffer.end(), Image.RowPointers[Y],
                                  Image.RowPointers[Y] + Image.RowBytes);
        Out.TookOwnPath = LastDecodeTookOwnImageDataPath();
        Log = nullptr;
    }
    SetTickCountSource(Saved);
    SetOwnImageDataPath(WasOwn);
    SetFastInflater(false);
    return Out;
}

// The own paths give what libpng's row reader gives; TakesIt says whether they should
// have taken the file at all.
void ExpectSameDecode(const Bytes& Png, bool ExpandToRGB, THooks Hooks, bool TakesIt,
                      uint64_t MaxMetadataBytes = 0) {
    const TOutcome Ref = Decode(Png, TPath::Libpng, ExpandToRGB, Hooks, MaxMetadataBytes);
    EXPECT_FALSE(Ref.TookOwnPath);
    for (TPath Path : OwnPaths) {
        SCOPED_TRACE(NameOf(Path));
        const TOutcome Own = Decode(Png, Path, ExpandToRGB, Hooks, MaxMetadataBytes);
        EXPECT_EQ(Own.TookOwnPath, TakesIt);
        EXPECT_EQ(Own.Verdict, Ref.Verdict);
        EXPECT_EQ(Own.Fields, Ref.Fields);
        EXPECT_EQ(Own.Events, Ref.Events)
            << Own.Events.size() << " events against " << Ref.Events.size();
        EXPECT_TRUE(Own.Pixels == Ref.Pixels) << "pixels differ";
    }
}

// PNG standard 9: each row filtered by the type given, from the row above as stored; each
// Adam7 pass on its own.
Bytes FilteredScanlines(const RawImage& Image, const std::vector<uint8_t>& Filters) {
    if (Image.Interlace != 0) {
        Bytes Out;
        for (const RawImage& Pass : Adam7Passes(Image)) {
            const Bytes Part = FilteredScanlines(Pass, Filters);
            Out.insert(Out.end(), Part.begin(), Part.end());
        }
        return Out;
    }
    const size_t Bpp = std::max<size_t>(1, SamplesPerPixel(Image.ColorType) * Image.BitDepth / 8);
    Bytes Out;
    Bytes Zero(Image.Rows.empty() ? 0 : Image.Rows[0].size(), 0);
    for (size_t Y = 0; Y < Image.Rows.size(); ++Y) {
        const Bytes& Row = Image.Rows[Y];
        const Bytes& Up = Y > 0 ? Image.Rows[Y - 1] : Zero;
        const uint8_t F = Filters[Y % Filters.size()];
        Out.push_back(F);
        for (size_t I = 0; I < Row.size(); ++I) {
            const int A = I >= Bpp ? Row[I - Bpp] : 0, B = Up[I], C = I >= Bpp ? Up[I - Bpp] : 0;
            int Pred = 0;
            if (F == 1)
                Pred = A;
            else if (F == 2)
                Pred = B;
            else if (F == 3)
                Pred = (A + B) / 2;
            else if (F == 4) {
                const int P = A + B - C, PA = std::abs(P - A), PB = std::abs(P - B),
                          PC = std::abs(P - C);
                Pred = PA <= PB && PA <= PC ? A : PB <= PC ? B : C;
            }
            Out.push_back(uint8_t(Row[I] - Pred));
        }
    }
    return Out;
}

RawImage Noisy(uint32_t Width, uint32_t Height, uint8_t Depth, uint8_t Type, uint32_t Seed,
               int PaletteEntries = 256) {
    TNoise Noise(Seed);
    RawImage Image;
    Image.Width = Width;
    Image.Height = Height;
    Image.BitDepth = Depth;
    Image.ColorType = Type;
    for (uint32_t Y = 0; Y < Height; ++Y) {
        Bytes Row(StoredRowBytes(Width, Depth, Type));
        for (auto& B : Row) // smooth enough to compress, with some noise
            B = uint8_t((Y * 3 + (&B - Row.data()) * 5) / 4 + (Noise.Next() % 5));
        if (Type == 3)
            for (auto& B : Row)
                B = uint8_t(B % PaletteEntries);
        Image.Rows.push_back(Row);
    }
    return Image;
}

// A datastream around the given zlib stream, in IDAT chunks of the sizes given (the rest in
// one more), with other chunks where the case puts them.
struct TFile {
    RawImage Image;
    Bytes Plte, Trns, Gama;
    Bytes Stream;                                  // the zlib stream of the image data
    std::vector<size_t> Split;                     // IDAT sizes, the rest in one more chunk
    std::vector<Chunk> BeforeIdat, AfterIdat;      // AfterIdat before IEND
    std::vector<std::pair<size_t, Chunk>> Between; // after the Nth IDAT chunk

    Bytes Build() const {
        Bytes Out = PngSignature();
        AppendChunk(
            Out, "IHDR",
            Ihdr(Image.Width, Image.Height, Image.BitDepth, Image.ColorType, Image.Interlace));
        if (!Gama.empty())
            AppendChunk(Out, "gAMA", Gama);
        if (!Plte.empty())
            AppendChunk(Out, "PLTE", Plte);
        if (!Trns.empty())
            AppendChunk(Out, "tRNS", Trns);
        for (const Chunk& C : BeforeIdat)
            AppendChunk(Out, C.Type, C.Data, !C.CrcValid);
        size_t At = 0, N = 0;
        auto Emit = [&](size_t Size) {
            AppendChunk(Out, "IDAT", Bytes(Stream.begin() + At, Stream.begin() + At + Size));
            At += Size;
            ++N;
            for (const auto& [After, C] : Between)
                if (After == N)
                    AppendChunk(Out, C.Type, C.Data, !C.CrcValid);
        };
        for (size_t S : Split)
            Emit(std::min(S, Stream.size() - At));
        if (At < Stream.size() || Split.empty())
            Emit(Stream.size() - At);
        for (const Chunk& C : AfterIdat)
            AppendChunk(Out, C.Type, C.Data, !C.CrcValid);
        AppendChunk(Out, "IEND", {});
        return Out;
    }
};

Bytes Deflated(const Bytes& Raw, int Level, int WindowBits = 15) {
    z_stream Z{};
    deflateInit2(&Z, Level, Z_DEFLATED, WindowBits, 8, Z_DEFAULT_STRATEGY);
    Bytes Out(deflateBound(&Z, uLong(Raw.size())) + 16);
    Z.next_in = const_cast<Bytef*>(Raw.data());
    Z.avail_in = uInt(Raw.size());
    Z.next_out = Out.data();
    Z.avail_out = uInt(Out.size());
    deflate(&Z, Z_FINISH);
    Out.resize(Z.total_out);
    deflateEnd(&Z);
    return Out;
}

TFile Rgb8File(uint32_t Width = 37, uint32_t Height = 23, uint8_t Interlace = 0) {
    TFile F;
    F.Image = Noisy(Width, Height, 8, 2, 99);
    F.Image.Interlace = Interlace;
    F.Stream = Deflated(FilteredScanlines(F.Image, {0, 1, 2, 3, 4}), 6);
    return F;
}

Chunk TextChunk(const std::string& Key, const std::string& Value) {
    return MakeChunk("tEXt", Text(Key, Value));
}

// Every shape, with and without tRNS and gamma, expanded or kept, narrow and wide, every
// filter type, not interlaced and Adam7 (with empty passes where the image is small).
TEST(ImageDataPath, EveryShapeDecodesAsLibpngDecodesIt) {
    struct TShape {
        uint8_t Type, Depth;
        bool Taken;
    };
    const TShape Shapes[] = {{0, 8, true},  {0, 16, true}, {2, 8, true},  {2, 16, true},
                             {3, 8, true},  {4, 8, true},  {4, 16, true}, {6, 8, true},
                             {6, 16, true}, {0, 1, true},  {0, 2, true},  {0, 4, true},
                             {3, 1, true},  {3, 2, true},  {3, 4, true}};
    for (const TShape& S : Shapes)
        for (uint32_t Width : {1u, 2u, 5u, 33u})
            for (int Variant = 0; Variant < 8; ++Variant) {
                const uint8_t Interlace = (Variant & 4) != 0 ? 1 : 0;
                const bool WithTrns = (Variant & 1) != 0 && MayHaveTrns(S.Type);
                const bool WithGamma = (Variant & 2) != 0;
                SCOPED_TRACE("type " + std::to_string(S.Type) + " depth " +
                             std::to_string(S.Depth) + " width " + std::to_string(Width) +
                             " variant " + std::to_string(Variant));
                TFile F;
                const uint32_t Height = Interlace != 0 && Width == 33 ? 2 : 11;
                F.Image = Noisy(Width, Height, S.Depth, S.Type, Width * 7 + S.Type, 37);
                F.Image.Interlace = Interlace;
                F.Stream = Deflated(FilteredScanlines(F.Image, {4, 0, 1, 2, 3}), 6);
                if (S.Type == 3) {
                    TNoise N(S.Depth);
                    for (int I = 0; I < 3 * 37; ++I)
                        F.Plte.push_back(N.NextByte());
                }
                if (WithTrns) {
                    const Bytes& Row = F.Image.Rows[Height / 3];
                    if (S.Type == 3)
                        F.Trns = {0, 128, 255, 7, 200}; // shorter than the palette
                    else if (S.Type == 0)               // a grey level that occurs
                        F.Trns = Be16(S.Depth == 16 ? uint16_t(Row[0] << 8 | Row[1])
                                                    : uint16_t(Row[0] & ((1 << S.Depth) - 1)));
                    else if (S.Depth == 8)
                        F.Trns = {0, Row[0], 0, Row[1], 0, Row[2]};
                    else
                        F.Trns = {Row[0], Row[1], Row[2], Row[3], Row[4], Row[5]};
                }
                if (WithGamma)
                    F.Gama = Be32(S.Depth == 16 ? 100000 : 45455);
                const Bytes Png = F.Build();
                for (bool Expand : {true, false})
                    ExpectSameDecode(Png, Expand, THooks::None, S.Taken);
            }
}

// Palette indices past the palette's entries: libpng shows them black and opaque.
TEST(ImageDataPath, IndicesPastThePalette) {
    TFile F;
    F.Image = Noisy(19, 7, 8, 3, 5, 256);
    F.Stream = Deflated(FilteredScanlines(F.Image, {1, 4}), 6);
    F.Plte = Bytes(3 * 10, 77);
    for (bool Trns : {false, true}) {
        F.Trns = Trns ? Bytes{10, 20} : Bytes{};
        for (bool Expand : {true, false})
            ExpectSameDecode(F.Build(), Expand, THooks::None, true);
    }
}

// Row callbacks and throttled progress events: the same rows, numbers and percentages; the
// image data large enough to span several of the blocks the path keeps it in.
TEST(ImageDataPath, RowCallbacksAndProgressInTheSameOrder) {
    for (uint8_t Interlace : {0, 1}) {
        SCOPED_TRACE(Interlace);
        TFile F = Rgb8File(300, 300, Interlace);
        ASSERT_GT(F.Stream.size(), 150000u);
        F.Split = {1000, 17, 0, 5000};
        for (THooks H : {THooks::ReadRow, THooks::Progress})
            ExpectSameDecode(F.Build(), true, H, true);
    }
}

// Damaged, short and long image data: the same verdict and message at the same row, for
// every way of cutting the stream into chunks.
void ExpectDamageFailsAsInLibpng(uint8_t Interlace) {
    const TFile Base = Rgb8File(37, 23, Interlace);
    const Bytes Raw = FilteredScanlines(Base.Image, {0, 1, 2, 3, 4});
    const size_t Size = Base.Stream.size();
    struct TCase {
        const char* Name;
        Bytes Stream;
    };
    std::vector<TCase> Cases;
    auto Damaged = [&](const char* Name, auto Change) {
        Bytes S = Base.Stream;
        Change(S);
        Cases.push_back({Name, S});
    };
    Cases.push_back({"well formed", Base.Stream});
    Cases.push_back({"too little data", Deflated(Bytes(Raw.begin(), Raw.end() - 40), 6)});
    Cases.push_back({"too much data", Deflated(
                                          [&] {
                                              Bytes More = Raw;
                                              More.insert(More.end(), 3000, 0);
                                              return More;
                                          }(),
                                          6)});
    Cases.push_back({"stored blocks", Deflated(Raw, 0)});
    Cases.push_back({"small window", Deflated(Raw, 9, 9)});
    Damaged("wrong Adler-32", [](Bytes& S) { S.back() ^= 1; });
    Damaged("no Adler-32", [](Bytes& S) { S.resize(S.size() - 4); });
    Damaged("half an Adler-32", [](Bytes& S) { S.resize(S.size() - 2); });
    Damaged("cut inside the deflate data", [](Bytes& S) { S.resize(S.size() - 30); });
    Damaged("bad code", [&](Bytes& S) { S[Size / 2] ^= 0xA5; });
    Damaged("bad block type", [](Bytes& S) { S[2] |= 0x06; });
    Damaged("bad zlib header", [](Bytes& S) { S[1] ^= 1; });
    Damaged("window over 32 KiB", [](Bytes& S) { S[0] = 0x88, S[1] = 0x1C; });
    Damaged("header names a smaller window", [](Bytes& S) { S[0] = 0x18, S[1] = 0x19; });
    Damaged("preset dictionary", [](Bytes& S) { S[0] = 0x78, S[1] = 0xBB; });
    Damaged("bad filter type", [&](Bytes& S) {
        Bytes R = Raw;
        // The third filter byte of the first pass, or of the image.
        R[Interlace != 0 ? 2 * (5 * 3 + 1) : (Base.Image.Rows[0].size() + 1) * 9] = 5;
        S = Deflated(R, 6);
    });
    const std::vector<std::vector<size_t>> Splits = {{},         {Size - 4},   {Size - 2},
                                                     {Size - 1}, {1, 1, 0, 7}, {100, 0, 0, 100}};
    for (const TCase& C : Cases)
        for (const auto& Split : Splits) {
            SCOPED_TRACE(std::string(C.Name) + ", split " + std::to_string(Split.size()) +
                         (Split.empty() ? "" : " first " + std::to_string(Split[0])));
            TFile F = Base;
            F.Stream = C.Stream;
            F.Split = Split;
            F.AfterIdat = {TextChunk("After", "x")};
            ExpectSameDecode(F.Build(), true, THooks::ReadRow, true);
        }
}

TEST(ImageDataPath, DamagedImageDataFailsAsInLibpng) {
    for (uint8_t Interlace : {0, 1}) {
        SCOPED_TRACE(Interlace != 0 ? "Adam7" : "not interlaced");
        ExpectDamageFailsAsInLibpng(Interlace);
    }
}

// The zlib stream of Raw, fully flushed at each of the offsets given (ascending): where each
// flush ends in the stream goes to Ends, so that a block of its own starts there.
Bytes DeflatedWithFlushes(const Bytes& Raw, const std::vector<size_t>& At,
                          std::vector<size_t>& Ends) {
    z_stream Z{};
    deflateInit(&Z, 6);
    Bytes Out(deflateBound(&Z, uLong(Raw.size())) + 64 * (At.size() + 1));
    Z.next_in = const_cast<Bytef*>(Raw.data());
    Z.next_out = Out.data();
    Z.avail_out = uInt(Out.size());
    size_t From = 0;
    for (size_t To : At) {
        Z.avail_in = uInt(To - From);
        deflate(&Z, Z_FULL_FLUSH);
        Ends.push_back(Z.total_out);
        From = To;
    }
    Z.avail_in = uInt(Raw.size() - From);
    deflate(&Z, Z_FINISH);
    Out.resize(Z.total_out);
    deflateEnd(&Z);
    return Out;
}

// Adam7 image data where the fast inflater gives way to zlib at a pass boundary or inside a
// pass: a bad block right after a pass's last row, after a row or inside one; a bad filter
// type on a pass's first row or inside a pass. zlib goes on from the rows the fast inflater
// gave, with the row sizes of the pass it is in.
TEST(ImageDataPath, Adam7FallsBackToZlibAtAndInsidePasses) {
    TFile Base = Rgb8File(61, 45, 1);
    const Bytes Raw = FilteredScanlines(Base.Image, {0, 1, 2, 3, 4});
    std::vector<size_t> Starts, RowBytes; // of each pass in the filtered rows
    size_t End = 0;
    for (const RawImage& Pass : Adam7Passes(Base.Image)) {
        Starts.push_back(End);
        RowBytes.push_back(Pass.Rows[0].size() + 1);
        End += Pass.Rows.size() * RowBytes.back();
    }
    ASSERT_EQ(Starts.size(), 7u);
    const std::vector<size_t> Flushes = {Starts[1],
                                         Starts[2],
                                         Starts[3],
                                         Starts[4],
                                         Starts[5],
                                         Starts[5] + 3 * RowBytes[5],
                                         Starts[5] + 4 * RowBytes[5] + 7,
                                         Starts[6]};
    std::vector<size_t> Ends;
    const Bytes Flushed = DeflatedWithFlushes(Raw, Flushes, Ends);
    // The first IDAT chunk ending where a block starts has the fast inflater give the rows
    // before it; ending elsewhere, the fast inflater may meet the damage before it gives one.
    struct TCase {
        std::string Name;
        Bytes Stream;
        std::vector<std::vector<size_t>> Splits;
    };
    const std::vector<size_t> Apart = {Ends[4] + 1, 0, 9};
    std::vector<TCase> Cases = {{"well formed", Flushed, {{}, Apart}}};
    for (size_t I = 0; I < Ends.size(); ++I) {
        Bytes S = Flushed;
        S[Ends[I]] = 0x07; // the last block, of the reserved type
        Cases.push_back({"bad block at " + std::to_string(Flushes[I]), S, {{}, {Ends[I]}}});
    }
    for (size_t At : {Starts[1], Starts[3], Starts[5] + 2 * RowBytes[5], Starts[6]}) {
        Bytes R = Raw;
        R[At] = 5;
        Cases.push_back({"bad filter type at " + std::to_string(At), Deflated(R, 6), {{}, Apart}});
    }
    for (const TCase& C : Cases)
        for (const std::vector<size_t>& Split : C.Splits) {
            SCOPED_TRACE(C.Name + ", split " + std::to_string(Split.size()));
            TFile F = Base;
            F.Stream = C.Stream;
            F.Split = Split;
            F.AfterIdat = {TextChunk("After", "x")};
            for (THooks H : {THooks::ReadRow, THooks::Progress})
                ExpectSameDecode(F.Build(), true, H, true);
        }
}

// Images laid out a band at a time on a worker (forced here for every size), Adam7 ones pass
// row by pass row: the pixels, callbacks and events of libpng's reader, and after a failure,
// found by the path or by libpng (a CRC error), the rows libpng's reader had made (as many as
// it reported) and their callbacks before the failure.
TEST(ImageDataPath, RowsLaidOutOnAWorkerAsLibpngMakesThem) {
    const uint64_t Saved = SetOwnImageDataBandsFrom(0);
    struct TShape {
        uint8_t Type, Depth;
        bool Gamma;
        uint8_t Interlace;
    };
    const TShape Shapes[] = {{2, 8, false, 0}, {0, 16, true, 0}, {3, 8, false, 0}, {0, 2, false, 0},
                             {6, 8, true, 0},  {2, 8, false, 1}, {0, 2, false, 1}};
    for (const TShape& S : Shapes) {
        TFile Base;
        Base.Image = Noisy(600, 400, S.Depth, S.Type, 3, 37);
        Base.Image.Interlace = S.Interlace;
        // Paeth first: each pass's first row reads the zeros above it.
        Base.Stream = Deflated(FilteredScanlines(Base.Image, {4, 1, 2, 3, 0}), 6);
        if (S.Type == 3)
            for (int I = 0; I < 3 * 37; ++I)
                Base.Plte.push_back(uint8_t(I * 7));
        if (S.Gamma)
            Base.Gama = Be32(45455);
        Base.Split = {20000, 20000};
        const Bytes Raw = FilteredScanlines(Base.Image, {4, 1, 2, 3, 0});
        const Bytes Whole = Base.Build();
        Bytes BadCode = Base.Stream, Short = Deflated(Bytes(Raw.begin(), Raw.end() - 5000), 6);
        BadCode[BadCode.size() / 2] ^= 0x5A;
        Bytes BadCrc = Whole; // of the second IDAT chunk
        for (size_t At = 8, Seen = 0;;) {
            const size_t Length = size_t(BadCrc[At]) << 24 | BadCrc[At + 1] << 16 |
                                  BadCrc[At + 2] << 8 | BadCrc[At + 3];
            if (std::memcmp(&BadCrc[At + 4], "IDAT", 4) == 0 && Seen++ == 1) {
                BadCrc[At + 8 + Length] ^= 1;
                break;
            }
            At += 12 + Length;
        }
        std::vector<Bytes> Cases = {Whole, BadCrc};
        for (const Bytes* Stream : {&BadCode, &Short}) {
            TFile F = Base;
            F.Stream = *Stream;
            Cases.push_back(F.Build());
        }
        for (size_t I = 0; I < Cases.size(); ++I) {
            SCOPED_TRACE("type " + std::to_string(S.Type) + " depth " + std::to_string(S.Depth) +
                         (S.Interlace != 0 ? " Adam7" : "") + " case " + std::to_string(I));
            const TOutcome Ref = Decode(Cases[I], TPath::Libpng, true, THooks::ReadRow);
            const TOutcome Own = Decode(Cases[I], TPath::OwnZlib);
            EXPECT_TRUE(Own.TookOwnPath);
            EXPECT_EQ(Own.Verdict, Ref.Verdict);
            EXPECT_EQ(Own.Fields, Ref.Fields);
            EXPECT_TRUE(Own.Pixels == Ref.Pixels);
            const size_t Made = Ref.Events.size(); // the last row's event is the image's end
            ASSERT_GT(Made, 0u);
            // Adam7: the pass rows made lie among pixels not written yet, which hold whatever
            // the buffer held; the pixels of whole decodes are compared above.
            const size_t Bytes =
                S.Interlace != 0 ? 0 : Made * Ref.Buffer.size() / Base.Image.Height;
            ASSERT_GE(Own.Buffer.size(), Bytes);
            EXPECT_TRUE(
                std::equal(Ref.Buffer.begin(), Ref.Buffer.begin() + Bytes, Own.Buffer.begin()))
                << Made << " rows made";
            for (THooks H : {THooks::ReadRow, THooks::Progress, THooks::Cancel})
                ExpectSameDecode(Cases[I], true, H, true);
        }
    }
    for (uint8_t Interlace : {0, 1}) // one band
        ExpectDamageFailsAsInLibpng(Interlace);
    SetOwnImageDataBandsFrom(Saved);
}

// IDAT chunks out of their run: empty ones between others are nothing; those after another
// chunk are ignored, or leave the image data short.
TEST(ImageDataPath, IdatChunksAroundOtherChunks) {
    const TFile Base = Rgb8File(40, 30);
    const size_t Size = Base.Stream.size();
    const Chunk EmptyIdat = MakeChunk("IDAT", {});
    const Chunk Text = TextChunk("Between", "y");
    const Chunk Garbage = MakeChunk("IDAT", Bytes(50, 0xEE));
    struct TCase {
        const char* Name;
        std::vector<size_t> Split;
        std::vector<std::pair<size_t, Chunk>> Between;
    };
    const TCase Cases[] = {
        {"empty IDAT between others", {100, 200}, {{1, EmptyIdat}, {2, EmptyIdat}}},
        {"empty IDAT after the last", {}, {{1, EmptyIdat}}},
        {"text between IDATs", {100}, {{1, Text}}},
        {"text before the last Adler-32 byte", {Size - 1}, {{1, Text}}},
        {"IDAT with garbage after a text", {}, {{1, Text}, {1, Garbage}}},
        {"IDAT with garbage after the stream", {}, {{1, Garbage}}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TFile F = Base;
        F.Split = C.Split;
        F.Between = C.Between;
        ExpectSameDecode(F.Build(), true, THooks::ReadRow, true);
    }
}

// Chunks libpng handles around the image data: CRC errors, an unknown critical chunk, a
// truncated file, a tIME and texts after the image data, an unknown ancillary chunk.
TEST(ImageDataPath, ChunksAroundTheImageDataAsLibpngReadsThem) {
    TFile Base = Rgb8File(30, 40);
    Base.Split = {300, 300};
    Base.BeforeIdat = {TextChunk("Title", "t"), MakeChunk("prVt", Bytes(20, 1))};
    Base.AfterIdat = {MakeChunk("tIME", Time(2021, 3, 4, 5, 6, 7)),
                      MakeChunk("zTXt", Ztxt("Comment", "after")), MakeChunk("prVt", {})};
    const Bytes Good = Base.Build();
    ExpectSameDecode(Good, true, THooks::ReadRow, true);
    std::vector<Bytes> Cases;
    // Cut inside a single IDAT chunk, which png_read_info reads whole: the header fields,
    // the rows before the cut and their callbacks as in libpng's reader.
    TFile Single = Base;
    Single.Split = {};
    const Bytes Whole = Single.Build();
    for (size_t Keep : {size_t(150), Whole.size() / 3, Whole.size() / 2, Whole.size() - 40})
        Cases.push_back(Bytes(Whole.begin(), Whole.begin() + Keep));
    for (size_t Bad : {size_t(0), size_t(1), size_t(2)}) { // a bad CRC of IDAT 1, 2 or 3
        TFile F = Base;
        F.Split = Bad == 2 ? std::vector<size_t>{0, 2000} : std::vector<size_t>{2000};
        if (Bad == 2) // the first chunk empty
            Bad = 0;
        Bytes Png = F.Build();
        size_t At = 8;
        for (size_t Seen = 0;;) {
            const size_t Length =
                size_t(Png[At]) << 24 | Png[At + 1] << 16 | Png[At + 2] << 8 | Png[At + 3];
            if (std::memcmp(&Png[At + 4], "IDAT", 4) == 0 && Seen++ == Bad) {
                Png[At + 8 + Length] ^= 1;
                break;
            }
            At += 12 + Length;
        }
        Cases.push_back(Png);
    }
    for (size_t Keep : {Good.size() / 3, Good.size() / 2, Good.size() - 20, Good.size() - 1})
        Cases.push_back(Bytes(Good.begin(), Good.begin() + Keep));
    // A chunk libpng does not know, cut short: read in the same pieces, so the stream's
    // message names the same request.
    for (bool Before : {true, false}) {
        TFile F = Base;
        (Before ? F.BeforeIdat : F.AfterIdat).push_back(MakeChunk("prVt", Bytes(5000, 3)));
        const Bytes Png = F.Build();
        const size_t At = Before ? Png.size() / 3 : Png.size() - 4000;
        Cases.push_back(Bytes(Png.begin(), Png.begin() + At));
    }
    for (int Bad : {0, 1, 2}) {
        TFile F = Base;
        if (Bad < 2) {
            F.Between = {{size_t(Bad + 1), MakeChunk("IDAT", Bytes(10, 1), false)}};
        } else {
            F.AfterIdat.insert(F.AfterIdat.begin(), MakeChunk("CRIT", Bytes(4, 0)));
        }
        Cases.push_back(F.Build());
    }
    for (size_t I = 0; I < Cases.size(); ++I) {
        SCOPED_TRACE("case " + std::to_string(I));
        ExpectSameDecode(Cases[I], true, THooks::ReadRow, true);
    }
}

// A large image with chunks of many sizes: whole, and damaged early and late in the stream,
// the rows and their callbacks come out as from libpng.
TEST(ImageDataPath, LargeImages) {
    TFile Base;
    Base.Image = Noisy(1200, 1200, 8, 2, 11);
    Base.Stream = Deflated(FilteredScanlines(Base.Image, {4, 3, 1, 2, 0}), 1);
    Base.Split = {100000, 8192, 8192};
    const size_t Size = Base.Stream.size();
    struct TCase {
        const char* Name;
        size_t At; // the byte flipped; none past the end
    };
    const TCase Cases[] = {{"whole", Size},
                           {"bad code late", Size * 9 / 10},
                           {"bad code early", 5000},
                           {"wrong Adler-32", Size - 1}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TFile F = Base;
        if (C.At < Size)
            F.Stream[C.At] ^= 0x10;
        ExpectSameDecode(F.Build(), true, THooks::ReadRow, true);
    }
}

// IDAT chunks over libpng's limit for chunks it copies (8,000,000 bytes): a first one sends
// the image back to libpng's reader, a later one is taken; whole and cut short.
TEST(ImageDataPath, IdatChunksTooLargeToCopy) {
    for (uint8_t Interlace : {0, 1}) {
        TFile Base;
        Base.Image = Noisy(1800, 1700, 8, 2, 5);
        Base.Image.Interlace = Interlace;
        Base.Stream = Deflated(FilteredScanlines(Base.Image, {0}), 0);
        ASSERT_GT(Base.Stream.size(), 8001000u);
        for (bool First : {true, false}) {
            TFile F = Base;
            F.Split = First ? std::vector<size_t>{} : std::vector<size_t>{1000};
            const Bytes Png = F.Build();
            for (size_t Keep : {Png.size(), Png.size() / 2 + 3, Png.size() - 5000}) {
                SCOPED_TRACE(std::to_string(Keep) + (First ? " first" : " later") +
                             (Interlace != 0 ? ", Adam7" : ""));
                ExpectSameDecode(Bytes(Png.begin(), Png.begin() + Keep), true, THooks::ReadRow,
                                 !First);
            }
        }
    }
}

// The image data is no metadata on this path either: at the least limit libpng's reader
// takes a file under, and a byte below it, far below the file's first IDAT chunk, the same
// decode.
TEST(ImageDataPath, MetadataLimitCountsNoImageData) {
    TFile F = Rgb8File(300, 250);
    F.Split = {100000};
    F.BeforeIdat = {TextChunk("Title", std::string(3000, 't'))};
    F.AfterIdat = {MakeChunk("zTXt", Ztxt("Comment", std::string(2000, 'c')))};
    const Bytes Png = F.Build();
    uint64_t Low = 1, High = 1 << 20;
    while (Low < High) {
        const uint64_t Middle = Low + (High - Low) / 2;
        if (Decode(Png, TPath::Libpng, true, THooks::None, Middle).Verdict.starts_with("decoded"))
            High = Middle;
        else
            Low = Middle + 1;
    }
    ASSERT_LT(Low, 100000u);
    for (uint64_t Limit : {Low - 1, Low}) {
        SCOPED_TRACE(Limit);
        ExpectSameDecode(Png, true, THooks::ReadRow, true, Limit);
    }
}

// Single bit flips anywhere in the compressed data: whatever zlib makes of them, the own
// path makes of them too, the fast inflater included (it must never accept a stream that
// zlib refuses).
TEST(ImageDataPath, BitFlipsInTheStreamGiveLibpngsVerdict) {
    TFile Base;
    Base.Image = Noisy(24, 16, 8, 6, 3);
    Base.Stream = Deflated(FilteredScanlines(Base.Image, {4, 1}), 9);
    TNoise Noise(77);
    for (int Round = 0; Round < 400; ++Round) {
        TFile F = Base;
        const size_t At = Noise.Next() % F.Stream.size();
        F.Stream[At] ^= uint8_t(1u << (Noise.Next() % 8));
        F.Split = {Noise.Next() % F.Stream.size()};
        SCOPED_TRACE("byte " + std::to_string(At) + " round " + std::to_string(Round));
        ExpectSameDecode(F.Build(), true, THooks::ReadRow, true);
        if (HasFailure())
            break;
    }
}

Bytes FromHex(const char* Hex) {
    Bytes Out;
    for (size_t I = 0; Hex[I] != 0 && Hex[I + 1] != 0; I += 2)
        Out.push_back(uint8_t(std::stoi(std::string(Hex + I, 2), nullptr, 16)));
    return Out;
}

// Fuzz findings. A row with a bad filter type that the fast inflater gave before libpng's
// reader would have had it (libpng met the CRC error first); a distance code zlib refuses as
// incomplete, which an inflater less strict than zlib would take.
TEST(ImageDataPath, FuzzFindings) {
    const Bytes EarlyRow = FromHex(
        "89504e470d0a1a0a0000000d4948445200000020000000201002000000ac8831e00000000467414d41000186"
        "a031e8965f00000003734249540d0d0dd0378dc10000007e49444154789ced97c10dc44008030709e9ca48fa"
        "af2a29e35ea4081e96ad9d0a3cf801d40cd6345c7f75880d0d77a9436c881050675811d1c011505233de9ba0"
        "df9f3ac28e7eace71f21a04eb024a08123a0a5c07c0f80f747d0e07d4c840888436c0869e008e828f0fe081a"
        "bc3f8206ef632242409d6145d0378dc10000007e49444154789ced97c10dc44008030709e9ca48faaf2a29e3"
        "5ea4081e96ad9d0a3cf801d40cd6345c7f75880d0d77a9436c881050675811d1c011505233de9ba0df9f3ac2"
        "8e7eace71f21a04eb024a08123a0a5c07c0f80f747d0e07d4c44034740c907305326695c7f76670000000049"
        "454e44ae426082");
    const Bytes IncompleteDistances = FromHex(
        "89504e470d0a1a0a0000000d49484452000000200000002010000000000681f96b0000000467414d41000186"
        "a031e8965f0000001f49444154789cd5d2310ac0300c4351395bef7fc6dca093c0287b32d52a04a3d98f3f00"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000038876d93df0000001f4944415c80a7b857131363a03a82604e470d0a1a"
        "0a0000000d49484452000000200000002010000000000681f96b0000000467414d41000186a031e8965f0000"
        "001f49444154789cd5d2310ac0300c4351395bef7fc6dca093c0287b32d52a04a3d98f3f38876d93df000000"
        "1f4944415c80a7b857131363a03a82601d089900dd82f640ca04e816dc06422640b7a03dcea3cbec00000002"
        "494441549032c56d66200000001e4944415401ba05b7819009d02d680f737373737373737373737373737373"
        "73737373738d8c8c8473737373737373737373736368756e6b206461746120697320746f6f20676c61726573"
        "7373737373737373737373737373737373737373737373737373737373737373737373737373737373737373"
        "7373737373737373737373737373737373a44c603f6f07ec4ff41938cf7f0016d84bd85fb27a5f7d00000000"
        "49454e1d089900dd82f640ca04e816dc06422640b7a03dcea3cbec00000002494441549032c56d6620000000"
        "1e4944415401ba05b7819009d02d680f73737373737373737373737373737373737373738d8c8c8473737373"
        "737373737373736368756e6b206461746120697320746f6f20676c6172657373737373737373737373737373"
        "7373737373737373737373737373737373737373737373737373737373737373737373737373737373737373"
        "73737373a44c603f6f07ec4ff41938cf7f0016d84bd85fb27a5f7d0000000049454e44ae426082");
    ExpectSameDecode(EarlyRow, true, THooks::ReadRow, true);
    const TOutcome Ref = Decode(IncompleteDistances, TPath::Libpng);
    for (TPath Path : OwnPaths) {
        SCOPED_TRACE(NameOf(Path));
        const TOutcome Own = Decode(IncompleteDistances, Path);
        EXPECT_EQ(Own.Verdict, Ref.Verdict);
        EXPECT_EQ(Own.Fields, Ref.Fields);
    }
}

// The fast inflater decides a well-formed stream itself, whatever its IDAT chunks' sizes, and
// gives every row as soon as the data holds it; zlib takes over at damage. Rows of one size,
// and Adam7's runs of rows of changing sizes, the last ones longer than the inflater's band.
TEST(ImageDataPathParts, FastInflaterKeepsWellFormedStreams) {
    using TRuns = std::vector<TImageDataInflater::TRowRun>;
    const TRuns Shapes[] = {{{1 + 3 * 700, 300}},
                            {{1 + 3 * 88, 38}, {1, 0}, {1 + 3 * 176, 75}, {1 + 3 * 350, 150}},
                            {{1 + 3 * 45000, 2}, {1 + 3 * 90000, 2}, {1 + 3 * 45000, 1}}};
    for (const TRuns& Runs : Shapes) {
        Bytes Filtered;
        TNoise Noise(3);
        for (const auto& Run : Runs)
            for (size_t I = 0; I < Run.RowBytes * Run.Rows; ++I)
                Filtered.push_back(I % Run.RowBytes == 0
                                       ? uint8_t(I / Run.RowBytes % 5)
                                       : uint8_t(I % 251 / 7 + (Noise.Next() % 8 == 0)));
        uLongf Size = compressBound(uLong(Filtered.size()));
        Bytes Stream(Size);
        ASSERT_EQ(compress2(Stream.data(), &Size, Filtered.data(), uLong(Filtered.size()), 6),
                  Z_OK);
        Stream.resize(Size);
        for (bool Damaged : {false, true}) {
            Bytes Data = Stream;
            if (Damaged)
                Data[Data.size() - 1] ^= 1; // the checksum
            for (size_t ChunkBytes : {size_t(8192), size_t(1000), Data.size()}) {
                SCOPED_TRACE(std::to_string(Runs.size()) + " runs, chunks of " +
                             std::to_string(ChunkBytes) + (Damaged ? ", damaged" : ""));
                SetFastInflater(true); // as it chooses at the first data
                TImageDataInflater Inflater(Runs);
                Bytes Out;
                size_t Run = 0, RunRow = 0;
                auto Take = [&](const uint8_t* Row) {
                    while (RunRow == Runs[Run].Rows)
                        ++Run, RunRow = 0;
                    Out.insert(Out.end(), Row, Row + Runs[Run].RowBytes);
                    ++RunRow;
                };
                std::string Failure;
                try {
                    for (size_t At = 0; At < Data.size(); At += ChunkBytes) {
                        const size_t Chunk = std::min(ChunkBytes, Data.size() - At);
                        Inflater.BeginChunk(uint32_t(Chunk));
                        for (size_t P = 0; P < Chunk; P += 8192) {
                            Inflater.AddData(Data.data() + At + P,
                                             std::min<size_t>(8192, Chunk - P));
                            while (const uint8_t* Row = Inflater.NextRow())
                                Take(Row);
                        }
                    }
                    Inflater.PrepareEnd();
                    while (const uint8_t* Row = Inflater.NextRow())
                        Take(Row);
                    Inflater.CheckEnd();
                } catch (const Exception& E) {
                    Failure = E.what();
                }
                SetFastInflater(false);
                EXPECT_EQ(Inflater.Fast(), !Damaged);
                EXPECT_EQ(Failure, Damaged ? "IDAT: incorrect data check" : "");
                // zlib meets the checksum in the call that fills the last row, and gives no
                // row.
                const size_t Given =
                    Damaged ? Filtered.size() - Runs.back().RowBytes : Filtered.size();
                EXPECT_EQ(Out.size(), Given);
                EXPECT_TRUE(std::equal(Out.begin(), Out.end(), Filtered.begin()));
            }
        }
    }
}

// The reference images, both settings of ExpandToRGB, with row callbacks.
TEST(ImageDataPath, ReferenceImagesDecodeAsLibpngDecodesThem) {
    const std::vector<std::string> Files = CorpusFiles();
    if (Files.empty())
        GTEST_SKIP() << "no reference images";
    for (const std::string& Name : Files) {
        std::ifstream In(CorpusDir() + "/" + Name, std::ios::binary);
        const Bytes Png((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(Name);
        const TOutcome Ref = Decode(Png, TPath::Libpng);
        for (bool Expand : {true, false})
            for (TPath Path : OwnPaths) {
                const TOutcome Own = Decode(Png, Path, Expand, THooks::ReadRow);
                const TOutcome Lib = Decode(Png, TPath::Libpng, Expand, THooks::ReadRow);
                EXPECT_EQ(Own.Verdict, Lib.Verdict);
                EXPECT_EQ(Own.Fields, Lib.Fields);
                EXPECT_EQ(Own.Events, Lib.Events);
                EXPECT_TRUE(Own.Pixels == Lib.Pixels);
            }
        (void)Ref;
    }
}

// The vector filters against the plain ones, on every filter type, 3 and 4 bytes per pixel
// and row lengths around the vector width.
TEST(ImageDataPathParts, VectorFiltersMatchThePlainOnes) {
    TNoise Noise(1);
    for (unsigned Bpp : {1u, 2u, 3u, 4u, 6u, 8u})
        for (size_t Bytes : {size_t(1), size_t(3), size_t(4), size_t(7), size_t(8), size_t(12),
                             size_t(13), size_t(301), size_t(3000)}) {
            if (Bytes % Bpp != 0)
                continue;
            std::vector<uint8_t> Src(Bytes), Prev(Bytes), A(Bytes), B(Bytes);
            Noise.Fill(Src.data(), Bytes);
            Noise.Fill(Prev.data(), Bytes);
            for (uint8_t F = 0; F <= PngLastFilterType; ++F) {
                UnfilterRow(F, Src.data(), Prev.data(), A.data(), Bytes, Bpp);
                UnfilterRowPlain(F, Src.data(), Prev.data(), B.data(), Bytes, Bpp);
                ASSERT_EQ(A, B) << "filter " << int(F) << " bpp " << Bpp << " bytes " << Bytes;
            }
        }
}

// Paeth's three-way choice over every (a, b, c), with equal distances: ties go to a, then b.
TEST(ImageDataPathParts, PaethTiesAsThePngStandardSays) {
    std::vector<uint8_t> Src(8, 0), Prev(8), A(8), B(8);
    for (int Av = 0; Av < 256; Av += 3)
        for (int Bv = 0; Bv < 256; Bv += 5)
            for (int Cv = 0; Cv < 256; Cv += 7) {
                // Pixel 0 sets a: Dst[0..3] = Src + Prev (Paeth with no left neighbour is b).
                Prev = {uint8_t(Cv), uint8_t(Cv), uint8_t(Cv), uint8_t(Cv),
                        uint8_t(Bv), uint8_t(Bv), uint8_t(Bv), uint8_t(Bv)};
                Src = {uint8_t(Av - Cv),
                       uint8_t(Av - Cv),
                       uint8_t(Av - Cv),
                       uint8_t(Av - Cv),
                       0,
                       0,
                       0,
                       0};
                UnfilterRow(4, Src.data(), Prev.data(), A.data(), 8, 4);
                UnfilterRowPlain(4, Src.data(), Prev.data(), B.data(), 8, 4);
                ASSERT_EQ(A, B) << Av << " " << Bv << " " << Cv;
            }
}

// The fast row layouts against the general rule.
TEST(ImageDataPathParts, FastRowLayoutsMatchTheGeneralRule) {
    TNoise Noise(9);
    uint8_t Map8[256];
    static uint16_t Map16[65536];
    for (int I = 0; I < 256; ++I)
        Map8[I] = uint8_t(255 - I / 2);
    for (int I = 0; I < 65536; ++I)
        Map16[I] = uint16_t(I * 7);
    for (int Type : {0, 2, 3, 4, 6})
        for (int Depth : {8, 16}) {
            if (Type == 3 && Depth == 16)
                continue;
            for (int Variant = 0; Variant < 16; ++Variant) {
                TRowExpansion E;
                E.ColorType = Type;
                E.BitDepth = Depth;
                E.GreyToRgb = (Variant & 1) != 0;
                E.KeepIndices = Type == 3 && (Variant & 2) != 0;
                E.PaletteAlpha = Type == 3 && (Variant & 4) != 0 && !E.KeepIndices;
                E.KeyTransparent = (Type == 0 || Type == 2) && (Variant & 4) != 0;
                if ((Variant & 8) != 0 && Type != 3) {
                    E.Map8 = Depth == 8 ? Map8 : nullptr;
                    E.Map16 = Depth == 16 ? Map16 : nullptr;
                }
                for (auto& Entry : E.Entries)
                    Noise.Fill(Entry, 4);
                const size_t Width = 9;
                std::vector<uint8_t> In(Width * E.StoredPixelBytes());
                Noise.Fill(In.data(), In.size());
                if (E.KeyTransparent) { // pixel 2 matches the key
                    for (unsigned C = 0; C < E.StoredChannels(); ++C)
                        E.Key[C] = Depth == 8 ? In[2 * E.StoredChannels() + C]
                                              : uint16_t(In[4 * E.StoredChannels() + 2 * C] << 8 |
                                                         In[4 * E.StoredChannels() + 2 * C + 1]);
                }
                const size_t OutBytes = Width * E.OutChannels() * unsigned(Depth / 8);
                std::vector<uint8_t> A(OutBytes + 1, 0xCC), B(OutBytes + 1, 0xCC);
                ExpandRow(E, In.data(), A.data(), Width);
                ExpandRowPlain(E, In.data(), B.data(), Width);
                EXPECT_EQ(A, B) << "type " << Type << " depth " << Depth << " variant " << Variant;
            }
        }
}

} // namespace
