/*
 * Keeps the share count of an image and owns its pixel buffer and row table. Both are built in
 * ReplacePixels, which AllocatePixels reaches only outside the image's operations and a decode
 * through AllocateDecodedPixels. Since embedding code can change the public fields afterwards,
 * CheckRows measures them against FPixelsSize and FRowCount, which record what was really
 * allocated.
 */
#include "codec/PngImage.h"

#include <cstdint>
#include <limits>

#include "codec/OperationChain.h"
#include "codec/pixels/AllocationHook.h"
#include "codec/pixels/PixelBuffer.h"
#include "platform/Exception.h"
#include "platform/Memory.h"

TPngImage::~TPngImage() {
    FreePixels();
}

TPngImage* TPngImage::AddRef() {
    ++RefCount;
    return this;
}

void TPngImage::Release() {
    --RefCount;
    // The operation still running on it destroys it as it ends.
    DestroyIfReleased(*this);
}

// Reached from Release and from the destructor of an operation's TReleaseAfterOperation. While an
// operation runs, a count of 0 just stays there, and that destructor deletes the object later.
void TPngImage::DestroyIfReleased(TPngImage& Image) noexcept {
    if (Image.RefCount <= 0 && !TRunningOperation::IsRunningOn(Image))
        delete &Image;
}

void TPngImage::FreePixels() noexcept {
    if (Pixels != nullptr) {
        FreePixelBuffer(Pixels, FPixelsSize);
        Pixels = nullptr;
        FPixelsSize = 0;
    }
    if (RowPointers != nullptr) {
        FreeMem(RowPointers);
        RowPointers = nullptr;
        FRowCount = 0;
    }
}

void TPngImage::AllocatePixels() {
    // The running operation reads or writes the rows of the buffer this would free.
    if (TRunningOperation::IsRunningOn(*this))
        throw Exception("Cannot call AllocatePixels while one of the image's decodes or "
                        "encodes is running");
    ReplacePixels();
}

void AllocateDecodedPixels(TPngImage& Image) {
    Image.ReplacePixels();
}

void TPngImage::ReplacePixels() {
    // The old buffer goes first, so the two never exist at once, and a failure below leaves the
    // image without usable pixels.
    FreePixels();
    // Computed wide: a product past the address range is an allocation failure, never a
    // short buffer.
    const uint64_t Size = uint64_t(Height) * uint64_t(RowBytes);
    // Two 32-bit factors cannot overflow 64 bits: 70000 x 70000 gives 4900000000, where 32 bits
    // would wrap to 605032704.
    if (Size > std::numeric_limits<size_t>::max() / 2)
        throw EOutOfMemory(Size, "the pixel buffer");
    const TPageUse Use = InterlaceType == 0 ? TPageUse::RowByRow : TPageUse::Scattered;
    Pixels = static_cast<uint8_t*>(AllocatePixelBuffer(size_t(Size), Use));
    FPixelsSize = Pixels != nullptr ? size_t(Size) : 0;
    RowPointers = static_cast<uint8_t**>(
        GetCodecMem(size_t(Height) * sizeof(uint8_t*), TAllocationSite::RowTable));
    // FRowCount stays 0 on this path, so CheckRows refuses an image with rows; a block that did
    // arrive waits for FreePixels.
    if (Pixels == nullptr || RowPointers == nullptr)
        return;
    FRowCount = Height;
    for (uint32_t Y = 0; Y < Height; ++Y)
        RowPointers[Y] = Pixels + size_t(Y) * RowBytes;
}

TPngImage::TRowsFault TPngImage::CheckRows(uint64_t RowLength) const noexcept {
    if (Height == 0)
        return TRowsFault::None;
    if (RowLength > RowBytes)
        return TRowsFault::RowsShort;
    if (uint64_t(Height) * RowBytes > FPixelsSize)
        return TRowsFault::BufferShort;
    if (Pixels == nullptr || RowPointers == nullptr || Height > FRowCount ||
        RowLength > FPixelsSize)
        return TRowsFault::OutsideBuffer;
    // Compared as addresses: a row pointer set by embedding code may point anywhere.
    const uintptr_t First = reinterpret_cast<uintptr_t>(Pixels);
    // The highest address at which a row still ends inside the buffer: with 1000 bytes and a
    // RowLength of 100, offset 900. The test above keeps the subtraction from wrapping.
    const uintptr_t Last = First + (FPixelsSize - size_t(RowLength));
    for (uint32_t Y = 0; Y < Height; ++Y) {
        const uintptr_t Row = reinterpret_cast<uintptr_t>(RowPointers[Y]);
        if (Row < First || Row > Last)
            return TRowsFault::OutsideBuffer;
    }
    return TRowsFault::None;
}

void TPngImage::Progress(TObject* Sender, TProgressStage Stage, uint8_t PercentDone, bool RedrawNow,
                         const TRect& R, const std::string& Msg) {
    if (OnProgress)
        OnProgress(Sender, Stage, PercentDone, RedrawNow, R, Msg);
}
