/*
 * Puts PNG datastreams together byte by byte and takes them apart again. PngBuilder::Build turns
 * rows into scanlines, split into Adam7 passes if asked, deflates them and writes each chunk
 * through AppendChunk, which works out length and CRC. ReadChunks goes the other way and gives the
 * chunk list that WithoutTime and InflatedImageData work on. Header fields are written as given,
 * without a check against the rows or each other.
 */
#include "support/PngFixture.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <zlib.h>

#include "support/Noise.h"
#include "support/PngLayout.h"

// PNG stores integers with the high byte first: 258 becomes 0, 0, 1, 2.
Bytes Be32(uint32_t V) {
    return {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)};
}

Bytes Be16(uint16_t V) {
    return {uint8_t(V >> 8), uint8_t(V)};
}

// The CRC covers the type and the data but not the length field.
uint32_t Crc32(const std::string& Type, const Bytes& Data) {
    uLong Crc = crc32(0, reinterpret_cast<const Bytef*>(Type.data()), uInt(Type.size()));
    // An empty vector may hand out a null pointer, and zlib's crc32 answers null with its initial
    // value, which would lose the CRC of the type.
    if (!Data.empty())
        Crc = crc32(Crc, Data.data(), uInt(Data.size()));
    return uint32_t(Crc);
}

void AppendChunk(Bytes& Out, const std::string& Type, const Bytes& Data, bool BadCrc) {
    const Bytes Length = Be32(uint32_t(Data.size()));
    Out.insert(Out.end(), Length.begin(), Length.end());
    Out.insert(Out.end(), Type.begin(), Type.end());
    Out.insert(Out.end(), Data.begin(), Data.end());
    // Flipping all 32 bits gives a value that can never equal the right CRC.
    const Bytes Crc = Be32(Crc32(Type, Data) ^ (BadCrc ? 0xFFFFFFFFu : 0u));
    Out.insert(Out.end(), Crc.begin(), Crc.end());
}

Bytes PngSignature() {
    return Bytes(std::begin(PngFileSignature), std::end(PngFileSignature));
}

Bytes Ihdr(uint32_t Width, uint32_t Height, uint8_t BitDepth, uint8_t ColorType,
           uint8_t Interlace) {
    Bytes D = Be32(Width);
    const Bytes H = Be32(Height);
    D.insert(D.end(), H.begin(), H.end());
    // The two zeros are the compression and filter methods, the only ones PNG defines; the data
    // comes to 13 bytes.
    D.insert(D.end(), {BitDepth, ColorType, 0, 0, Interlace});
    return D;
}

Bytes Text(const std::string& Key, const std::string& Value) {
    Bytes D(Key.begin(), Key.end());
    // The zero byte ends the keyword. The value has no terminator, as the chunk length ends it, so
    // an empty value leaves just the keyword and its zero, which Ztxt, Itxt and Iccp build on.
    D.push_back(0);
    D.insert(D.end(), Value.begin(), Value.end());
    return D;
}

Bytes Zlib(const Bytes& Raw, int Level) {
    // Size goes in as the room available, enough for the worst case, and comes back as the length
    // used, to which Out is then cut.
    uLongf Size = compressBound(uLong(Raw.size()));
    Bytes Out(Size);
    if (compress2(Out.data(), &Size, Raw.data(), uLong(Raw.size()), Level) != Z_OK)
        throw std::runtime_error("zlib compress failed");
    Out.resize(Size);
    return Out;
}

Bytes Ztxt(const std::string& Key, const std::string& Value, int Level) {
    Bytes D = Text(Key, "");
    D.push_back(0);
    const Bytes Z = Zlib(Bytes(Value.begin(), Value.end()), Level);
    D.insert(D.end(), Z.begin(), Z.end());
    return D;
}

Bytes Itxt(const std::string& Key, const std::string& Value, bool Compressed,
           const std::string& Language, const std::string& TranslatedKey) {
    Bytes D = Text(Key, "");
    D.insert(D.end(), {uint8_t(Compressed ? 1 : 0), 0});
    D.insert(D.end(), Language.begin(), Language.end());
    D.push_back(0);
    D.insert(D.end(), TranslatedKey.begin(), TranslatedKey.end());
    D.push_back(0);
    const Bytes Raw(Value.begin(), Value.end());
    // Only the text is ever deflated; the language tag and the translated keyword stay plain in
    // both forms.
    const Bytes Body = Compressed ? Zlib(Raw) : Raw;
    D.insert(D.end(), Body.begin(), Body.end());
    return D;
}

Bytes IccProfile(uint32_t Size) {
    Bytes P(Size, 0);
    // Put overwrites bytes in place and never grows P. The furthest write is 4 bytes at 128, hence
    // the least size of 132.
    auto Put = [&P](size_t At, const Bytes& B) { std::copy(B.begin(), B.end(), P.begin() + At); };
    // The profile states its own length, which libpng compares with the length it finds.
    Put(0, Be32(Size));
    Put(8, Be32(0x02100000)); // version 2.1
    Put(12, {'m', 'n', 't', 'r'});
    Put(16, {'R', 'G', 'B', ' '});
    Put(20, {'X', 'Y', 'Z', ' '});
    Put(36, {'a', 'c', 's', 'p'});
    Put(68, Be32(0x0000F6D6)); // D50 illuminant
    Put(72, Be32(0x00010000));
    Put(76, Be32(0x0000D32D));
    Put(128, Be32(0)); // no tags
    // The filler starts after the tag count and uses the default seed, so the same Size gives the
    // same profile each time.
    TNoise().Fill(P.data() + 132, P.size() - 132);
    return P;
}

Bytes Iccp(const std::string& Name, const Bytes& Profile, int Level) {
    Bytes D = Text(Name, "");
    D.push_back(0);
    const Bytes Z = Zlib(Profile, Level);
    D.insert(D.end(), Z.begin(), Z.end());
    return D;
}

unsigned SamplesPerPixel(uint8_t ColorType) {
    return ColorType == 2 ? 3 : ColorType == 4 ? 2 : ColorType == 6 ? 4 : 1;
}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<ColorTypeDepths>& AllColorTypeDepths() {
    static const std::vector<ColorTypeDepths> All = {
        {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    return All;
}

bool MayHaveTrns(uint8_t ColorType) {
    return ColorType != 4 && ColorType != 6;
}

size_t StoredRowBytes(uint32_t Width, uint8_t BitDepth, uint8_t ColorType) {
    // Rounds up to whole bytes: 3 grey pixels of 4 bits are 12 bits and take 2 bytes. The width is
    // widened first so that the product is not worked out in 32 bits where size_t is larger.
    return (size_t(Width) * SamplesPerPixel(ColorType) * BitDepth + 7) / 8;
}

RawImage Ramp(uint32_t Width, uint32_t Height, uint8_t BitDepth, uint8_t ColorType,
              uint8_t Interlace, unsigned RowStep, unsigned ByteStep, unsigned First) {
    RawImage Image{Width, Height, BitDepth, ColorType, Interlace, {}};
    const size_t RowBytes = StoredRowBytes(Width, BitDepth, ColorType);
    // Rows are full image rows even when Interlace is 1, since Scanlines does the splitting. With
    // First 0, RowStep 7 and ByteStep 3, byte 5 of row 2 is 14 + 15 = 29. Below 8 bits the unused
    // bits at a row's end carry the pattern too.
    for (uint32_t Y = 0; Y < Height; ++Y) {
        Bytes Row(RowBytes);
        for (size_t I = 0; I < RowBytes; ++I)
            Row[I] = uint8_t(First + Y * RowStep + I * ByteStep);
        Image.Rows.push_back(Row);
    }
    return Image;
}

namespace {

// Copies pixel X of a stored row into Out (bit-packed at depths below 8).
void CopyPixel(const Bytes& Row, uint32_t X, Bytes& Out, uint32_t OutX, unsigned Bits) {
    if (Bits >= 8) {
        const size_t N = Bits / 8;
        for (size_t I = 0; I < N; ++I)
            Out[OutX * N + I] = Row[X * N + I];
        return;
    }
    // The leftmost pixel sits in the highest bits. For 2 bits and X 5 the pixel starts at bit 10,
    // so it is in byte 1 with a shift of 8 - 2 - 2 = 4. Depths of 1, 2 and 4 divide 8, so no pixel
    // crosses a byte boundary.
    const unsigned Shift = 8 - Bits - (X * Bits) % 8;
    const unsigned Value = (Row[X * Bits / 8] >> Shift) & ((1u << Bits) - 1);
    const unsigned OutShift = 8 - Bits - (OutX * Bits) % 8;
    // The bits are only ORed in, so Out has to start as zeros and take each position once.
    Out[OutX * Bits / 8] |= uint8_t(Value << OutShift);
}

} // namespace

std::vector<RawImage> Adam7Passes(const RawImage& Image) {
    std::vector<RawImage> Passes;
    const unsigned Bits = SamplesPerPixel(Image.ColorType) * Image.BitDepth;
    // First column and row of each pass, then the steps between its columns and rows.
    static const int X0[7] = {0, 4, 0, 2, 0, 1, 0}, Y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const int DX[7] = {8, 8, 4, 4, 2, 2, 1}, DY[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int Pass = 0; Pass < 7; ++Pass) {
        // A pass whose first column or row lies outside the image has no pixels and no scanlines;
        // a 1 x 1 image keeps only the first pass.
        if (Image.Width <= uint32_t(X0[Pass]) || Image.Height <= uint32_t(Y0[Pass]))
            continue;
        // The width is rounded up: for an image 13 wide the second pass starts at 4 in steps of 8,
        // and (13 - 4 + 7) / 8 = 2 covers columns 4 and 12. The height is set once the rows are
        // collected.
        RawImage P{(Image.Width - X0[Pass] + DX[Pass] - 1) / DX[Pass],
                   0,
                   Image.BitDepth,
                   Image.ColorType,
                   0,
                   {}};
        for (uint32_t Y = Y0[Pass]; Y < Image.Height; Y += DY[Pass]) {
            Bytes Row((size_t(P.Width) * Bits + 7) / 8, 0);
            uint32_t OutX = 0;
            for (uint32_t X = X0[Pass]; X < Image.Width; X += DX[Pass])
                CopyPixel(Image.Rows[Y], X, Row, OutX++, Bits);
            P.Rows.push_back(Row);
        }
        P.Height = uint32_t(P.Rows.size());
        Passes.push_back(P);
    }
    return Passes;
}

Bytes Scanlines(const RawImage& Image) {
    Bytes Out;
    // Each pass has rows of its own width, and each of those rows gets its own filter byte. The
    // loop keeps the temporary vector alive until it ends.
    for (const RawImage& Part :
         Image.Interlace == 0 ? std::vector<RawImage>{Image} : Adam7Passes(Image))
        for (const auto& Row : Part.Rows) {
            Out.push_back(0);
            Out.insert(Out.end(), Row.begin(), Row.end());
        }
    return Out;
}

Bytes PngBuilder::Build() const {
    Bytes Out = PngSignature();
    AppendChunk(Out, PngChunkIHDR,
                Ihdr(Image.Width, Image.Height, Image.BitDepth, Image.ColorType, Image.Interlace));
    // A chunk's Crc field is not used: the CRC is worked out anew, and CrcValid false asks for the
    // flipped one.
    for (const auto& C : BeforePlte)
        AppendChunk(Out, C.Type, C.Data, !C.CrcValid);
    if (!Plte.empty())
        AppendChunk(Out, PngChunkPLTE, Plte);
    for (const auto& C : BeforeIdat)
        AppendChunk(Out, C.Type, C.Data, !C.CrcValid);
    const Bytes Compressed = Zlib(Scanlines(Image));
    if (IdatSplit == 0) {
        AppendChunk(Out, PngChunkIDAT, Compressed);
    } else {
        // The cuts ignore the structure of the zlib stream: 25 bytes with IdatSplit 10 become
        // chunks of 10, 10 and 5.
        for (size_t At = 0; At < Compressed.size(); At += IdatSplit) {
            const size_t N = std::min(IdatSplit, Compressed.size() - At);
            AppendChunk(Out, PngChunkIDAT,
                        Bytes(Compressed.begin() + At, Compressed.begin() + At + N));
        }
    }
    for (const auto& C : AfterIdat)
        AppendChunk(Out, C.Type, C.Data, !C.CrcValid);
    AppendChunk(Out, PngChunkIEND, {});
    return Out;
}

std::vector<Chunk> ReadChunks(const Bytes& Png) {
    if (Png.size() < sizeof PngFileSignature ||
        Bytes(Png.begin(), Png.begin() + sizeof PngFileSignature) != PngSignature())
        throw std::runtime_error("no PNG signature");
    std::vector<Chunk> Chunks;
    size_t At = sizeof PngFileSignature;
    // Reading goes on to the end of the data and does not stop at IEND, so bytes after it must
    // form chunks too.
    while (At < Png.size()) {
        if (Png.size() - At < PngChunkOverhead)
            throw std::runtime_error("truncated chunk header");
        const uint32_t Length = uint32_t(Png[At]) << 24 | uint32_t(Png[At + 1]) << 16 |
                                uint32_t(Png[At + 2]) << 8 | Png[At + 3];
        // Comparing what is left with Length, instead of adding Length to At, cannot overflow for
        // a huge length, and the test above keeps the subtraction from wrapping.
        if (Png.size() - At - PngChunkOverhead < Length)
            throw std::runtime_error("truncated chunk data");
        Chunk C;
        C.Type.assign(reinterpret_cast<const char*>(&Png[At + PngChunkTypeAt]),
                      PngChunkDataAt - PngChunkTypeAt);
        const size_t DataAt = At + PngChunkDataAt;
        C.Data.assign(Png.begin() + DataAt, Png.begin() + DataAt + Length);
        const size_t CrcAt = DataAt + Length;
        C.Crc = uint32_t(Png[CrcAt]) << 24 | uint32_t(Png[CrcAt + 1]) << 16 |
                uint32_t(Png[CrcAt + 2]) << 8 | Png[CrcAt + 3];
        // A wrong CRC is only noted here; it does not throw as truncation does.
        C.CrcValid = C.Crc == Crc32(C.Type, C.Data);
        Chunks.push_back(std::move(C));
        At = CrcAt + PngChunkCrcBytes;
    }
    return Chunks;
}

Bytes WithoutTime(const Bytes& Png) {
    // The limit keeps the range inside a short input, which ReadChunks then rejects by throwing.
    Bytes Out(Png.begin(), Png.begin() + std::min<size_t>(8, Png.size()));
    // Chunks are written again with a fresh CRC, so one that came in with a wrong CRC leaves with
    // a right one.
    for (const Chunk& C : ReadChunks(Png))
        if (C.Type != "tIME")
            AppendChunk(Out, C.Type, C.Data);
    return Out;
}

Bytes InflatedImageData(const std::vector<Chunk>& Chunks, size_t Expected) {
    Bytes Compressed;
    // The IDAT chunks carry one zlib stream between them, so they are joined in file order before
    // inflating.
    for (const Chunk& C : Chunks)
        if (C.Type == "IDAT")
            Compressed.insert(Compressed.end(), C.Data.begin(), C.Data.end());
    Bytes Raw(Expected + 1);
    uLongf Size = uLongf(Raw.size());
    // uncompress succeeds only if the stream reaches its end within the room given, so cut-off
    // data gives an empty result and not a partial one.
    if (uncompress(Raw.data(), &Size, Compressed.data(), uLong(Compressed.size())) != Z_OK)
        return {};
    Raw.resize(Size);
    return Raw;
}
