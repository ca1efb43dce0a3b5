#include "codec/PngStreamBridge.h"

#include <algorithm>
#include <string>

#include "codec/PngConstants.h"
#include "codec/PngImage.h"
#include "codec/PngOperation.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"

constinit thread_local TStream* CurrentStream = nullptr;
constinit thread_local TPngImage* CurrentImage = nullptr;
constinit thread_local uint32_t LastProgressTick = 0;
constinit thread_local uint8_t IoBuffer[IoBufferSize] = {};

// libpng asks for a whole text chunk or writes a whole text value in one call; the data
// callbacks pass such a request on as consecutive transfers of at most IoBufferSize bytes.
//
// Each callback keeps C++ exceptions out of libpng: it records them while handling them and
// leaves libpng only after its handler has ended, so no destructor is skipped by the jump.

extern "C" void PngReadData(png_structp png_ptr, png_bytep data, png_size_t length) {
    try {
        for (size_t Done = 0; Done < length;) {
            const size_t Piece = std::min(length - Done, IoBufferSize);
            CurrentStream->ReadBuffer(data + Done, Piece);
            Done += Piece;
        }
        return;
    } catch (...) {
        KeepPendingOrRethrow(png_ptr);
    }
    LeaveLibpng(png_ptr);
}

extern "C" void PngWriteData(png_structp png_ptr, png_bytep data, png_size_t length) {
    try {
        for (size_t Done = 0; Done < length;) {
            const size_t Piece = std::min(length - Done, IoBufferSize);
            CurrentStream->WriteBuffer(data + Done, Piece);
            Done += Piece;
        }
        return;
    } catch (...) {
        KeepPendingOrRethrow(png_ptr);
    }
    LeaveLibpng(png_ptr);
}

extern "C" void PngFlushData(png_structp) {}

extern "C" void PngRowProgress(png_structp png_ptr, png_uint_32 row_number, int) {
    if (png_ptr == nullptr || row_number >= PngNoRowNumber || CurrentImage == nullptr)
        return;
    try {
        // The tick source can be replaced, so reading it may throw too.
        if (uint32_t(GetTickCount() - LastProgressTick) <= 100)
            return;
        static const std::string Running = "Running";
        const uint32_t Height = CurrentImage->Height;
        // An image of no rows has no rows to report on; guard the division all the same.
        const uint32_t Percent = Height != 0 ? uint32_t(row_number * 100u) / Height : 0;
        CurrentImage->Progress(CurrentImage, psRunning, uint8_t(Percent), false, Rect(0, 0, 0, 0),
                               Running);
        LastProgressTick = GetTickCount();
        return;
    } catch (...) {
        KeepPendingOrRethrow(png_ptr);
    }
    LeaveLibpng(png_ptr);
}

extern "C" void PngReadRowHook(png_structp png_ptr, png_uint_32 row_number, int pass) {
    try {
        if (CurrentImage != nullptr && CurrentImage->OnReadRow != nullptr)
            CurrentImage->OnReadRow(png_ptr, row_number, pass);
        return;
    } catch (...) {
        KeepPendingOrRethrow(png_ptr);
    }
    LeaveLibpng(png_ptr);
}

extern "C" void PngWriteRowHook(png_structp png_ptr, png_uint_32 row_number, int pass) {
    try {
        if (CurrentImage != nullptr && CurrentImage->OnWriteRow != nullptr)
            CurrentImage->OnWriteRow(png_ptr, row_number, pass);
        return;
    } catch (...) {
        KeepPendingOrRethrow(png_ptr);
    }
    LeaveLibpng(png_ptr);
}
