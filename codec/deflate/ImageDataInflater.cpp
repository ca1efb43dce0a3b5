#include "codec/deflate/ImageDataInflater.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include <zlib.h>

#include "codec/pixels/PixelBuffer.h"
#include "platform/Exception.h"

namespace {

std::atomic<bool> UseFastInflater{true};
std::atomic<uint64_t> CheckpointBytes{uint64_t(1) << 20};

// libpng reads image data in pieces of its zlib buffer size, within each chunk.
constexpr uint32_t LibpngPieceBytes = 8192;
// What libpng inflates into after the last row, looking for the end of the stream.
constexpr size_t LibpngCheckBytes = 1024;

[[noreturn]] void NotEnoughImageData() {
    throw Exception("Not enough image data");
}

} // namespace

void TChunkLengths::Add(uint32_t Length) {
    if (!FRuns.empty() && FRuns.back().Length == Length && FRuns.back().Count < UINT32_MAX)
        ++FRuns.back().Count;
    else
        FRuns.push_back({Length, 1});
}

bool TChunkLengths::TReader::Next(uint32_t& Length) {
    const std::vector<TRun>& Runs = FLengths.FRuns;
    // The last run may still grow: the reader stays on it.
    while (FRun < Runs.size() && FTaken == Runs[FRun].Count && FRun + 1 < Runs.size()) {
        ++FRun;
        FTaken = 0;
    }
    if (FRun == Runs.size() || FTaken == Runs[FRun].Count)
        return false;
    ++FTaken;
    Length = Runs[FRun].Length;
    return true;
}

uint64_t SetImageDataCheckpointBytes(uint64_t Bytes) {
    return CheckpointBytes.exchange(Bytes);
}

bool FastInflaterAvailable() {
    return true;
}

void SetFastInflater(bool Use) {
    UseFastInflater = Use;
}

class TImageDataInflater::TEngine {
public:
    enum class TStep { Row, NeedData, Anomaly };
    virtual ~TEngine() = default;
    // A checkpoint taken since the last call, for the caller to take; the fast engine's.
    virtual std::unique_ptr<TImageDataInflater::TCheckpoint> TakeCheckpoint() { return nullptr; }
    // The next row, or NeedData after the last row until the stream has ended.
    virtual TStep Next(const uint8_t*& Row) = 0;
    // Every row given and the stream ended, as libpng would see it.
    virtual bool Finished() const = 0;
};

namespace {

struct TInput {
    const TByteBlocks& Data;
    const TChunkLengths& Chunks;
    const std::vector<TImageDataInflater::TRowRun>& Runs;
};

} // namespace

// Where zlib may start again instead of at the stream's start: a block's first bit, with the
// output before it as far as zlib needs it.
struct TImageDataInflater::TCheckpoint {
    uint64_t Bit = 0;          // of the input, where the block starts
    uint32_t Adler = 1;        // of all output before it
    unsigned WindowBits = 15;  // as the stream's header names them
    uint64_t Rows = 0;         // complete before it, every one given
    std::vector<uint8_t> Tail; // the last output: the window, or the partial row if longer
    size_t Partial = 0;        // of the next row, at Tail's end
    uint64_t Out = 0;          // bytes of output before it
};

namespace {

// The size of the next row, run by run.
class TRowCursor {
public:
    explicit TRowCursor(const std::vector<TImageDataInflater::TRowRun>& Runs) : FRuns(Runs) {
        SkipEnded();
    }
    bool Done() const { return FRun == FRuns.size(); }
    size_t Bytes() const { return FRuns[FRun].RowBytes; }
    // Rows rows on.
    void Skip(uint64_t Rows) {
        while (Rows > 0 && !Done()) {
            const uint64_t Here = std::min<uint64_t>(Rows, FRuns[FRun].Rows - FRunRow);
            FRunRow += uint32_t(Here);
            Rows -= Here;
            SkipEnded();
        }
    }
    void Advance() {
        ++FRunRow;
        SkipEnded();
    }
    static size_t Longest(const std::vector<TImageDataInflater::TRowRun>& Runs) {
        size_t Bytes = 1;
        for (const auto& Run : Runs)
            if (Run.Rows > 0)
                Bytes = std::max(Bytes, Run.RowBytes);
        return Bytes;
    }

private:
    void SkipEnded() {
        while (FRun < FRuns.size() && FRunRow == FRuns[FRun].Rows) {
            ++FRun;
            FRunRow = 0;
        }
    }

    const std::vector<TImageDataInflater::TRowRun>& FRuns;
    size_t FRun = 0;
    uint32_t FRunRow = 0;
};

// zlib, fed and asked exactly as libpng's png_read_IDAT_data and png_read_finish_IDAT do.
class TZlibEngine final : public TImageDataInflater::TEngine {
public:
    // From the stream's start, or from a checkpoint: zlib then inflates raw deflate data
    // after the window it had there, and the checksum that ends the stream is checked here,
    // at the byte where zlib would check it.
    TZlibEngine(TInput In, const TImageDataInflater::TCheckpoint* From)
        : FIn(In), FNext(In.Runs), FRow(TRowCursor::Longest(In.Runs)) {
        FZ.zalloc = Z_NULL;
        FZ.zfree = Z_NULL;
        FZ.opaque = Z_NULL;
        FZ.next_in = Z_NULL;
        FZ.avail_in = 0;
        // Window bits 0: the size the stream's header names.
        if (inflateInit2(&FZ, From != nullptr ? -int(From->WindowBits) : 0) != Z_OK)
            throw EOutOfMemory(sizeof(z_stream) + 32768, "inflating the image data");
        if (From == nullptr)
            return;
        FRaw = true;
        FStart = false;
        FAdler = From->Adler;
        FNext.Skip(From->Rows);
        const size_t Window = std::min<size_t>(From->Tail.size(), size_t(1) << From->WindowBits);
        const size_t History = size_t(std::min<uint64_t>(From->Out, Window));
        if (History > 0 &&
            inflateSetDictionary(&FZ, From->Tail.data() + From->Tail.size() - History,
                                 uInt(History)) != Z_OK)
            throw EOutOfMemory(sizeof(z_stream) + 32768, "inflating the image data");
        FFill = From->Partial;
        std::copy(From->Tail.end() - ptrdiff_t(FFill), From->Tail.end(), FRow.begin());
        FSkip = size_t(From->Bit / 8);
        FPrimeBits = unsigned(From->Bit % 8);
    }
    ~TZlibEngine() override { inflateEnd(&FZ); }

    TStep Next(const uint8_t*& Row) override {
        if (FNext.Done()) {
            Finish();
            return TStep::NeedData;
        }
        const size_t RowBytes = FNext.Bytes();
        while (FFill < RowBytes) {
            if (FZ.avail_in == 0 && !Fetch())
                return TStep::NeedData;
            FZ.next_out = FRow.data() + FFill;
            FZ.avail_out = uInt(std::min<size_t>(RowBytes - FFill, 0x7FFFFFFF));
            const int Ret = Inflate();
            FFill = size_t(FZ.next_out - FRow.data());
            if (Ret == Z_STREAM_END) {
                FEnded = true;
                if (FFill < RowBytes)
                    NotEnoughImageData();
                break;
            }
            if (Ret != Z_OK)
                throw Exception("IDAT: " + MessageOf(Ret));
        }
        FFill = 0;
        FNext.Advance();
        Row = FRow.data();
        return TStep::Row;
    }

    bool Finished() const override { return FNext.Done() && FEnded; }

private:
    // The next piece of the current chunk, or of the next chunk; false while it has not
    // arrived in full.
    bool Fetch() {
        // From a checkpoint: the bytes before its byte passed over, within libpng's pieces,
        // and the bits of its byte after the block's start primed.
        while (FSkip > 0 || FPrimeBits > 0) {
            if (!ChunkBytesLeft())
                return false;
            if (FSkip > 0) {
                const uint32_t Passed = uint32_t(std::min<uint64_t>(FSkip, FChunkLeft));
                FSkip -= Passed;
                FChunkLeft -= Passed;
                FChunkRead += Passed;
                FOffset += Passed;
                continue;
            }
            if (FIn.Data.Size() <= FOffset)
                return false;
            size_t Avail = 0;
            const uint8_t Byte = *FIn.Data.At(FOffset, Avail);
            if (inflatePrime(&FZ, int(8 - FPrimeBits), Byte >> FPrimeBits) != Z_OK)
                throw Exception("IDAT: bad parameters to zlib");
            FPrimeBits = 0;
            ++FOffset;
            --FChunkLeft;
            ++FChunkRead;
        }
        if (!ChunkBytesLeft())
            return false;
        // libpng's pieces run from the start of their chunk.
        const uint32_t Piece =
            std::min(FChunkLeft, LibpngPieceBytes - FChunkRead % LibpngPieceBytes);
        if (FIn.Data.Size() - FOffset < Piece)
            return false;
        size_t Avail = 0;
        const uint8_t* At = FIn.Data.At(FOffset, Avail);
        if (Avail < Piece) { // across two blocks
            for (size_t Done = 0; Done < Piece; Done += Avail) {
                At = FIn.Data.At(FOffset + Done, Avail);
                Avail = std::min<size_t>(Avail, Piece - Done);
                std::memcpy(FStaging + Done, At, Avail);
            }
            At = FStaging;
        }
        FZ.next_in = const_cast<Bytef*>(At);
        FZ.avail_in = Piece;
        FOffset += Piece;
        FChunkLeft -= Piece;
        FChunkRead += Piece;
        return true;
    }

    bool ChunkBytesLeft() {
        while (FChunkLeft == 0) {
            if (!FChunks.Next(FChunkLeft))
                return false;
            FChunkRead = 0;
        }
        return true;
    }

    int Inflate() {
        // libpng's own check of the window size, before zlib sees the header.
        if (FStart && FZ.avail_in > 0 && (*FZ.next_in >> 4) > 7) {
            FMessage = "invalid window size (libpng)";
            return Z_DATA_ERROR;
        }
        FStart = false;
        if (!FRaw)
            return inflate(&FZ, Z_NO_FLUSH);
        if (FChecked)
            return Z_STREAM_END;
        if (FTrailerLeft > 0)
            return TakeTrailer(false);
        const uInt InBefore = FZ.avail_in, OutBefore = FZ.avail_out;
        Bytef* const Out = FZ.next_out;
        const int Ret = inflate(&FZ, Z_NO_FLUSH);
        FAdler = uint32_t(adler32(FAdler, Out, OutBefore - FZ.avail_out));
        if (Ret != Z_STREAM_END)
            return Ret;
        FTrailerLeft = 4; // where zlib would read the checksum
        return TakeTrailer(FZ.avail_in != InBefore || FZ.avail_out != OutBefore);
    }

    // zlib's check of the checksum after the last block, as it returns in each call.
    int TakeTrailer(bool Progress) {
        for (; FTrailerLeft > 0 && FZ.avail_in > 0; --FTrailerLeft) {
            FTrailer = FTrailer << 8 | *FZ.next_in++;
            --FZ.avail_in;
            Progress = true;
        }
        if (FTrailerLeft > 0)
            return Progress ? Z_OK : Z_BUF_ERROR;
        if (FTrailer != FAdler) {
            FMessage = "incorrect data check";
            return Z_DATA_ERROR;
        }
        FChecked = true;
        return Z_STREAM_END;
    }

    std::string MessageOf(int Ret) const {
        if (FMessage != nullptr)
            return FMessage;
        if (FZ.msg != nullptr)
            return FZ.msg;
        switch (Ret) {
        case Z_STREAM_END:
            return "unexpected end of LZ stream";
        case Z_NEED_DICT:
            return "missing LZ dictionary";
        case Z_ERRNO:
            return "zlib IO error";
        case Z_STREAM_ERROR:
            return "bad parameters to zlib";
        case Z_DATA_ERROR:
            return "damaged LZ stream";
        case Z_MEM_ERROR:
            return "insufficient memory";
        case Z_BUF_ERROR:
            return "truncated";
        case Z_VERSION_ERROR:
            return "unsupported zlib version";
        default:
            return "unexpected zlib return code";
        }
    }

    // After the last row libpng inflates on while the stream yields bytes, and takes the
    // stream as ended at its end, at damage, or when the first attempt yields nothing.
    void Finish() {
        uint8_t Scratch[LibpngCheckBytes];
        while (!FEnded) {
            if (FZ.avail_in == 0 && !Fetch())
                return;
            FZ.next_out = Scratch;
            FZ.avail_out = sizeof Scratch;
            const int Ret = Inflate();
            FExtra = FExtra || FZ.avail_out < sizeof Scratch;
            if (Ret != Z_OK || !FExtra)
                FEnded = true;
        }
    }

    TInput FIn;
    TRowCursor FNext;
    std::vector<uint8_t> FRow;
    size_t FFill = 0;
    z_stream FZ{};
    bool FStart = true;
    bool FEnded = false;
    bool FExtra = false;
    const char* FMessage = nullptr;
    TChunkLengths::TReader FChunks{FIn.Chunks};
    uint32_t FChunkLeft = 0;
    uint32_t FChunkRead = 0; // of the current chunk
    // From a checkpoint: the bytes to pass over, the bits of its byte still to come, and the
    // checksum zlib's raw mode leaves to this engine.
    bool FRaw = false;
    size_t FSkip = 0;
    unsigned FPrimeBits = 0;
    uint32_t FAdler = 1;
    unsigned FTrailerLeft = 0;
    uint32_t FTrailer = 0;
    bool FChecked = false;
    size_t FOffset = 0; // of the next piece
    uint8_t FStaging[LibpngPieceBytes];
};

// The codec's own inflater over everything that has arrived, into a band of rows; it decides
// only well-formed streams, anything else is an anomaly for zlib to judge.
class TFastEngine final : public TImageDataInflater::TEngine {
public:
    explicit TFastEngine(TInput In)
        : FIn(In), FNext(In.Runs), FInflater(Band(TRowCursor::Longest(In.Runs))),
          FSpacing(CheckpointBytes.load()) {
        if (FSpacing > 0)
            FInflater.StopAtBlockFrom(FSpacing * 8);
    }

    std::unique_ptr<TImageDataInflater::TCheckpoint> TakeCheckpoint() override {
        return std::move(FCheckpoint);
    }

    TStep Next(const uint8_t*& Row) override {
        for (;;) {
            if (!FNext.Done() && FInflater.Available() >= FNext.Bytes()) {
                Row = FInflater.Output();
                FInflater.Consume(FNext.Bytes());
                FNext.Advance();
                ++FGiven;
                return TStep::Row;
            }
            if (FNext.Done()) // what comes after the rows is not kept
                FInflater.Consume(FInflater.Available());
            if (FInflater.Ended())
                return FNext.Done() ? TStep::NeedData : TStep::Anomaly;
            TInflater::TStatus Status = FInflater.Run(FIn.Data);
            // A checkpoint goes on at once: rows come out as they would without it.
            while (Status == TInflater::TStatus::Block) {
                Checkpoint();
                Status = FInflater.Run(FIn.Data);
            }
            switch (Status) {
            case TInflater::TStatus::Anomaly:
                return TStep::Anomaly;
            case TInflater::TStatus::NeedInput:
                if (FNext.Done() || FInflater.Available() < FNext.Bytes())
                    return TStep::NeedData;
                break;
            case TInflater::TStatus::Block:
                break;
            case TInflater::TStatus::Full:
            case TInflater::TStatus::End:
                break;
            }
        }
    }

    bool Finished() const override { return FNext.Done() && FInflater.Ended(); }

private:
    // At a block's start. Only where every complete row is given: zlib, started there, makes
    // the next one on.
    void Checkpoint() {
        if (FNext.Done())
            return;
        if (FInflater.Available() >= FNext.Bytes()) {
            FInflater.StopAtBlockFrom(FInflater.InputBits() + 1); // the next block, then
            return;
        }
        auto C = std::make_unique<TImageDataInflater::TCheckpoint>();
        C->Bit = FInflater.InputBits();
        C->Out = FInflater.TotalOut();
        C->Adler = FInflater.OutputAdler();
        C->WindowBits = unsigned(std::countr_zero(FInflater.WindowBytes()));
        C->Rows = FGiven;
        C->Partial = FInflater.Available();
        const size_t Tail =
            std::max(size_t(std::min<uint64_t>(C->Out, FInflater.WindowBytes())), C->Partial);
        C->Tail.assign(FInflater.Recent(Tail), FInflater.Recent(Tail) + Tail);
        FCheckpoint = std::move(C);
        FInflater.StopAtBlockFrom(FInflater.InputBits() + FSpacing * 8);
    }

    static constexpr size_t BandBytes = 64 * 1024;
    // Whole rows of the longest size, at least one: a full band always holds the next row.
    static size_t Band(size_t Longest) { return std::max(Longest, BandBytes / Longest * Longest); }

    TInput FIn;
    TRowCursor FNext;
    TInflater FInflater;
    uint64_t FSpacing; // compressed bytes between checkpoints; 0: none
    uint64_t FGiven = 0;
    std::unique_ptr<TImageDataInflater::TCheckpoint> FCheckpoint;
};

} // namespace

TImageDataInflater::TImageDataInflater(std::vector<TRowRun> Runs) : FRuns(std::move(Runs)) {
    for (const TRowRun& Run : FRuns)
        FRows += Run.Rows;
}

TImageDataInflater::~TImageDataInflater() = default;

void TImageDataInflater::BeginChunk(uint32_t Length) {
    FChunks.Add(Length);
}

void TImageDataInflater::AddData(const uint8_t* Data, size_t Size) {
    if (FFast == nullptr && FZlib == nullptr && FData.Size() == 0 && Size > 0) {
        if (UseFastInflater)
            FFast = std::make_unique<TFastEngine>(TInput{FData, FChunks, FRuns});
        if (FFast == nullptr)
            FZlib = std::make_unique<TZlibEngine>(TInput{FData, FChunks, FRuns}, nullptr);
    }
    FData.Append(Data, Size);
}

void TImageDataInflater::FallBack() {
    FFast.reset();
    // From the last checkpoint every row before which is given and kept, or from the start.
    FZlib = std::make_unique<TZlibEngine>(TInput{FData, FChunks, FRuns}, FCheckpoint.get());
    FZlibRows = FCheckpoint != nullptr ? FCheckpoint->Rows : 0;
    FCheckpoint.reset();
}

const uint8_t* TImageDataInflater::NextRow() {
    const uint8_t* Row = nullptr;
    if (FFast != nullptr) {
        // Every row given so far is kept: a checkpoint after them lets the data before it go.
        if (auto Taken = FFast->TakeCheckpoint(); Taken != nullptr && Taken->Rows <= FRowsGiven) {
            FCheckpoint = std::move(Taken);
            FData.Release(size_t(FCheckpoint->Bit / 8));
        }
        switch (FFast->Next(Row)) {
        case TEngine::TStep::Row:
            ++FRowsGiven;
            return Row;
        case TEngine::TStep::NeedData:
            // After the last row libpng may take the stream as ended before its end: zlib
            // decides when.
            if (FRowsGiven < FRows || FFast->Finished())
                return nullptr;
            FallBack();
            break;
        case TEngine::TStep::Anomaly:
            FallBack();
            break;
        }
    }
    if (FZlib == nullptr)
        return nullptr; // no data yet
    // After a fall-back zlib gives again the rows the fast inflater gave.
    while (FZlib->Next(Row) == TEngine::TStep::Row) {
        if (++FZlibRows <= FRowsGiven)
            continue;
        ++FRowsGiven;
        return Row;
    }
    return nullptr;
}

void TImageDataInflater::Reconsider() {
    if (FFast == nullptr)
        return;
    --FRowsGiven; // zlib gives it again, if and when libpng would have it
    FallBack();
}

void TImageDataInflater::PrepareEnd() {
    if (FFast != nullptr && !FFast->Finished())
        FallBack();
}

bool TImageDataInflater::Ended() const {
    const TEngine* Engine = FFast != nullptr ? FFast.get() : FZlib.get();
    return Engine != nullptr && Engine->Finished();
}

void TImageDataInflater::CheckEnd() const {
    const TEngine* Engine = FFast != nullptr ? FFast.get() : FZlib.get();
    if (Engine == nullptr || !Engine->Finished())
        NotEnoughImageData();
}
