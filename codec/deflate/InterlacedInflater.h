#pragma once
// The zlib stream of an interlaced image's data, inflated pass row by pass row with the
// verdicts of libpng's sequential reader, as TImageDataInflater does for rows of one size:
// zlib fed and asked exactly as libpng feeds and asks it, rows out as soon as the data holds
// them. zlib alone: the fast inflater takes rows of one size only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/deflate/ImageDataInflater.h"

class TInterlacedInflater {
public:
    // Rows of RowBytes each (filter byte included), Rows of them.
    struct TRun {
        size_t RowBytes;
        uint32_t Rows;
    };
    // The filtered rows in stream order: the passes' runs of rows in turn.
    explicit TInterlacedInflater(std::vector<TRun> Runs);
    TInterlacedInflater(const TInterlacedInflater&) = delete;
    TInterlacedInflater& operator=(const TInterlacedInflater&) = delete;
    ~TInterlacedInflater();

    // As TImageDataInflater's.
    void BeginChunk(uint32_t Length);
    void AddData(const uint8_t* Data, size_t Size);
    const uint8_t* NextRow();
    void PrepareEnd() {}
    void CheckEnd() const;
    bool Ended() const;

    class TZlib;

private:
    TByteBlocks FData;
    std::vector<uint32_t> FChunks;
    std::unique_ptr<TZlib> FZlib;
};
