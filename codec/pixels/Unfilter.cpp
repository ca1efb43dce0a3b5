#include "codec/pixels/Unfilter.h"

#include <cstring>

#if defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
#define PNGIMAGE_UNFILTER_SSE2 1
#endif

#include "codec/pixels/PaethPredictor.h"

namespace {

#ifdef PNGIMAGE_UNFILTER_SSE2

// Pixels of 3 or 4 bytes, one at a time in a vector: the left neighbour is the pixel just
// written. Loads and stores take 4 bytes, so the last 3-byte pixel goes through the plain loop;
// the byte a 3-byte store spills into the next pixel is written again with it.
inline __m128i Load4(const uint8_t* P) {
    int V;
    std::memcpy(&V, P, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(V), _mm_setzero_si128());
}

inline void Store4(uint8_t* P, __m128i V) {
    const int Out = _mm_cvtsi128_si32(_mm_packus_epi16(V, V));
    std::memcpy(P, &Out, 4);
}

inline __m128i Abs16(__m128i V) {
    const __m128i Neg = _mm_sub_epi16(_mm_setzero_si128(), V);
    return _mm_max_epi16(V, Neg);
}

// Returns the number of bytes done; the caller finishes the rest byte by byte.
size_t PaethPixels(const uint8_t* Src, const uint8_t* Prev, uint8_t* Dst, size_t Bytes,
                   unsigned Bpp) {
    if (Bytes < 4 + Bpp)
        return 0;
    const __m128i Mask = _mm_set1_epi16(0xFF);
    __m128i A = _mm_setzero_si128(), C = _mm_setzero_si128();
    size_t I = 0;
    for (; I + 4 <= Bytes; I += Bpp) {
        const __m128i B = Load4(Prev + I);
        const __m128i X = Load4(Src + I);
        const __m128i PA = Abs16(_mm_sub_epi16(B, C));              // |p - a| = |b - c|
        const __m128i PB = Abs16(_mm_sub_epi16(A, C));              // |p - b| = |a - c|
        const __m128i PC = Abs16(_mm_sub_epi16(_mm_add_epi16(A, B), // |p - c|
                                               _mm_add_epi16(C, C)));
        // a where pa <= pb and pa <= pc, else b where pb <= pc, else c.
        const __m128i UseB = _mm_cmpgt_epi16(PA, _mm_min_epi16(PB, PC)); // not a
        const __m128i UseC = _mm_and_si128(UseB, _mm_cmpgt_epi16(PB, PC));
        __m128i Pred = _mm_or_si128(_mm_andnot_si128(UseB, A), _mm_and_si128(UseB, B));
        Pred = _mm_or_si128(_mm_andnot_si128(UseC, Pred), _mm_and_si128(UseC, C));
        const __m128i Out = _mm_and_si128(_mm_add_epi16(X, Pred), Mask);
        Store4(Dst + I, Out);
        A = Out;
        C = B;
    }
    return I;
}

// In bytes: the floor of (a + b) / 2 is pavgb's rounded-up mean less the lost low bit.
size_t AveragePixels(const uint8_t* Src, const uint8_t* Prev, uint8_t* Dst, size_t Bytes,
                     unsigned Bpp) {
    if (Bytes < 4 + Bpp)
        return 0;
    const __m128i One = _mm_set1_epi8(1);
    __m128i A = _mm_setzero_si128();
    size_t I = 0;
    for (; I + 4 <= Bytes; I += Bpp) {
        int Bv, Xv;
        std::memcpy(&Bv, Prev + I, 4);
        std::memcpy(&Xv, Src + I, 4);
        const __m128i B = _mm_cvtsi32_si128(Bv), X = _mm_cvtsi32_si128(Xv);
        const __m128i Mean =
            _mm_sub_epi8(_mm_avg_epu8(A, B), _mm_and_si128(_mm_xor_si128(A, B), One));
        A = _mm_add_epi8(X, Mean);
        const int Out = _mm_cvtsi128_si32(A);
        std::memcpy(Dst + I, &Out, 4);
    }
    return I;
}

#endif

} // namespace

void UnfilterRowPlain(uint8_t Filter, const uint8_t* Src, const uint8_t* Prev, uint8_t* Dst,
                      size_t Bytes, unsigned Bpp) {
    const size_t Lead = Bpp < Bytes ? Bpp : Bytes;
    switch (Filter) {
    case 0:
        std::memcpy(Dst, Src, Bytes);
        break;
    case 1:
        std::memcpy(Dst, Src, Lead);
        for (size_t I = Bpp; I < Bytes; ++I)
            Dst[I] = uint8_t(Src[I] + Dst[I - Bpp]);
        break;
    case 2:
        for (size_t I = 0; I < Bytes; ++I)
            Dst[I] = uint8_t(Src[I] + Prev[I]);
        break;
    case 3:
        for (size_t I = 0; I < Lead; ++I)
            Dst[I] = uint8_t(Src[I] + (Prev[I] >> 1));
        for (size_t I = Bpp; I < Bytes; ++I)
            Dst[I] = uint8_t(Src[I] + ((Dst[I - Bpp] + Prev[I]) >> 1));
        break;
    default:
        for (size_t I = 0; I < Lead; ++I)
            Dst[I] = uint8_t(Src[I] + Prev[I]);
        for (size_t I = Bpp; I < Bytes; ++I)
            Dst[I] = uint8_t(Src[I] + PaethPredictor(Dst[I - Bpp], Prev[I], Prev[I - Bpp]));
        break;
    }
}

// The plain loops for whatever the vector ones leave, from byte From on.
static void FinishRow(uint8_t Filter, const uint8_t* Src, const uint8_t* Prev, uint8_t* Dst,
                      size_t Bytes, unsigned Bpp, size_t From) {
    for (size_t I = From; I < Bytes; ++I) {
        const int A = I >= Bpp ? Dst[I - Bpp] : 0;
        const int C = I >= Bpp ? Prev[I - Bpp] : 0;
        Dst[I] =
            uint8_t(Src[I] + (Filter == 3 ? (A + Prev[I]) >> 1 : PaethPredictor(A, Prev[I], C)));
    }
}

void UnfilterRow(uint8_t Filter, const uint8_t* Src, const uint8_t* Prev, uint8_t* Dst,
                 size_t Bytes, unsigned Bpp) {
#ifdef PNGIMAGE_UNFILTER_SSE2
    // Sub, Average and Paeth run along the row, a pixel depending on the one before it: the
    // plain loops go byte by byte, the vector ones a pixel at a time.
    if ((Bpp == 3 || Bpp == 4) && (Filter == 3 || Filter == 4)) {
        const size_t Done = Filter == 4 ? PaethPixels(Src, Prev, Dst, Bytes, Bpp)
                                        : AveragePixels(Src, Prev, Dst, Bytes, Bpp);
        FinishRow(Filter, Src, Prev, Dst, Bytes, Bpp, Done);
        return;
    }
#endif
    UnfilterRowPlain(Filter, Src, Prev, Dst, Bytes, Bpp);
}
