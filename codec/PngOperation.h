#pragma once
// How failures cross libpng's C frames: callbacks and the error function record what went
// wrong in the running operation and leave libpng through its jump buffer; the operation
// destroys its libpng structures and raises the recorded failure once libpng has unwound.

#include <exception>
#include <utility>

#include <png.h>

struct TPngOperation {
    std::exception_ptr Pending; // raised by our own code; rethrown unchanged
    char Message[256] = {};     // libpng's own error text, when it detected the error

    // Runs a C++ step from inside the frame that holds the jump buffer.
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
};

extern "C" {
// Records libpng's message and jumps back to the operation; never returns.
void PngErrorHandler(png_structp png_ptr, png_const_charp message);
// Warnings are dropped: nothing reaches a console.
void PngWarningHandler(png_structp png_ptr, png_const_charp message);
}

// Inside a catch handler of a callback: records the exception being handled in the running
// operation of png_ptr, or rethrows it where there is none (a call from outside libpng).
void KeepPendingOrRethrow(png_structp png_ptr);

// After the handler has been left: ends libpng's current call. Never returns.
[[noreturn]] void LeaveLibpng(png_structp png_ptr);
