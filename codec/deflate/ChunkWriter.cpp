/*
 * Gathers small writes in a buffer and passes full chunks to the sink; Finish must follow the last
 * Put to send the rest.
 */
#include "codec/deflate/ChunkWriter.h"

#include <algorithm>
#include <cstring>

void TIdatWriter::Put(const uint8_t* Data, size_t Size) {
    while (Size > 0) {
        // Only with an empty buffer: bytes already held must go out first.
        if (FFill == 0 && Size >= IdatBytes) {
            FSink.WriteChunk("IDAT", Data, IdatBytes);
            Data += IdatBytes;
            Size -= IdatBytes;
            continue;
        }
        // With 8000 bytes held, a Put of 500 adds 192, then buffers 308.
        const size_t Piece = std::min(IdatBytes - FFill, Size);
        std::memcpy(FBuffer + FFill, Data, Piece);
        FFill += Piece;
        Data += Piece;
        Size -= Piece;
        if (FFill == IdatBytes) {
            FSink.WriteChunk("IDAT", FBuffer, IdatBytes);
            FFill = 0;
        }
    }
}

void TIdatWriter::Finish() {
    if (FFill != 0)
        FSink.WriteChunk("IDAT", FBuffer, FFill);
    FFill = 0;
}
