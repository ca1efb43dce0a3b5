// Rendering: the decoded pixels into a bitmap, mixing partly transparent pixels.

#include "codec/pixels/PngRender.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "codec/OperationChain.h"
#include "codec/PngImage.h"
#include "codec/pixels/PixelBuffer.h"
#include "platform/Exception.h"
#include "platform/Graphics.h"
#include "platform/Windows.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PNGIMAGE_RENDER_SSSE3 1
#include <immintrin.h>
#endif

namespace PngRender {
namespace {

// ---- Portable kernels ------------------------------------------------------------------

void CopyRgbPortable(uint8_t* Dest, const uint8_t* Src, size_t Count) {
    for (size_t I = 0; I < Count; ++I, Dest += 3, Src += 3) {
        Dest[0] = Src[2];
        Dest[1] = Src[1];
        Dest[2] = Src[0];
    }
}

void MixRgbaPortable(uint8_t* Dest, const uint8_t* Src, size_t Count, TColor Background) {
    const uint8_t BackB = GetBValue(Background), BackG = GetGValue(Background),
                  BackR = GetRValue(Background);
    for (size_t I = 0; I < Count; ++I, Dest += 3, Src += 4) {
        const uint32_t A = Src[3];
        if (A == 0) {
            Dest[0] = Src[2];
            Dest[1] = Src[1];
            Dest[2] = Src[0];
        } else if (A == 255) {
            Dest[0] = BackB;
            Dest[1] = BackG;
            Dest[2] = BackR;
        } else {
            const uint32_t Rest = 255 - A;
            Dest[0] = uint8_t((Dest[0] * A + Rest * Src[2]) / 255);
            Dest[1] = uint8_t((Dest[1] * A + Rest * Src[1]) / 255);
            Dest[2] = uint8_t((Dest[2] * A + Rest * Src[0]) / 255);
        }
    }
}

constexpr TRowKernels Portable{"portable", CopyRgbPortable, MixRgbaPortable};

// ---- SSSE3 kernels: 16 pixels a step, the rest of a row by the portable code --------------

#ifdef PNGIMAGE_RENDER_SSSE3

using TMask = std::array<uint8_t, 16>;

// pshufb control taking, for dest bytes 16 K .. 16 K + 15, the source byte Index(j) when it
// lies in source vector V, and zero otherwise.
template <typename F> constexpr TMask ShuffleMask(int K, int V, F Index) {
    TMask M{};
    for (int I = 0; I < 16; ++I) {
        const int From = Index(16 * K + I) - 16 * V;
        M[I] = From >= 0 && From < 16 ? uint8_t(From) : uint8_t(0x80);
    }
    return M;
}

// Dest byte j is channel j % 3 (blue, green, red) of pixel j / 3.
constexpr int RgbSample(int J) {
    return 3 * (J / 3) + 2 - J % 3;
}
constexpr int RgbaSample(int J) {
    return 4 * (J / 3) + 2 - J % 3;
}
constexpr int RgbaAlpha(int J) {
    return 4 * (J / 3) + 3;
}

template <int K, int V> struct TRgbMask {
    static constexpr TMask Value = ShuffleMask(K, V, RgbSample);
};
template <int K, int V> struct TRgbaSampleMask {
    static constexpr TMask Value = ShuffleMask(K, V, RgbaSample);
};
template <int K, int V> struct TRgbaAlphaMask {
    static constexpr TMask Value = ShuffleMask(K, V, RgbaAlpha);
};

__attribute__((target("ssse3"))) inline __m128i Load(const TMask& M) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(M.data()));
}
__attribute__((target("ssse3"))) inline __m128i LoadBytes(const uint8_t* P) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
}
__attribute__((target("ssse3"))) inline void StoreBytes(uint8_t* P, __m128i V) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(P), V);
}

__attribute__((target("ssse3"))) void CopyRgbSsse3(uint8_t* Dest, const uint8_t* Src,
                                                   size_t Count) {
    const __m128i M00 = Load(TRgbMask<0, 0>::Value), M01 = Load(TRgbMask<0, 1>::Value);
    const __m128i M10 = Load(TRgbMask<1, 0>::Value), M11 = Load(TRgbMask<1, 1>::Value),
                  M12 = Load(TRgbMask<1, 2>::Value);
    const __m128i M21 = Load(TRgbMask<2, 1>::Value), M22 = Load(TRgbMask<2, 2>::Value);
    size_t I = 0;
    for (; I + 16 <= Count; I += 16, Src += 48, Dest += 48) {
        const __m128i S0 = LoadBytes(Src), S1 = LoadBytes(Src + 16), S2 = LoadBytes(Src + 32);
        StoreBytes(Dest, _mm_or_si128(_mm_shuffle_epi8(S0, M00), _mm_shuffle_epi8(S1, M01)));
        StoreBytes(Dest + 16,
                   _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(S0, M10), _mm_shuffle_epi8(S1, M11)),
                                _mm_shuffle_epi8(S2, M12)));
        StoreBytes(Dest + 32, _mm_or_si128(_mm_shuffle_epi8(S1, M21), _mm_shuffle_epi8(S2, M22)));
    }
    CopyRgbPortable(Dest, Src, Count - I);
}

// 16 dest bytes mixed with their samples S under inverted alphas A; Back where A is 255.
__attribute__((target("ssse3"))) inline __m128i MixBytes(__m128i D, __m128i S, __m128i A,
                                                         __m128i Back) {
    const __m128i Zero = _mm_setzero_si128();
    const __m128i Max = _mm_set1_epi16(255);
    // n / 255 == (n * 0x8081) >> 23 for every n below 65536, and n is at most 65025.
    const __m128i Reciprocal = _mm_set1_epi16(int16_t(0x8081));
    const __m128i AL = _mm_unpacklo_epi8(A, Zero), AH = _mm_unpackhi_epi8(A, Zero);
    const __m128i NL =
        _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(D, Zero), AL),
                      _mm_mullo_epi16(_mm_unpacklo_epi8(S, Zero), _mm_sub_epi16(Max, AL)));
    const __m128i NH =
        _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(D, Zero), AH),
                      _mm_mullo_epi16(_mm_unpackhi_epi8(S, Zero), _mm_sub_epi16(Max, AH)));
    const __m128i QL = _mm_srli_epi16(_mm_mulhi_epu16(NL, Reciprocal), 7);
    const __m128i QH = _mm_srli_epi16(_mm_mulhi_epu16(NH, Reciprocal), 7);
    const __m128i Mixed = _mm_packus_epi16(QL, QH);
    const __m128i Clear = _mm_cmpeq_epi8(A, _mm_set1_epi8(char(0xFF)));
    return _mm_or_si128(_mm_and_si128(Clear, Back), _mm_andnot_si128(Clear, Mixed));
}

template <int K>
__attribute__((target("ssse3"))) inline void MixVector(uint8_t* Dest, __m128i SK, __m128i SN,
                                                       __m128i Back) {
    const __m128i S = _mm_or_si128(_mm_shuffle_epi8(SK, Load(TRgbaSampleMask<K, K>::Value)),
                                   _mm_shuffle_epi8(SN, Load(TRgbaSampleMask<K, K + 1>::Value)));
    const __m128i A = _mm_or_si128(_mm_shuffle_epi8(SK, Load(TRgbaAlphaMask<K, K>::Value)),
                                   _mm_shuffle_epi8(SN, Load(TRgbaAlphaMask<K, K + 1>::Value)));
    StoreBytes(Dest + 16 * K, MixBytes(LoadBytes(Dest + 16 * K), S, A, Back));
}

__attribute__((target("ssse3"))) void MixRgbaSsse3(uint8_t* Dest, const uint8_t* Src, size_t Count,
                                                   TColor Background) {
    // 48 bytes of blue, green, red, red being the lowest byte of the colour.
    alignas(16) uint8_t Pattern[48];
    for (int J = 0; J < 48; J += 3) {
        Pattern[J] = GetBValue(Background);
        Pattern[J + 1] = GetGValue(Background);
        Pattern[J + 2] = GetRValue(Background);
    }
    const __m128i Back0 = LoadBytes(Pattern), Back1 = LoadBytes(Pattern + 16),
                  Back2 = LoadBytes(Pattern + 32);
    size_t I = 0;
    for (; I + 16 <= Count; I += 16, Src += 64, Dest += 48) {
        const __m128i S0 = LoadBytes(Src), S1 = LoadBytes(Src + 16), S2 = LoadBytes(Src + 32),
                      S3 = LoadBytes(Src + 48);
        MixVector<0>(Dest, S0, S1, Back0);
        MixVector<1>(Dest, S1, S2, Back1);
        MixVector<2>(Dest, S2, S3, Back2);
    }
    MixRgbaPortable(Dest, Src, Count - I, Background);
}

constexpr TRowKernels Ssse3{"ssse3", CopyRgbSsse3, MixRgbaSsse3};

#endif // PNGIMAGE_RENDER_SSSE3

const TRowKernels* DetectVectorKernels() {
#ifdef PNGIMAGE_RENDER_SSSE3
    if (__builtin_cpu_supports("ssse3"))
        return &Ssse3;
#endif
    return nullptr;
}

const TRowKernels*& Active() {
    static const TRowKernels* Kernels =
        DetectVectorKernels() != nullptr ? DetectVectorKernels() : &Portable;
    return Kernels;
}

} // namespace

const TRowKernels& PortableKernels() {
    return Portable;
}

const TRowKernels* VectorKernels() {
    static const TRowKernels* Kernels = DetectVectorKernels();
    return Kernels;
}

const TRowKernels& ActiveKernels() {
    return *Active();
}

const TRowKernels& SetActiveKernels(const TRowKernels& Kernels) {
    const TRowKernels& Previous = *Active();
    Active() = &Kernels;
    return Previous;
}

} // namespace PngRender

namespace {

constexpr uint32_t MaxSigned32 = uint32_t(std::numeric_limits<int32_t>::max());

// Pixels narrowed from 16-bit samples pass through a fixed local buffer of this many bytes.
constexpr size_t ChunkBytes = 4096;

// The high bytes of Count pixels of Channels little-endian 16-bit samples.
void NarrowSamples(uint8_t* Dest, const uint8_t* Src, size_t Count, int Channels) {
    const size_t Samples = Count * size_t(Channels);
    for (size_t I = 0; I < Samples; ++I)
        Dest[I] = Src[2 * I + 1];
}

// One stretch of 8-bit pixels of a row into bitmap bytes of the matching format.
void WritePixels(uint8_t* Dest, const uint8_t* Src, size_t Count, int Channels, TColor Background,
                 const PngRender::TRowKernels& Kernels) {
    switch (Channels) {
    case 1:
    case 2:
        std::memcpy(Dest, Src, Count * size_t(Channels));
        break;
    case 3:
        Kernels.CopyRgb(Dest, Src, Count);
        break;
    case 4:
        Kernels.MixRgba(Dest, Src, Count, Background);
        break;
    default:
        break;
    }
}

TPixelFormat FormatForChannels(int32_t Channels) {
    switch (Channels) {
    case 1:
        return pf8bit;
    case 2:
        return pf16bit;
    default:
        return pf24bit;
    }
}

} // namespace

bool TPngImage::CheckRenderable() const {
    if (Height > MaxSigned32)
        throw Exception("Image too high");
    if (Width > MaxSigned32)
        throw Exception("Image too wide");
    if (Channels < 0 || Channels > 4)
        throw Exception("Cannot render an image of " + std::to_string(Channels) + " channels");

    // Row y is read from RowPointers[y], as the encoder writes it: Width x Channels samples,
    // then whatever padding a longer RowBytes leaves.
    const bool HasPixels = Pixels != nullptr && RowPointers != nullptr && Channels != 0;
    const size_t SampleBytes = BitDepth == 16 ? 2 : 1;
    const size_t PixelBytes = size_t(Channels) * SampleBytes;
    const size_t SourceRowBytes = size_t(Width) * PixelBytes;
    switch (HasPixels ? CheckRows(SourceRowBytes) : TRowsFault::None) {
    case TRowsFault::None:
        return HasPixels;
    case TRowsFault::RowsShort:
        throw Exception("Pixel buffer rows of " + std::to_string(RowBytes) +
                        " bytes are shorter than " + std::to_string(SourceRowBytes) +
                        " bytes of pixels");
    case TRowsFault::BufferShort:
        throw Exception("Pixel buffer of " + std::to_string(FPixelsSize) +
                        " bytes is smaller than " + std::to_string(Height) + " rows of " +
                        std::to_string(RowBytes) + " bytes");
    case TRowsFault::OutsideBuffer:
        break;
    }
    throw Exception("Row table does not hold " + std::to_string(Height) +
                    " rows inside the pixel buffer");
}

namespace {

// The part of the image that is written: rows FirstRow up to EndRow and columns FirstColumn
// up to EndColumn, not counting the ends.
struct TImageArea {
    uint32_t FirstRow = 0, EndRow = 0, FirstColumn = 0, EndColumn = 0;
    bool Empty() const { return FirstRow >= EndRow || FirstColumn >= EndColumn; }
};

// Pixel format, palette and transparency as the image asks for; the bytes per bitmap pixel.
size_t PrepareBitmap(const TPngImage& Image, TBitmap& Bitmap) {
    Bitmap.SetPixelFormat(FormatForChannels(Image.Channels));
    if (Image.Channels == 1 && Image.PaletteCount > 0) {
        LOGPALETTE Log;
        Log.palVersion = LogPaletteVersion;
        Log.palNumEntries = uint16_t(std::min<int32_t>(Image.PaletteCount, PngMaxPaletteEntries));
        for (int I = 0; I < Log.palNumEntries; ++I)
            Log.palPalEntry[I] = {Image.Palette[I].red, Image.Palette[I].green,
                                  Image.Palette[I].blue, 0};
        // The bitmap owns the palette from here on.
        Bitmap.SetPalette(CreatePalette(&Log));
    }
    Bitmap.SetTransparent(Image.HasBackground);
    return size_t(Bitmap.BytesPerPixel());
}

// Writes Area of the image's pixels with image pixel (x, y) at bitmap pixel (X + x, Y + y);
// the bitmap covers that place already.
void WriteArea(const TPngImage& Image, TBitmap& Bitmap, int64_t X, int64_t Y,
               const TImageArea& Area, size_t BitmapPixelBytes) {
    if (Area.Empty())
        return;
    const int Channels = Image.Channels;
    const size_t SampleBytes = Image.BitDepth == 16 ? 2 : 1;
    const size_t PixelBytes = size_t(Channels) * SampleBytes;
    const size_t Visible = Area.EndColumn - Area.FirstColumn;
    const PngRender::TRowKernels& Kernels = PngRender::ActiveKernels();
    uint8_t Narrowed[ChunkBytes];
    const size_t ChunkPixels = ChunkBytes / size_t(Channels);

    for (uint32_t Row = Area.FirstRow; Row < Area.EndRow; ++Row) {
        const uint8_t* Src = Image.RowPointers[Row] + Area.FirstColumn * PixelBytes;
        uint8_t* Dest =
            Bitmap.ScanLine(int32_t(Y + Row)) + size_t(X + Area.FirstColumn) * BitmapPixelBytes;
        if (SampleBytes == 1) {
            WritePixels(Dest, Src, Visible, Channels, Image.BackgroundColor, Kernels);
            continue;
        }
        for (size_t Done = 0; Done < Visible;) {
            const size_t Count = std::min(ChunkPixels, Visible - Done);
            NarrowSamples(Narrowed, Src + Done * PixelBytes, Count, Channels);
            WritePixels(Dest + Done * BitmapPixelBytes, Narrowed, Count, Channels,
                        Image.BackgroundColor, Kernels);
            Done += Count;
        }
    }
}

} // namespace

void TPngImage::DrawToBitmap(TBitmap& Bitmap, int32_t X, int32_t Y) {
    // Rows not decoded yet hold whatever the heap held before.
    if (TRunningOperation::IsDecoding(*this))
        throw Exception("Cannot call DrawToBitmap while one of the image's decodes is running");
    const bool HasPixels = CheckRenderable();

    const int64_t NeededHeight = int64_t(Y) + int64_t(Height);
    const int64_t NeededWidth = int64_t(X) + int64_t(Width);
    if (Bitmap.Height() < NeededHeight) {
        if (NeededHeight > int64_t(MaxSigned32))
            throw EOutOfMemory("Out of memory: a bitmap cannot be " + std::to_string(NeededHeight) +
                               " rows high");
        Bitmap.SetHeight(int32_t(NeededHeight));
    }
    if (Bitmap.Width() < NeededWidth) {
        if (NeededWidth > int64_t(MaxSigned32))
            throw EOutOfMemory("Out of memory: a bitmap cannot be " + std::to_string(NeededWidth) +
                               " pixels wide");
        Bitmap.SetWidth(int32_t(NeededWidth));
    }

    const size_t BitmapPixelBytes = PrepareBitmap(*this, Bitmap);
    if (!HasPixels)
        return;

    // Negative offsets clip: rows above row 0 and columns left of column 0 are not drawn.
    TImageArea Area;
    Area.FirstRow = Y < 0 ? uint32_t(std::min<int64_t>(-int64_t(Y), Height)) : 0;
    Area.FirstColumn = X < 0 ? uint32_t(std::min<int64_t>(-int64_t(X), Width)) : 0;
    Area.EndRow = Height;
    Area.EndColumn = Width;
    WriteArea(*this, Bitmap, X, Y, Area, BitmapPixelBytes);
}

namespace {

// Big bitmaps of Draw take memory as the pixel buffer does (huge pages), and each thread keeps
// its last one for a repaint of the same size, since the kernel clears fresh pages; another
// size gives it back, and nothing beyond a screenful is kept. Small ones use the heap.
constexpr size_t KeptFrom = size_t(4) << 20;
constexpr size_t KeptUpTo = size_t(32) << 20;

class TPaintMemory {
public:
    TPaintMemory() = default;
    ~TPaintMemory() { Drop(); }
    TPaintMemory(const TPaintMemory&) = delete;
    TPaintMemory& operator=(const TPaintMemory&) = delete;

    void* Take(size_t Size) {
        if (FBlock != nullptr && FSize == Size)
            return std::exchange(FBlock, nullptr);
        Drop();
        return AllocatePixelBuffer(Size);
    }

    void Keep(void* Block, size_t Size) noexcept {
        Drop();
        FBlock = Block;
        FSize = Size;
    }

    void Drop() noexcept {
        FreePixelBuffer(std::exchange(FBlock, nullptr), FSize);
        FSize = 0;
    }

    size_t Size() const { return FBlock != nullptr ? FSize : 0; }

private:
    void* FBlock = nullptr;
    size_t FSize = 0;
};

TPaintMemory& KeptPaintMemory() {
    thread_local TPaintMemory Memory;
    return Memory;
}

bool Keepable(size_t Size) {
    return Size >= KeptFrom && Size <= KeptUpTo;
}

void* AllocatePaintBits(size_t Size) {
    if (Keepable(Size))
        return KeptPaintMemory().Take(Size);
    KeptPaintMemory().Drop();
    return AllocatePixelBuffer(Size);
}

void FreePaintBits(void* Block, size_t Size) noexcept {
    if (Keepable(Size))
        KeptPaintMemory().Keep(Block, Size);
    else
        FreePixelBuffer(Block, Size);
}

constexpr TBitmapStorage DrawStorage{AllocatePaintBits, FreePaintBits};

// Gives BackgroundColor back to the image on every way out of Draw.
class TBackgroundSwap {
public:
    TBackgroundSwap(TColor& Field, TColor Value)
        : FField(Field), FSaved(std::exchange(Field, Value)) {}
    ~TBackgroundSwap() { FField = FSaved; }
    TBackgroundSwap(const TBackgroundSwap&) = delete;
    TBackgroundSwap& operator=(const TBackgroundSwap&) = delete;

private:
    TColor& FField;
    TColor FSaved;
};

} // namespace

void TPngImage::Draw(TCanvas& Canvas) {
    if (TRunningOperation::IsDecoding(*this))
        throw Exception("Cannot call Draw while one of the image's decodes is running");
    // Clear pixels show the canvas's backdrop, as the partly clear ones mixed with it do; the
    // image's own background colour is what DrawToBitmap gives an embedding program.
    const TBackgroundSwap Swap(BackgroundColor, Canvas.Backdrop());
    TBitmap Bitmap(DrawStorage); // freed on every way out
    const std::optional<TColor> Fill =
        Channels == 4 ? std::optional<TColor>(Canvas.Backdrop()) : std::nullopt;

    // Only the part of the image inside the canvas's clip is rendered: a paint of a strip of
    // a big picture costs the strip.
    const TRect Clip = Canvas.ClipRect();
    const bool HasPixels = CheckRenderable();
    TImageArea Area;
    Area.FirstRow = uint32_t(std::clamp<int64_t>(Clip.Top, 0, Height));
    Area.EndRow = uint32_t(std::clamp<int64_t>(Clip.Bottom, 0, Height));
    Area.FirstColumn = uint32_t(std::clamp<int64_t>(Clip.Left, 0, Width));
    Area.EndColumn = uint32_t(std::clamp<int64_t>(Clip.Right, 0, Width));
    const bool Whole = Area.FirstRow == 0 && Area.EndRow == Height && Area.FirstColumn == 0 &&
                       Area.EndColumn == Width;
    if (HasPixels && !Whole) {
        if (Area.Empty())
            return;
        Bitmap.NewPixels(int32_t(Area.EndColumn - Area.FirstColumn),
                         int32_t(Area.EndRow - Area.FirstRow), FormatForChannels(Channels), Fill);
        const size_t BitmapPixelBytes = PrepareBitmap(*this, Bitmap);
        WriteArea(*this, Bitmap, -int64_t(Area.FirstColumn), -int64_t(Area.FirstRow), Area,
                  BitmapPixelBytes);
        Canvas.Draw(int32_t(Area.FirstColumn), int32_t(Area.FirstRow), Bitmap);
        return;
    }

    // Shaped beforehand as DrawToBitmap leaves it, so that it is not grown and filled with
    // white first: mixed pixels need the backdrop beneath them, the rest write every byte.
    // Fields DrawToBitmap would refuse are refused here, before any allocation.
    if (HasPixels)
        Bitmap.NewPixels(int32_t(Width), int32_t(Height), FormatForChannels(Channels), Fill);
    DrawToBitmap(Bitmap, 0, 0);
    Canvas.Draw(0, 0, Bitmap);
}

size_t PngRender::KeptPaintBytes() {
    return KeptPaintMemory().Size();
}
