#pragma once
// Numbers the PNG format fixes, each with the section of the W3C PNG recommendation
// (https://www.w3.org/TR/PNG/) that fixes it. Shared by the codec and its tests; free of
// <png.h>, so that PngImage.h can take its defaults from here.

#include <cstddef>
#include <cstdint>

// https://www.w3.org/TR/PNG/#5PNG-file-signature
inline constexpr uint8_t PngFileSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// A decode compares this many leading signature bytes itself before libpng reads on.
inline constexpr size_t PngSignatureBytesChecked = 4;

// https://www.w3.org/TR/PNG/#5Chunk-layout: a four-byte length and a four-byte type before
// the data, a four-byte CRC after it.
inline constexpr size_t PngChunkTypeAt = 4;
inline constexpr size_t PngChunkDataAt = 8;
inline constexpr size_t PngChunkCrcBytes = 4;
inline constexpr size_t PngChunkOverhead = PngChunkDataAt + PngChunkCrcBytes;

// https://www.w3.org/TR/PNG/#11Critical-chunks
inline constexpr char PngChunkIHDR[] = "IHDR";
inline constexpr char PngChunkPLTE[] = "PLTE";
inline constexpr char PngChunkIDAT[] = "IDAT";
inline constexpr char PngChunkIEND[] = "IEND";
// https://www.w3.org/TR/PNG/#11IHDR: width, height and five one-byte fields.
inline constexpr size_t PngIhdrDataLength = 13;

// https://www.w3.org/TR/PNG/#11PLTE: one to 256 entries of red, green and blue.
inline constexpr int PngMaxPaletteEntries = 256;

// https://www.w3.org/TR/PNG/#7Integers-and-byte-order: four-byte unsigned values stop at
// 2^31 - 1, so no row has this number; libpng passes it (and above) for "no row".
inline constexpr uint32_t PngNoRowNumber = 0x80000000u;

// https://www.w3.org/TR/PNG/#9Filter-types: filter type N as the bit libpng's filter mask
// (png_set_filter) gives it, 0x08 << N.
inline constexpr int32_t PngFilterNone = 0x08;
inline constexpr int32_t PngFilterSub = 0x10;
inline constexpr int32_t PngFilterUp = 0x20;
inline constexpr int32_t PngFilterAverage = 0x40;
inline constexpr int32_t PngFilterPaeth = 0x80;
// What an encode lets libpng choose from unless told otherwise.
inline constexpr int32_t PngDefaultWriteFilters = PngFilterNone | PngFilterSub | PngFilterUp;
