#pragma once
// The zlib stream of a PNG's image data, inflated row by row with the verdicts of libpng's
// sequential reader: the same rows, the same failures with the same messages, at the same
// point of the data. The bytes come in as their IDAT chunks arrive; rows come out as soon
// as the data holds them. An Adam7 image's rows come pass by pass from the one stream, their
// size changing where a pass ends, as libpng inflates them.
//
// The codec's own inflater (Inflater.h) does the work where it is switched on, as by default:
// it decides only streams it finds well-formed; at anything else (damage, a checksum that
// does not match, a stream that ends early or late, a distance beyond a small window, a row
// with a bad filter type) the data is inflated again by zlib, fed exactly as libpng feeds it,
// and zlib's verdict stands. zlib starts at the fast inflater's last checkpoint, a block's start
// with every row before it given, rather than at the stream's start, so that only the data
// since the checkpoint is kept.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/deflate/Inflater.h"

// The lengths of a stream's IDAT chunks, in runs of equal ones: encoders cut image data
// into chunks of one size, so thousands of chunks take a few entries.
class TChunkLengths {
public:
    void Add(uint32_t Length);

    // Reads the lengths in order, while more are added.
    class TReader {
    public:
        explicit TReader(const TChunkLengths& Lengths) : FLengths(Lengths) {}
        // The next length; false when every one added so far was read.
        bool Next(uint32_t& Length);

    private:
        const TChunkLengths& FLengths;
        size_t FRun = 0;
        uint32_t FTaken = 0; // of the current run
    };

private:
    struct TRun {
        uint32_t Length;
        uint32_t Count;
    };
    std::vector<TRun> FRuns;
};

class TImageDataInflater {
public:
    // Rows of RowBytes each (filter byte included), Rows of them: an image, or a pass.
    struct TRowRun {
        size_t RowBytes;
        uint32_t Rows;
    };
    // The runs in stream order (one for an image not interlaced); runs without rows are
    // skipped.
    explicit TImageDataInflater(std::vector<TRowRun> Runs);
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

    uint64_t RowsGiven() const { return FRowsGiven; }
    // Whether the fast inflater is still the one in use, for tests.
    bool Fast() const { return FFast != nullptr; }

    class TEngine;
    struct TCheckpoint;

private:
    void FallBack();

    std::vector<TRowRun> FRuns;
    uint64_t FRows = 0; // of every run
    uint64_t FRowsGiven = 0;
    uint64_t FZlibRows = 0; // rows zlib has made, some of them given by the fast inflater
    // The bytes and chunk lengths since the last checkpoint: zlib may have to start again there.
    TByteBlocks FData{64 * 1024, 1024 * 1024}; // blocks of up to 1 MiB: freed a few at a time
    TChunkLengths FChunks;
    std::unique_ptr<TEngine> FFast;
    std::unique_ptr<TEngine> FZlib;
    std::unique_ptr<TCheckpoint> FCheckpoint; // where zlib starts if it has to
};

// The compressed bytes between the fast inflater's checkpoints (1 MiB by default; 0: none).
// zlib starts again at the last checkpoint after its rows, not at the stream's start, so the
// data before it is freed: a decode holds about this much of its compressed data. Returns the
// previous setting.
uint64_t SetImageDataCheckpointBytes(uint64_t Bytes);

// Whether the build has the fast inflater (always), and whether decodes use it (on by
// default).
bool FastInflaterAvailable();
void SetFastInflater(bool Use);
