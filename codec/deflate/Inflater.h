#pragma once
// A streaming inflater of zlib streams (RFC 1950 around RFC 1951 deflate data), at least as
// strict as zlib's inflate: whatever it accepts and puts out, zlib accepts with the same
// output up to that point, and it stops with an anomaly at or before the point where zlib
// would fail. Anything it has a doubt about (an all-zero code length code, a distance beyond
// a window below 32 KiB) is an anomaly too, for zlib to judge.
//
// The compressed bytes arrive in pieces; at the end of the data so far it has put out every
// complete symbol, and it starts again from there when more arrive (a block header cut in
// two is read again from its first bit). Output waits in its own buffer beside the window
// until the caller takes it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Bytes kept in blocks that never move, so that an inflater can hold on to them while more
// arrive, and no growing copy is made of a large image's data.
class TByteBlocks {
public:
    // Blocks start at First bytes and double up to Largest.
    explicit TByteBlocks(size_t First = 64 * 1024, size_t Largest = 4 * 1024 * 1024)
        : FFirst(First), FLargest(Largest) {}
    size_t Size() const { return FSize; }
    void Append(const uint8_t* Data, size_t Size);
    // The blocks wholly before Before are freed: At is not asked for them again.
    void Release(size_t Before) noexcept;
    // The bytes from Offset (below Size) to the end of their block or of the data; Avail
    // receives how many.
    const uint8_t* At(size_t Offset, size_t& Avail) const;

private:
    struct TFree {
        size_t Size;
        void operator()(uint8_t* Block) const noexcept;
    };
    size_t FFirst, FLargest;
    std::vector<std::unique_ptr<uint8_t[], TFree>> FBlocks;
    std::vector<size_t> FStarts; // each block's first offset
    size_t FSize = 0;
    size_t FCapacity = 0; // of all blocks
};

class TInflater {
public:
    enum class TStatus {
        Full,      // Band bytes of output wait to be taken
        NeedInput, // every complete symbol of the data so far is out
        End,       // the stream has ended and its checksum matches
        Anomaly,   // data zlib may refuse; final
        Block,     // at the start of a block, as StopAtBlockFrom asked
    };

    // At most Band bytes (at least 1) of output wait at once.
    explicit TInflater(size_t Band);
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;
    ~TInflater();

    // Inflates on from where it stopped, over the bytes of In (the same store every call,
    // grown in between).
    TStatus Run(const TByteBlocks& In);

    // The output not yet taken: Available bytes at Output, valid until the next Run.
    const uint8_t* Output() const { return FBuffer.get() + FRead; }
    size_t Available() const { return FOut - FRead; }
    void Consume(size_t Bytes) { FRead += Bytes; }

    uint64_t TotalOut() const { return FBase + FOut; }
    bool Ended() const { return FState == TState::Done; }

    // Run stops at the first block that starts at or after input bit Bit (once).
    void StopAtBlockFrom(uint64_t Bit) { FStopBit = Bit; }
    // Where it stands after Run: the input bits read, the window's size, the checksum of the
    // output so far, and the last Bytes of output (at most the window and what waits).
    uint64_t InputBits() const { return BitPosition(); }
    uint32_t WindowBytes() const { return FWindow; }
    uint32_t OutputAdler() const { return FAdler; }
    const uint8_t* Recent(size_t Bytes) const { return FBuffer.get() + FOut - Bytes; }

private:
    enum class TState { Header, BlockHeader, Stored, Codes, Check, Done, Failed };
    enum class TStep { Go, Stop };

    TStatus Step();
    TStatus Fail();
    TStep ReadBlockHeader(TStatus& Status);
    TStep ReadDynamicTables(TStatus& Status);
    TStatus CopyStored();
    TStatus DecodeCodes();
    bool FastLoop(size_t Room, TStatus& Status);
    TStatus CheckTrailer();

    void RefreshSpan();
    bool NextSpan();
    void TopUp();
    void Drop(unsigned Bits) {
        FBits >>= Bits;
        FCount -= Bits;
    }
    uint64_t BitPosition() const { return uint64_t(FInPos) * 8 - FCount; }
    void Rewind(uint64_t Bit);
    size_t Room();
    void Slide();
    void SumOutput();

    const TByteBlocks* FIn = nullptr;
    size_t FInPos = 0;             // the next byte to load into the bit buffer
    size_t FSpanEnd = 0;           // the end of the contiguous bytes at FInPos
    const uint8_t* FPtr = nullptr; // the byte at FInPos
    uint64_t FBits = 0;
    unsigned FCount = 0; // bits in FBits, no stray ones above

    TState FState = TState::Header;
    bool FLast = false;
    uint32_t FWindow = 0;
    size_t FStoredLeft = 0;
    unsigned FMatchLeft = 0, FMatchDist = 0; // a copy cut short by a full buffer
    const uint32_t* FLit = nullptr;
    const uint32_t* FDist = nullptr;
    std::unique_ptr<uint32_t[]> FTables; // this block's codes, when not the fixed ones

    // Output and the window before it, in one buffer: a match copies from inside it.
    std::unique_ptr<uint8_t[]> FBuffer;
    size_t FCapacity, FBand;
    size_t FOut = 0, FRead = 0;
    uint64_t FBase = 0; // bytes put out before FBuffer[0]
    size_t FSummed = 0; // output up to here is in the checksum
    uint32_t FAdler = 1;
    uint64_t FStopBit = UINT64_MAX;
};

// The Adler-32 of Size bytes continued from Adler.
uint32_t Adler32(uint32_t Adler, const uint8_t* Data, size_t Size);
