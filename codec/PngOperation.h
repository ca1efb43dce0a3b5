#pragma once
// One decode or encode: the context every libpng callback of that operation works in, and
// how failures cross libpng's C frames.
//
// SaveToStream and LoadFromStream each create one TPngOperation for their stream and image
// and hand it to libpng twice: as the error pointer (png_create_*_struct_2 with
// PngErrorHandler: where a failure is recorded before libpng is left through its jump
// buffer) and as the I/O pointer (png_set_read_fn / png_set_write_fn: OperationOf gives the
// callbacks the stream, the image, the row transform and the progress throttle). Nothing a
// callback needs lives anywhere else, so operations may nest (a handler of one decoding
// another picture) and run on several threads at once.
//
// Using it from more code of an encode or decode:
// - the stream and image of the running operation: OperationOf(png_ptr)->Stream / ->Image;
// - every C++ step between libpng calls, and every callback body: RunCallback(png_ptr, ...);
// - work on other threads (compressing parts of an image, say) needs no operation of its
//   own as long as it calls neither libpng nor the stream; its results are written on the
//   operation's thread, through the operation's stream.

#include <cstdint>
#include <exception>
#include <utility>

#include <png.h>

class TPngImage;
class TStream;
struct TRowTransform;
struct TTextStage;

enum class TPngDirection {
    Decode, // writes the image: its fields, buffer and libpng handles
    Encode, // only reads it
};

class TPngOperation {
public:
    // Starts an operation of Image on Stream on this thread: the module state mirrored in
    // PngStreamBridge.h names them until the operation ends, and then names what it named
    // before (the enclosing operation's, or nothing).
    TPngOperation(TPngImage& Image, TStream& Stream, TPngDirection Direction) noexcept;
    TPngOperation(const TPngOperation&) = delete;
    TPngOperation& operator=(const TPngOperation&) = delete;
    ~TPngOperation();

    TPngImage& Image;
    TStream& Stream;
    const TPngDirection Direction;
    // A decode's own last row step, set before libpng reads any row; none in an encode.
    const TRowTransform* Rows = nullptr;
    // A decode's texts, moved out of libpng as it reads the chunks before the image data.
    TTextStage* Texts = nullptr;
    // When the last running event of this thread had returned, as the operation started;
    // from then on when this operation's last one had.
    uint32_t LastProgressTick;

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

    // Whether an operation of Image is running on this thread, of any direction or a decode.
    static bool IsRunningOn(const TPngImage& Image) noexcept;
    static bool IsDecoding(const TPngImage& Image) noexcept;

private:
    static bool Finds(const TPngImage& Image, bool DecodesOnly) noexcept;

    TPngOperation* FOuter; // the operation this one runs inside, on this thread
    TStream* FOuterStream; // the mirror as this operation found it
    TPngImage* FOuterImage;
};

// Owns the read or write structure of one operation and its info structure, held in the two
// slots given, and destroys both on every way out, leaving the slots empty.
class TPngStructGuard {
public:
    using TDestroy = void (*)(png_structpp Png, png_infopp Info);
    static void DestroyRead(png_structpp Png, png_infopp Info);
    static void DestroyWrite(png_structpp Png, png_infopp Info);

    TPngStructGuard(png_structp& Png, png_infop& Info, TDestroy Destroy)
        : FPng(Png), FInfo(Info), FDestroy(Destroy) {}
    TPngStructGuard(const TPngStructGuard&) = delete;
    TPngStructGuard& operator=(const TPngStructGuard&) = delete;
    ~TPngStructGuard();

private:
    png_structp& FPng;
    png_infop& FInfo;
    TDestroy FDestroy;
};

// The operation whose stream, image and row transform png_ptr's callbacks use (its I/O
// pointer); nullptr for a structure that has none. Inline: the row transform asks per row.
inline TPngOperation* OperationOf(png_structp png_ptr) noexcept {
    return png_ptr != nullptr ? static_cast<TPngOperation*>(png_get_io_ptr(png_ptr)) : nullptr;
}

// After a failure was recorded, outside any catch handler: ends libpng's current call, so
// that no destructor is skipped by the jump. Never returns.
[[noreturn]] void LeaveLibpng(png_structp png_ptr);

// The one way C++ runs while libpng's jump buffer is live: the body of every callback libpng
// calls, and every step of a decode or encode between two libpng calls. Runs Step; when it
// fails, the failure is recorded in the operation of png_ptr (its error pointer) and libpng
// is left through the jump buffer, back to the setjmp of the operation. Step must leave
// nothing with a destructor behind in the frames the jump crosses. Without an error pointer
// (a call from outside libpng, as tests make) a failure simply propagates.
template <typename F> void RunCallback(png_structp png_ptr, F&& Step) {
    auto* Op =
        png_ptr != nullptr ? static_cast<TPngOperation*>(png_get_error_ptr(png_ptr)) : nullptr;
    if (Op == nullptr)
        Step();
    else if (!Op->Run(std::forward<F>(Step)))
        LeaveLibpng(png_ptr);
}

extern "C" {
// Records libpng's message and jumps back to the operation; never returns.
void PngErrorHandler(png_structp png_ptr, png_const_charp message);
// Warnings are dropped: nothing reaches a console.
void PngWarningHandler(png_structp png_ptr, png_const_charp message);
}
