// The codec's inflater against zlib's inflate on the same streams: streams zlib made, fed in
// pieces of every size into output bands of every size; hand-made streams with each flaw zlib
// refuses and each oddity it takes; and damaged streams (bit flips, truncations), where the
// inflater may refuse more than zlib but never accept what zlib refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "codec/deflate/Inflater.h"
#include "support/InflateAgainstZlib.h"
#include "support/Noise.h"

namespace {

using inflatecheck::Bytes;
using inflatecheck::TFeed;
using inflatecheck::TRun;
using inflatecheck::TVerdict;

// Compresses Data into one zlib stream in a single call. WindowBits sets the window as a power of
// two, so 9 gives 512 bytes and 15 gives 32 KiB.
Bytes Deflate(const Bytes& Data, int Level, int Strategy = Z_DEFAULT_STRATEGY,
              int WindowBits = 15) {
    // The braces zero the struct: deflateInit2 reads zalloc, zfree and opaque, and null there
    // selects zlib's own allocator.
    z_stream Z{};
    EXPECT_EQ(deflateInit2(&Z, Level, Z_DEFLATED, WindowBits, 8, Strategy), Z_OK);
    // A single deflate call with Z_FINISH returns Z_STREAM_END only if the whole stream fits, so
    // the buffer takes zlib's upper bound and is cut to total_out afterwards.
    Bytes Out(deflateBound(&Z, uLong(Data.size())) + 64);
    Z.next_in = const_cast<Bytef*>(Data.data());
    Z.avail_in = uInt(Data.size());
    Z.next_out = Out.data();
    Z.avail_out = uInt(Out.size());
    EXPECT_EQ(deflate(&Z, Z_FINISH), Z_STREAM_END);
    Out.resize(Z.total_out);
    deflateEnd(&Z);
    return Out;
}

Bytes RandomData(size_t Size, uint32_t Seed = 7) {
    Bytes B(Size);
    TNoise(Seed).Fill(B.data(), B.size());
    return B;
}

// Phrases repeated at every distance up to the window and beyond.
Bytes RepetitiveData(size_t Size) {
    static const char* const Words[] = {"inflate ", "deflate ",  "window ", "the ",
                                        "a ",       "distance ", "length ", "literal\n"};
    TNoise Noise(11);
    Bytes B;
    while (B.size() < Size) {
        if (B.size() > 1000 && Noise.Next() % 8 == 0) {
            // Back may reach 40000, past deflate's 32768-byte window, so some repeats lie too far
            // back to be coded as a match at their own distance.
            const size_t Back = 1 + Noise.Next() % std::min<size_t>(B.size(), 40000);
            const size_t Len = 3 + Noise.Next() % 300;
            // B grows with each push, so the source index moves along with it. Where Len exceeds
            // Back, the last Back bytes repeat, just as in an overlapping deflate match.
            for (size_t I = 0; I < Len; ++I)
                B.push_back(B[B.size() - Back]);
        } else {
            const char* W = Words[Noise.Next() % 8];
            B.insert(B.end(), W, W + std::char_traits<char>::length(W));
        }
    }
    // The last word or copy may run past Size; the surplus is cut off here.
    B.resize(Size);
    return B;
}

// Filtered rows of a smooth RGB picture with a little noise: short distances of 3 and a row.
Bytes ImageLikeData(uint32_t Width, uint32_t Height) {
    TNoise Noise(5);
    Bytes B;
    for (uint32_t Y = 0; Y < Height; ++Y) {
        // Each row opens with a byte from 0 to 4, the range of PNG's filter types, so a row takes
        // 3 * Width + 1 bytes: 901 for a Width of 300, and 90100 for 100 such rows.
        B.push_back(uint8_t(Y % 5));
        for (uint32_t X = 0; X < Width; ++X)
            for (int C = 0; C < 3; ++C)
                B.push_back(uint8_t((X * (C + 1) + Y * 2) / 4 + (Noise.Next() % 16 == 0)));
    }
    return B;
}

std::string Describe(const TFeed& F) {
    return "piece " + std::to_string(F.Piece) + " band " + std::to_string(F.Band) + " blocks " +
           std::to_string(F.FirstBlock) + ".." + std::to_string(F.LargestBlock);
}

// Whole, byte by byte into tiny blocks of the input store, odd pieces into odd bands, and
// libpng's pieces.
const TFeed Feeds[] = {
    {0, 1 << 16, 64 * 1024, 4 << 20},
    {1, 7, 3, 64},
    {7, 300, 5, 4096},
    {1000, 1, 64 * 1024, 4 << 20},
    {8192, 256 * 1024, 64 * 1024, 4 << 20},
};

// Runs Stream through the feeds, compares the inflater with zlib on each, and then asks for more
// than agreement: the inflater itself must reach the end and yield exactly Data.
void ExpectInflatesAsZlib(const Bytes& Data, const Bytes& Stream, bool AllFeeds) {
    for (const TFeed& Feed : Feeds) {
        // Without AllFeeds just the feed {1000, 1, ...} is dropped; the byte-by-byte feed {1, 7,
        // 3, 64} still runs.
        if (!AllFeeds && Feed.Band == 1)
            continue;
        TRun Mine, Zlib;
        SCOPED_TRACE(Describe(Feed));
        EXPECT_EQ(inflatecheck::Check(Stream, Feed, &Mine, &Zlib), "");
        EXPECT_EQ(Mine.Verdict, TVerdict::Ended);
        EXPECT_TRUE(Mine.Out == Data);
    }
}

// Five inputs, ten levels, five strategies and three windows make 750 streams. One stream per
// input, at level 6 with the default strategy and the full window, also goes through the feed with
// a Band of 1.
TEST(Inflater, StreamsZlibMakesInflateAsZlibInflatesThem) {
    const Bytes Inputs[] = {RandomData(50000), RepetitiveData(120000), ImageLikeData(300, 100),
                            Bytes{}, Bytes{42}};
    const int Strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (size_t D = 0; D < std::size(Inputs); ++D) {
        for (int Level = 0; Level <= 9; ++Level) {
            for (int Strategy : Strategies) {
                for (int Window : {9, 12, 15}) {
                    SCOPED_TRACE("input " + std::to_string(D) + " level " + std::to_string(Level) +
                                 " strategy " + std::to_string(Strategy) + " window " +
                                 std::to_string(Window));
                    // The slowest feeds on the default streams only.
                    const bool All = Level == 6 && Strategy == Z_DEFAULT_STRATEGY && Window == 15;
                    ExpectInflatesAsZlib(Inputs[D], Deflate(Inputs[D], Level, Strategy, Window),
                                         All);
                    // EXPECT failures do not stop a test, so the loops are left at the first
                    // stream that fails instead of reporting the same trouble for hundreds more.
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

// Deflate data written bit by bit, Huffman codes first bit first.
class TBitWriter {
public:
    // Appends the low Bits of Value, lowest bit first, filling each byte from its lowest bit up.
    // Put(1, 1) and then Put(2, 2) on an empty writer give the bits 1, 0, 1, which is the byte 5.
    void Put(uint32_t Value, unsigned Bits) {
        for (unsigned I = 0; I < Bits; ++I) {
            if (FCount % 8 == 0)
                FOut.push_back(0);
            // Shifting a 32-bit value by 32 or more is undefined, so bits past the 32nd are
            // written as zeros. Put(0, 400) relies on this to write a long run of zeros.
            FOut.back() |= uint8_t((I < 32 ? (Value >> I) & 1 : 0) << (FCount % 8));
            ++FCount;
        }
    }
    // Huffman codes go out highest bit first, the reverse of Put's order, hence one Put per bit.
    // The code 110 of length 3 lands in an empty byte as 011, or 3. A Length of 0 writes nothing.
    void Code(uint32_t Code, unsigned Length) {
        for (unsigned I = Length; I-- > 0;)
            Put((Code >> I) & 1, 1);
    }
    // Rounds the bit count up to a whole byte: 3 becomes 8, and 8 stays 8. No byte has to be
    // added, since the skipped bits of the last one are already zero.
    void Align() { FCount = (FCount + 7) / 8 * 8; }
    void Bytes_(const Bytes& B) {
        Align();
        FOut.insert(FOut.end(), B.begin(), B.end());
        // The count must follow the bytes added directly to FOut, because Put uses it to decide
        // when to start a new byte.
        FCount += 8 * B.size();
    }
    const Bytes& Out() const { return FOut; }

private:
    Bytes FOut;
    size_t FCount = 0;
};

// Assigns codes from lengths by deflate's canonical rule: shorter codes come first, and equal
// lengths go in symbol order. Lengths {2, 1, 3, 3} give 10, 0, 110, 111. Lengths must be below 16.
// Over-subscribed or incomplete sets are not rejected, so flawed headers can be built from them.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& Lengths) {
    unsigned Count[16] = {}, Next[16] = {};
    for (uint8_t L : Lengths)
        ++Count[L];
    // Symbols of length 0 have no code; counting them would shift the first code of each length.
    Count[0] = 0;
    for (unsigned L = 1, Code = 0; L < 16; ++L) {
        Code = (Code + Count[L - 1]) << 1;
        Next[L] = Code;
    }
    std::vector<uint32_t> Codes(Lengths.size());
    for (size_t S = 0; S < Lengths.size(); ++S)
        if (Lengths[S] != 0)
            Codes[S] = Next[Lengths[S]]++;
    return Codes;
}

// The shortest match length for each of the symbols 257 to 285; the extra bits are added to it.
// The ascending order lets Match search from the top.
const uint16_t LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// The shortest distance for each of the distance symbols 0 to 29, in the same ascending layout.
const uint16_t DistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// S is the symbol less 257. For S = 12 the result is 2, so base 19 covers lengths 19 to 22. The
// last entry, 258, stands alone and takes no extra bits.
unsigned LengthExtraBits(unsigned S) {
    return S < 8 || S == 28 ? 0 : (S - 4) / 4;
}
// For S = 4 the result is 1, so base 5 covers distances 5 and 6; for S = 29 it is 13, which
// reaches from 24577 to 32768.
unsigned DistExtraBits(unsigned S) {
    return S < 4 ? 0 : (S - 2) / 2;
}

// One block's symbols under its codes; the fixed codes by default.
struct TCodes {
    std::vector<uint8_t> Lit, Dist;
    TCodes() {
        // The fixed code has 288 literal/length and 32 distance codes, although symbols 286 and
        // 287 and distances 30 and 31 are not valid in a stream. Having codes for them lets the
        // tests write those symbols.
        Lit.assign(288, 8);
        std::fill(Lit.begin() + 144, Lit.begin() + 256, 9);
        std::fill(Lit.begin() + 256, Lit.begin() + 280, 7);
        Dist.assign(32, 5);
    }
};

class TBlockWriter {
public:
    // Keeps references to the writer and the codes, so both must outlive it. The codes are worked
    // out here once; changing the lengths in C afterwards would leave them out of step. The block
    // header must already have been written.
    TBlockWriter(TBitWriter& W, const TCodes& C)
        : FW(W), FC(C), FLit(CanonicalCodes(C.Lit)), FDist(CanonicalCodes(C.Dist)) {}
    void Symbol(unsigned S) { FW.Code(FLit[S], FC.Lit[S]); }
    void Literals(const std::string& S) {
        // The cast keeps characters above 127 from becoming negative, and so huge, indexes where
        // char is signed.
        for (char Ch : S)
            Symbol(uint8_t(Ch));
    }
    void DistanceSymbol(unsigned S) { FW.Code(FDist[S], FC.Dist[S]); }
    // Takes the largest base not above the value and writes the rest as extra bits. Length 12 at
    // distance 200 becomes symbol 265 with 1 in one bit, then distance symbol 15 with 7 in six
    // bits. Length must be at least 3 and Distance at least 1, or the searches run below index 0.
    // Whether the distance reaches before the output is not checked, which one refused case uses.
    void Match(unsigned Length, unsigned Distance) {
        unsigned L = 28;
        while (LengthBase[L] > Length)
            --L;
        Symbol(257 + L);
        FW.Put(Length - LengthBase[L], LengthExtraBits(L));
        unsigned D = 29;
        while (DistBase[D] > Distance)
            --D;
        DistanceSymbol(D);
        FW.Put(Distance - DistBase[D], DistExtraBits(D));
    }
    void End() { Symbol(256); }

private:
    TBitWriter& FW;
    const TCodes& FC;
    std::vector<uint32_t> FLit, FDist;
};

// A complete code length code: 13 codes of 4 bits, 6 of 5.
std::vector<uint8_t> CompleteLengthsCode() {
    // 13/16 + 6/32 is exactly 1, so the set is complete, and each of the symbols 0 to 18 can be
    // written.
    std::vector<uint8_t> L(19, 4);
    std::fill(L.begin() + 13, L.end(), 5);
    return L;
}

// The order in which a dynamic header lists the lengths of the code length code. Any other order
// would assign the lengths to the wrong symbols.
const uint8_t LengthsOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic block header: the counts as given, the code length code, then the lengths as
// code length symbols (each a pair of symbol and extra bits), plain ones by default.
struct TDynamicHeader {
    unsigned HLit, HDist; // as written: 257 and 1 less
    std::vector<uint8_t> LengthsCode = CompleteLengthsCode();
    std::vector<std::pair<unsigned, unsigned>> Symbols;
};

// Spells out each length as its own symbol, literal/length ones first and distances straight
// after, with no repeats. C.Lit needs at least 257 entries and C.Dist at least one, or the
// subtractions wrap.
TDynamicHeader HeaderFor(const TCodes& C) {
    TDynamicHeader H;
    H.HLit = unsigned(C.Lit.size() - 257);
    H.HDist = unsigned(C.Dist.size() - 1);
    for (uint8_t L : C.Lit)
        H.Symbols.push_back({L, 0});
    for (uint8_t L : C.Dist)
        H.Symbols.push_back({L, 0});
    return H;
}

// Writes the header just as H describes it, without checking that the symbols add up to the
// announced counts; the refused cases depend on that.
void WriteDynamic(TBitWriter& W, bool Final, const TDynamicHeader& H) {
    W.Put(Final, 1);
    W.Put(2, 2);
    W.Put(H.HLit, 5);
    W.Put(H.HDist, 5);
    // The field holds the count less 4, so 15 announces all 19 lengths and none has to be trimmed
    // from the end.
    W.Put(15, 4);
    for (uint8_t S : LengthsOrder)
        W.Put(H.LengthsCode[S], 3);
    const std::vector<uint32_t> Codes = CanonicalCodes(H.LengthsCode);
    for (auto [S, Extra] : H.Symbols) {
        W.Code(Codes[S], H.LengthsCode[S]);
        // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18
        // writes 11 to 138; the extra bits hold the count above the minimum.
        W.Put(Extra, S == 16 ? 2 : S == 17 ? 3 : S == 18 ? 7 : 0);
    }
}

// Codes for every literal, length and distance, all in use: a complete set of each.
// A literal set whose only code is the end of the block (one bit), and one unused distance.
TCodes EndOnlyCodes() {
    TCodes C;
    C.Lit.assign(257, 0);
    C.Lit[256] = 1;
    C.Dist.assign(1, 0);
    return C;
}

// Both sets fill their code space exactly. In units of 1/512 the literal/length set has 148 codes
// of 8 bits, 112 of 9 and 26 of 7: 296 + 112 + 104 = 512. The distances have 28 codes of 5 bits
// and 2 of 4: 28/32 + 4/32 = 1. A change to a single length therefore makes a set over-subscribed
// or incomplete.
TCodes FullCodes() {
    TCodes C;
    C.Lit.assign(286, 8);
    std::fill(C.Lit.begin() + 144, C.Lit.begin() + 256, 9);
    std::fill(C.Lit.begin() + 256, C.Lit.begin() + 280, 7);
    C.Lit[284] = C.Lit[285] = 7;
    C.Dist.assign(30, 5);
    C.Dist[0] = C.Dist[1] = 4;
    return C;
}

// Wraps the written blocks in a zlib header and trailer. Data is what the blocks should inflate to
// and serves only for the checksum, so it must match them wherever the stream is meant to be
// taken.
Bytes ZlibStream(const TBitWriter& W, const Bytes& Data, int Cmf = 0x78) {
    Bytes Out = {uint8_t(Cmf), 0};
    // The two header bytes, read as a big-endian number, must be a multiple of 31. For 0x78, 30720
    // leaves 30, so the flag byte is 1. The outer remainder turns 31 into 0, and a value below 31
    // keeps the dictionary bit 0x20 clear.
    Out[1] = uint8_t(31 - (Cmf * 256) % 31) % 31;
    Out.insert(Out.end(), W.Out().begin(), W.Out().end());
    const uint32_t A = uint32_t(adler32(1, Data.data(), uInt(Data.size())));
    for (int Shift = 24; Shift >= 0; Shift -= 8)
        Out.push_back(uint8_t(A >> Shift));
    return Out;
}

Bytes FromString(const std::string& S) {
    return Bytes(S.begin(), S.end());
}

// A fixed block with the given symbols, as a whole stream.
template <typename F> Bytes FixedStream(const std::string& Data, F&& Symbols) {
    TBitWriter W;
    W.Put(1, 1);
    W.Put(1, 2);
    TCodes C;
    TBlockWriter B(W, C);
    Symbols(B);
    return ZlibStream(W, FromString(Data));
}

// C supplies the codes for the symbols and H the header, separately, so that a header can be made
// to disagree with the codes. Symbols must write the end of the block itself.
template <typename F>
Bytes DynamicStream(const std::string& Data, const TCodes& C, const TDynamicHeader& H,
                    F&& Symbols) {
    TBitWriter W;
    WriteDynamic(W, true, H);
    TBlockWriter B(W, C);
    Symbols(B);
    return ZlibStream(W, FromString(Data));
}

// A hand-made stream, and zlib's message for it (none where zlib takes it).
struct TCase {
    const char* Name;
    Bytes Stream;
    const char* ZlibMessage;
};

void ExpectCase(const TCase& C) {
    SCOPED_TRACE(C.Name);
    for (const TFeed& Feed : {TFeed{0}, TFeed{1, 3, 2, 16}}) {
        TRun Mine, Zlib;
        EXPECT_EQ(inflatecheck::Check(C.Stream, Feed, &Mine, &Zlib), "");
        // The verdicts are checked one by one because Check lets the inflater refuse a stream that
        // zlib takes; for the oddities that would not be enough.
        const TVerdict Expected = C.ZlibMessage == nullptr ? TVerdict::Ended : TVerdict::Refused;
        EXPECT_EQ(Zlib.Verdict, Expected);
        EXPECT_EQ(Mine.Verdict, Expected);
        EXPECT_EQ(Zlib.Message, C.ZlibMessage == nullptr ? "" : C.ZlibMessage);
    }
}

std::vector<TCase> RefusedCases() {
    std::vector<TCase> Cases;
    const Bytes Hello = Deflate(FromString("hello, hello"), 9);
    auto WithHeader = [&](uint8_t Cmf, uint8_t Flg) {
        Bytes B = Hello;
        B[0] = Cmf;
        B[1] = Flg;
        return B;
    };
    // Finds the first flag byte from Bits upwards that passes the header check and keeps the
    // dictionary bit as in Bits: 24 for 0x79, and 0x20 itself for 0x78 with that bit set. Without
    // a valid check the header would be refused before the intended flaw was reached.
    auto CheckedFlg = [](int Cmf, int Bits) {
        for (int F = Bits;; ++F)
            if ((Cmf * 256 + F) % 31 == 0 && (F & 0x20) == (Bits & 0x20))
                return uint8_t(F);
    };
    Cases.push_back({"header check", WithHeader(0x78, 0x9D), "incorrect header check"});
    Cases.push_back(
        {"method 9", WithHeader(0x79, CheckedFlg(0x79, 0)), "unknown compression method"});
    Cases.push_back(
        {"window 64 KiB", WithHeader(0x88, CheckedFlg(0x88, 0)), "invalid window size (libpng)"});
    {
        Bytes B = WithHeader(0x78, CheckedFlg(0x78, 0x20));
        // With the dictionary bit set, four bytes of dictionary checksum follow the header.
        B.insert(B.begin() + 2, {0, 0, 0, 1});
        Cases.push_back({"preset dictionary", B, "need dictionary"});
    }
    {
        TBitWriter W;
        W.Put(1, 1);
        W.Put(3, 2);
        W.Put(0, 16);
        Cases.push_back({"block type 3", ZlibStream(W, {}), "invalid block type"});
    }
    {
        TBitWriter W;
        W.Put(1, 1);
        W.Put(0, 2);
        // The second length must be the complement of the first: for 2 that is 0xFFFD, stored as
        // FD FF. Here its high byte is FE.
        W.Bytes_({2, 0, 0xFD, 0xFE, 'a', 'b'});
        Cases.push_back(
            {"stored length", ZlibStream(W, FromString("ab")), "invalid stored block lengths"});
    }
    const TCodes Full = FullCodes();
    auto EndOnly = [](TBlockWriter& B) { B.End(); };
    {
        TDynamicHeader H = HeaderFor(Full);
        H.HLit = 30; // 287 codes
        // The added length keeps the list as long as the raised count, so the count over 286 is
        // the flaw on show.
        H.Symbols.insert(H.Symbols.end(), {{8, 0}});
        Cases.push_back({"287 literal/length codes", DynamicStream("", Full, H, EndOnly),
                         "too many length or distance symbols"});
        H = HeaderFor(Full);
        H.HDist = 30; // 31 codes
        H.Symbols.push_back({5, 0});
        Cases.push_back({"31 distance codes", DynamicStream("", Full, H, EndOnly),
                         "too many length or distance symbols"});
    }
    {
        TDynamicHeader H = HeaderFor(Full);
        // 19 codes of 4 bits need 19/16 of the code space; the 19 codes of 5 bits further down
        // fill just 19/32.
        H.LengthsCode.assign(19, 4);
        Cases.push_back({"code length code over-subscribed", DynamicStream("", Full, H, EndOnly),
                         "invalid code lengths set"});
        H.LengthsCode.assign(19, 5);
        Cases.push_back({"code length code incomplete", DynamicStream("", Full, H, EndOnly),
                         "invalid code lengths set"});
        H.LengthsCode.assign(19, 0);
        H.Symbols.clear();
        TBitWriter W;
        WriteDynamic(W, true, H);
        // The header announces 286 + 30 = 316 lengths, but no symbol has a code to write them
        // with. 400 zero bits give more than one bit for each, so the stream does not run dry
        // before the verdict.
        W.Put(0, 400);
        Cases.push_back({"code length code all zero", ZlibStream(W, {}),
                         "invalid code -- missing end-of-block"});
    }
    {
        TDynamicHeader H = HeaderFor(Full);
        H.Symbols.insert(H.Symbols.begin(), {16, 0});
        // Symbol 16 with extra 0 stands for three lengths, so three plain ones go and the total
        // stays at 316. The flaw left is a repeat with no length before it.
        H.Symbols.resize(H.Symbols.size() - 3);
        Cases.push_back(
            {"repeat first", DynamicStream("", Full, H, EndOnly), "invalid bit length repeat"});
        H = HeaderFor(Full);
        H.Symbols.pop_back();
        H.Symbols.push_back({17, 0}); // 3 zeros where 1 length is left
        Cases.push_back({"repeat past the end", DynamicStream("", Full, H, EndOnly),
                         "invalid bit length repeat"});
    }
    {
        TCodes C = FullCodes();
        C.Lit[256] = 0;
        C.Lit[255] = 8; // still complete: 9 + 9 -> 8
        C.Lit[254] = 0;
        auto Lit = [](TBlockWriter& B) { B.Literals("x"); };
        Cases.push_back({"no end-of-block code", DynamicStream("x", C, HeaderFor(C), Lit),
                         "invalid code -- missing end-of-block"});
        C = FullCodes();
        // One code shortened from 8 bits to 7 overfills the complete set by 1/256; lengthening it
        // to 9 in the next case leaves 1/512 unused.
        C.Lit[0] = 7;
        Cases.push_back({"literal/length code over-subscribed",
                         DynamicStream("", C, HeaderFor(C), EndOnly),
                         "invalid literal/lengths set"});
        C = FullCodes();
        C.Lit[0] = 9;
        Cases.push_back({"literal/length code incomplete",
                         DynamicStream("", C, HeaderFor(C), EndOnly),
                         "invalid literal/lengths set"});
        C = FullCodes();
        C.Dist[2] = 4;
        Cases.push_back({"distance code over-subscribed",
                         DynamicStream("", C, HeaderFor(C), EndOnly), "invalid distances set"});
        C = FullCodes();
        // Two codes of 2 bits fill half the space. An incomplete distance set passes only as a
        // single code of one bit, or with no codes at all.
        C.Dist.assign(2, 2);
        Cases.push_back({"distance code incomplete", DynamicStream("", C, HeaderFor(C), EndOnly),
                         "invalid distances set"});
    }
    Cases.push_back({"fixed literal/length 286",
                     FixedStream("", [](TBlockWriter& B) { B.Symbol(286); }),
                     "invalid literal/length code"});
    Cases.push_back({"fixed literal/length 287",
                     FixedStream("", [](TBlockWriter& B) { B.Symbol(287); }),
                     "invalid literal/length code"});
    for (unsigned D : {30u, 31u})
        Cases.push_back({D == 30 ? "fixed distance 30" : "fixed distance 31",
                         FixedStream("aaaa",
                                     [D](TBlockWriter& B) {
                                         B.Literals("a");
                                         // Symbol 257 is a match of length 3 without extra bits,
                                         // so the distance symbol comes right after it.
                                         B.Symbol(257);
                                         B.DistanceSymbol(D);
                                         B.End();
                                     }),
                         "invalid distance code"});
    {
        TCodes C = EndOnlyCodes();
        TBitWriter W;
        WriteDynamic(W, true, HeaderFor(C));
        W.Put(1, 1); // the pattern of no code
        Cases.push_back({"unused pattern of a one-code literal set", ZlibStream(W, {}),
                         "invalid literal/length code"});
        C = FullCodes();
        C.Dist.assign(1, 1);
        TBitWriter W2;
        WriteDynamic(W2, true, HeaderFor(C));
        TBlockWriter B(W2, C);
        B.Literals("ab");
        B.Symbol(257);
        // The sole distance code is the bit 0, so a 1 in its place matches no code.
        W2.Put(1, 1);
        Cases.push_back({"unused pattern of a one-code distance set", ZlibStream(W2, {}),
                         "invalid distance code"});
    }
    Cases.push_back({"distance beyond the output",
                     FixedStream("aaaa",
                                 [](TBlockWriter& B) {
                                     B.Literals("a");
                                     // One byte has been written so far, and distance 2 would
                                     // reach before the start of the output.
                                     B.Match(3, 2);
                                     B.End();
                                 }),
                     "invalid distance too far back"});
    {
        Bytes B = Hello;
        // Alters the last byte of the Adler-32 trailer: the data still inflates in full, and the
        // mismatch shows only at the end.
        B.back() ^= 1;
        Cases.push_back({"checksum", B, "incorrect data check"});
    }
    return Cases;
}

TEST(Inflater, RefusesWhatZlibRefuses) {
    for (const TCase& C : RefusedCases())
        ExpectCase(C);
}

TEST(Inflater, TakesTheOdditiesZlibTakes) {
    std::vector<TCase> Cases;
    {
        TCodes C = FullCodes();
        C.Dist.assign(1, 1);
        // Every distance is 1, the code's one pattern.
        Cases.push_back({"one distance code of length 1",
                         DynamicStream("abbbbbb", C, HeaderFor(C),
                                       [](TBlockWriter& B) {
                                           B.Literals("ab");
                                           B.Match(5, 1);
                                           B.End();
                                       }),
                         nullptr});
        // A header cannot announce fewer than one distance code, so having none is expressed as a
        // single length of 0.
        C.Dist.assign(1, 0);
        Cases.push_back({"no distance codes",
                         DynamicStream("literals only", C, HeaderFor(C),
                                       [](TBlockWriter& B) {
                                           B.Literals("literals only");
                                           B.End();
                                       }),
                         nullptr});
    }
    {
        TBitWriter W;
        for (int I = 0; I < 3; ++I) {
            W.Put(0, 1);
            W.Put(0, 2);
            W.Bytes_({0, 0, 0xFF, 0xFF});
        }
        W.Put(1, 1);
        W.Put(0, 2);
        W.Bytes_({3, 0, 0xFC, 0xFF, 'e', 'n', 'd'});
        Cases.push_back({"stored blocks of length 0", ZlibStream(W, FromString("end")), nullptr});
    }
    {
        // Fixed, stored and dynamic blocks of one or two symbols, by the hundred.
        TBitWriter W;
        std::string Data;
        const TCodes Full = FullCodes();
        for (int I = 0; I < 300; ++I) {
            const bool Final = I == 299;
            const char Ch = char('a' + I % 26);
            if (I % 3 == 0) {
                W.Put(Final, 1);
                W.Put(1, 2);
                TCodes C;
                TBlockWriter B(W, C);
                B.Literals(std::string(1, Ch));
                B.End();
                Data += Ch;
            } else if (I % 3 == 1) {
                W.Put(Final, 1);
                W.Put(0, 2);
                W.Bytes_({1, 0, 0xFE, 0xFF, uint8_t(Ch)});
                Data += Ch;
            } else {
                WriteDynamic(W, Final, HeaderFor(Full));
                TBlockWriter B(W, Full);
                // Copies the last byte of the stored block before it, so the match reaches back
                // across a block boundary. For I = 2 it turns the b of block 1 into four more.
                B.Match(4, 1);
                B.End();
                Data += std::string(4, Data.back());
            }
        }
        Cases.push_back({"many tiny blocks", ZlibStream(W, FromString(Data)), nullptr});
    }
    {
        // A block whose only code is the end of the block, then a fixed one.
        const TCodes C = EndOnlyCodes();
        TBitWriter W;
        WriteDynamic(W, false, HeaderFor(C));
        // The block's only code is the single bit 0, which ends it at once.
        W.Put(0, 1);
        W.Put(1, 1);
        W.Put(1, 2);
        TCodes Fixed;
        TBlockWriter B(W, Fixed);
        B.Literals("z");
        B.End();
        Cases.push_back({"a block with only its end", ZlibStream(W, FromString("z")), nullptr});
    }
    {
        // A run of zeros from the last literal/length lengths into the first distance ones.
        TCodes C = FullCodes();
        // Four codes shortened to 7 bits make up for the two symbols dropped on the next line: 28
        // * 4 + 144 * 2 + 112 = 512, so the set stays complete.
        C.Lit[280] = C.Lit[281] = C.Lit[282] = C.Lit[283] = 7;
        C.Lit[284] = C.Lit[285] = 0;
        C.Dist = {0, 0, 1, 1};
        TDynamicHeader H = HeaderFor(C);
        // Keeps the lengths of symbols 0 to 283. The four zeros then cover 284, 285 and distances
        // 0 and 1, and the two ones give codes to distance symbols 2 and 3, that is, distances 3
        // and 4.
        H.Symbols.resize(284);
        H.Symbols.push_back({17, 1}); // four zeros
        H.Symbols.push_back({1, 0});
        H.Symbols.push_back({1, 0});
        Cases.push_back({"a repeat across the two sets",
                         DynamicStream("abcabcd", C, H,
                                       [](TBlockWriter& B) {
                                           B.Literals("abc");
                                           B.Match(3, 3);
                                           B.Literals("d");
                                           B.End();
                                       }),
                         nullptr});
    }
    for (const TCase& C : Cases)
        ExpectCase(C);
}

// A window below 32 KiB: a distance beyond it is left to zlib (whose verdict depends on how
// its calls are cut), a distance within it taken.
TEST(Inflater, SmallWindowsLeaveLongDistancesToZlib) {
    for (unsigned Distance : {200u, 256u, 257u, 280u}) {
        SCOPED_TRACE(Distance);
        TBitWriter W;
        W.Put(1, 1);
        W.Put(1, 2);
        TCodes C;
        TBlockWriter B(W, C);
        std::string Data;
        // 290 bytes come before the match, so even distance 280 lies within the output, and the
        // window alone decides.
        for (int I = 0; I < 290; ++I)
            Data += char('a' + I % 26);
        B.Literals(Data);
        B.Match(10, Distance);
        B.End();
        for (int I = 0; I < 10; ++I)
            Data += Data[Data.size() - Distance];
        const Bytes Stream = ZlibStream(W, FromString(Data), 0x08); // a window of 256 bytes
        TRun Mine;
        EXPECT_EQ(inflatecheck::Check(Stream, TFeed{0}, &Mine), "");
        // Distance 256 is the last one inside the window of 256 bytes; from 257 on the inflater
        // must refuse, whatever zlib does.
        EXPECT_EQ(Mine.Verdict, Distance <= 256 ? TVerdict::Ended : TVerdict::Refused);
    }
    EXPECT_EQ(
        inflatecheck::Check(Deflate(RepetitiveData(5000), 9, Z_DEFAULT_STRATEGY, 9), TFeed{0}), "");
}

// Damaged streams: every flip of a bit, and every truncation, of small streams of each kind
// of block, fed whole and in odd pieces. The inflater may refuse where zlib takes, nothing
// else.
TEST(Inflater, DamageNeverPassesWhereZlibFails) {
    const Bytes Image = ImageLikeData(40, 12);
    const Bytes Text = RepetitiveData(1500);
    // Between them the streams cover dynamic, fixed and stored blocks, a window of 512 bytes, and
    // blocks without matches.
    const Bytes Streams[] = {Deflate(Image, 9), Deflate(Text, 6, Z_FIXED), Deflate(Text, 0),
                             Deflate(Image, 4, Z_DEFAULT_STRATEGY, 9),
                             Deflate(Text, 9, Z_HUFFMAN_ONLY)};
    for (size_t K = 0; K < std::size(Streams); ++K) {
        const Bytes& Good = Streams[K];
        for (size_t Bit = 0; Bit < 8 * Good.size(); ++Bit) {
            Bytes Bad = Good;
            Bad[Bit / 8] ^= uint8_t(1 << (Bit % 8));
            for (const TFeed& Feed : {TFeed{0}, TFeed{13, 1000, 7, 64}}) {
                const std::string Broken = inflatecheck::Check(Bad, Feed);
                if (!Broken.empty())
                    FAIL() << "stream " << K << " bit " << Bit << ": " << Broken;
            }
        }
        // Cuts run from the empty stream to one byte short of the whole. A truncated stream is not
        // a wrong one: the inflater must still be waiting for input, having neither ended nor
        // refused.
        for (size_t Size = 0; Size < Good.size(); ++Size) {
            const Bytes Cut(Good.begin(), Good.begin() + Size);
            TRun Mine;
            const std::string Broken = inflatecheck::Check(Cut, TFeed{0}, &Mine);
            if (!Broken.empty() || Mine.Verdict != TVerdict::Waiting)
                FAIL() << "stream " << K << " cut at " << Size << ": " << Broken;
        }
    }
}

} // namespace
