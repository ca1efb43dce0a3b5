#pragma once
// The zlib stream of a PNG's image data, inflated row by row with the verdicts of libpng's
// sequential reader: the same rows, the same failures with the same messages, at the same
// point of the data. The bytes come in as their IDAT chunks arrive; rows come out as soon
// as the data holds them.
//
// zlib does the work, fed exactly as libpng feeds it. A fast inflater (ISA-L, where the build
// has it) can be switched on: it decides only streams it finds well-formed; at anything else
// (damage, a checksum that does not match, a stream that ends early or late, a window below
// 32 KiB, a row with a bad filter type) the data so far is inflated again by zlib and zlib's
// verdict stands. It stays off by default: ISA-L accepts Huffman codes that zlib refuses as
// incomplete ("invalid distances set"), so it would decode a few damaged files that libpng
// refuses.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Bytes kept in blocks that never move, so that an inflater can hold on to them while more
// arrive, and no growing copy is made of a large image's data.
class TByteBlocks {
public:
    size_t Size() const { return FSize; }
    void Append(const uint8_t* Data, size_t Size);
    // The bytes from Offset (below Size) to the end of their block or of the data; Avail
    // receives how many.
    const uint8_t* At(size_t Offset, size_t& Avail) const;

private:
    struct TFree {
        size_t Size;
        void operator()(uint8_t* Block) const noexcept;
    };
    std::vector<std::unique_ptr<uint8_t[], TFree>> FBlocks;
    std::vector<size_t> FStarts; // each block's first offset
    size_t FSize = 0;
    size_t FCapacity = 0; // of all blocks
};

class TImageDataInflater {
public:
    // Rows of FilteredRowBytes each (filter byte included).
    TImageDataInflater(size_t FilteredRowBytes, uint32_t Rows);
    TImageDataInflater(const TImageDataInflater&) = delete;
    TImageDataInflater& operator=(const TImageDataInflater&) = delete;
    ~TImageDataInflater();

    // An IDAT chunk of Length bytes starts; its bytes follow through AddData.
    void BeginChunk(uint32_t Length);
    void AddData(const uint8_t* Data, size_t Size);

    // The next filtered row, valid until the next call; nullptr when the data so far holds
    // none (or every row has been given). Throws Exception with libpng's message when the
    // data is damaged. After the last row it reads on to the end of the stream, as libpng
    // does; damage there is no failure.
    const uint8_t* NextRow();

    // A chunk other than IDAT follows the image data. PrepareEnd first, then the rows
    // NextRow still gives, then CheckEnd: unless every row was given and the stream has
    // ended, that is libpng's "Not enough image data".
    void PrepareEnd();
    void CheckEnd() const;
    // Every row given and the stream at an end, as libpng would take it.
    bool Ended() const;

    // The row last given is not one libpng would take (a bad filter type): zlib decides
    // from here whether and when it comes.
    void Reconsider();

    uint32_t RowsGiven() const { return FRowsGiven; }
    // Whether the fast inflater is still the one in use, for tests.
    bool Fast() const { return FFast != nullptr; }

    class TEngine;

private:
    void FallBack();

    size_t FRowBytes;
    uint32_t FRows;
    uint32_t FRowsGiven = 0;
    uint32_t FZlibRows = 0; // rows zlib has made, some of them given by the fast inflater
    // Every byte and chunk length so far: zlib may have to start again from the beginning.
    TByteBlocks FData;
    std::vector<uint32_t> FChunks;
    std::unique_ptr<TEngine> FFast;
    std::unique_ptr<TEngine> FZlib;
};

// Whether the build has the fast inflater, and whether decodes use it (off by default).
bool FastInflaterAvailable();
void SetFastInflater(bool Use);
