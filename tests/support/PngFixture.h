#pragma once
// Small PNG datastreams made by the tests themselves, and a chunk reader for what the
// encoder writes.

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Chunk {
    std::string Type;
    Bytes Data;
    uint32_t Crc = 0; // as stored
    bool CrcValid = true;
};

inline Chunk MakeChunk(const std::string& Type, const Bytes& Data, bool CrcValid = true) {
    Chunk C;
    C.Type = Type;
    C.Data = Data;
    C.CrcValid = CrcValid;
    return C;
}

// Appends one chunk (length, type, data, CRC) to Out; BadCrc flips the stored CRC.
void AppendChunk(Bytes& Out, const std::string& Type, const Bytes& Data, bool BadCrc = false);
Bytes PngSignature();
Bytes Ihdr(uint32_t Width, uint32_t Height, uint8_t BitDepth, uint8_t ColorType,
           uint8_t Interlace = 0);
Bytes Be32(uint32_t V);
Bytes Be16(uint16_t V);
Bytes Text(const std::string& Key, const std::string& Value);
Bytes Zlib(const Bytes& Raw, int Level = 6);
// zTXt data: keyword, compression method 0, the text deflated at Level.
Bytes Ztxt(const std::string& Key, const std::string& Value, int Level = 6);
// iTXt data: keyword, compression flag and method, language tag, translated keyword, text
// (deflated when Compressed).
Bytes Itxt(const std::string& Key, const std::string& Value, bool Compressed = false,
           const std::string& Language = "", const std::string& TranslatedKey = "");
// An RGB monitor profile of Size bytes (a multiple of 4, at least 132) that libpng accepts:
// a header, an empty tag table, then filler.
Bytes IccProfile(uint32_t Size);
// iCCP data: profile name, compression method 0, the profile deflated at Level (0: stored,
// so that the chunk is as long as the profile).
Bytes Iccp(const std::string& Name, const Bytes& Profile, int Level = 0);

// Raw image: rows as PNG stores them (packed below 8 bits, big-endian 16-bit), unfiltered.
struct RawImage {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint8_t BitDepth = 8;
    uint8_t ColorType = 2;
    uint8_t Interlace = 0; // 1: rows are written as Adam7 passes
    std::vector<Bytes> Rows;
};

// Filter-type-0 scanlines, Adam7 passes made from full rows when Interlace is 1.
Bytes Scanlines(const RawImage& Image);
// The Adam7 passes of an image, each as an image of its own, the empty ones left out.
std::vector<RawImage> Adam7Passes(const RawImage& Image);

struct PngBuilder {
    RawImage Image;
    std::vector<Chunk> BeforePlte; // chunks between IHDR and PLTE
    Bytes Plte;                    // PLTE data, written when not empty
    std::vector<Chunk> BeforeIdat; // chunks between PLTE and IDAT
    std::vector<Chunk> AfterIdat;  // chunks between IDAT and IEND
    size_t IdatSplit = 0;          // >0: IDAT chunks of at most this many bytes
    Bytes Build() const;
};

// Samples per stored pixel of a colour type: 3 for RGB, 2 for grey with alpha, 4 for RGBA, 1
// for grey and palette.
unsigned SamplesPerPixel(uint8_t ColorType);
// Every colour type with the bit depths PNG allows for it, in type order.
struct ColorTypeDepths {
    uint8_t ColorType;
    std::vector<uint8_t> Depths;
};
const std::vector<ColorTypeDepths>& AllColorTypeDepths();
// Whether a tRNS chunk may come with the colour type: not with an alpha channel.
bool MayHaveTrns(uint8_t ColorType);
// Bytes per stored row of the image's header.
size_t StoredRowBytes(uint32_t Width, uint8_t BitDepth, uint8_t ColorType);

// Stored rows whose byte I of row Y is First + Y * RowStep + I * ByteStep (mod 256), so rows
// and samples differ.
RawImage Ramp(uint32_t Width, uint32_t Height, uint8_t BitDepth, uint8_t ColorType,
              uint8_t Interlace, unsigned RowStep, unsigned ByteStep, unsigned First = 0);

// Splits a datastream after its 8-byte signature; throws std::runtime_error on damage.
std::vector<Chunk> ReadChunks(const Bytes& Png);
// The datastream without its tIME chunk, whose data is the clock's at each save.
Bytes WithoutTime(const Bytes& Png);
// The IDAT chunks' data inflated: a filter type byte before each row. Empty when it does not
// inflate completely into at most Expected bytes.
Bytes InflatedImageData(const std::vector<Chunk>& Chunks, size_t Expected);

uint32_t Crc32(const std::string& Type, const Bytes& Data);
