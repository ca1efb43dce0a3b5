#pragma once
// The codec's own image data path: libpng reads every chunk, checks every CRC and the chunk
// order, and hands over the IDAT chunks (kept as unknown chunks, with a user chunk
// callback); the codec inflates them, reverses the filters and lays the rows out itself.
//
// The bytes of each IDAT chunk are taken as libpng reads them through the read callback, so
// that rows are made as the data arrives, in the order and with the failures of libpng's
// own row reader. The path is chosen when the IHDR chunk passes, for the images it takes:
// not interlaced, 8 or 16 bits per sample. Every other image goes through libpng's rows.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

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

private:
    bool DecodeRow(uint32_t& Y);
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
    TRowExpansion FExpansion;
    png_byte FTransAlpha[256] = {};  // palette images: each entry's alpha, 255 past tRNS
    bool FHasKey = false;            // grey and RGB images: tRNS names a transparent value
    uint8_t* const* FRows = nullptr; // as the decode laid them out, whatever a handler sets
    png_read_status_ptr FRowDone = nullptr;
    uint32_t FWidth = 0, FHeight = 0;
    size_t FStoredBytes = 0;
    unsigned FPixelBytes = 1;
    uint32_t FRowsDone = 0;
    size_t FChunkRead = 0;        // of the current IDAT chunk's data
    bool FEarlyCrc = false;       // the first IDAT's CRC is still to come
    uint32_t FCrc = 0;            // of the first IDAT as libpng was given it
    std::exception_ptr FDeferred; // how reading the first IDAT failed
    bool FLastPending = false;    // the stream has ended: the last row's callback is due
    bool FLastReported = false;
    std::unique_ptr<uint8_t[]> FRowMemory; // the row before (zeros above the first) and this one
    uint8_t* FPrev = nullptr;
    uint8_t* FCur = nullptr;
};

// On, decodes take their image data this way; off (the default), every decode reads its
// rows through libpng. With zlib the path measures no faster than libpng's reader; it pays
// with the fast inflater (ImageDataInflater.h). Returns the previous setting.
bool SetOwnImageDataPath(bool On);
// Whether the last decode on this thread took its image data this way, for tests.
bool LastDecodeTookOwnImageDataPath();
