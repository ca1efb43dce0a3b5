#pragma once
// Decoding, saving and looking into a TPngImage in one call, for tests and fuzz programs.

#include <cstdint>
#include <string>
#include <vector>

#include "codec/PngImage.h"
#include "platform/StringList.h"
#include "support/PngFixture.h"

void Decode(TPngImage& Image, const Bytes& Png);
// The datastream that SaveToStream writes.
Bytes Save(TPngImage& Image);
// Height rows of RowBytes; empty without a buffer.
Bytes PixelsOf(const TPngImage& Image);
// The pixels of a fresh image decoded from Png.
Bytes DecodedPixels(const Bytes& Png);
std::vector<std::string> LinesOf(const TStringList& List);

// An image as a decode leaves it: Channels samples of 8 bits, or 16 bits low byte first,
// filled with noise from the default seed.
void MakeDecoded(TPngImage& Image, uint32_t Width, uint32_t Height, int Channels, int BitDepth,
                 int ColorType);

// An image whose buffer embedding code filled in PNG's own layout (Channels 0), filled with
// noise from the default seed.
void MakeStored(TPngImage& Image, uint32_t Width, uint32_t Height, int BitDepth, int ColorType);

// Whether an operation left libpng's read or write structures behind.
bool HoldsLibpngHandles(const TPngImage& Image);
