// The PNG format is registered before main runs and its registration is gone once the
// library's unit has ended. Judged by the exit code; a failure says what it saw.
//
// This file's static object comes before the library's objects on the link line, so it is
// initialised before the library's registering object and destroyed after it. It touches
// the registry first, which makes the registry outlive both.

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "graphic/PngGraphic.h"
#include "platform/Picture.h"

namespace {

bool MainHasReturned = false;

[[noreturn]] void Fail(const char* Message) {
    std::fprintf(stderr, "process_registration: %s\n", Message);
    std::fflush(stderr);
    _exit(1);
}

bool PngRegistered() {
    for (const TFileFormat& Format : TPicture::FileFormats())
        if (Format.Extension == "PNG" && Format.Description == "Portable Network Graphics" &&
            Format.Class == &GraphicClassOf<TPngGraphic>())
            return true;
    return false;
}

bool AnyPngGraphicRegistration() {
    for (const TFileFormat& Format : TPicture::FileFormats())
        if (Format.Class == &GraphicClassOf<TPngGraphic>())
            return true;
    return false;
}

struct TEndChecker {
    TEndChecker() {
        if (AnyPngGraphicRegistration())
            Fail("the library registered before this program's first static object; the "
                 "initialisation order this check relies on does not hold, so the end of the "
                 "unit cannot be observed");
    }
    ~TEndChecker() {
        if (!MainHasReturned)
            Fail("static objects were destroyed before main returned");
        if (AnyPngGraphicRegistration())
            Fail("TPngGraphic is still registered after the unit's end");
        std::puts("process_registration: registered before main, unregistered at the end");
        std::fflush(stdout);
    }
    TEndChecker(const TEndChecker&) = delete;
    TEndChecker& operator=(const TEndChecker&) = delete;
};

const TEndChecker Checker;

} // namespace

int main() {
    if (!PngRegistered())
        Fail("\"PNG\" with \"Portable Network Graphics\" is not registered when main starts");
    MainHasReturned = true;
    return EXIT_SUCCESS;
}
