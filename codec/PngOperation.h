#pragma once
// How failures cross libpng's C frames: every outcome of the codec's own code inside a decode
// or encode passes through TPngOperation::Run, the one place a failure is recorded. Callbacks
// reach it through RunCallback, which then leaves libpng through its jump buffer; the
// operation destroys its libpng structures and raises the recorded failure once libpng has
// unwound.

#include <exception>
#include <utility>

#include <png.h>

struct TPngOperation {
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

    // Records a failure of type E with this message; always false.
    template <typename E> bool Fail(const char* What) noexcept {
        return Run([What] { throw E(What); });
    }

    // After the jump: raise what was recorded.
    [[noreturn]] void Raise() const;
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

// The running operation of png_ptr; nullptr for a structure that has none.
TPngOperation* OperationOf(png_structp png_ptr) noexcept;

// After a failure was recorded, outside any catch handler: ends libpng's current call, so
// that no destructor is skipped by the jump. Never returns.
[[noreturn]] void LeaveLibpng(png_structp png_ptr);

// The body of every callback libpng calls: runs Step in the operation of png_ptr and leaves
// libpng when it fails. Without an operation (a call from outside libpng) a failure simply
// propagates.
template <typename F> void RunCallback(png_structp png_ptr, F&& Step) {
    TPngOperation* Op = OperationOf(png_ptr);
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
