#include "codec/deflate/InterlacedInflater.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <zlib.h>

#include "platform/Exception.h"

namespace {

// libpng reads image data in pieces of its zlib buffer size, within each chunk.
constexpr uint32_t LibpngPieceBytes = 8192;
// What libpng inflates into after the last row, looking for the end of the stream.
constexpr size_t LibpngCheckBytes = 1024;

[[noreturn]] void NotEnoughImageData() {
    throw Exception("Not enough image data");
}

} // namespace

// zlib as libpng's png_read_IDAT_data and png_read_finish_IDAT use it: each row asked as its
// own output buffer, the input in the pieces libpng reads.
class TInterlacedInflater::TZlib {
public:
    TZlib(const TByteBlocks& Data, const std::vector<uint32_t>& Chunks, std::vector<TRun> Runs)
        : FData(Data), FChunks(Chunks), FRuns(std::move(Runs)) {
        size_t Longest = 0;
        for (const TRun& Run : FRuns)
            Longest = std::max(Longest, Run.RowBytes);
        FRow.resize(Longest);
        SkipEmptyRuns();
        // Window bits 0: the size the stream's header names.
        if (inflateInit2(&FZ, 0) != Z_OK)
            throw EOutOfMemory(sizeof(z_stream) + 32768, "inflating the image data");
    }
    TZlib(const TZlib&) = delete;
    TZlib& operator=(const TZlib&) = delete;
    ~TZlib() { inflateEnd(&FZ); }

    const uint8_t* Next() {
        if (FRun == FRuns.size()) {
            Finish();
            return nullptr;
        }
        const size_t Bytes = FRuns[FRun].RowBytes;
        while (FFill < Bytes) {
            if (FZ.avail_in == 0 && !Fetch())
                return nullptr;
            FZ.next_out = FRow.data() + FFill;
            FZ.avail_out = uInt(std::min<size_t>(Bytes - FFill, 0x7FFFFFFF));
            const int Ret = Inflate();
            FFill = size_t(FZ.next_out - FRow.data());
            if (Ret == Z_STREAM_END) {
                FEnded = true;
                if (FFill < Bytes)
                    NotEnoughImageData();
                break;
            }
            if (Ret != Z_OK)
                throw Exception("IDAT: " + MessageOf(Ret));
        }
        FFill = 0;
        ++FRunRows;
        SkipEmptyRuns();
        return FRow.data();
    }

    bool Finished() const { return FRun == FRuns.size() && FEnded; }

private:
    void SkipEmptyRuns() {
        while (FRun < FRuns.size() && FRunRows == FRuns[FRun].Rows) {
            ++FRun;
            FRunRows = 0;
        }
    }

    bool Fetch() {
        while (FChunkLeft == 0) {
            if (FNextChunk == FChunks.size())
                return false;
            FChunkLeft = FChunks[FNextChunk++];
        }
        const uint32_t Piece = std::min(FChunkLeft, LibpngPieceBytes);
        if (FData.Size() - FOffset < Piece)
            return false;
        size_t Avail = 0;
        const uint8_t* At = FData.At(FOffset, Avail);
        if (Avail < Piece) { // across two blocks
            for (size_t Done = 0; Done < Piece; Done += Avail) {
                At = FData.At(FOffset + Done, Avail);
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

    const TByteBlocks& FData;
    const std::vector<uint32_t>& FChunks;
    std::vector<TRun> FRuns;
    std::vector<uint8_t> FRow;
    size_t FFill = 0;
    size_t FRun = 0;       // the run the next row belongs to
    uint32_t FRunRows = 0; // rows of it given
    z_stream FZ{};
    bool FStart = true;
    bool FEnded = false;
    bool FExtra = false;
    const char* FMessage = nullptr;
    size_t FNextChunk = 0;
    uint32_t FChunkLeft = 0;
    size_t FOffset = 0; // of the next piece
    uint8_t FStaging[LibpngPieceBytes];
};

TInterlacedInflater::TInterlacedInflater(std::vector<TRun> Runs)
    : FZlib(std::make_unique<TZlib>(FData, FChunks, std::move(Runs))) {}

TInterlacedInflater::~TInterlacedInflater() = default;

void TInterlacedInflater::BeginChunk(uint32_t Length) {
    FChunks.push_back(Length);
}

void TInterlacedInflater::AddData(const uint8_t* Data, size_t Size) {
    FData.Append(Data, Size);
}

const uint8_t* TInterlacedInflater::NextRow() {
    return FZlib->Next();
}

bool TInterlacedInflater::Ended() const {
    return FZlib->Finished();
}

void TInterlacedInflater::CheckEnd() const {
    if (!FZlib->Finished())
        NotEnoughImageData();
}
