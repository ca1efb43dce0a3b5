#include "codec/libpng/PngContext.h"

#include <cstdio>

#include "codec/libpng/PngCallbacks.h"
#include "platform/Exception.h"

namespace {

// The chain of operations running on this thread, innermost first, linked through FOuter.
constinit thread_local TPngOperation* InnermostOperation = nullptr;

} // namespace

TPngOperation::TPngOperation(TPngImage& Image, TStream& Stream, TPngDirection Direction) noexcept
    : Image(Image), Stream(Stream), Direction(Direction), LastProgressTick(::LastProgressTick),
      FOuter(InnermostOperation), FOuterStream(CurrentStream), FOuterImage(CurrentImage) {
    InnermostOperation = this;
    CurrentStream = &Stream;
    CurrentImage = &Image;
}

TPngOperation::~TPngOperation() {
    InnermostOperation = FOuter;
    CurrentStream = FOuterStream;
    CurrentImage = FOuterImage;
}

bool TPngOperation::Finds(const TPngImage& Image, bool DecodesOnly) noexcept {
    for (const TPngOperation* Op = InnermostOperation; Op != nullptr; Op = Op->FOuter)
        if (&Op->Image == &Image && (!DecodesOnly || Op->Direction == TPngDirection::Decode))
            return true;
    return false;
}

bool TPngOperation::IsRunningOn(const TPngImage& Image) noexcept {
    return Finds(Image, false);
}

bool TPngOperation::IsDecoding(const TPngImage& Image) noexcept {
    return Finds(Image, true);
}

void TPngOperation::Raise() const {
    if (Pending)
        std::rethrow_exception(Pending);
    throw Exception(Message[0] != '\0' ? Message : "libpng error");
}

void TPngStructGuard::DestroyRead(png_structpp Png, png_infopp Info) {
    png_destroy_read_struct(Png, Info, nullptr);
}

void TPngStructGuard::DestroyWrite(png_structpp Png, png_infopp Info) {
    png_destroy_write_struct(Png, Info);
}

TPngStructGuard::~TPngStructGuard() {
    if (FPng != nullptr)
        FDestroy(&FPng, FInfo != nullptr ? &FInfo : nullptr);
    FPng = nullptr;
    FInfo = nullptr;
}

extern "C" void PngErrorHandler(png_structp png_ptr, png_const_charp message) {
    auto* Op = static_cast<TPngOperation*>(png_get_error_ptr(png_ptr));
    // A callback's own failure was recorded first; libpng's text then adds nothing.
    if (Op != nullptr && !Op->Pending)
        std::snprintf(Op->Message, sizeof Op->Message, "%s", message != nullptr ? message : "");
    png_longjmp(png_ptr, 1);
}

extern "C" void PngWarningHandler(png_structp, png_const_charp) {}

void LeaveLibpng(png_structp png_ptr) {
    png_error(png_ptr, "operation interrupted by its callback");
}
