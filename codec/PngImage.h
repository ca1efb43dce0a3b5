#pragma once
// The PNG image object: header values, metadata and the decoded pixel buffer of one image,
// decoded from and encoded to PNG through libpng, and rendered into a bitmap.
// Where it is built: codec/libpng/ (decoder, encoder and everything else on libpng),
// codec/deflate/ (the encoder's own writer, on zlib), codec/pixels/ (buffer, rendering, row
// steps, gamma).

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/PngConstants.h"
#include "codec/PngDefaults.h"
#include "platform/Color.h"
#include "platform/DateTime.h"
#include "platform/Object.h"
#include "platform/Progress.h"
#include "platform/Rect.h"
#include "platform/StringList.h"

// libpng's handles, declared here so that users of this header need no <png.h>.
struct png_struct_def;
struct png_info_def;

class TStream;
class TBitmap;
class TCanvas;

// The shape of libpng's row status callbacks (png_read_status_ptr, png_write_status_ptr).
using TPngRowCallback = void (*)(png_struct_def* png_ptr, uint32_t row_number, int pass);

struct TPngPaletteEntry {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
};

// One image: its header values and metadata, its pixel buffer, and the settings that steer
// decoding and encoding, all public fields.
//
// What a decode does to each field, as the comments below say:
// - set: every decode that gets that far writes it from the new file;
// - reset: every such decode first empties it, then writes what the new file has;
// - kept: written only when the new file has the matching part, and otherwise left as an
//   earlier decode or embedding code put it (so a second decode can carry it over);
// - setting: read by decode or encode, never written by either.
// A decode raises its starting event, then writes the header fields, then the texts (Texts,
// Title, Author, Description, one entry after another), then the background, gamma,
// palette and layout fields, then the buffer and the rows, then the time stamp, then raises
// its ending event. A failed decode stops where it failed: the fields before that point
// hold the new file's values, the rest their old ones. A decode refused at MaxMetadataBytes
// while it reads the chunks before the image data changes nothing; refused as it copies a
// Title, Author or Description it leaves the new header, Texts holding the entries before
// the refused one and the text fields they set. A stream without the PNG signature or an
// image above MaxPixels changes nothing. Encoding and rendering only read the fields.
//
// The rows: row y of the buffer starts at RowPointers[y], which AllocatePixels points at
// Pixels + y x RowBytes. A row holds Width pixels of Channels samples, one byte each, or two
// (low byte first) when BitDepth is 16, with alpha inverted (0 opaque). RowBytes may be
// larger, and the bytes after the pixels are padding. Rendering and encoding both take row y
// through RowPointers[y] and skip the padding, and both refuse fields that no longer
// describe the buffer (a row table without Height rows inside Pixels, rows shorter than
// their pixels).
//
// Calls on the image from its own operation's events: a handler (OnProgress, Progress,
// OnReadRow, OnWriteRow, or a stream's own code) running inside a decode or save of this
// image, on the same thread, or anything it calls:
//
// | call                                        | in its own decode | in its own save        |
// |---------------------------------------------|-------------------|------------------------|
// | LoadFromStream, LoadFromFile                | refused           | refused                |
// | SaveToStream, SaveToFile                    | refused           | allowed (reads only)   |
// | AllocatePixels                              | refused           | refused                |
// | Draw, DrawToBitmap                          | refused           | allowed (reads only)   |
// | AddRef, Release                             | allowed           | allowed                |
// | assigning Width, Height, RowBytes, BitDepth, | the decode fails  | the save fails before  |
// |   Channels, ColorType, InterlaceType,       | once its rows are | its ending event       |
// |   Pixels or RowPointers                     | read              |                        |
// | writing the pixel values                    | overwritten       | rows reported: never   |
// |                                             |                   | saved, the others:     |
// |                                             |                   | always (see below)     |
//
// A refused call raises an Exception naming it and changes nothing. A Release that gives back
// the last share destroys the object only once its outermost operation has ended, so the
// operation never works on a freed object. Other fields (the settings, the metadata) are
// read by an operation before its first event. Operations run on another thread are not seen:
// an image belongs to one thread at a time.
//
// Row hooks and progress: libpng calls one row callback per operation. With OnProgress
// assigned it raises the throttled running events, and OnReadRow and OnWriteRow are not
// called; without it they are called after each row (each pass row of an Adam7 image). A
// running event comes only once more than PngProgressIntervalMs milliseconds (so 101 at
// least) have passed since the last one of this thread returned.
// During a save a row's event comes once both writers have read the row for the last time and
// before they read any later row, on any number of threads: a handler's change to a row
// reported is never in the output, and one to a row not reported yet always is. In an Adam7
// image each pass reads its pixels of a row right before that pass row's event: a change
// reaches the passes that have not reported the row yet. Without a row hook or OnProgress,
// the only user code that runs while the image data is written is the stream's, at moments
// that depend on the threads: a stream must leave the rows alone.
class TPngImage : public TObject {
public:
    // Set: bits per sample of the stored data, as IHDR states it (1, 2, 4, 8 or 16). In the
    // buffer samples are 8 bits, or 16 when this is 16.
    int32_t BitDepth = 0;
    // Set: samples per pixel in the buffer (1 to 4, as the decode's layout has them). An
    // encode writes a buffer of 1 to 4 channels under a header that describes it (8 or 16-bit
    // grey, grey and alpha, RGB, RGBA, or palette indices when ColorType is 3 with a palette),
    // inverting alpha back; with 0 the buffer is taken to be in PNG's own layout under the
    // header fields as they stand (packed samples, alpha 255 opaque), except that 16-bit
    // samples are low byte first there too, as in every buffer of the object.
    int32_t Channels = 0;
    // Set: PNG colour type of the stored data (0 grey, 2 RGB, 3 palette, 4 grey and alpha,
    // 6 RGBA), not of the buffer.
    int32_t ColorType = 2;
    // Set: rows and pixels per row.
    uint32_t Height = 0;
    uint32_t Width = 0;
    // Set: the IHDR methods (interlace 0 none, 1 Adam7).
    int32_t InterlaceType = 0;
    int32_t CompressionType = 0;
    int32_t FilterType = 0;
    // Setting: the PNG row filters an encode offers libpng, as LibpngConventions.h numbers
    // them.
    int32_t WriteFilters = PngDefaultWriteFilters;
    // Set: the bKGD colour (the high bytes of 16-bit values, small grey levels scaled to 0 to
    // 255), white without a bKGD chunk. Rendering writes it for fully transparent pixels.
    TColor BackgroundColor = 0;
    // Set: whether the file has a bKGD chunk; becomes the bitmap's Transparent flag.
    bool HasBackground = false;
    // Set: bytes per row of the buffer. Embedding code that fills a buffer of its own may
    // make it larger than the pixels before AllocatePixels (see the rows above).
    uint32_t RowBytes = 0;
    // Reset: the file's gamma as libpng reports it: the gAMA value, or 0.45455 for an sRGB
    // chunk (which wins over a gAMA chunk that contradicts it); 0.0 without either.
    double FileGamma = 0.0;
    // Set: the display gamma the samples are corrected to, 2.2 by every decode before it is
    // used; a value stored beforehand has no effect.
    double ScreenGamma = 0.0;
    // Kept: 7 for an Adam7 image; a decode of a non-interlaced image leaves it alone.
    int32_t PassCount = 0;
    // Setting: the zlib level an encode compresses at (-1 to 9; others are refused).
    int32_t CompressionLevel = PngDefaultCompressionLevel;
    // libpng's structures of the running decode, empty before and after it; encoding never
    // uses them.
    png_struct_def* PngStruct = nullptr;
    png_info_def* PngInfo = nullptr;
    // Set, by AllocatePixels once RowBytes is known: the buffer and its row table, which
    // replace the previous ones (see the rows above). Both present or the image has no pixels.
    uint8_t* Pixels = nullptr;
    uint8_t** RowPointers = nullptr;
    // The holders sharing the object (AddRef, Release); no operation touches it.
    int32_t RefCount = 1;
    // Kept: the text of the last text entry whose key is "Author", "Description" or "Title"
    // (letter case aside); a file without such an entry leaves the field as it was. An
    // encode writes each non-blank one as a text chunk.
    std::string Author;
    std::string Description;
    // Setting: never written by a decode; an encode writes it, when not blank, as the
    // "Software" text chunk.
    std::string Software;
    std::string Title;
    // Reset: one line "key=text" per text entry before the image data (tEXt, zTXt, iTXt), in
    // file order. An encode does not write them.
    TStringList Texts;
    // Kept: the time of the tIME chunk; a file without one, or with a date or time that does
    // not exist, leaves it alone. An encode writes the time of the save instead.
    TDateTime TimeStamp = 0.0;
    // Settings: called by libpng after each row decoded or written, unless OnProgress is
    // assigned (see above).
    TPngRowCallback OnReadRow = nullptr;
    TPngRowCallback OnWriteRow = nullptr;
    // Setting: receives the starting, running and ending events of every decode and encode.
    TProgressEvent OnProgress;
    // Setting: decode palette and grey data to RGB samples. Clear, grey stays grey, palette
    // images keep their palette, and their indices unless a tRNS chunk makes them RGBA.
    bool ExpandToRGB = true;
    // Kept beyond PaletteCount: entries 0 to PaletteCount - 1 are the file's PLTE; the later
    // ones hold whatever an earlier decode left there.
    TPngPaletteEntry Palette[PngMaxPaletteEntries] = {};
    // Reset: 0, then the PLTE entry count when a palette image is decoded with ExpandToRGB
    // clear. Rendering hands the entries to one-channel bitmaps, an encode writes them as
    // PLTE and refuses, before writing anything, a pixel whose index is this or more.
    int32_t PaletteCount = 0;
    // Setting: a decode refuses an image of more than this many pixels (Width x Height)
    // before allocating anything for it; 0 for no limit. 16383 x 16383 by default.
    uint64_t MaxPixels = 268402689;
    // Setting: a decode refuses a file whose metadata (texts, ICC profile, suggested palettes,
    // the chunks libpng keeps) would hold more than this many bytes at once, counting both
    // libpng's copy and the object's own copies in Texts, Title, Author and Description; 0
    // for no limit. 64 MiB by default.
    uint64_t MaxMetadataBytes = 67108864;
    // Setting: the threads one save may use to filter and compress the image data, the
    // calling thread included; 0 for the hardware's threads, 1 for the calling thread only.
    // The datastream is the same for any number; with 1 no worker thread is ever started. The
    // encoder's own writer holds its buffers (about two segments per thread, three with a row
    // hook or OnProgress) beside libpng's 256 MiB budget, not under it.
    uint32_t SaveThreads = 0;

    TPngImage() = default;
    ~TPngImage() override;
    std::string ClassName() const override { return "TPngImage"; }

    // Shares and the pixel buffer: PngImage.cpp, its pages in pixels/PixelBuffer.cpp.
    // Takes one more share and returns this object.
    TPngImage* AddRef();
    // Gives one share back; the object destroys itself when none is left, or once its
    // running decode or save has ended.
    void Release();

    // (Re)allocates Pixels and RowPointers for Height x RowBytes; EOutOfMemory on failure.
    // Refused while a decode or save of the image runs (see the table above).
    void AllocatePixels();

    // Decoding: libpng/PngDecoder.cpp, its plan and row step in pixels/.
    void LoadFromStream(TStream& Stream);
    void LoadFromFile(const std::string& FileName);
    // Encoding: libpng/PngEncoder.cpp. Both directions run in a libpng/PngContext.h.
    void SaveToStream(TStream& Stream);
    void SaveToFile(const std::string& FileName);

    // Rendering: pixels/PngRender.cpp.
    void DrawToBitmap(TBitmap& Bitmap, int32_t X, int32_t Y);
    void Draw(TCanvas& Canvas);

    // Every progress event of decoding and encoding passes through here: PngImage.cpp.
    virtual void Progress(TObject* Sender, TProgressStage Stage, uint8_t PercentDone,
                          bool RedrawNow, const TRect& R, const std::string& Msg);

private:
    // The decode's own allocation of its rows, which its events may not repeat.
    friend void AllocateDecodedPixels(TPngImage& Image);
    void ReplacePixels();
    // Each decode and save holds one, made before its operation starts: a Release during the
    // operation that gave back the last share destroys the object as the operation ends.
    class TReleaseAfterOperation {
    public:
        explicit TReleaseAfterOperation(TPngImage& Image) noexcept : FImage(Image) {}
        TReleaseAfterOperation(const TReleaseAfterOperation&) = delete;
        TReleaseAfterOperation& operator=(const TReleaseAfterOperation&) = delete;
        ~TReleaseAfterOperation() { DestroyIfReleased(FImage); }

    private:
        TPngImage& FImage;
    };
    static void DestroyIfReleased(TPngImage& Image) noexcept;
    void FreePixels() noexcept;
    // The one check of the buffer behind rendering and encoding: why Height rows of
    // RowLength bytes cannot be read through RowPointers, each inside Pixels; fields changed
    // since AllocatePixels may no longer describe the buffer. PngImage.cpp.
    enum class TRowsFault { None, RowsShort, BufferShort, OutsideBuffer };
    TRowsFault CheckRows(uint64_t RowLength) const noexcept;
    // Refuses fields that no longer describe the buffer; true when there are pixels to
    // render. PngRender.cpp.
    bool CheckRenderable() const;

    size_t FPixelsSize = 0; // bytes behind Pixels, for the allocator
    uint32_t FRowCount = 0; // entries of RowPointers, 0 unless both allocations succeeded
};
