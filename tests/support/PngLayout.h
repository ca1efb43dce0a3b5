#pragma once
// Numbers of the PNG datastream layout that the tests build and read chunks by, each with
// the section of the W3C PNG recommendation (https://www.w3.org/TR/PNG/) that fixes it.

#include <cstddef>
#include <cstdint>

// https://www.w3.org/TR/PNG/#5PNG-file-signature
inline constexpr uint8_t PngFileSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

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
