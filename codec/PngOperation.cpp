/*
 * Carries a failure out through libpng's C code, which is left by longjmp. KeepPendingOrRethrow
 * stores a callback's exception, LeaveLibpng enters PngErrorHandler, which jumps, and Raise then
 * throws the stored exception with its own type, or libpng's message if there is none.
 */
#include "codec/PngOperation.h"

#include <cstdio>

#include "platform/Exception.h"

void TPngOperation::Raise() const {
    if (Pending)
        std::rethrow_exception(Pending);
    throw Exception(Message[0] != '\0' ? Message : "libpng error");
}

namespace {

TPngOperation* OperationOf(png_structp png_ptr) {
    return png_ptr != nullptr ? static_cast<TPngOperation*>(png_get_error_ptr(png_ptr)) : nullptr;
}

} // namespace

extern "C" void PngErrorHandler(png_structp png_ptr, png_const_charp message) {
    TPngOperation* Op = OperationOf(png_ptr);
    // A callback's own failure was recorded first; libpng's text then adds nothing.
    if (Op != nullptr && !Op->Pending)
        std::snprintf(Op->Message, sizeof Op->Message, "%s", message != nullptr ? message : "");
    // libpng requires that its error handler never returns.
    png_longjmp(png_ptr, 1);
}

extern "C" void PngWarningHandler(png_structp, png_const_charp) {}

// Call only inside a catch block: both the bare throw and current_exception need the exception
// being handled.
void KeepPendingOrRethrow(png_structp png_ptr) {
    TPngOperation* Op = OperationOf(png_ptr);
    if (Op == nullptr)
        throw;
    Op->Pending = std::current_exception();
}

void LeaveLibpng(png_structp png_ptr) {
    png_error(png_ptr, "operation interrupted by its callback");
}
