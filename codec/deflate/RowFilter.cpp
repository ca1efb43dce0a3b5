#include "codec/deflate/RowFilter.h"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/LibpngConventions.h"
#include "codec/pixels/PaethPredictor.h"

namespace {

// The PNG filter types, https://www.w3.org/TR/PNG/#9Filter-types.
enum TFilterType : uint8_t { FilterNone, FilterSub, FilterUp, FilterAverage, FilterPaeth };

// A filtered byte's weight in the heuristic: its distance from 0 taken as a signed byte.
inline uint32_t Magnitude(uint8_t V) {
    return V < 128 ? V : 256u - V;
}

// The sums fit 32 bits per block, which keeps the loops vectorised; blocks add up in 64.
constexpr size_t SumBlock = size_t(1) << 24;

uint64_t SumOf(const uint8_t* Bytes, size_t Length) {
    uint64_t Total = 0;
    for (size_t Start = 0; Start < Length; Start += SumBlock) {
        const size_t End = Length - Start < SumBlock ? Length : Start + SumBlock;
        uint32_t Sum = 0;
        for (size_t I = Start; I < End; ++I)
            Sum += Magnitude(Bytes[I]);
        Total += Sum;
    }
    return Total;
}

// Each filter writes Length bytes to Out. Bytes left of the row count as 0, as does Prior
// above the first row.
void Sub(const uint8_t* Row, const uint8_t*, size_t Length, size_t Bpp, uint8_t* Out) {
    const size_t Lead = Bpp < Length ? Bpp : Length;
    std::memcpy(Out, Row, Lead);
    for (size_t I = Lead; I < Length; ++I)
        Out[I] = uint8_t(Row[I] - Row[I - Bpp]);
}

void Up(const uint8_t* Row, const uint8_t* Prior, size_t Length, size_t, uint8_t* Out) {
    for (size_t I = 0; I < Length; ++I)
        Out[I] = uint8_t(Row[I] - Prior[I]);
}

void Average(const uint8_t* Row, const uint8_t* Prior, size_t Length, size_t Bpp, uint8_t* Out) {
    const size_t Lead = Bpp < Length ? Bpp : Length;
    for (size_t I = 0; I < Lead; ++I)
        Out[I] = uint8_t(Row[I] - (Prior[I] >> 1));
    for (size_t I = Lead; I < Length; ++I)
        Out[I] = uint8_t(Row[I] - ((unsigned(Row[I - Bpp]) + Prior[I]) >> 1));
}

void Paeth(const uint8_t* Row, const uint8_t* Prior, size_t Length, size_t Bpp, uint8_t* Out) {
    const size_t Lead = Bpp < Length ? Bpp : Length;
    for (size_t I = 0; I < Lead; ++I) // left and upper left are 0: the predictor is the byte above
        Out[I] = uint8_t(Row[I] - Prior[I]);
    for (size_t I = Lead; I < Length; ++I)
        Out[I] = uint8_t(Row[I] - PaethPredictor(Row[I - Bpp], Prior[I], Prior[I - Bpp]));
}

// The sums of None, Sub and Up from I on, one byte at a time, in blocks as SumOf adds them.
void AddNoneSubUp(const uint8_t* Row, const uint8_t* Prior, size_t I, size_t Length, size_t Bpp,
                  uint64_t Sums[3]) {
    for (; I < Length;) {
        const size_t End = Length - I < SumBlock ? Length : I + SumBlock;
        uint32_t None = 0, Sub = 0, Up = 0;
        for (; I < End; ++I) {
            None += Magnitude(Row[I]);
            Sub += Magnitude(uint8_t(Row[I] - (I >= Bpp ? Row[I - Bpp] : 0)));
            Up += Magnitude(uint8_t(Row[I] - Prior[I]));
        }
        Sums[0] += None;
        Sums[1] += Sub;
        Sums[2] += Up;
    }
}

#if defined(__SSE2__)
// A byte's magnitude is min(v, -v) taken unsigned; SAD adds 8 of them into each 64-bit half.
void AddNoneSubUpSse2(const uint8_t* Row, const uint8_t* Prior, size_t Length, size_t Bpp,
                      uint64_t Sums[3]) {
    const size_t Lead = Bpp < Length ? Bpp : Length;
    AddNoneSubUp(Row, Prior, 0, Lead, Bpp, Sums);
    const __m128i Zero = _mm_setzero_si128();
    auto Magnitudes = [Zero](__m128i V) {
        return _mm_sad_epu8(_mm_min_epu8(V, _mm_sub_epi8(Zero, V)), Zero);
    };
    __m128i None = Zero, Sub = Zero, Up = Zero;
    size_t I = Lead;
    for (; I + 16 <= Length; I += 16) {
        const __m128i R = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + I));
        const __m128i L = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + I - Bpp));
        const __m128i P = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Prior + I));
        None = _mm_add_epi64(None, Magnitudes(R));
        Sub = _mm_add_epi64(Sub, Magnitudes(_mm_sub_epi8(R, L)));
        Up = _mm_add_epi64(Up, Magnitudes(_mm_sub_epi8(R, P)));
    }
    auto Total = [](__m128i V) {
        return uint64_t(_mm_cvtsi128_si64(V)) +
               uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(V, V)));
    };
    Sums[0] += Total(None);
    Sums[1] += Total(Sub);
    Sums[2] += Total(Up);
    AddNoneSubUp(Row, Prior, I, Length, Bpp, Sums);
}
#endif

constexpr int NoneSubUp = PngFilterNone | PngFilterSub | PngFilterUp;

using TFilter = void (*)(const uint8_t*, const uint8_t*, size_t, size_t, uint8_t*);

struct TCandidate {
    int Bit;
    TFilterType Type;
    TFilter Apply;
};

constexpr TCandidate Candidates[] = {{PngFilterSub, FilterSub, Sub},
                                     {PngFilterUp, FilterUp, Up},
                                     {PngFilterAverage, FilterAverage, Average},
                                     {PngFilterPaeth, FilterPaeth, Paeth}};

} // namespace

void ToPngLayout(const uint8_t* Source, uint8_t* Target, const TRowLayout& Layout) {
    const size_t Length = Layout.Length;
    if (Layout.Swap16) {
        for (size_t I = 0; I + 1 < Length; I += 2) {
            Target[I] = Source[I + 1];
            Target[I + 1] = Source[I];
        }
    } else {
        std::memcpy(Target, Source, Length);
    }
    if (Layout.AlphaBytes != 0)
        for (size_t At = Layout.AlphaAt; At + Layout.AlphaBytes <= Length; At += Layout.PixelBytes)
            for (size_t K = 0; K < Layout.AlphaBytes; ++K)
                Target[At + K] = uint8_t(255 - Target[At + K]);
}

void NoneSubUpSums(const uint8_t* Row, const uint8_t* Prior, size_t Length, size_t Bpp, bool Vector,
                   uint64_t Sums[3]) {
    Sums[0] = Sums[1] = Sums[2] = 0;
#if defined(__SSE2__)
    if (Vector) {
        AddNoneSubUpSse2(Row, Prior, Length, Bpp, Sums);
        return;
    }
#else
    (void)Vector;
#endif
    AddNoneSubUp(Row, Prior, 0, Length, Bpp, Sums);
}

int FilterMaskOf(int32_t Filters) {
    // png_set_filter refuses 5 to 7 in the low byte and keeps the low byte as it is
    // otherwise: 1 to 4 name no filter bit there, so they filter nothing.
    const int Value = Filters & 0xFF;
    return Value >= 5 && Value <= 7 ? -1 : Value;
}

void FilterRow(const uint8_t* Row, const uint8_t* Prior, const TRowLayout& Layout, int Mask,
               uint8_t* Out, uint8_t* Scratch) {
    const size_t Length = Layout.Length;
    const size_t Bpp = Layout.PixelBytes;
    uint8_t* const Target = Out + 1;
    if (Mask == PngFilterNone) {
        Out[0] = FilterNone;
        std::memcpy(Target, Row, Length);
        return;
    }
    for (const TCandidate& C : Candidates)
        if (Mask == C.Bit) {
            Out[0] = C.Type;
            C.Apply(Row, Prior, Length, Bpp, Target);
            return;
        }

    // Two or three of None, Sub and Up (the default): their sums in one pass, and only the
    // choice filtered.
    const int Offered = Mask & NoneSubUp;
    if ((Mask & (PngFilterAverage | PngFilterPaeth)) == 0 && (Offered & (Offered - 1)) != 0) {
        uint64_t Sums[3];
        NoneSubUpSums(Row, Prior, Length, Bpp, true, Sums);
        const int Bits[3] = {PngFilterNone, PngFilterSub, PngFilterUp};
        int Chosen = -1;
        for (int K = 0; K < 3; ++K)
            if ((Mask & Bits[K]) != 0 && (Chosen < 0 || Sums[K] < Sums[Chosen]))
                Chosen = K;
        Out[0] = uint8_t(Chosen);
        if (Chosen == FilterNone)
            std::memcpy(Target, Row, Length);
        else if (Chosen == FilterSub)
            Sub(Row, Prior, Length, Bpp, Target);
        else
            Up(Row, Prior, Length, Bpp, Target);
        return;
    }

    // The best so far lies in Best (Target or Scratch, or the row itself for None); each
    // trial goes to the other one.
    const uint8_t* Best = Row;
    TFilterType BestType = FilterNone;
    uint64_t BestSum = UINT64_MAX;
    if ((Mask & PngFilterNone) != 0)
        BestSum = SumOf(Row, Length);
    for (const TCandidate& C : Candidates) {
        if ((Mask & C.Bit) == 0)
            continue;
        uint8_t* Trial = Best == Target ? Scratch : Target;
        C.Apply(Row, Prior, Length, Bpp, Trial);
        const uint64_t Sum = SumOf(Trial, Length);
        if (Sum < BestSum) {
            BestSum = Sum;
            Best = Trial;
            BestType = C.Type;
        }
    }
    Out[0] = BestType;
    if (Best != Target)
        std::memcpy(Target, Best, Length);
}
