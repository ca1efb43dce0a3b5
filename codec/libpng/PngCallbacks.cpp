#include "codec/libpng/PngCallbacks.h"

#include <algorithm>
#include <string>

#include "codec/LibpngConventions.h"
#include "codec/PngDefaults.h"
#include "codec/PngImage.h"
#include "codec/libpng/PngContext.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"

constinit thread_local TStream* CurrentStream = nullptr;
constinit thread_local TPngImage* CurrentImage = nullptr;
constinit thread_local uint32_t LastProgressTick = 0;

// libpng asks for a whole text chunk or writes a whole text value in one call; the data
// callbacks pass such a request on as consecutive transfers of at most IoBufferSize bytes.
// Each callback's body runs through RunCallback, which keeps C++ exceptions out of libpng.

namespace {

template <typename F> void InPieces(png_bytep data, png_size_t length, F&& Transfer) {
    for (size_t Done = 0; Done < length;) {
        const size_t Piece = std::min(length - Done, IoBufferSize);
        Transfer(data + Done, Piece);
        Done += Piece;
    }
}

} // namespace

void RaiseProgress(TPngImage& Image, TProgressStage Stage, uint8_t Percent,
                   const std::string& Msg) {
    Image.Progress(&Image, Stage, Percent, false, Rect(0, 0, 0, 0), Msg);
}

extern "C" void PngReadData(png_structp png_ptr, png_bytep data, png_size_t length) {
    RunCallback(png_ptr, [&] {
        TStream& Stream = OperationOf(png_ptr)->Stream;
        InPieces(data, length, [&](png_bytep At, size_t Size) { Stream.ReadBuffer(At, Size); });
    });
}

extern "C" void PngWriteData(png_structp png_ptr, png_bytep data, png_size_t length) {
    RunCallback(png_ptr, [&] {
        TStream& Stream = OperationOf(png_ptr)->Stream;
        InPieces(data, length, [&](png_bytep At, size_t Size) { Stream.WriteBuffer(At, Size); });
    });
}

extern "C" void PngFlushData(png_structp) {}

extern "C" void PngRowProgress(png_structp png_ptr, png_uint_32 row_number, int) {
    TPngOperation* Op = OperationOf(png_ptr);
    if (Op == nullptr || row_number >= PngNoRowNumber)
        return;
    RunCallback(png_ptr, [Op, row_number] {
        // The tick source can be replaced, so reading it may throw too.
        if (uint32_t(GetTickCount() - Op->LastProgressTick) <= PngProgressIntervalMs)
            return;
        static const std::string Running = "Running";
        const uint32_t Height = Op->Image.Height;
        // An image of no rows has no rows to report on; guard the division all the same.
        const uint32_t Percent = Height != 0 ? uint32_t(row_number * 100u) / Height : 0;
        RaiseProgress(Op->Image, psRunning, uint8_t(Percent), Running);
        Op->LastProgressTick = LastProgressTick = GetTickCount();
    });
}

extern "C" void PngReadRowHook(png_structp png_ptr, png_uint_32 row_number, int pass) {
    RunCallback(png_ptr, [&] {
        if (const TPngOperation* Op = OperationOf(png_ptr); Op && Op->Image.OnReadRow)
            Op->Image.OnReadRow(png_ptr, row_number, pass);
    });
}

extern "C" void PngWriteRowHook(png_structp png_ptr, png_uint_32 row_number, int pass) {
    RunCallback(png_ptr, [&] {
        if (const TPngOperation* Op = OperationOf(png_ptr); Op && Op->Image.OnWriteRow)
            Op->Image.OnWriteRow(png_ptr, row_number, pass);
    });
}
