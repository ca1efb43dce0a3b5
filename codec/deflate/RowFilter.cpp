#include "codec/deflate/RowFilter.h"

#include <cstring>
#include <utility>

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
