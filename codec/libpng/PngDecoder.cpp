// Decoding: a PNG datastream into the image object, through libpng.

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <png.h>

#include "codec/PngConstants.h"
#include "codec/PngDefaults.h"
#include "codec/PngImage.h"
#include "codec/libpng/OwnImageData.h"
#include "codec/libpng/PngCallbacks.h"
#include "codec/libpng/PngContext.h"
#include "codec/pixels/InterlaceScatter.h"
#include "codec/pixels/PngGeometry.h"
#include "codec/pixels/ReadPlan.h"
#include "platform/Exception.h"
#include "platform/StrUtils.h"
#include "platform/Stream.h"

// The texts of a decode on their way from libpng into the object (see StageTexts).
struct TStagedText {
    std::string Line; // "key=text"
    size_t KeyLength = 0;
};

struct TTextStage {
    std::vector<TStagedText> Texts;
};

namespace {

// No chunk of a decodable file comes near this outside the image data, whose own bound
// libpng derives from the header. libpng reports a longer declared length only as a warning
// and then allocates it, so a few header bytes could demand gigabytes.
constexpr png_alloc_size_t MaxChunkBytes = 8000000;

// Every other warning is dropped; a chunk too large ends the decode before its allocation.
extern "C" void PngDecodeWarning(png_structp png_ptr, png_const_charp message) {
    RunOrLeave(png_ptr, [message] {
        if (message != nullptr && std::strstr(message, "chunk data is too large") != nullptr)
            throw Exception(message);
    });
}

// Checked before anything is allocated for the image, so the limit bounds the decode.
void CheckImageSize(const TPngImage& Image, png_uint_32 Width, png_uint_32 Height) {
    const uint64_t Pixels = uint64_t(Width) * Height;
    if (Image.MaxPixels != 0 && Pixels > Image.MaxPixels)
        throw Exception("Image of " + std::to_string(Width) + " x " + std::to_string(Height) +
                        " = " + std::to_string(Pixels) + " pixels exceeds the limit of " +
                        std::to_string(Image.MaxPixels) + " pixels");
}

// libpng keeps the texts before the image data in one table, grown eight entries at a time
// (time that grows with the square of the count), and drops texts past its cache of 1000
// chunks. So every read of those chunks first moves the texts libpng has read so far out of
// it, into the decode's stage: the table stays small, the cache is lifted, and no text is
// lost. A staged text counts as metadata with its line object; libpng's copy stops counting
// as it is freed. Suggested palettes, which the object does not keep, go the same way.
void StageTexts(png_structp Png, png_infop Info, TTextStage& Stage) {
    png_textp Entries = nullptr;
    int Count = 0;
    if (Info == nullptr)
        return;
    if (png_get_text(Png, Info, &Entries, &Count) > 0 && Entries != nullptr) {
        TPngMemory& Memory = ContextOf(Png)->Memory;
        for (int I = 0; I < Count; ++I) {
            const std::string_view Key = Entries[I].key != nullptr ? Entries[I].key : "";
            const std::string_view Text = Entries[I].text != nullptr ? Entries[I].text : "";
            Memory.ChargeMetadata(sizeof(TStagedText) + Key.size() + 1 + Text.size());
            TStagedText& Staged = Stage.Texts.emplace_back();
            Staged.Line.reserve(Key.size() + 1 + Text.size());
            Staged.Line.append(Key).append(1, '=').append(Text);
            Staged.KeyLength = Key.size();
        }
        png_free_data(Png, Info, PNG_FREE_TEXT, -1);
    }
    png_free_data(Png, Info, PNG_FREE_SPLT, -1);
}

// The decode's read callback: the own image data path, where one runs, sees every byte.
extern "C" void PngDecodeReadData(png_structp Png, png_bytep Data, png_size_t Length) {
    if (TOwnImageData* Own = ContextOf(Png)->ImageData; Own != nullptr)
        return Own->Read(Png, Data, Length);
    PngReadData(Png, Data, Length);
}

extern "C" void PngReadDataStagingTexts(png_structp Png, png_bytep Data, png_size_t Length) {
    RunOrLeave(Png, [Png] {
        TPngContext* Context = ContextOf(Png);
        StageTexts(Png, Context->Info, *Context->Texts);
    });
    PngDecodeReadData(Png, Data, Length);
}

// The staged texts into the object, in file order.
void ReadTexts(TPngImage& Image, png_structp Png, TTextStage& Stage) {
    Image.Texts.Clear();
    TPngMemory& Memory = ContextOf(Png)->Memory;
    // tEXt, zTXt and iTXt alike: an iTXt text comes as the UTF-8 bytes the chunk holds.
    for (TStagedText& Staged : Stage.Texts) {
        const std::string_view Key(Staged.Line.data(), Staged.KeyLength);
        std::string* Field = nullptr;
        if (CompareText(Key, "Title") == 0)
            Field = &Image.Title;
        else if (CompareText(Key, "Author") == 0)
            Field = &Image.Author;
        else if (CompareText(Key, "Description") == 0)
            Field = &Image.Description;
        if (Field != nullptr) {
            const std::string_view Text = std::string_view(Staged.Line).substr(Key.size() + 1);
            Memory.ChargeMetadata(Text.size());
            Field->assign(Text);
        }
        Image.Texts.Add(std::move(Staged.Line));
    }
    Stage.Texts.clear();
}

void ReadBackground(TPngImage& Image, png_structp Png, png_infop Info) {
    png_color_16p Background = nullptr;
    if (png_get_bKGD(Png, Info, &Background) == 0 || Background == nullptr) {
        Image.BackgroundColor = RGB(255, 255, 255);
    } else if (Image.BitDepth == 16) {
        Image.BackgroundColor =
            RGB(Background->red >> 8, Background->green >> 8, Background->blue >> 8);
    } else if (Image.ColorType != PNG_COLOR_TYPE_GRAY || Image.BitDepth >= 8) {
        Image.BackgroundColor =
            RGB(Background->red & 0xFF, Background->green & 0xFF, Background->blue & 0xFF);
    } else {
        uint8_t Level;
        if (Image.BitDepth == 1)
            Level = Background->gray != 0 ? 255 : 0;
        else if (Image.BitDepth == 2)
            Level = uint8_t(Background->gray * PngGreyScale2To8);
        else
            Level = uint8_t(Background->gray * PngGreyScale4To8);
        Image.BackgroundColor = RGB(Level, Level, Level);
    }
    Image.HasBackground = png_get_valid(Png, Info, PNG_INFO_bKGD) == PNG_INFO_bKGD;
}

// The PLTE entries as libpng holds them, at most 256; none when there is no palette.
int PaletteEntriesOf(png_structp Png, png_infop Info, png_colorp& Entries) {
    int Count = 0;
    if (png_get_PLTE(Png, Info, &Entries, &Count) == 0 || Entries == nullptr)
        return 0;
    return Count < 0 ? 0 : (Count > PngMaxPaletteEntries ? PngMaxPaletteEntries : Count);
}

void CopyPaletteToImage(TPngImage& Image, png_structp Png, png_infop Info) {
    png_colorp Entries = nullptr;
    const int Count = PaletteEntriesOf(Png, Info, Entries);
    for (int I = 0; I < Count; ++I)
        Image.Palette[I] = {Entries[I].red, Entries[I].green, Entries[I].blue};
    Image.PaletteCount = Count;
}

// A time stamp that does not form a valid date and time leaves TimeStamp as it was: a
// picture is never refused over it.
void ReadTimeStamp(TPngImage& Image, png_structp Png, png_infop Info) {
    png_timep Time = nullptr;
    if (png_get_tIME(Png, Info, &Time) == 0 || Time == nullptr)
        return;
    try {
        const TDateTime Date = EncodeDate(Time->year, Time->month, Time->day);
        Image.TimeStamp = EncodeTime(Time->hour, Time->minute, Time->second, 0) + Date;
    } catch (const EConvertError&) {
    }
}

// The most significant bits sBIT gives a colour channel, as libpng accepted the chunk; 0
// without one.
unsigned SignificantBitsOf(png_structp Png, png_infop Info, int ColorType) {
    png_color_8p Bits = nullptr;
    if (png_get_sBIT(Png, Info, &Bits) == 0 || Bits == nullptr)
        return 0;
    if ((ColorType & PNG_COLOR_MASK_COLOR) == 0)
        return Bits->gray;
    return std::max({Bits->red, Bits->green, Bits->blue});
}

THeaderFacts FactsOf(const TPngImage& Image, png_structp Png, png_infop Info) {
    THeaderFacts Facts;
    Facts.ColorType = Image.ColorType;
    Facts.BitDepth = Image.BitDepth;
    Facts.Interlaced = Image.InterlaceType == PNG_INTERLACE_ADAM7;
    Facts.HasTransparency = png_get_valid(Png, Info, PNG_INFO_tRNS) == PNG_INFO_tRNS;
    Facts.FileGamma = Image.FileGamma;
    Facts.SignificantBits = SignificantBitsOf(Png, Info, Image.ColorType);
    return Facts;
}

// The steps of a decode, in libpng's call order. RunDecode's jump buffer is live in all of
// them: ReadInfoChunks, ApplyReadPlan and ReadRowsAndEnd make libpng calls only, TakeInfo,
// TakeRowLayout and TakeEnd are C++ and run through RunOrLeave.

// Everything up to the first image data: the chunks before it land in the info structure.
// libpng's chunk cache is lifted while the texts are staged, and bounds the chunks after the
// image data again, which libpng holds to the end.
void ReadInfoChunks(TPngContext& Context) {
    png_structp Png = Context.Png;
    png_set_sig_bytes(Png, int(PngSignatureBytesChecked));
    png_set_chunk_malloc_max(Png, MaxChunkBytes);
    const png_uint_32 ChunkCache = png_get_chunk_cache_max(Png);
    png_set_chunk_cache_max(Png, 0);
    png_set_read_fn(Png, &Context, PngReadDataStagingTexts);
    Context.Memory.CountMetadata(true);
    png_read_info(Png, Context.Info);
    Context.Memory.CountMetadata(false);
    png_set_read_fn(Png, &Context, PngDecodeReadData);
    png_set_chunk_cache_max(Png, ChunkCache);
}

// The header, texts, background and gamma into the object, and the plan for the rows; an
// image above MaxPixels leaves the object as it was. png_read_info has checked the header,
// so its accessors only read fields.
void TakeInfo(TPngContext& Context, TReadPlan& Plan) {
    TPngImage& Image = Context.Image;
    png_structp Png = Context.Png;
    png_infop Info = Context.Info;
    CheckImageSize(Image, png_get_image_width(Png, Info), png_get_image_height(Png, Info));
    Image.Width = png_get_image_width(Png, Info);
    Image.Height = png_get_image_height(Png, Info);
    Image.BitDepth = png_get_bit_depth(Png, Info);
    Image.ColorType = png_get_color_type(Png, Info);
    Image.InterlaceType = png_get_interlace_type(Png, Info);
    Image.CompressionType = png_get_compression_type(Png, Info);
    Image.FilterType = png_get_filter_type(Png, Info);
    StageTexts(Png, Info, *Context.Texts);
    ReadTexts(Image, Png, *Context.Texts);
    ReadBackground(Image, Png, Info);
    Image.FileGamma = 0.0;
    Image.ScreenGamma = PngScreenGamma;
    png_get_gAMA(Png, Info, &Image.FileGamma);

    Plan = PlanRead(FactsOf(Image, Png, Info), Image.ExpandToRGB);
    // The object keeps the file's palette where the rows stay indices; otherwise it is left
    // with none, whatever it held before.
    Image.PaletteCount = 0;
    if (Plan.KeepPalette)
        CopyPaletteToImage(Image, Png, Info);
    if (Plan.PlacePasses)
        Image.PassCount = PNG_INTERLACE_ADAM7_PASSES;
    PrepareRowTransform(Context.RowTransform, Plan, Image.ColorType);
    if (TOwnImageData* Own = Context.ImageData; Own != nullptr)
        Own->TakeTransparency(Png, Info);
}

// libpng's transformations a plan may ask for, each made by one call.
using TPlanFlag = bool TReadPlan::*;
const std::pair<TPlanFlag, void (*)(png_structp)> LibpngTransformations[] = {
    {&TReadPlan::ExpandPalette, png_set_expand},
    {&TReadPlan::ExpandGrey, png_set_expand_gray_1_2_4_to_8},
    {&TReadPlan::TrnsToAlpha, png_set_tRNS_to_alpha},
    {&TReadPlan::GreyToRgb, png_set_gray_to_rgb},
    {&TReadPlan::InvertAlpha, png_set_invert_alpha},
    {&TReadPlan::BytePerSample, png_set_packing},
    {&TReadPlan::SwapBytes, png_set_swap},
};

// The plan in libpng's terms, then libpng's row layout brought up to date. Interlace passes
// are placed by the codec, so libpng's interlace handling stays off.
void ApplyReadPlan(png_structp Png, png_infop Info, const TReadPlan& Plan) {
    for (const auto& [Wanted, Call] : LibpngTransformations)
        if (Plan.*Wanted)
            Call(Png);
    if (Plan.HasRowTransform()) {
        png_set_read_user_transform_fn(Png, PngTransformRow);
        png_set_user_transform_info(Png, nullptr, Plan.TransformDepth, Plan.TransformChannels);
    }
    png_read_update_info(Png, Info);
}

// The rows as the transformations leave them, and the buffer for them; widened palette
// rows look up the palette as libpng's step has corrected it. With the own image data path
// the path learns the layout here.
void TakeRowLayout(TPngContext& Context, const TReadPlan& Plan) {
    TPngImage& Image = Context.Image;
    png_structp Png = Context.Png;
    png_infop Info = Context.Info;
    if (Context.RowTransform.Widen && Context.RowTransform.Palette) {
        png_colorp Entries = nullptr;
        const int Count = PaletteEntriesOf(Png, Info, Entries);
        uint8_t Rgb[PngMaxPaletteEntries][3];
        for (int I = 0; I < Count; ++I) {
            Rgb[I][0] = Entries[I].red;
            Rgb[I][1] = Entries[I].green;
            Rgb[I][2] = Entries[I].blue;
        }
        SetWidenedPalette(Context.RowTransform, Rgb, Count);
    }
    Image.RowBytes = uint32_t(png_get_rowbytes(Png, Info));
    Image.Channels = png_get_channels(Png, Info);
    AllocateDecodedPixels(Image);
    if (Image.Pixels == nullptr || Image.RowPointers == nullptr)
        throw EOutOfMemory(uint64_t(Image.Height) * Image.RowBytes, "the pixel buffer");
    if (TOwnImageData* Own = Context.ImageData; Own != nullptr && Own->Taken())
        Own->Prepare(Image, Png, Info, Plan, Context.RowTransform,
                     RowCallbackFor(Image, TPngDirection::Decode));
}

// libpng decodes each reduced pass row and the codec places its pixels: libpng's own
// interlace handling widens every pass row first, which costs more than decoding it. Rows
// are reported as libpng numbers them with that handling on: Y + 1 after image row Y, or
// row 0 of the next pass after the last. They go where the decode put them, whatever a
// handler assigns to the fields meanwhile.
void ReadInterlacedRows(const TPngImage& Image, png_structp Png, png_read_status_ptr RowDone) {
    constexpr int LastPass = PNG_INTERLACE_ADAM7_PASSES - 1;
    png_set_read_status_fn(Png, nullptr);
    const uint32_t Width = Image.Width, Height = Image.Height;
    uint8_t* const* const RowPointers = Image.RowPointers;
    // png_set_packing gives every pixel whole bytes.
    const size_t PixelBytes = Image.RowBytes / Width;
    // Full width: libpng writes a whole image row's bytes for every pass row it reads.
    auto* Row = static_cast<png_bytep>(png_malloc(Png, Image.RowBytes));
    for (int Pass = 0; Pass < PNG_INTERLACE_ADAM7_PASSES; ++Pass) {
        const png_uint_32 Columns = PNG_PASS_COLS(Width, Pass);
        const png_uint_32 PassRows = Columns != 0 ? PNG_PASS_ROWS(Height, Pass) : 0;
        for (png_uint_32 PassRow = 0; PassRow < PassRows; ++PassRow) {
            const png_uint_32 Y = PNG_ROW_FROM_PASS_ROW(PassRow, Pass);
            // The last pass holds whole rows: they go straight into place.
            if (Pass == LastPass) {
                png_read_row(Png, RowPointers[Y], nullptr);
            } else {
                png_read_row(Png, Row, nullptr);
                ScatterPassRow(Row, RowPointers[Y], Pass, Columns, PixelBytes);
            }
            if (RowDone == nullptr)
                continue;
            if (Y + 1 < Height)
                RowDone(Png, Y + 1, Pass);
            else
                RowDone(Png, 0, Pass + 1);
        }
    }
    png_free(Png, Row);
}

// The image data and every chunk after it.
void ReadRowsAndEnd(TPngContext& Context, const TReadPlan& Plan) {
    TPngImage& Image = Context.Image;
    const png_read_status_ptr RowDone = RowCallbackFor(Image, TPngDirection::Decode);
    TOwnImageData* Own = Context.ImageData;
    if (Own != nullptr && Own->Taken()) {
        // The data png_read_info read; png_read_end reads the rest and its rows follow it.
        Own->DeliverRows(Context.Png);
        RunOrLeave(Context.Png, [Own] { Own->RaiseDeferred(); });
    } else if (Plan.PlacePasses) {
        ReadInterlacedRows(Image, Context.Png, RowDone);
    } else {
        png_set_read_status_fn(Context.Png, RowDone);
        png_read_image(Context.Png, Image.RowPointers);
    }
    // Chunks after the image data, texts among them, are held by libpng until the end.
    Context.Memory.CountMetadata(true);
    png_read_end(Context.Png, Context.Info);
}

void TakeEnd(TPngContext& Context, const TPngGeometry& Rows) {
    TPngImage& Image = Context.Image;
    if (const TOwnImageData* Own = Context.ImageData; Own != nullptr)
        Own->CheckComplete();
    CheckGeometryKept(Image, Rows, "decodes");
    png_structp Png = Context.Png;
    png_infop Info = Context.Info;
    ReadTimeStamp(Image, Png, Info);
    RaiseProgress(Image, psEnding, 100, "Ended PNG read");
}

// After a failure, with a jump buffer of its own: the own image data path's rows laid out
// and their callbacks raised, as libpng's reader had before it failed.
void SettleAfterFailure(TPngContext& Context) {
    TOwnImageData* Own = Context.ImageData;
    if (Own == nullptr)
        return;
    Own->SettleRows();
    if (setjmp(png_jmpbuf(Context.Png)))
        return;
    Own->RaiseSettledRows(Context.Png);
}

// Holds libpng's jump buffer for the steps above.
bool RunDecode(TPngContext& Context) {
    if (setjmp(png_jmpbuf(Context.Png))) {
        SettleAfterFailure(Context);
        return false;
    }
    Context.CreateInfo();
    TReadPlan Plan;
    png_structp Png = Context.Png;
    ReadInfoChunks(Context);
    RunOrLeave(Png, [&] { TakeInfo(Context, Plan); });
    ApplyReadPlan(Png, Context.Info, Plan);
    TPngGeometry Layout;
    RunOrLeave(Png, [&] {
        TakeRowLayout(Context, Plan);
        Layout = TPngGeometry::Of(Context.Image);
    });
    ReadRowsAndEnd(Context, Plan);
    RunOrLeave(Png, [&] { TakeEnd(Context, Layout); });
    return true;
}

} // namespace

void TPngImage::LoadFromStream(TStream& Stream) {
    const TReleaseAfterOperation Done(*this);
    // A decode replaces the buffer, the fields and the libpng handles that a running
    // operation of this object still uses, so it must wait for that one to end.
    if (TPngContext::IsRunningOn(*this))
        throw Exception("Cannot decode into an image while one of its decodes or encodes is "
                        "running");
    ConvertBadAlloc("decoding", [&] {
        uint8_t Signature[PngSignatureBytesChecked];
        Stream.ReadBuffer(Signature, sizeof Signature);
        TPngContext Context(*this, Stream, TPngDirection::Decode);
        if (png_sig_cmp(Signature, 0, sizeof Signature) != 0)
            throw Exception("Is not a valid PNG !");
        Context.Memory.LimitMetadata(MaxMetadataBytes);
        TTextStage Texts;
        Context.Texts = &Texts;
        TOwnImageData ImageData(*this); // joins only while switched on
        if (ImageData.Enabled())
            Context.ImageData = &ImageData;
        Context.CreateStruct(PngDecodeWarning, PngDecodeReadData);
        RaiseProgress(*this, psStarting, 0, "Start PNG read");
        if (!RunDecode(Context))
            Context.Raise();
    });
}

void TPngImage::LoadFromFile(const std::string& FileName) {
    // The stream's own allocations run out as the decode's do.
    ConvertBadAlloc("decoding", [&] {
        TFileStream Stream(FileName, fmOpenRead);
        // A pipe has no position to set: it is read from where it stands.
        if (Stream.Seekable())
            Stream.SetPosition(0);
        LoadFromStream(Stream);
    });
}
