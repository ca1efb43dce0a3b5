#include "codec/deflate/ImageDataInflater.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include <zlib.h>

#include "codec/pixels/PixelBuffer.h"
#include "platform/Exception.h"

namespace {

std::atomic<bool> UseFastInflater{true};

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

// The size of the next row, run by run.
class TRowCursor {
public:
    explicit TRowCursor(const std::vector<TImageDataInflater::TRowRun>& Runs) : FRuns(Runs) {
        SkipEnded();
    }
    bool Done() const { return FRun == FRuns.size(); }
    size_t Bytes() const { return FRuns[FRun].RowBytes; }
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
    explicit TZlibEngine(TInput In) : FIn(In), FNext(In.Runs), FRow(TRowCursor::Longest(In.Runs)) {
        FZ.zalloc = Z_NULL;
        FZ.zfree = Z_NULL;
        FZ.opaque = Z_NULL;
        FZ.next_in = Z_NULL;
        FZ.avail_in = 0;
        // Window bits 0: the size the stream's header names.
        if (inflateInit2(&FZ, 0) != Z_OK)
            throw EOutOfMemory(sizeof(z_stream) + 32768, "inflating the image data");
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
        while (FChunkLeft == 0)
            if (!FChunks.Next(FChunkLeft))
                return false;
        const uint32_t Piece = std::min(FChunkLeft, LibpngPieceBytes);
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
        return true;
    }

    int Inflate() {
        // libpng's own check of the window size, before zlib sees the header.
        if (FStart && FZ.avail_in > 0 && (*FZ.next_in >> 4) > 7) {
            FMessage = "invalid window size (libpng)";
            return Z_DATA_ERROR;
        }
        FStart = false;
        return inflate(&FZ, Z_NO_FLUSH);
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
    size_t FOffset = 0; // of the next piece
    uint8_t FStaging[LibpngPieceBytes];
};

// The codec's own inflater over everything that has arrived, into a band of rows; it decides
// only well-formed streams, anything else is an anomaly for zlib to judge.
class TFastEngine final : public TImageDataInflater::TEngine {
public:
    explicit TFastEngine(TInput In)
        : FIn(In), FNext(In.Runs), FInflater(Band(TRowCursor::Longest(In.Runs))) {}

    TStep Next(const uint8_t*& Row) override {
        for (;;) {
            if (!FNext.Done() && FInflater.Available() >= FNext.Bytes()) {
                Row = FInflater.Output();
                FInflater.Consume(FNext.Bytes());
                FNext.Advance();
                return TStep::Row;
            }
            if (FNext.Done()) // what comes after the rows is not kept
                FInflater.Consume(FInflater.Available());
            if (FInflater.Ended())
                return FNext.Done() ? TStep::NeedData : TStep::Anomaly;
            switch (FInflater.Run(FIn.Data)) {
            case TInflater::TStatus::Anomaly:
                return TStep::Anomaly;
            case TInflater::TStatus::NeedInput:
                if (FNext.Done() || FInflater.Available() < FNext.Bytes())
                    return TStep::NeedData;
                break;
            case TInflater::TStatus::Full:
            case TInflater::TStatus::End:
                break;
            }
        }
    }

    bool Finished() const override { return FNext.Done() && FInflater.Ended(); }

private:
    static constexpr size_t BandBytes = 64 * 1024;
    // Whole rows of the longest size, at least one: a full band always holds the next row.
    static size_t Band(size_t Longest) { return std::max(Longest, BandBytes / Longest * Longest); }

    TInput FIn;
    TRowCursor FNext;
    TInflater FInflater;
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
            FZlib = std::make_unique<TZlibEngine>(TInput{FData, FChunks, FRuns});
    }
    FData.Append(Data, Size);
}

void TImageDataInflater::FallBack() {
    FFast.reset();
    FZlib = std::make_unique<TZlibEngine>(TInput{FData, FChunks, FRuns});
}

const uint8_t* TImageDataInflater::NextRow() {
    const uint8_t* Row = nullptr;
    if (FFast != nullptr) {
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
