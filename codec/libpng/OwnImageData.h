#pragma once
// The codec's own image data path: libpng reads every chunk, checks every CRC and the chunk
// order, and hands over the IDAT chunks (kept as unknown chunks, with a user chunk
// callback); the codec inflates them, reverses the filters and lays the rows out itself.
//
// The bytes of each IDAT chunk are taken as libpng reads them through the read callback, so
// that rows are made as the data arrives, in the order and with the failures of libpng's
// own row reader. The path is chosen when the IHDR chunk passes, for every colour type and
// depth. Adam7 images go pass by pass, their pixels placed as the decode places libpng's pass
// rows.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include <png.h>

#include "codec/deflate/ImageDataInflater.h"
#include "codec/pixels/ExpandRow.h"

class TPngImage;
class TStream;
struct TReadPlan;
struct TRowTransform;

class TOwnImageData {
public:
    // Enabled follows the process-wide switch; the image's limits decide what is taken.
    explicit TOwnImageData(const TPngImage& Image);
    TOwnImageData(const TOwnImageData&) = delete;
    TOwnImageData& operator=(const TOwnImageData&) = delete;
    ~TOwnImageData();

    // Whether the process-wide switch was on as the decode started.
    bool Enabled() const { return FEnabled; }
    // Whether this decode's image data goes this way; known once the IHDR chunk is read.
    bool Taken() const { return FTaken; }

    // After png_read_info, before png_read_update_info drops it: the tRNS chunk. C++ only.
    void TakeTransparency(png_structp Png, png_infop Info);

    // After png_read_update_info, the buffer allocated: how the rows are laid out. C++ only.
    void Prepare(const TPngImage& Image, png_structp Png, png_infop Info, const TReadPlan& Plan,
                 const TRowTransform& Rows, png_read_status_ptr RowDone);

    // libpng's read callback while this path may take the image data (the decoder's).
    void Read(png_structp Png, png_bytep Data, size_t Length);

    // The rows the data so far holds, each followed by its row callback; libpng calls only.
    void DeliverRows(png_structp Png);

    // After the rows of the data png_read_info read: a failure kept from then. C++ only.
    void RaiseDeferred() const;

    // After png_read_end: every row must have come. C++ only.
    void CheckComplete() const;

    // After a failure: the rows whose data had come are laid out, as libpng's reader leaves
    // them. Never fails.
    void SettleRows() noexcept;
    // Then, in a jump buffer of its own: their callbacks not raised yet, which libpng's
    // reader raised before it failed; one that fails in turn replaces the failure.
    void RaiseSettledRows(png_structp Png);

private:
    class TBands;
    // Where a row of the stream goes.
    struct TRowPlace {
        uint32_t Y;       // in the image
        uint32_t PassRow; // within its pass
        size_t Shape;     // its pass, in FPasses
    };

    TRowPlace PlaceOf(size_t Shape, uint32_t PassRow) const;
    // The filters reversed and the pixels laid out for one row or pass row.
    void LayOutRow(const uint8_t* Filtered, const TRowPlace& Place) noexcept;
    void NumberRow(const TRowPlace& Place, uint32_t& Row, int& Pass) const;
    // Width unfiltered pixels of a row or pass row into the decoded layout.
    void LayOutPixels(const uint8_t* Stored, uint8_t* Out, uint32_t Width) noexcept;
    void RaiseLaidOut(png_structp Png);
    // One row made; Row and Pass are the numbers its callback reports.
    bool DecodeRow(uint32_t& Row, int& Pass);
    const uint8_t* NextFilteredRow();
    size_t StoredBytesOf(uint32_t Pixels) const;
    void MakeInflater();
    void BeginChunk(uint32_t Length);
    void AddData(const uint8_t* Data, size_t Size);
    bool ReadEarly(TStream& Stream, png_bytep At, size_t Size) noexcept;
    void RaiseLastRow(png_structp Png);
    void NoteHeader(const png_byte* Header, png_structp Png);
    bool TakesHeader(const png_byte* Ihdr) const;
    uint64_t IdatLimit() const;

    const TPngImage& FLimits;
    bool FEnabled;
    png_byte FChunk[4] = {}; // the type of the chunk being read
    bool FIhdrSeen = false;
    png_alloc_size_t FRaisedMax = 0; // the chunk limit, while raised for one IDAT chunk
    bool FSeenIdat = false;
    bool FTaken = false;
    bool FInRun = false;     // the current chunk is an IDAT of the first run of them
    bool FRunOver = false;   // a chunk other than IDAT came after the first IDAT
    bool FUncounted = false; // metadata counting is off for the IDAT chunk being read
    bool FReady = false;
    std::unique_ptr<TImageDataInflater> FInflater;
    struct TPassShape {
        int Pass;             // 0 to 6; 0 for an image not interlaced
        uint32_t Width, Rows; // in pixels and rows of the pass
        size_t StoredBytes;   // of each of its rows, filter byte not included
    };
    std::vector<TPassShape> FPasses; // the passes with rows, in stream order
    bool FInterlaced = false;
    size_t FPass = 0;      // the pass of the next row
    uint32_t FPassRow = 0; // the next row's number within its pass
    uint64_t FTotalRows = 0;
    uint32_t FLastRow = 0; // what the last row's callback reports
    int FLastPass = 0;
    unsigned FOutPixelBytes = 1;
    TRowExpansion FExpansion;        // of 8-bit samples where the file's are smaller
    int FPackedDepth = 0;            // 1, 2 or 4 bits per sample as stored; 0 for 8 and 16
    png_byte FTransAlpha[256] = {};  // palette images: each entry's alpha, 255 past tRNS
    bool FHasKey = false;            // grey and RGB images: tRNS names a transparent value
    uint8_t* const* FRows = nullptr; // as the decode laid them out, whatever a handler sets
    png_read_status_ptr FRowDone = nullptr;
    uint32_t FWidth = 0, FHeight = 0;
    size_t FStoredBytes = 0;
    unsigned FPixelBytes = 1;
    uint64_t FRowsDone = 0;
    size_t FChunkRead = 0;        // of the current IDAT chunk's data
    bool FEarlyCrc = false;       // the first IDAT's CRC is still to come
    uint32_t FCrc = 0;            // of the first IDAT as libpng was given it
    std::exception_ptr FDeferred; // how reading the first IDAT failed
    bool FLastPending = false;    // the stream has ended: the last row's callback is due
    bool FLastReported = false;
    std::unique_ptr<uint8_t[]> FRowMemory; // the row before (zeros above the first) and this one
    uint8_t* FPrev = nullptr;
    uint8_t* FCur = nullptr;
    uint8_t* FUnpacked = nullptr;   // the samples of a packed row, a byte each
    uint8_t* FPassPixels = nullptr; // a pass row laid out, before it is placed
    // Large images: rows laid out a band at a time on a worker while the next band is
    // inflated here (so a stream's own code runs while rows are written), their callbacks
    // raised here once their band is laid out.
    std::unique_ptr<TBands> FBands;
    uint64_t FReported = 0; // rows whose callbacks are raised, in stream order
    size_t FReportPass = 0; // where the next of them is
    uint32_t FReportPassRow = 0;
    bool FInCallback = false; // a row callback is running
};

// On (the default), decodes take their image data this way; off, every decode reads its rows
// through libpng, which gives the same results. Returns the previous setting.
bool SetOwnImageDataPath(bool On);
// Whether the last decode on this thread took its image data this way, for tests.
bool LastDecodeTookOwnImageDataPath();
// Test hook: the stored bytes of image data from which an image not interlaced is laid out
// on a worker while it is inflated (0: every such image). Returns the previous setting.
uint64_t SetOwnImageDataBandsFrom(uint64_t StoredBytes);
