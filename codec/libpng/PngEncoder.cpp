// Encoding: the image object as a PNG datastream, through libpng.

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <png.h>

#include "codec/LibpngConventions.h"
#include "codec/PngConstants.h"
#include "codec/PngImage.h"
#include "codec/deflate/ParallelDeflate.h"
#include "codec/libpng/PngCallbacks.h"
#include "codec/libpng/PngContext.h"
#include "codec/pixels/PngGeometry.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/FileReplacement.h"
#include "platform/StrUtils.h"
#include "platform/Stream.h"

namespace {

static_assert(PngFilterNone == PNG_FILTER_NONE && PngFilterSub == PNG_FILTER_SUB &&
              PngFilterUp == PNG_FILTER_UP && PngFilterAverage == PNG_FILTER_AVG &&
              PngFilterPaeth == PNG_FILTER_PAETH);

// The IHDR written and the transformations that bring the buffer into PNG's layout.
struct TWriteHeader {
    int BitDepth = 0;
    int ColorType = 0;
    bool InvertAlpha = false; // a decoded buffer holds alpha as 0 = opaque
    uint64_t RowLength = 0;   // bytes libpng takes from each row; 0 when libpng refuses the header
};

bool IsPngBitDepth(int BitDepth) {
    return BitDepth == 1 || BitDepth == 2 || BitDepth == 4 || BitDepth == 8 || BitDepth == 16;
}

// A decoded buffer (Channels set) holds 8 or 16-bit samples with inverted alpha and palette
// indices only where the palette was kept, whatever the file it came from; its own header
// is written so that it decodes back to the same picture. A buffer that embedding code
// filled in PNG's layout (Channels 0) goes out under the header fields as they stand.
TWriteHeader DescribeBuffer(const TPngImage& Image) {
    if (Image.Pixels == nullptr || Image.RowPointers == nullptr)
        throw Exception("Cannot write PNG: the image has no pixels");

    TWriteHeader Header;
    if (Image.Channels == 0) {
        Header.BitDepth = Image.BitDepth;
        Header.ColorType = Image.ColorType;
    } else {
        static const int ColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                         PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
        if (Image.Channels < 1 || Image.Channels > 4)
            throw Exception("Cannot write PNG: a pixel buffer of " +
                            std::to_string(Image.Channels) + " channels");
        Header.BitDepth = Image.BitDepth == 16 ? 16 : 8;
        Header.ColorType = ColorTypes[Image.Channels - 1];
        if (Image.Channels == 1 && Image.ColorType == PNG_COLOR_TYPE_PALETTE &&
            Image.PaletteCount > 0)
            Header.ColorType = PNG_COLOR_TYPE_PALETTE;
        Header.InvertAlpha = (Header.ColorType & PNG_COLOR_MASK_ALPHA) != 0;
    }

    // Header values libpng refuses are left to libpng, which does so before any byte.
    const uint32_t Samples = PngSamplesPerPixel(Header.ColorType);
    if (Samples != 0 && IsPngBitDepth(Header.BitDepth))
        Header.RowLength = (uint64_t(Image.Width) * Samples * Header.BitDepth + 7) / 8;
    return Header;
}

// Every pixel's palette index within the palette, as PNG requires, checked before either
// writer: libpng's would not look at the last byte of a row. Counts libpng refuses are its.
void CheckPaletteIndices(const TPngImage& Image, const TWriteHeader& Header) {
    if (Header.ColorType != PNG_COLOR_TYPE_PALETTE || Header.RowLength == 0 ||
        Header.BitDepth > 8 || Image.PaletteCount < 1 || Image.PaletteCount > PngMaxPaletteEntries)
        return;
    const unsigned Depth = unsigned(Header.BitDepth), PerByte = 8 / Depth;
    const unsigned Mask = (1u << Depth) - 1;
    for (uint32_t Y = 0; Y < Image.Height; ++Y) {
        const uint8_t* Row = Image.RowPointers[Y];
        for (uint32_t X = 0; X < Image.Width; ++X) {
            const unsigned Shift = 8 - Depth * (X % PerByte + 1); // first pixel in the high bits
            const unsigned Index = (Row[X / PerByte] >> Shift) & Mask;
            if (Index >= unsigned(Image.PaletteCount))
                throw Exception("Cannot write PNG: palette index " + std::to_string(Index) +
                                " at pixel " + std::to_string(X) + " of row " + std::to_string(Y) +
                                " is beyond the palette's " + std::to_string(Image.PaletteCount) +
                                " entries");
        }
    }
}

// The local date and time of the save; seconds are the finest unit tIME holds. The clock is
// read once: a date and a time of day from two readings are a day off across midnight.
png_time TimeOfSave() {
    const TDateTime Moment = Now();
    uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
    DecodeDate(Moment, Year, Month, Day);
    DecodeTime(Moment, Hour, Minute, Second, MSec);
    png_time Time{};
    Time.year = Year;
    Time.month = png_byte(Month);
    Time.day = png_byte(Day);
    Time.hour = png_byte(Hour);
    Time.minute = png_byte(Minute);
    Time.second = png_byte(Second);
    return Time;
}

using TTextStep = void (*)(const TPngImage& Image, png_structp Png, png_infop Info);

// The steps of an encode, in datastream order. RunEncode's jump buffer is live in all of
// them: they make libpng calls, and their C++ parts run through RunOrLeave.

// IHDR and PLTE into the info structure; the compression level before png_write_info
// starts the compressor.
void SetHeaderChunks(const TPngImage& Image, const TWriteHeader& Header, png_structp Png,
                     png_infop Info) {
    png_set_compression_level(Png, Image.CompressionLevel);
    png_set_IHDR(Png, Info, Image.Width, Image.Height, Header.BitDepth, Header.ColorType,
                 Image.InterlaceType, Image.CompressionType, Image.FilterType);
    if (Header.ColorType == PNG_COLOR_TYPE_PALETTE) {
        png_color Entries[PngMaxPaletteEntries];
        for (int I = 0; I < PngMaxPaletteEntries; ++I)
            Entries[I] = {Image.Palette[I].red, Image.Palette[I].green, Image.Palette[I].blue};
        // libpng refuses a count outside 1 to 256 before reading any entry.
        png_set_PLTE(Png, Info, Entries, Image.PaletteCount);
    }
}

// Runs Call, a libpng call that may end in libpng's error, with a jump target of its own in
// this frame: false when it jumped. The encode's own target is put back either way. Call's
// frames must hold nothing with a destructor, as everything libpng may jump across.
bool CallLibpng(png_structp Png, void (*Call)(void*), void* Context) {
    std::jmp_buf& Target = png_jmpbuf(Png);
    std::jmp_buf Outer;
    std::memcpy(&Outer, &Target, sizeof(std::jmp_buf));
    bool Returned = false;
    if (setjmp(Target) == 0) {
        Call(Context);
        Returned = true;
    }
    std::memcpy(&Target, &Outer, sizeof(std::jmp_buf));
    return Returned;
}

template <typename F> bool InLibpng(png_structp Png, F& Call) {
    return CallLibpng(
        Png, [](void* Context) { (*static_cast<F*>(Context))(); }, &Call);
}

png_const_bytep ChunkType(const char* Name) {
    return reinterpret_cast<png_const_bytep>(Name);
}

// libpng's error, recorded in the operation already, on its way out of the own writer.
struct TLibpngErrorRecorded {};

// The own writer's chunks through png_write_chunk, its rows to the row callback.
class TLibpngChunkSink final : public TChunkSink {
public:
    TLibpngChunkSink(png_structp Png, png_write_status_ptr RowDone)
        : FPng(Png), FRowDone(RowDone) {}

    void WriteChunk(const char* Type, const uint8_t* Data, size_t Size) override {
        auto Call = [&] { png_write_chunk(FPng, ChunkType(Type), Data, Size); };
        if (!InLibpng(FPng, Call))
            throw TLibpngErrorRecorded();
    }
    void RowRead(uint32_t Row) override {
        auto Report = [&] { FRowDone(FPng, Row + 1, 0); };
        if (!InLibpng(FPng, Report))
            throw TLibpngErrorRecorded();
    }

private:
    png_structp FPng;
    png_write_status_ptr FRowDone;
};

// The buffer brought into PNG's layout, row by row as libpng writes the image data, or by
// the encoder's own writer where that takes it; returns which one wrote it.
bool WriteImageRows(TPngImage& Image, const TWriteHeader& Header, png_structp Png) {
    png_set_filter(Png, PNG_FILTER_TYPE_BASE, Image.WriteFilters);
    TImageData Data;
    Data.Rows = Image.RowPointers;
    Data.Width = Image.Width;
    Data.Height = Image.Height;
    Data.BitDepth = Header.BitDepth;
    Data.ColorType = Header.ColorType;
    Data.InvertAlpha = Header.InvertAlpha;
    Data.Interlace = Image.InterlaceType;
    Data.Level = Image.CompressionLevel;
    Data.Filters = Image.WriteFilters;
    Data.Threads = Image.SaveThreads;
    const png_write_status_ptr RowDone = RowCallbackFor(Image, TPngDirection::Encode);
    if (TakesImageData(Data)) {
        bool Recorded = false;
        RunOrLeave(Png, [&] {
            TLibpngChunkSink Sink(Png, RowDone);
            try {
                WriteImageData(Data, Sink, RowDone != nullptr);
            } catch (const TLibpngErrorRecorded&) {
                Recorded = true;
            }
        });
        // libpng's error ended one of its calls and is recorded already: leave with it.
        if (Recorded)
            png_longjmp(Png, 1);
        return true;
    }
    if (Header.BitDepth == 16)
        png_set_swap(Png);
    if (Header.InvertAlpha)
        png_set_invert_alpha(Png);
    if (RowDone != nullptr)
        png_set_write_status_fn(Png, RowDone);
    png_write_image(Png, Image.RowPointers);
    return false;
}

// tIME as png_write_end writes it (none for a time libpng refuses), then IEND.
void WriteTimeAndEnd(png_structp Png, const png_time& Time) {
    const bool Valid = Time.month >= 1 && Time.month <= 12 && Time.day >= 1 && Time.day <= 31 &&
                       Time.hour <= 23 && Time.second <= 60;
    if (Valid) {
        const uint8_t Data[7] = {uint8_t(Time.year >> 8),
                                 uint8_t(Time.year),
                                 Time.month,
                                 Time.day,
                                 Time.hour,
                                 Time.minute,
                                 Time.second};
        png_write_chunk(Png, ChunkType("tIME"), Data, sizeof Data);
    }
    png_write_chunk(Png, ChunkType("IEND"), nullptr, 0);
}

// tIME and IEND; png_write_end wants the image data written by libpng's own writer.
void WriteEnd(png_structp Png, png_infop Info, bool OwnWriter) {
    png_time Time{};
    RunOrLeave(Png, [&] { Time = TimeOfSave(); });
    if (OwnWriter) {
        WriteTimeAndEnd(Png, Time);
        return;
    }
    png_set_tIME(Png, Info, &Time);
    png_write_end(Png, Info);
}

// Holds libpng's jump buffer for the steps above.
bool RunEncode(TPngContext& Context, const TWriteHeader& Header, const TPngGeometry& Start,
               TTextStep AddTexts) {
    if (setjmp(png_jmpbuf(Context.Png)))
        return false;
    Context.CreateInfo();
    TPngImage& Image = Context.Image;
    png_structp Png = Context.Png;
    png_infop Info = Context.Info;
    SetHeaderChunks(Image, Header, Png, Info);
    RunOrLeave(Png, [&] { AddTexts(Image, Png, Info); });
    png_write_info(Png, Info);
    const bool OwnWriter = WriteImageRows(Image, Header, Png);
    WriteEnd(Png, Info, OwnWriter);
    RunOrLeave(Png, [&] {
        CheckGeometryKept(Image, Start, "encodes");
        RaiseProgress(Image, psEnding, 100, "Ended PNG write");
    });
    return true;
}

// Whether Text holds UTF-8 sequences and nothing but valid UTF-8 (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF). Such a value is not Latin-1 text, which
// tEXt must hold; bytes that are not UTF-8 are taken as Latin-1.
bool IsUtf8BeyondAscii(std::string_view Text) {
    // RFC 3629's table of well-formed sequences: lead bytes, length, range of the second byte.
    struct TLead {
        uint8_t First, Last;
        size_t Length;
        uint8_t Low, High;
    };
    static constexpr TLead Leads[] = {
        {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
        {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
    };
    bool Beyond = false;
    for (size_t I = 0; I < Text.size();) {
        const uint8_t Lead = uint8_t(Text[I]);
        if (Lead < 0x80) {
            ++I;
            continue;
        }
        const TLead* Match = nullptr;
        for (const TLead& L : Leads)
            if (Lead >= L.First && Lead <= L.Last)
                Match = &L;
        if (Match == nullptr || Text.size() - I < Match->Length)
            return false;
        for (size_t K = 1; K < Match->Length; ++K) {
            const uint8_t Byte = uint8_t(Text[I + K]);
            if (Byte < (K == 1 ? Match->Low : 0x80) || Byte > (K == 1 ? Match->High : 0xBF))
                return false;
        }
        I += Match->Length;
        Beyond = true;
    }
    return Beyond;
}

// Keys live as long as the program, so that no string is left to destroy when libpng jumps
// out of a text step.
const std::string KeyAuthor = "Author";
const std::string KeyDescription = "Description";
const std::string KeySoftware = "Software";
const std::string KeyTitle = "Title";

// Runs inside the encode's jump buffer: when png_set_text is reached, nothing with a
// destructor is alive in this frame. A UTF-8 value goes out as an uncompressed iTXt chunk
// without language tag, every other one as tEXt; libpng writes either up to a zero byte.
void AddTextChunk(png_structp png_ptr, png_infop info_ptr, const std::string& Key,
                  const std::string& Value) {
    if (Trim(Value).empty())
        return;
    png_text Text{};
    Text.key = const_cast<png_charp>(Key.c_str());
    Text.text = const_cast<png_charp>(Value.c_str());
    Text.compression =
        IsUtf8BeyondAscii(Value.c_str()) ? PNG_ITXT_COMPRESSION_NONE : PNG_TEXT_COMPRESSION_NONE;
    png_set_text(png_ptr, info_ptr, &Text, 1);
}

// The four text chunks, in this order; the encode's text step.
void AddTexts(const TPngImage& Image, png_structp Png, png_infop Info) {
    AddTextChunk(Png, Info, KeyAuthor, Image.Author);
    AddTextChunk(Png, Info, KeyDescription, Image.Description);
    AddTextChunk(Png, Info, KeySoftware, Image.Software);
    AddTextChunk(Png, Info, KeyTitle, Image.Title);
}

} // namespace

void TPngImage::SaveToStream(TStream& Stream) {
    const TReleaseAfterOperation Done(*this);
    // Rows not decoded yet hold whatever the heap held before; a save only reads the object,
    // so it may run inside its own save's events.
    if (TPngContext::IsDecoding(*this))
        throw Exception("Cannot encode an image while one of its decodes is running");
    ConvertBadAlloc("encoding", [&] {
        const TWriteHeader Header = DescribeBuffer(*this);
        // Refused before anything is written: libpng would read past the buffer.
        switch (Header.RowLength != 0 ? CheckRows(Header.RowLength) : TRowsFault::None) {
        case TRowsFault::None:
            break;
        case TRowsFault::RowsShort:
        case TRowsFault::BufferShort:
            throw Exception("Cannot write PNG: the pixel buffer is smaller than the image");
        case TRowsFault::OutsideBuffer:
            throw Exception("Cannot write PNG: the row table does not hold every row inside "
                            "the pixel buffer");
        }
        CheckPaletteIndices(*this, Header);
        TPngContext Context(*this, Stream, TPngDirection::Encode);
        const TPngGeometry Start = TPngGeometry::Of(*this);
        RaiseProgress(*this, psStarting, 0, "Starting PNG write");
        Context.CreateStruct(PngWarningHandler, PngWriteData, PngFlushData);
        if (!RunEncode(Context, Header, Start, AddTexts))
            Context.Raise();
    });
}

void TPngImage::SaveToFile(const std::string& FileName) {
    // The file's own allocations run out as the encode's do.
    ConvertBadAlloc("encoding", [&] {
        // Starts at position 0; a FIFO or a pipe could not be positioned at all.
        TFileReplacement File(FileName);
        SaveToStream(File);
        File.Commit();
    });
}
