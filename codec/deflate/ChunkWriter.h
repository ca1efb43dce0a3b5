#pragma once
// Where the own writer's output goes, and the cutting of the zlib stream into IDAT chunks of
// the size libpng's writer gives them.

#include <cstddef>
#include <cstdint>

// The caller's side: chunk framing, CRC and the stream are its business. Either call may
// throw; the writer then stops its workers and passes the exception on.
class TChunkSink {
public:
    // One chunk's type (four letters) and data.
    virtual void WriteChunk(const char* Type, const uint8_t* Data, size_t Size) = 0;
    // The row has been read for the last time and no later row yet, in row order; only when
    // the image data asks for it.
    virtual void RowRead(uint32_t Row) = 0;

protected:
    TChunkSink() = default;
    TChunkSink(const TChunkSink&) = delete;
    TChunkSink& operator=(const TChunkSink&) = delete;
    ~TChunkSink() = default;
};

// libpng's compression buffer, and so the data of each IDAT chunk but the last.
inline constexpr size_t IdatBytes = 8192;

// Cuts a zlib stream into IDAT chunks of IdatBytes; the last holds the rest, never nothing.
class TIdatWriter {
public:
    explicit TIdatWriter(TChunkSink& Sink) : FSink(Sink) {}
    TIdatWriter(const TIdatWriter&) = delete;
    TIdatWriter& operator=(const TIdatWriter&) = delete;

    void Put(const uint8_t* Data, size_t Size);
    void Finish();

private:
    TChunkSink& FSink;
    uint8_t FBuffer[IdatBytes];
    size_t FFill = 0;
};
