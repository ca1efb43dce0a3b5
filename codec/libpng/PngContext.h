#pragma once
// The context of one decode or encode: everything libpng's callbacks of that operation work
// with, handed to libpng as its I/O, error and memory pointer alike. Contexts of one thread
// form a chain, so operations may nest (a handler decoding another picture) and run on
// several threads at once.
//
// How C++ runs inside an operation: every callback body, and every C++ step between two
// libpng calls, goes through RunOrLeave, which records a failure in the context and leaves
// libpng through its jump buffer back to the operation's setjmp. Threads that call neither
// libpng nor the stream need no context.

#include <cstdint>
#include <exception>
#include <new>
#include <utility>

#include <png.h>

#include "codec/OperationChain.h"
#include "codec/libpng/PngMemory.h"
#include "codec/pixels/ProgressThrottle.h"
#include "codec/pixels/RowTransform.h"
#include "platform/Exception.h"

class TPngImage;
class TOwnImageData;
class TStream;
struct TTextStage;

class TPngContext : public TRunningOperation {
public:
    // Joins this thread's chain of contexts until destroyed. No libpng structure yet.
    TPngContext(TPngImage& Image, TStream& Stream, TPngDirection Direction) noexcept;
    TPngContext(const TPngContext&) = delete;
    TPngContext& operator=(const TPngContext&) = delete;
    // Destroys libpng's structures before the memory they were taken from.
    ~TPngContext();

    // Creates the read or write structure, this context its I/O, error and memory pointer,
    // with libpng's warning and data callbacks (Flush for a write only); then, inside the
    // operation's jump buffer, its info structure. A decode's are the image's PngStruct and
    // PngInfo until the context ends.
    void CreateStruct(png_error_ptr Warning, png_rw_ptr Data, png_flush_ptr Flush = nullptr);
    void CreateInfo();

    TStream& Stream;
    png_structp Png = nullptr;
    png_infop Info = nullptr;
    TPngMemory Memory;           // what libpng holds, under its budget
    TRowTransform RowTransform;  // a decode's own last row step
    TProgressThrottle Throttle;  // the running events
    TTextStage* Texts = nullptr; // a decode's texts, moved out of libpng as it reads them
    // A decode's own image data path, which reads through the read callback; none in an encode.
    TOwnImageData* ImageData = nullptr;

    std::exception_ptr Pending; // raised by our own code; rethrown unchanged
    char Message[256] = {};     // libpng's own error text, when it detected the error

    // Runs a C++ step; false when it failed, which is then recorded.
    template <typename F> bool Run(F&& Step) noexcept {
        try {
            Step();
            return true;
        } catch (...) {
            Pending = std::current_exception();
            return false;
        }
    }

    // After the jump: raise what was recorded.
    [[noreturn]] void Raise() const;

    // The innermost context of this thread; nullptr outside any operation. Every running
    // operation is a context.
    static const TPngContext* Innermost() noexcept {
        return static_cast<const TPngContext*>(TRunningOperation::Innermost());
    }
};

// The context of png_ptr's callbacks (its I/O pointer); nullptr for a structure without one.
// Inline: the row transform asks per row.
inline TPngContext* ContextOf(png_structp png_ptr) noexcept {
    return png_ptr != nullptr ? static_cast<TPngContext*>(png_get_io_ptr(png_ptr)) : nullptr;
}

// After a failure was recorded, outside any catch handler: ends libpng's current call, so
// that no destructor is skipped by the jump. Never returns.
[[noreturn]] void LeaveLibpng(png_structp png_ptr);

// Runs Step while libpng's jump buffer is live; a failure is recorded in png_ptr's context
// (its error pointer) and leaves libpng through the jump. Step must leave nothing with a
// destructor in the frames the jump crosses. Without an error pointer (a call from outside
// libpng, as tests make) a failure simply propagates.
template <typename F> void RunOrLeave(png_structp png_ptr, F&& Step) {
    auto* Context =
        png_ptr != nullptr ? static_cast<TPngContext*>(png_get_error_ptr(png_ptr)) : nullptr;
    if (Context == nullptr)
        Step();
    else if (!Context->Run(std::forward<F>(Step)))
        LeaveLibpng(png_ptr);
}

// Work, with the C++ heap's bad_alloc raised as EOutOfMemory while Activity: the codec's
// own allocations fail as libpng's do.
template <typename F> void ConvertBadAlloc(const char* Activity, F&& Work) {
    try {
        Work();
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory::While(Activity);
    }
}

extern "C" {
// Records libpng's message and jumps back to the operation; never returns.
void PngErrorHandler(png_structp png_ptr, png_const_charp message);
// Warnings are dropped: nothing reaches a console.
void PngWarningHandler(png_structp png_ptr, png_const_charp message);
// libpng's allocator, on the context's memory. Never returns null but for a request the
// memory was told to refuse: a failed request is recorded as EOutOfMemory and leaves libpng
// through png_error.
png_voidp PngAllocate(png_structp png_ptr, png_alloc_size_t Size);
void PngDeallocate(png_structp png_ptr, png_voidp Block);
}
