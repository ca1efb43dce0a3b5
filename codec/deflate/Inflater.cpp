#include "codec/deflate/Inflater.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define PNGIMAGE_ADLER_SSE2 1
#endif

#include "codec/pixels/PixelBuffer.h"
#include "platform/Exception.h"

namespace {

// A decoding table entry: the symbol's value (for a sub-table pointer: the sub-table's
// offset), its kind, its code length (for a pointer: the sub-table's index bits) and, in the
// low byte, all the bits it takes, code and extra bits: the shift that consumes it.
// A pair is two literals in the root's bits, the first one's code length as its code length.
enum : uint32_t {
    KindLiteral = 0,
    KindPair = 1,
    KindLength = 2,
    KindEnd = 3,
    KindSub = 4,
    KindInvalid = 5
};

constexpr uint32_t Entry(uint32_t Kind, uint32_t Value, uint32_t Total = 0, uint32_t CodeBits = 0) {
    return Value << 16 | Kind << 12 | CodeBits << 8 | Total;
}
inline uint32_t KindOf(uint32_t E) {
    return (E >> 12) & 15;
}
inline unsigned TotalOf(uint32_t E) {
    return E & 0xFF;
}
inline unsigned CodeBitsOf(uint32_t E) {
    return (E >> 8) & 15;
}
inline uint32_t ValueOf(uint32_t E) {
    return E >> 16;
}
inline uint64_t Low(uint64_t Bits, unsigned N) {
    return Bits & ((uint64_t(1) << N) - 1);
}
// The extra bits' value of an entry from the bits at its start.
inline uint32_t ExtraValue(uint64_t Bits, uint32_t E) {
    return uint32_t(Low(Bits, TotalOf(E)) >> CodeBitsOf(E));
}

constexpr unsigned LitRoot = 11, DistRoot = 10, LengthsRoot = 7;
constexpr unsigned MaxCodeBits = 15;
// Every code longer than the root has a sub-table of its own at most, 2^(15 - root) entries.
constexpr size_t LitTableSize = (size_t(1) << LitRoot) + 288 * (size_t(1) << (15 - LitRoot));
constexpr size_t DistTableSize = (size_t(1) << DistRoot) + 32 * (size_t(1) << (15 - DistRoot));
constexpr uint32_t MaxWindow = 32768;

const uint16_t LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t DistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t DistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// What a symbol decodes to, before its code bits are known. 286, 287 and distances 30, 31
// exist only in the fixed codes, and zlib refuses them when met.
uint32_t LitSymbol(unsigned S) {
    if (S < 256)
        return Entry(KindLiteral, S);
    if (S == 256)
        return Entry(KindEnd, 0);
    if (S < 286)
        return Entry(KindLength, LengthBase[S - 257], LengthExtra[S - 257]);
    return Entry(KindInvalid, 0);
}
uint32_t DistSymbol(unsigned S) {
    return S < 30 ? Entry(KindLength, DistBase[S], DistExtra[S]) : Entry(KindInvalid, 0);
}
uint32_t LengthsSymbol(unsigned S) {
    return Entry(KindLiteral, S);
}

unsigned Reverse(unsigned Code, unsigned Bits) {
    unsigned R = 0;
    for (unsigned I = 0; I < Bits; ++I, Code >>= 1)
        R = R << 1 | (Code & 1);
    return R;
}

enum class TCodeSet { Lengths, Literals, Distances };

// The decoding table of a canonical code, or false where zlib refuses the set (over-
// subscribed; incomplete but for one code of length 1) or where this inflater leaves it to
// zlib (an all-zero code length code). An empty distance set decodes no distance at all.
bool Build(uint32_t* Table, unsigned Root, const uint8_t* Lengths, unsigned Count,
           uint32_t (*Symbol)(unsigned), TCodeSet Set) {
    unsigned Counts[MaxCodeBits + 1] = {};
    for (unsigned S = 0; S < Count; ++S)
        ++Counts[Lengths[S]];
    Counts[0] = 0;
    unsigned Max = MaxCodeBits;
    while (Max > 0 && Counts[Max] == 0)
        --Max;
    const size_t RootSize = size_t(1) << Root;
    if (Max == 0) {
        if (Set != TCodeSet::Distances)
            return false;
        std::fill(Table, Table + RootSize, Entry(KindInvalid, 0, 1, 1));
        return true;
    }
    int Left = 1;
    for (unsigned L = 1; L <= MaxCodeBits; ++L) {
        Left = 2 * Left - int(Counts[L]);
        if (Left < 0)
            return false;
    }
    if (Left > 0) {
        if (Set == TCodeSet::Lengths || Max != 1)
            return false;
        // One code of length 1: the other bit pattern is an invalid code.
        std::fill(Table, Table + RootSize, Entry(KindInvalid, 0, 1, 1));
    }
    // Symbols by code length, then by value: canonical order.
    unsigned Offsets[MaxCodeBits + 2] = {};
    for (unsigned L = 1; L <= MaxCodeBits; ++L)
        Offsets[L + 1] = Offsets[L] + Counts[L];
    uint16_t Sorted[288];
    for (unsigned S = 0; S < Count; ++S)
        if (Lengths[S] != 0)
            Sorted[Offsets[Lengths[S]]++] = uint16_t(S);
    const unsigned Total = Offsets[MaxCodeBits];
    const unsigned SubBits = Max > Root ? Max - Root : 0;
    size_t NextSub = RootSize;
    unsigned Code = 0, Len = 1;
    unsigned Prefix = ~0u;
    size_t SubAt = 0;
    for (unsigned I = 0; I < Total; ++I) {
        const unsigned S = Sorted[I];
        while (Lengths[S] != Len) { // next length: canonical codes shift left
            Code <<= 1;
            ++Len;
        }
        const unsigned Rev = Reverse(Code, Len);
        const uint32_t E = Symbol(S);
        if (Len <= Root) {
            for (size_t At = Rev; At < RootSize; At += size_t(1) << Len)
                Table[At] = E + (Len | Len << 8);
        } else {
            // Codes sharing their first Root bits come one after another in canonical order.
            const unsigned P = Rev & unsigned(RootSize - 1);
            if (P != Prefix) {
                Prefix = P;
                SubAt = NextSub;
                NextSub += size_t(1) << SubBits;
                Table[P] = Entry(KindSub, uint32_t(SubAt), 0, SubBits);
            }
            // Indexed by the bits after the root's, holding the whole code length.
            const unsigned SubLen = Len - Root;
            for (size_t At = Rev >> Root; At < (size_t(1) << SubBits); At += size_t(1) << SubLen)
                Table[SubAt + At] = E + (Len | Len << 8);
        }
        ++Code;
    }
    if (Set == TCodeSet::Literals) {
        // Two literals where both codes fit in the root's bits; downwards, so that the second
        // is looked up in the entries not yet paired.
        for (size_t I = RootSize; I-- > 0;) {
            const uint32_t First = Table[I];
            if (KindOf(First) != KindLiteral)
                continue;
            const unsigned L1 = TotalOf(First);
            const uint32_t Second = Table[I >> L1];
            if (KindOf(Second) != KindLiteral || L1 + TotalOf(Second) > Root)
                continue;
            Table[I] =
                Entry(KindPair, ValueOf(First) | ValueOf(Second) << 8, L1 + TotalOf(Second), L1);
        }
    }
    return true;
}

struct TFixedTables {
    uint32_t Lit[LitTableSize];
    uint32_t Dist[DistTableSize];
    TFixedTables() {
        uint8_t Lengths[288];
        std::fill(Lengths, Lengths + 144, 8);
        std::fill(Lengths + 144, Lengths + 256, 9);
        std::fill(Lengths + 256, Lengths + 280, 7);
        std::fill(Lengths + 280, Lengths + 288, 8);
        Build(Lit, LitRoot, Lengths, 288, LitSymbol, TCodeSet::Literals);
        std::fill(Lengths, Lengths + 32, 5);
        Build(Dist, DistRoot, Lengths, 32, DistSymbol, TCodeSet::Distances);
    }
};

const TFixedTables& Fixed() {
    static const TFixedTables Tables;
    return Tables;
}

inline uint64_t Load64(const uint8_t* P) {
    uint64_t V;
    std::memcpy(&V, P, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    V = __builtin_bswap64(V);
#endif
    return V;
}

// Copies a match of Length bytes from Distance back, writing up to 15 bytes beyond it.
inline uint8_t* CopyMatch(uint8_t* Out, unsigned Distance, unsigned Length) {
    const uint8_t* Src = Out - Distance;
    uint8_t* const End = Out + Length;
    if (Distance >= 16) {
        do {
            std::memcpy(Out, Src, 16);
            Out += 16;
            Src += 16;
        } while (Out < End);
    } else if (Distance >= 8) {
        do {
            std::memcpy(Out, Src, 8);
            Out += 8;
            Src += 8;
        } while (Out < End);
    } else if (Distance == 1) {
        std::memset(Out, *Src, Length);
    } else {
        // The first 8 bytes one by one, then 8 at a time from a whole number of periods back.
        for (int I = 0; I < 8; ++I)
            Out[I] = Src[I];
        static const uint8_t Step[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        const unsigned Back = Step[Distance];
        for (Out += 8; Out < End; Out += 8)
            std::memcpy(Out, Out - Back, 8);
    }
    return End;
}

} // namespace

uint32_t Adler32(uint32_t Adler, const uint8_t* Data, size_t Size) {
    constexpr uint32_t Mod = 65521;
    uint32_t A = Adler & 0xFFFF, B = Adler >> 16;
#ifdef PNGIMAGE_ADLER_SSE2
    // Blocks of 16 x 256 bytes: the sums stay within 32 bits per lane.
    const __m128i Zero = _mm_setzero_si128();
    const __m128i WeightHi = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i WeightLo = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (Size >= 16) {
        const size_t Chunks = std::min<size_t>(Size / 16, 256);
        __m128i Sum = Zero, Prefix = Zero, Weighted = Zero;
        for (size_t C = 0; C < Chunks; ++C) {
            const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Data + 16 * C));
            Prefix = _mm_add_epi32(Prefix, Sum);
            Sum = _mm_add_epi32(Sum, _mm_sad_epu8(V, Zero));
            Weighted =
                _mm_add_epi32(Weighted, _mm_madd_epi16(_mm_unpacklo_epi8(V, Zero), WeightHi));
            Weighted =
                _mm_add_epi32(Weighted, _mm_madd_epi16(_mm_unpackhi_epi8(V, Zero), WeightLo));
        }
        alignas(16) uint32_t S[4], P[4], W[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(S), Sum);
        _mm_store_si128(reinterpret_cast<__m128i*>(P), Prefix);
        _mm_store_si128(reinterpret_cast<__m128i*>(W), Weighted);
        const uint64_t Bytes = 16 * Chunks;
        const uint64_t SumAll = uint64_t(S[0]) + S[2];
        const uint64_t PrefixAll = uint64_t(P[0]) + P[2];
        const uint64_t WeightAll = uint64_t(W[0]) + W[1] + W[2] + W[3];
        B = uint32_t((B + Bytes * A + 16 * PrefixAll + WeightAll) % Mod);
        A = uint32_t((A + SumAll) % Mod);
        Data += Bytes;
        Size -= size_t(Bytes);
    }
#endif
    while (Size > 0) {
        const size_t N = std::min<size_t>(Size, 5552);
        for (size_t I = 0; I < N; ++I) {
            A += Data[I];
            B += A;
        }
        A %= Mod;
        B %= Mod;
        Data += N;
        Size -= N;
    }
    return B << 16 | A;
}

void TByteBlocks::TFree::operator()(uint8_t* Block) const noexcept {
    FreePixelBuffer(Block, Size);
}

void TByteBlocks::Append(const uint8_t* Data, size_t Size) {
    while (Size > 0) {
        if (FSize == FCapacity) {
            const size_t Next =
                FBlocks.empty() ? FFirst : std::min(FLargest, 2 * (FCapacity - FStarts.back()));
            // Small pages: a huge page would hold up to 2 MiB past the data's end, more than
            // the decode may take beyond the data itself.
            FBlocks.reserve(FBlocks.size() + 1);
            FStarts.reserve(FStarts.size() + 1);
            FBlocks.emplace_back(static_cast<uint8_t*>(AllocatePixelBuffer(
                                     Next, TPageUse::Scattered, TReusedBytes::Any)),
                                 TFree{Next});
            FStarts.push_back(FCapacity);
            FCapacity += Next;
        }
        const size_t Room = std::min(Size, FCapacity - FSize);
        std::memcpy(FBlocks.back().get() + (FSize - FStarts.back()), Data, Room);
        FSize += Room;
        Data += Room;
        Size -= Room;
    }
}

void TByteBlocks::Release(size_t Before) noexcept {
    for (size_t I = 0; I + 1 < FBlocks.size() && FStarts[I + 1] <= Before; ++I)
        FBlocks[I].reset();
}

const uint8_t* TByteBlocks::At(size_t Offset, size_t& Avail) const {
    const size_t Block =
        size_t(std::upper_bound(FStarts.begin(), FStarts.end(), Offset) - FStarts.begin()) - 1;
    const size_t End = Block + 1 < FStarts.size() ? FStarts[Block + 1] : FCapacity;
    Avail = std::min(End, FSize) - Offset;
    return FBlocks[Block].get() + (Offset - FStarts[Block]);
}

TInflater::TInflater(size_t Band) : FBand(std::max<size_t>(Band, 1)) {
    // Room for the band and twice the window: the window slides to the front seldom.
    FCapacity = FBand + 2 * size_t(MaxWindow);
    try {
        FBuffer = std::make_unique_for_overwrite<uint8_t[]>(FCapacity);
        FTables = std::make_unique_for_overwrite<uint32_t[]>(LitTableSize + DistTableSize);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(FCapacity + 4 * (LitTableSize + DistTableSize), "inflating");
    }
}

TInflater::~TInflater() = default;

void TInflater::RefreshSpan() {
    FSpanEnd = FInPos;
    if (FInPos < FIn->Size()) {
        size_t Avail = 0;
        FPtr = FIn->At(FInPos, Avail);
        FSpanEnd = FInPos + Avail;
    }
}

bool TInflater::NextSpan() {
    if (FInPos >= FIn->Size())
        return false;
    RefreshSpan();
    return true;
}

// At least 57 bits in the buffer, or every byte that has arrived.
void TInflater::TopUp() {
    while (FCount <= 56) {
        if (FInPos == FSpanEnd && !NextSpan())
            return;
        FBits |= uint64_t(*FPtr++) << FCount;
        FCount += 8;
        ++FInPos;
    }
}

void TInflater::Rewind(uint64_t Bit) {
    FInPos = size_t(Bit / 8);
    FBits = 0;
    FCount = 0;
    RefreshSpan();
    TopUp();
    Drop(unsigned(Bit % 8));
}

void TInflater::SumOutput() {
    if (FOut > FSummed)
        FAdler = Adler32(FAdler, FBuffer.get() + FSummed, FOut - FSummed);
    FSummed = FOut;
}

void TInflater::Slide() {
    SumOutput();
    // What the caller has taken, but never the window before the next byte.
    const size_t History = size_t(std::min<uint64_t>(FWindow, TotalOut()));
    const size_t Gone = std::min(FRead, FOut - History);
    std::memmove(FBuffer.get(), FBuffer.get() + Gone, FOut - Gone);
    FBase += Gone;
    FOut -= Gone;
    FRead -= Gone;
    FSummed = FOut;
}

size_t TInflater::Room() {
    const size_t Wanted = FRead + FBand - FOut;
    if (FCapacity - FOut < std::min<size_t>(Wanted, MaxWindow))
        Slide();
    return std::min(FCapacity - FOut, FRead + FBand - FOut);
}

TInflater::TStatus TInflater::Fail() {
    FState = TState::Failed;
    return TStatus::Anomaly;
}

TInflater::TStatus TInflater::Run(const TByteBlocks& In) {
    if (FState == TState::Failed)
        return TStatus::Anomaly;
    if (FState == TState::Done)
        return TStatus::End;
    FIn = &In;
    RefreshSpan();
    const TStatus Status = Step();
    SumOutput();
    return Status;
}

TInflater::TStatus TInflater::Step() {
    TStatus Status = TStatus::NeedInput;
    for (;;) {
        switch (FState) {
        case TState::Header: {
            TopUp();
            // libpng looks at the window size before zlib has the second byte.
            if (FCount >= 8 && (FBits & 0xFF) >> 4 > 7)
                return Fail();
            if (FCount < 16)
                return TStatus::NeedInput;
            const unsigned Cmf = unsigned(FBits & 0xFF), Flg = unsigned((FBits >> 8) & 0xFF);
            // zlib's checks, libpng's window check, and no preset dictionary.
            if ((Cmf * 256 + Flg) % 31 != 0 || (Cmf & 15) != 8 || (Cmf >> 4) > 7 ||
                (Flg & 0x20) != 0)
                return Fail();
            FWindow = uint32_t(1) << ((Cmf >> 4) + 8);
            Drop(16);
            FState = TState::BlockHeader;
            break;
        }
        case TState::BlockHeader:
            if (BitPosition() >= FStopBit) {
                FStopBit = UINT64_MAX;
                return TStatus::Block;
            }
            if (ReadBlockHeader(Status) == TStep::Stop)
                return Status;
            break;
        case TState::Stored:
            Status = CopyStored();
            if (FState == TState::Stored || Status == TStatus::Anomaly)
                return Status;
            break;
        case TState::Codes:
            Status = DecodeCodes();
            if (FState == TState::Codes || Status == TStatus::Anomaly)
                return Status;
            break;
        case TState::Check:
            return CheckTrailer();
        case TState::Done:
            return TStatus::End;
        case TState::Failed:
            return TStatus::Anomaly;
        }
    }
}

TInflater::TStep TInflater::ReadBlockHeader(TStatus& Status) {
    const uint64_t Start = BitPosition();
    TopUp();
    if (FCount < 3) {
        Status = TStatus::NeedInput;
        return TStep::Stop;
    }
    FLast = (FBits & 1) != 0;
    const unsigned Type = unsigned((FBits >> 1) & 3);
    switch (Type) {
    case 0: {
        Drop(3);
        Drop(FCount % 8);
        TopUp();
        if (FCount < 32) {
            Rewind(Start);
            Status = TStatus::NeedInput;
            return TStep::Stop;
        }
        const unsigned Len = unsigned(FBits & 0xFFFF), NLen = unsigned((FBits >> 16) & 0xFFFF);
        if (Len != (~NLen & 0xFFFF)) {
            Status = Fail();
            return TStep::Stop;
        }
        Drop(32);
        FStoredLeft = Len;
        FState = TState::Stored;
        return TStep::Go;
    }
    case 1:
        Drop(3);
        FLit = Fixed().Lit;
        FDist = Fixed().Dist;
        FState = TState::Codes;
        return TStep::Go;
    case 2:
        if (ReadDynamicTables(Status) == TStep::Stop) {
            if (Status == TStatus::NeedInput)
                Rewind(Start);
            return TStep::Stop;
        }
        FState = TState::Codes;
        return TStep::Go;
    default:
        Status = Fail();
        return TStep::Stop;
    }
}

// Each failure is met as soon as its bits are in, as zlib meets it.
TInflater::TStep TInflater::ReadDynamicTables(TStatus& Status) {
    auto Need = [&](unsigned Bits) {
        if (FCount < Bits)
            TopUp();
        return FCount >= Bits;
    };
    auto Stop = [&](TStatus S) {
        Status = S;
        if (S == TStatus::Anomaly)
            FState = TState::Failed;
        return TStep::Stop;
    };
    if (!Need(17))
        return Stop(TStatus::NeedInput);
    Drop(3);
    const unsigned NLit = unsigned(FBits & 31) + 257;
    const unsigned NDist = unsigned((FBits >> 5) & 31) + 1;
    const unsigned NCode = unsigned((FBits >> 10) & 15) + 4;
    Drop(14);
    if (NLit > 286 || NDist > 30)
        return Stop(TStatus::Anomaly);
    static const uint8_t Order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint8_t CodeLengths[19] = {};
    for (unsigned I = 0; I < NCode; ++I) {
        if (!Need(3))
            return Stop(TStatus::NeedInput);
        CodeLengths[Order[I]] = uint8_t(FBits & 7);
        Drop(3);
    }
    uint32_t LengthsTable[1 << LengthsRoot];
    if (!Build(LengthsTable, LengthsRoot, CodeLengths, 19, LengthsSymbol, TCodeSet::Lengths))
        return Stop(TStatus::Anomaly);
    uint8_t Lengths[286 + 30];
    const unsigned All = NLit + NDist;
    for (unsigned Have = 0; Have < All;) {
        TopUp();
        const uint32_t E = LengthsTable[FBits & ((1u << LengthsRoot) - 1)];
        const unsigned Bits = TotalOf(E);
        if (FCount < Bits)
            return Stop(TStatus::NeedInput);
        const unsigned Sym = ValueOf(E);
        if (Sym < 16) {
            Drop(Bits);
            Lengths[Have++] = uint8_t(Sym);
            continue;
        }
        if (Sym == 16 && Have == 0)
            return Stop(TStatus::Anomaly);
        const unsigned ExtraBits = Sym == 16 ? 2 : Sym == 17 ? 3 : 7;
        if (FCount < Bits + ExtraBits)
            return Stop(TStatus::NeedInput);
        const unsigned Repeat = unsigned(Low(FBits >> Bits, ExtraBits)) + (Sym == 18 ? 11 : 3);
        Drop(Bits + ExtraBits);
        if (Have + Repeat > All)
            return Stop(TStatus::Anomaly);
        const uint8_t Value = Sym == 16 ? Lengths[Have - 1] : 0;
        std::fill(Lengths + Have, Lengths + Have + Repeat, Value);
        Have += Repeat;
    }
    if (Lengths[256] == 0)
        return Stop(TStatus::Anomaly);
    uint32_t* Lit = FTables.get();
    uint32_t* Dist = Lit + LitTableSize;
    if (!Build(Lit, LitRoot, Lengths, NLit, LitSymbol, TCodeSet::Literals) ||
        !Build(Dist, DistRoot, Lengths + NLit, NDist, DistSymbol, TCodeSet::Distances))
        return Stop(TStatus::Anomaly);
    FLit = Lit;
    FDist = Dist;
    return TStep::Go;
}

TInflater::TStatus TInflater::CopyStored() {
    while (FStoredLeft > 0) {
        size_t Room = this->Room();
        if (Room == 0)
            return TStatus::Full;
        uint8_t* Out = FBuffer.get() + FOut;
        // Whole bytes still in the bit buffer first.
        while (FCount >= 8 && FStoredLeft > 0 && Room > 0) {
            *Out++ = uint8_t(FBits);
            Drop(8);
            --FStoredLeft;
            --Room;
        }
        if (FCount == 0 && FStoredLeft > 0 && Room > 0) {
            if (FInPos == FSpanEnd && !NextSpan()) {
                FOut = size_t(Out - FBuffer.get());
                return TStatus::NeedInput;
            }
            const size_t N = std::min({FStoredLeft, Room, FSpanEnd - FInPos});
            std::memcpy(Out, FPtr, N);
            Out += N;
            FPtr += N;
            FInPos += N;
            FStoredLeft -= N;
        }
        FOut = size_t(Out - FBuffer.get());
    }
    FState = FLast ? TState::Check : TState::BlockHeader;
    return TStatus::NeedInput;
}

TInflater::TStatus TInflater::CheckTrailer() {
    Drop(FCount % 8);
    TopUp();
    if (FCount < 32)
        return TStatus::NeedInput;
    // Most significant byte first.
    const uint32_t Stored = uint32_t((FBits & 0xFF) << 24 | (FBits & 0xFF00) << 8 |
                                     (FBits >> 8 & 0xFF00) | (FBits >> 24 & 0xFF));
    Drop(32);
    SumOutput();
    if (Stored != FAdler)
        return Fail();
    FState = TState::Done;
    return TStatus::End;
}

// The margins of the fast loop: two refills of 8 bytes (a match takes one in its middle), and a
// match with its copy's overrun in the room.
constexpr size_t FastInput = 16;
constexpr size_t FastOutput = 258 + 16;

TInflater::TStatus TInflater::DecodeCodes() {
    const unsigned LitMask = (1u << LitRoot) - 1, DistMask = (1u << DistRoot) - 1;
    for (;;) {
        size_t Room = this->Room();
        if (FMatchLeft > 0) {
            const unsigned N = unsigned(std::min<size_t>(FMatchLeft, Room));
            uint8_t* Out = FBuffer.get() + FOut;
            for (unsigned I = 0; I < N; ++I)
                Out[I] = Out[I - ptrdiff_t(FMatchDist)];
            FOut += N;
            FMatchLeft -= N;
            Room -= N;
            if (FMatchLeft > 0)
                return TStatus::Full;
        }
        if (Room >= FastOutput && FSpanEnd - FInPos >= FastInput) {
            TStatus Status = TStatus::NeedInput;
            if (!FastLoop(Room, Status))
                return Status;
            continue;
        }
        if (Room == 0)
            return TStatus::Full;
        // One symbol at a time, taken only when all of its bits are in.
        TopUp();
        uint32_t E = FLit[FBits & LitMask];
        if (KindOf(E) == KindSub)
            E = FLit[ValueOf(E) + Low(FBits >> LitRoot, CodeBitsOf(E))];
        unsigned Used = TotalOf(E);
        if (KindOf(E) == KindPair && (Used > FCount || Room < 2)) {
            E = Entry(KindLiteral, ValueOf(E) & 0xFF, CodeBitsOf(E)); // the first one only
            Used = TotalOf(E);
        }
        if (Used > FCount)
            return TStatus::NeedInput;
        switch (KindOf(E)) {
        case KindLiteral:
            Drop(Used);
            FBuffer[FOut++] = uint8_t(ValueOf(E));
            continue;
        case KindPair:
            Drop(Used);
            FBuffer[FOut++] = uint8_t(ValueOf(E));
            FBuffer[FOut++] = uint8_t(ValueOf(E) >> 8);
            continue;
        case KindEnd:
            Drop(Used);
            FState = FLast ? TState::Check : TState::BlockHeader;
            return TStatus::NeedInput;
        case KindLength:
            break;
        default:
            return Fail();
        }
        const unsigned Length = ValueOf(E) + ExtraValue(FBits, E);
        const uint64_t After = FBits >> Used;
        uint32_t D = FDist[After & DistMask];
        if (KindOf(D) == KindSub)
            D = FDist[ValueOf(D) + Low(After >> DistRoot, CodeBitsOf(D))];
        if (Used + TotalOf(D) > FCount)
            return TStatus::NeedInput;
        if (KindOf(D) != KindLength)
            return Fail();
        const unsigned Distance = ValueOf(D) + ExtraValue(After, D);
        if (Distance > FWindow || Distance > TotalOut())
            return Fail();
        Drop(Used + TotalOf(D));
        FMatchLeft = Length;
        FMatchDist = Distance;
    }
}

// Symbols while the margins hold; false to stop with Status. At the top of the loop the
// buffer holds 56 bits or more and E is the entry of the bits at its bottom.
bool TInflater::FastLoop(size_t Room, TStatus& Status) {
    const unsigned LitMask = (1u << LitRoot) - 1, DistMask = (1u << DistRoot) - 1;
    uint8_t* const Buffer = FBuffer.get();
    uint8_t* Out = Buffer + FOut;
    uint8_t* const OutLast = Out + (Room - FastOutput);
    const uint8_t* In = FPtr;
    const uint8_t* const InLast = FPtr + (FSpanEnd - FInPos - FastInput);
    uint64_t Bits = FBits;
    unsigned Count = FCount;
    const uint32_t* const Lit = FLit;
    const uint32_t* const Dist = FDist;
    const uint64_t Window = FWindow;
    const uint64_t Base = FBase;
    // Whole bytes up to 56 bits or more; the bits above the count are the next byte's, the
    // same that the next refill puts there.
    auto Refill = [&] {
        Bits |= Load64(In) << Count;
        In += (63 - Count) >> 3;
        Count |= 56;
    };
    auto Consume = [&](uint32_t E) {
        Bits >>= TotalOf(E);
        Count -= TotalOf(E);
    };
    bool Go = true;
    Refill();
    uint32_t E = Lit[Bits & LitMask];
    for (;;) {
        if (KindOf(E) == KindSub)
            E = Lit[ValueOf(E) + Low(Bits >> LitRoot, CodeBitsOf(E))];
        if (KindOf(E) <= KindPair) {
            // One or two literals, then up to two more entries of them from the same refill:
            // both bytes written, the output moved on by one or two.
            auto Put = [&] {
                Out[0] = uint8_t(ValueOf(E));
                Out[1] = uint8_t(ValueOf(E) >> 8);
                Out += 1 + KindOf(E);
                Consume(E);
                E = Lit[Bits & LitMask];
            };
            Put();
            if (KindOf(E) <= KindPair) {
                Put();
                if (KindOf(E) <= KindPair)
                    Put();
            }
            if (Out > OutLast || In > InLast)
                break;
            Refill();
            continue;
        }
        if (KindOf(E) != KindLength) {
            if (KindOf(E) == KindEnd) {
                Consume(E);
                FState = FLast ? TState::Check : TState::BlockHeader;
                Status = TStatus::NeedInput;
            } else {
                FState = TState::Failed;
                Status = TStatus::Anomaly;
            }
            Go = false;
            break;
        }
        const unsigned Length = ValueOf(E) + ExtraValue(Bits, E);
        Consume(E);
        // The refills run beside the lookups: they leave the bits below the count alone.
        uint32_t D = Dist[Bits & DistMask];
        Refill();
        if (KindOf(D) == KindSub)
            D = Dist[ValueOf(D) + Low(Bits >> DistRoot, CodeBitsOf(D))];
        const unsigned Distance = ValueOf(D) + ExtraValue(Bits, D);
        Consume(D);
        if (KindOf(D) != KindLength || Distance > Window ||
            Distance > Base + uint64_t(Out - Buffer)) {
            FState = TState::Failed;
            Status = TStatus::Anomaly;
            Go = false;
            break;
        }
        E = Lit[Bits & LitMask]; // 28 bits or more are left
        Out = CopyMatch(Out, Distance, Length);
        if (Out > OutLast || In > InLast)
            break;
        Refill();
    }
    FOut = size_t(Out - Buffer);
    FInPos += size_t(In - FPtr);
    FPtr = In;
    FBits = Low(Bits, Count);
    FCount = Count;
    return Go;
}
