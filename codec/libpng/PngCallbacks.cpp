/*
 * Moves bytes between libpng and the operation's stream, and passes row events to the image's
 * handlers. libpng hands a callback only its own structure, from which ContextOf recovers the
 * context holding the stream, image, throttle and row transform. Stream and handler calls run
 * inside RunOrLeave, so an exception is recorded and libpng is left through its jump buffer
 * instead of being unwound through its C frames.
 */
#include "codec/libpng/PngCallbacks.h"

#include <algorithm>
#include <string>

#include "codec/LibpngConventions.h"
#include "codec/PngImage.h"
#include "codec/libpng/PngContext.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"

// libpng asks for a whole text chunk or writes a whole text value in one call; the data
// callbacks pass such a request on as consecutive transfers of at most IoBufferSize bytes.

namespace {

// Transfers run in order and stop at the first that throws. With 8193 as the limit, 20000 bytes go
// as 8193, 8193 and 3614; a length of 0 makes no transfer.
template <typename F> void InPieces(png_bytep data, png_size_t length, F&& Transfer) {
    for (size_t Done = 0; Done < length;) {
        const size_t Piece = std::min(length - Done, IoBufferSize);
        Transfer(data + Done, Piece);
        Done += Piece;
    }
}

} // namespace

// Nothing is caught here: a caller inside libpng must wrap this in RunOrLeave.
void RaiseProgress(TPngImage& Image, TProgressStage Stage, uint8_t Percent,
                   const std::string& Msg) {
    Image.Progress(&Image, Stage, Percent, false, Rect(0, 0, 0, 0), Msg);
}

png_read_status_ptr RowCallbackFor(const TPngImage& Image, TPngDirection Direction) {
    if (Image.OnProgress)
        return PngRowProgress;
    if (Direction == TPngDirection::Decode)
        return Image.OnReadRow != nullptr ? PngReadRowHook : nullptr;
    return Image.OnWriteRow != nullptr ? PngWriteRowHook : nullptr;
}

extern "C" void PngReadData(png_structp png_ptr, png_bytep data, png_size_t length) {
    RunOrLeave(png_ptr, [&] {
        TStream& Stream = ContextOf(png_ptr)->Stream;
        InPieces(data, length, [&](png_bytep At, size_t Size) { Stream.ReadBuffer(At, Size); });
    });
}

extern "C" void PngWriteData(png_structp png_ptr, png_bytep data, png_size_t length) {
    RunOrLeave(png_ptr, [&] {
        TStream& Stream = ContextOf(png_ptr)->Stream;
        InPieces(data, length, [&](png_bytep At, size_t Size) { Stream.WriteBuffer(At, Size); });
    });
}

// Must exist although it does nothing: given a null flush callback, libpng falls back to its stdio
// one, which takes the I/O pointer for a FILE.
extern "C" void PngFlushData(png_structp) {}

extern "C" void PngRowProgress(png_structp png_ptr, png_uint_32 row_number, int) {
    TPngContext* Context = ContextOf(png_ptr);
    if (Context == nullptr || row_number >= PngNoRowNumber)
        return;
    RunOrLeave(png_ptr, [Context, row_number] {
        // The tick source can be replaced, so reading it may throw too.
        if (!Context->Throttle.Due(GetTickCount()))
            return;
        static const std::string Running = "Running";
        const uint32_t Height = Context->Image.Height;
        // An image of no rows has no rows to report on; guard the division all the same.
        const uint32_t Percent = Height != 0 ? uint32_t(row_number * 100u) / Height : 0;
        // Row 50 of 200 gives 25. Interlaced decodes restart the row numbers with each pass, so
        // the percentage can fall again.
        RaiseProgress(Context->Image, psRunning, uint8_t(Percent), Running);
        // The clock is read anew, so the throttle is told when the handler returned. A handler
        // that throws skips this.
        Context->Throttle.Passed(GetTickCount());
    });
}

extern "C" void PngReadRowHook(png_structp png_ptr, png_uint_32 row_number, int pass) {
    RunOrLeave(png_ptr, [&] {
        // Looked up again for each row, because a handler may clear the hook while the decode
        // runs.
        if (const TPngContext* Context = ContextOf(png_ptr); Context && Context->Image.OnReadRow)
            Context->Image.OnReadRow(png_ptr, row_number, pass);
    });
}

extern "C" void PngWriteRowHook(png_structp png_ptr, png_uint_32 row_number, int pass) {
    RunOrLeave(png_ptr, [&] {
        if (const TPngContext* Context = ContextOf(png_ptr); Context && Context->Image.OnWriteRow)
            Context->Image.OnWriteRow(png_ptr, row_number, pass);
    });
}

extern "C" void PngTransformRow(png_structp png_ptr, png_row_infop Row, png_bytep Data) {
    const TPngContext* Context = ContextOf(png_ptr);
    if (Context == nullptr)
        return;
    TRowShape Shape{Row->width, Row->bit_depth, Row->color_type, Row->channels};
    TransformRow(Context->RowTransform, Shape, Data);
    // The pixels change in place; libpng learns of a new channel count or colour type only through
    // these two fields.
    Row->channels = png_byte(Shape.Channels);
    Row->color_type = png_byte(Shape.ColorType);
}
