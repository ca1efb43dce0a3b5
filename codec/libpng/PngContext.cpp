/*
 * Owns libpng's structures for one operation and turns failures into C++ exceptions. CreateStruct
 * comes first, then CreateInfo once the caller's setjmp is live. A failing callback or allocation
 * is stored in Pending, png_error leads to PngErrorHandler, and that jumps back to the operation,
 * which calls Raise.
 */
#include "codec/libpng/PngContext.h"

#include <cstdio>
#include <string>

#include "codec/PngImage.h"
#include "codec/pixels/AllocationHook.h"

TPngContext::TPngContext(TPngImage& Image, TStream& Stream, TPngDirection Direction) noexcept
    : TRunningOperation(Image, Direction), Stream(Stream) {}

TPngContext::~TPngContext() {
    // Members outlive the destructor's body, so Memory still exists while libpng frees its blocks
    // through PngDeallocate. Info is null if the operation ended before CreateInfo.
    if (Png != nullptr) {
        if (Direction == TPngDirection::Decode)
            png_destroy_read_struct(&Png, Info != nullptr ? &Info : nullptr, nullptr);
        else
            png_destroy_write_struct(&Png, Info != nullptr ? &Info : nullptr);
    }
    if (Direction == TPngDirection::Decode) {
        Image.PngStruct = nullptr;
        Image.PngInfo = nullptr;
    }
}

void TPngContext::CreateStruct(png_error_ptr Warning, png_rw_ptr Data, png_flush_ptr Flush) {
    const bool Decode = Direction == TPngDirection::Decode;
    Png = Decode ? png_create_read_struct_2(PNG_LIBPNG_VER_STRING, this, PngErrorHandler, Warning,
                                            this, PngAllocate, PngDeallocate)
                 : png_create_write_struct_2(PNG_LIBPNG_VER_STRING, this, PngErrorHandler, Warning,
                                             this, PngAllocate, PngDeallocate);
    // libpng catches errors during creation with a jump buffer of its own and returns null. What
    // PngAllocate recorded on the way is more precise than the general text, so it is raised
    // first.
    if (Png == nullptr) {
        if (Pending)
            Raise();
        throw Exception(Decode ? "Failed to Create read struct" : "Failed to Create write struct");
    }
    if (Decode) {
        Image.PngStruct = Png;
        png_set_read_fn(Png, this, Data);
    } else {
        png_set_write_fn(Png, this, Data, Flush);
    }
}

void TPngContext::CreateInfo() {
    Info = png_create_info_struct(Png);
    if (Direction == TPngDirection::Decode)
        Image.PngInfo = Info;
    // The throw must not cross the live jump buffer as an exception: RunOrLeave records it and
    // jumps to the operation's setjmp.
    RunOrLeave(Png, [this] {
        if (Info == nullptr)
            throw Exception("Failed to Create info struct");
    });
}

void TPngContext::Raise() const {
    // Our own exception wins over libpng's text; the fixed text serves when neither was recorded.
    if (Pending)
        std::rethrow_exception(Pending);
    throw Exception(Message[0] != '\0' ? Message : "libpng error");
}

extern "C" void PngErrorHandler(png_structp png_ptr, png_const_charp message) {
    auto* Context = static_cast<TPngContext*>(png_get_error_ptr(png_ptr));
    // A callback's own failure was recorded first; libpng's text then adds nothing.
    if (Context != nullptr && !Context->Pending)
        std::snprintf(Context->Message, sizeof Context->Message, "%s",
                      message != nullptr ? message : "");
    // libpng requires that an error handler does not return. The jump runs no destructors, so the
    // frames it crosses must hold none that matter.
    png_longjmp(png_ptr, 1);
}

extern "C" void PngWarningHandler(png_structp, png_const_charp) {}

void LeaveLibpng(png_structp png_ptr) {
    // This text is not reported: Pending is already set, so PngErrorHandler keeps it out of
    // Message.
    png_error(png_ptr, "operation interrupted by its callback");
}

// Returning null is not an option: libpng then drops a text chunk without skipping its data
// and goes on parsing inside it, so a failure must end the operation here.
extern "C" png_voidp PngAllocate(png_structp png_ptr, png_alloc_size_t Size) {
    // Found through the memory pointer, since libpng already allocates while creating its
    // structure, before the I/O pointer is set.
    TPngMemory& Memory = static_cast<TPngContext*>(png_get_mem_ptr(png_ptr))->Memory;
    // Tested outside RunOrLeave: a refusal records nothing and hands libpng a plain null.
    if (Memory.Refuses(Size))
        return nullptr;
    void* Block = nullptr;
    RunOrLeave(png_ptr, [&] {
        if (!Memory.Fits(Size))
            throw Exception("PNG chunks too large: " + std::to_string(Size) +
                            " more bytes would pass the limit of " +
                            std::to_string(TPngMemory::Budget) + " bytes held at once");
        // The limits come before the allocation, so a throw from them leaves no block behind.
        if (Memory.CountsMetadata())
            Memory.CheckMetadata(Size);
        Block = AllocationAllowed(TAllocationSite::Libpng, Size) ? Memory.Allocate(Size) : nullptr;
        if (Block == nullptr)
            throw EOutOfMemory(Size, "libpng");
    });
    return Block;
}

extern "C" void PngDeallocate(png_structp, png_voidp Block) {
    TPngMemory::Free(Block);
}
