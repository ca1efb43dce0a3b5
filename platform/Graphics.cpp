// Stand-ins for the graphics unit's bitmap and for a canvas drawing into a bitmap.

#include "platform/Graphics.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "platform/Exception.h"
#include "platform/Memory.h"

namespace {

// A format not listed gives 0, which StrideOf turns into an exception before memory is asked for.
// FillRow relies on that: with 0 bytes a pixel its pattern loop would never end.
int BytesOfFormat(TPixelFormat Format) {
    switch (Format) {
    case pf8bit:
        return 1;
    case pf15bit:
    case pf16bit:
        return 2;
    case pf24bit:
        return 3;
    case pf32bit:
        return 4;
    default:
        return 0;
    }
}

void* HeapAllocate(size_t Size) {
    return GetMem(Size);
}

void HeapFree(void* Block, size_t) noexcept {
    FreeMem(Block);
}

constexpr TBitmapStorage Heap{HeapAllocate, HeapFree};

// Pixel memory owned until a bitmap adopts it.
class TBlock {
public:
    TBlock(const TBitmapStorage& Storage, size_t Size)
        : FStorage(Storage), FSize(Size), FBits(static_cast<uint8_t*>(Storage.Allocate(Size))) {}
    ~TBlock() {
        if (FBits != nullptr)
            FStorage.Free(FBits, FSize);
    }
    TBlock(const TBlock&) = delete;
    TBlock& operator=(const TBlock&) = delete;

    uint8_t* Get() const { return FBits; }
    // Leaves null behind, so the destructor then frees nothing and the adopting bitmap is the one
    // owner. If an exception comes before this call, the destructor hands the memory back to its
    // storage.
    uint8_t* Release() { return std::exchange(FBits, nullptr); }

private:
    const TBitmapStorage& FStorage;
    size_t FSize;
    uint8_t* FBits;
};

// A copy of a palette's entries, taken once for a run of pixel conversions.
class TColorMap {
public:
    // The first call only asks how many entries there are; the second copies no more than the 256
    // that FEntries can hold. With no entries, ColorOf answers black for every index and Nearest
    // answers 0.
    explicit TColorMap(HPALETTE Palette) {
        FCount = GetPaletteEntries(Palette, 0, 0, nullptr);
        if (FCount > 256)
            FCount = 256;
        if (FCount != 0)
            FCount = GetPaletteEntries(Palette, 0, FCount, FEntries);
    }

    TColor ColorOf(uint8_t Index) const {
        if (Index >= FCount)
            return clBlack;
        const PALETTEENTRY& E = FEntries[Index];
        return RGB(E.peRed, E.peGreen, E.peBlue);
    }

    // The entry closest to Color (squared distance in RGB); the lowest index on a tie.
    uint8_t Nearest(TColor Color) {
        // Neighbouring pixels often share a colour, so the last answer is kept. It stays valid
        // because the entries do not change after construction.
        if (FCacheValid && Color == FCachedColor)
            return FCachedIndex;
        const int R = GetRValue(Color), G = GetGValue(Color), B = GetBValue(Color);
        int Best = 0;
        int BestDistance = std::numeric_limits<int>::max();
        for (int I = 0; I < FCount; ++I) {
            const int DR = FEntries[I].peRed - R, DG = FEntries[I].peGreen - G,
                      DB = FEntries[I].peBlue - B;
            const int Distance = DR * DR + DG * DG + DB * DB;
            if (Distance < BestDistance) {
                BestDistance = Distance;
                Best = I;
                if (Distance == 0)
                    break;
            }
        }
        FCacheValid = true;
        FCachedColor = Color;
        FCachedIndex = uint8_t(Best);
        return FCachedIndex;
    }

private:
    PALETTEENTRY FEntries[256] = {};
    int FCount = 0;
    bool FCacheValid = false;
    TColor FCachedColor = 0;
    uint8_t FCachedIndex = 0;
};

// Repeats the top bits in the low ones so that the full range is reached: 31 gives 248 | 7 = 255,
// and 16 gives 128 | 4 = 132. WriteColor's shift right by 3 gets the same five bits back.
uint8_t Expand5(unsigned V) {
    return uint8_t((V << 3) | (V >> 2));
}

TColor ReadColor(const uint8_t* P, TPixelFormat Format, const TColorMap& Map) {
    switch (Format) {
    case pf8bit:
        return Map.ColorOf(P[0]);
    case pf15bit:
    case pf16bit: {
        const unsigned V = unsigned(P[0]) | unsigned(P[1]) << 8;
        return RGB(Expand5((V >> 10) & 31), Expand5((V >> 5) & 31), Expand5(V & 31));
    }
    case pf24bit:
    case pf32bit:
        return RGB(P[2], P[1], P[0]);
    default:
        return clBlack;
    }
}

// Map is used only for pf8bit, so callers may pass an empty one for the other formats. The
// two-byte formats keep the top five bits of each channel, red highest: pure red is 31 << 10 =
// 0x7C00, stored as the bytes 00 7C.
void WriteColor(uint8_t* P, TPixelFormat Format, TColor Color, TColorMap& Map) {
    switch (Format) {
    case pf8bit:
        P[0] = Map.Nearest(Color);
        break;
    case pf15bit:
    case pf16bit: {
        const unsigned V = unsigned(GetRValue(Color) >> 3) << 10 |
                           unsigned(GetGValue(Color) >> 3) << 5 | unsigned(GetBValue(Color) >> 3);
        P[0] = uint8_t(V);
        P[1] = uint8_t(V >> 8);
        break;
    }
    case pf32bit:
        P[3] = 0xFF; // the byte that 32-bit RGB surfaces expect for "opaque"
        [[fallthrough]];
    case pf24bit:
        P[0] = GetBValue(Color);
        P[1] = GetGValue(Color);
        P[2] = GetRValue(Color);
        break;
    default:
        break;
    }
}

HPALETTE CreateGreyRamp() {
    LOGPALETTE Ramp;
    Ramp.palVersion = LogPaletteVersion;
    Ramp.palNumEntries = 256;
    for (int I = 0; I < 256; ++I)
        Ramp.palPalEntry[I] = {uint8_t(I), uint8_t(I), uint8_t(I), 0};
    return CreatePalette(&Ramp);
}

// The row stride of a shape, after checking it; at most (2^31 - 1) * 4 + 3 bytes a row, so
// no overflow in 64 bits, and the whole size is checked against what can be addressed.
size_t StrideOf(int32_t Width, int32_t Height, TPixelFormat Format) {
    if (Width < 0)
        throw Exception("Bitmap width must not be negative (" + std::to_string(Width) + ")");
    if (Height < 0)
        throw Exception("Bitmap height must not be negative (" + std::to_string(Height) + ")");
    const int Bytes = BytesOfFormat(Format);
    if (Bytes == 0)
        throw Exception("Bitmap pixel format " + std::to_string(int(Format)) + " is not supported");
    // Rounds a row up to a multiple of 4 bytes: five pf24bit pixels take 15, and (15 + 3) & ~3 =
    // 16. A width of 0 gives a stride of 0, which passes with any height.
    const uint64_t Stride = (uint64_t(Width) * uint64_t(Bytes) + 3) & ~uint64_t(3);
    const uint64_t Limit = uint64_t(std::numeric_limits<ptrdiff_t>::max());
    // Divides the limit instead of multiplying, because the product itself could overflow. Once
    // this has passed, callers can multiply stride by height without a check of their own.
    if (Stride != 0 && uint64_t(Height) > Limit / Stride)
        throw EOutOfMemory("Out of memory: a bitmap of " + std::to_string(Width) + " x " +
                           std::to_string(Height) + " pixels at " + std::to_string(Bytes * 8) +
                           " bits is too large");
    return size_t(Stride);
}

// One pixel of a fill colour in the bytes of a format.
struct TFillPixel {
    uint8_t Bytes[4] = {};
    int Count = 0;
};

TFillPixel FillPixelOf(TPixelFormat Format, TColor Color, TColorMap& Map) {
    TFillPixel Pixel;
    Pixel.Count = BytesOfFormat(Format);
    WriteColor(Pixel.Bytes, Format, Color, Map);
    return Pixel;
}

// Every pixel of one row the fill colour, its padding 0. Stored in blocks of 48 bytes (whole
// pixels in every format) by plain stores, which leave the row in the cache for the caller;
// the string instructions behind a large memset or memcpy may send it past the cache.
void FillRow(uint8_t* Row, int32_t Width, size_t Stride, const TFillPixel& Pixel) {
    // 48 divides by 1, 2, 3 and 4, so each block starts on a pixel boundary and the tail can start
    // at the head of the pattern. With 17 pf24bit pixels, 51 of 52 bytes are used: one block, 3
    // bytes of tail and 1 zero byte.
    constexpr size_t Block = 48;
    uint8_t Pattern[Block];
    for (size_t At = 0; At < Block; At += size_t(Pixel.Count))
        std::memcpy(Pattern + At, Pixel.Bytes, size_t(Pixel.Count));
    const size_t Used = size_t(Width) * size_t(Pixel.Count);
    size_t Done = 0;
    for (; Done + Block <= Used; Done += Block)
        std::memcpy(Row + Done, Pattern, Block);
    std::memcpy(Row + Done, Pattern, Used - Done);
    std::memset(Row + Used, 0, Stride - Used);
}

void FillRows(uint8_t* Bits, int32_t Width, int32_t Height, size_t Stride, TPixelFormat Format,
              TColor Color, TColorMap& Map) {
    if (Stride == 0)
        return; // rows of no columns: no bits at all
    const TFillPixel Pixel = FillPixelOf(Format, Color, Map);
    for (int32_t Y = 0; Y < Height; ++Y)
        FillRow(Bits + size_t(Y) * Stride, Width, Stride, Pixel);
}

// For pixels left just as the storage delivered them: only the bytes behind the last pixel of each
// row are cleared. Three pf24bit pixels use 9 bytes of a 12-byte row, so 3 are zeroed.
void ZeroPadding(uint8_t* Bits, int32_t Width, int32_t Height, size_t Stride, TPixelFormat Format) {
    const size_t Used = size_t(Width) * BytesOfFormat(Format);
    if (Used == Stride)
        return;
    for (int32_t Y = 0; Y < Height; ++Y)
        std::memset(Bits + size_t(Y) * Stride + Used, 0, Stride - Used);
}

} // namespace

TBitmap::TBitmap() : FStorage(Heap) {}

TBitmap::TBitmap(const TBitmapStorage& Storage) : FStorage(Storage) {}

TBitmap::~TBitmap() {
    if (FBits != nullptr)
        FStorage.Free(FBits, FSize);
    DeleteObject(FPalette);
}

void TBitmap::SetWidth(int32_t Value) {
    Reshape(Value, FHeight, FPixelFormat);
}

void TBitmap::SetHeight(int32_t Value) {
    Reshape(FWidth, Value, FPixelFormat);
}

void TBitmap::SetSize(int32_t NewWidth, int32_t NewHeight) {
    Reshape(NewWidth, NewHeight, FPixelFormat);
}

void TBitmap::SetPixelFormat(TPixelFormat Value) {
    Reshape(FWidth, FHeight, Value);
}

int TBitmap::BytesPerPixel() const {
    return BytesOfFormat(FPixelFormat);
}

// Every change of size or format comes here: the pixels that both shapes share keep their
// colours, the rest is white, and the old buffer goes only once the new one is complete.
void TBitmap::Reshape(int32_t NewWidth, int32_t NewHeight, TPixelFormat NewFormat) {
    // Comes first because it throws on a bad shape, while the bitmap is still unchanged.
    const size_t NewStride = StrideOf(NewWidth, NewHeight, NewFormat);
    // Must come before Map is built below, or a conversion to pf8bit would find no entries and
    // turn every pixel into index 0.
    if (NewFormat == pf8bit && FPalette == nullptr)
        FPalette = CreateGreyRamp();
    if (NewWidth == FWidth && NewHeight == FHeight && NewFormat == FPixelFormat)
        return;
    // The old rows are about to be read, so fills still owed to them are done now. The loop ends
    // early once FillPending has cleared the flags.
    for (int32_t Y = 0; Y < FHeight && !FUnfilled.empty(); ++Y)
        FillPending(Y);

    const size_t Size = NewStride * size_t(NewHeight);
    TBlock Bits(FStorage, Size);
    // One map serves both directions, since the bitmap has a single palette: it turns old indexes
    // into colours when leaving pf8bit and finds the nearest entry when entering it.
    TColorMap Map(FPalette);
    FillRows(Bits.Get(), NewWidth, NewHeight, NewStride, NewFormat, clWhite, Map);

    const int32_t KeptWidth = std::min(FWidth, NewWidth);
    const int32_t KeptHeight = KeptWidth > 0 ? std::min(FHeight, NewHeight) : 0;
    const int NewBytes = BytesOfFormat(NewFormat);
    const int OldBytes = BytesOfFormat(FPixelFormat);
    // A bitmap of no columns has no bits (FBits is null) but may still have rows.
    for (int32_t Y = 0; KeptWidth > 0 && Y < KeptHeight; ++Y) {
        const uint8_t* From = FBits + size_t(Y) * FStride;
        uint8_t* To = Bits.Get() + size_t(Y) * NewStride;
        if (NewFormat == FPixelFormat) {
            std::memcpy(To, From, size_t(KeptWidth) * NewBytes);
            continue;
        }
        for (int32_t X = 0; X < KeptWidth; ++X)
            WriteColor(To + size_t(X) * NewBytes, NewFormat,
                       ReadColor(From + size_t(X) * OldBytes, FPixelFormat, Map), Map);
    }
    // Last, because the steps that can throw are behind it and Adopt cannot throw. Until here the
    // old pixels are intact.
    Adopt(Bits.Release(), Size, NewWidth, NewHeight, NewFormat, NewStride);
}

// Unlike Reshape, this keeps no old pixels and makes a new buffer even for an unchanged shape.
// With Fill, the rows are only marked and get their colour on first use; without it, they hold
// whatever the storage supplied, apart from zeroed padding.
void TBitmap::NewPixels(int32_t NewWidth, int32_t NewHeight, TPixelFormat NewFormat,
                        std::optional<TColor> Fill) {
    const size_t NewStride = StrideOf(NewWidth, NewHeight, NewFormat);
    if (NewFormat == pf8bit && FPalette == nullptr)
        FPalette = CreateGreyRamp();
    const size_t Size = NewStride * size_t(NewHeight);
    TBlock Bits(FStorage, Size);
    if (!Fill && Size != 0)
        ZeroPadding(Bits.Get(), NewWidth, NewHeight, NewStride, NewFormat);
    // One flag per row, allocated before Adopt so that running out of memory here leaves the old
    // picture in place. It is moved into FUnfilled only after Adopt, which clears that member.
    std::vector<bool> Unfilled(Fill && Size != 0 ? size_t(NewHeight) : 0, true);
    Adopt(Bits.Release(), Size, NewWidth, NewHeight, NewFormat, NewStride);
    if (!Unfilled.empty()) {
        TColorMap Map(FPalette);
        const TFillPixel Pixel = FillPixelOf(NewFormat, *Fill, Map);
        std::memcpy(FFillPixel, Pixel.Bytes, sizeof FFillPixel);
        FUnfilled = std::move(Unfilled);
        FUnfilledCount = size_t(NewHeight);
    }
}

// A row is filled when it is first fetched, together with the unfilled rows that follow it
// up to a stretch that the cache holds: its caller then writes over a fill that is still in
// the cache, one pass over a big bitmap instead of two.
void TBitmap::FillPending(int32_t Row) const {
    // An empty FUnfilled means that nothing is owed. The method is const because readers need it,
    // yet it writes pixels and flags, so threads must not read the same bitmap at once while rows
    // are pending.
    if (FUnfilled.empty() || !FUnfilled[size_t(Row)])
        return;
    constexpr size_t Stretch = size_t(256) << 10;
    // A stride of 4000 bytes gives 262144 / 4000 = 65 rows, fewer near the bottom. A row longer
    // than the stretch would give 0, so at least one is taken. FStride is not 0 here, since
    // NewPixels sets flags only for a buffer with bytes.
    const int32_t Rows = int32_t(std::clamp<size_t>(Stretch / FStride, 1, size_t(FHeight - Row)));
    TFillPixel Pixel;
    std::memcpy(Pixel.Bytes, FFillPixel, sizeof FFillPixel);
    Pixel.Count = BytesPerPixel();
    for (int32_t Y = Row; Y < Row + Rows && !FUnfilled.empty(); ++Y) {
        // A row already fetched may hold its caller's pixels, and a second fill would wipe them
        // out.
        if (!FUnfilled[size_t(Y)])
            continue;
        FUnfilled[size_t(Y)] = false;
        FillRow(FBits + size_t(Y) * FStride, FWidth, FStride, Pixel);
        // Clearing the flags lets later calls return at the first test. It also ends this loop,
        // whose condition checks for an empty vector before the next flag is read.
        if (--FUnfilledCount == 0)
            FUnfilled.clear();
    }
}

// Takes ownership of Bits, which must come from FStorage and be Size bytes long. The old block is
// freed with its own size before FSize changes, and pending fills are dropped because they
// belonged to that block.
void TBitmap::Adopt(uint8_t* Bits, size_t Size, int32_t NewWidth, int32_t NewHeight,
                    TPixelFormat NewFormat, size_t NewStride) noexcept {
    if (FBits != nullptr)
        FStorage.Free(FBits, FSize);
    FUnfilled.clear();
    FUnfilledCount = 0;
    FBits = Bits;
    FSize = Size;
    FWidth = NewWidth;
    FHeight = NewHeight;
    FPixelFormat = NewFormat;
    FStride = NewStride;
}

uint8_t* TBitmap::ScanLine(int32_t Row) {
    return const_cast<uint8_t*>(std::as_const(*this).ScanLine(Row));
}

// The pointer holds until the next change of shape or NewPixels. Fetch each row by its own call
// instead of stepping on by the stride: a row not yet fetched may still await its fill, which
// would later overwrite anything written there.
const uint8_t* TBitmap::ScanLine(int32_t Row) const {
    if (Row < 0 || Row >= FHeight)
        throw Exception("Scan line index out of range: row " + std::to_string(Row) +
                        " of a bitmap " + std::to_string(FHeight) + " rows high");
    FillPending(Row);
    return FBits + size_t(Row) * FStride;
}

// Pixel bytes are not converted, so in pf8bit the same indexes show the new palette's colours.
// Passing the current handle must return early, or the palette would be deleted while still in
// use.
void TBitmap::SetPalette(HPALETTE Value) {
    if (Value == FPalette)
        return;
    DeleteObject(FPalette);
    // The bitmap owns Value from here on.
    FPalette = Value;
    if (FPalette == nullptr && FPixelFormat == pf8bit)
        FPalette = CreateGreyRamp();
}

void TBitmap::CheckPixel(int32_t X, int32_t Y) const {
    if (X < 0 || X >= FWidth || Y < 0 || Y >= FHeight)
        throw Exception("Pixel (" + std::to_string(X) + ", " + std::to_string(Y) +
                        ") is outside a bitmap of " + std::to_string(FWidth) + " x " +
                        std::to_string(FHeight));
}

TColor TBitmap::Pixel(int32_t X, int32_t Y) const {
    CheckPixel(X, Y);
    FillPending(Y);
    const uint8_t* P = FBits + size_t(Y) * FStride + size_t(X) * BytesPerPixel();
    // These formats ignore the map, so an empty one will do. For pf8bit the code below fetches
    // just the one entry instead of copying a whole palette for a single pixel.
    if (FPixelFormat != pf8bit)
        return ReadColor(P, FPixelFormat, TColorMap(nullptr));
    PALETTEENTRY Entry;
    if (GetPaletteEntries(FPalette, P[0], 1, &Entry) != 1)
        return clBlack;
    return RGB(Entry.peRed, Entry.peGreen, Entry.peBlue);
}

void TBitmap::SetPixel(int32_t X, int32_t Y, TColor Color) {
    CheckPixel(X, Y);
    // Has to precede the write, or a later fill of this row would erase the new pixel.
    FillPending(Y);
    // Copies the palette on each call in pf8bit, so work on many pixels is cheaper through
    // ScanLine with one map, as Draw does.
    TColorMap Map(FPixelFormat == pf8bit ? FPalette : nullptr);
    WriteColor(FBits + size_t(Y) * FStride + size_t(X) * BytesPerPixel(), FPixelFormat, Color, Map);
}

void TBitmapCanvas::Draw(int32_t X, int32_t Y, const TBitmap& Bitmap) {
    // The visible part in target coordinates, in 64 bits because X plus the width can exceed 32.
    // With X = -3, a source 10 wide and a target 5 wide, Left is 0 and Right is 5, so source
    // columns 3 to 7 are drawn.
    const int64_t Left = std::max<int64_t>(X, 0);
    const int64_t Top = std::max<int64_t>(Y, 0);
    const int64_t Right = std::min<int64_t>(int64_t(X) + Bitmap.Width(), FTarget.Width());
    const int64_t Bottom = std::min<int64_t>(int64_t(Y) + Bitmap.Height(), FTarget.Height());
    if (Left >= Right || Top >= Bottom)
        return;

    if (&Bitmap == &FTarget) {
        // Drawing a bitmap onto itself: take the source colours before any is overwritten.
        std::vector<TColor> Colors;
        Colors.reserve(size_t((Right - Left) * (Bottom - Top)));
        for (int64_t TY = Top; TY < Bottom; ++TY)
            for (int64_t TX = Left; TX < Right; ++TX)
                Colors.push_back(Bitmap.Pixel(int32_t(TX - X), int32_t(TY - Y)));
        size_t I = 0;
        for (int64_t TY = Top; TY < Bottom; ++TY)
            for (int64_t TX = Left; TX < Right; ++TX, ++I)
                FTarget.SetPixel(int32_t(TX), int32_t(TY), Colors[I]);
        return;
    }

    const TPixelFormat SourceFormat = Bitmap.PixelFormat();
    const TPixelFormat TargetFormat = FTarget.PixelFormat();
    const int SourceBytes = Bitmap.BytesPerPixel();
    const int TargetBytes = FTarget.BytesPerPixel();
    // Equal formats can be copied as bytes, except pf8bit: the same index may mean different
    // colours in two palettes. A copy also keeps the fourth byte of pf32bit pixels, which a
    // conversion sets to 0xFF.
    const bool Copy = SourceFormat == TargetFormat && SourceFormat != pf8bit;
    TColorMap SourceMap(SourceFormat == pf8bit ? Bitmap.Palette() : nullptr);
    TColorMap TargetMap(TargetFormat == pf8bit ? FTarget.Palette() : nullptr);
    for (int64_t TY = Top; TY < Bottom; ++TY) {
        // Left - X is the first visible source column and cannot be negative, as Left is at least
        // X. Going through ScanLine for every row also settles pending fills on both sides.
        const uint8_t* From = Bitmap.ScanLine(int32_t(TY - Y)) + size_t(Left - X) * SourceBytes;
        uint8_t* To = FTarget.ScanLine(int32_t(TY)) + size_t(Left) * TargetBytes;
        if (Copy) {
            std::memcpy(To, From, size_t(Right - Left) * TargetBytes);
            continue;
        }
        // Both maps live through the whole draw, so the palettes are copied once and a run of
        // equal colours is searched for only once.
        for (int64_t TX = Left; TX < Right; ++TX, From += SourceBytes, To += TargetBytes)
            WriteColor(To, TargetFormat, ReadColor(From, SourceFormat, SourceMap), TargetMap);
    }
}
