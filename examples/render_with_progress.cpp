// Decodes one PNG file with a progress handler, renders it into a bitmap and reports the
// bitmap. A pattern to copy: the handler is set before the decode, runs on this thread from
// inside the decode, and must not start another decode or encode.

#include <cstdint>
#include <iostream>
#include <string>

#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "platform/Graphics.h"

namespace {

const char* StageName(TProgressStage Stage) {
    switch (Stage) {
    case psStarting:
        return "starting";
    case psRunning:
        return "running";
    case psEnding:
        return "ending";
    }
    return "?";
}

const char* PixelFormatName(TPixelFormat Format) {
    switch (Format) {
    case pf8bit:
        return "pf8bit";
    case pf16bit:
        return "pf16bit";
    case pf24bit:
        return "pf24bit";
    default:
        return "other";
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: render_with_progress FILE.png\n";
        return 2;
    }
    const std::string FileName = argv[1];
    try {
        TPngImage Image;
        // Running events come at most every 101 ms, so a small file shows only the
        // starting and the ending event.
        Image.OnProgress = [](TObject*, TProgressStage Stage, uint8_t PercentDone, bool,
                              const TRect&, const std::string& Msg) {
            std::cout << StageName(Stage) << ' ' << unsigned(PercentDone) << "% " << Msg << '\n';
        };
        Image.LoadFromFile(FileName);

        // The bitmap grows to the image and takes a pixel format that suits it; partly
        // transparent pixels are mixed with what it already shows (white for a new bitmap).
        TBitmap Bitmap;
        Image.DrawToBitmap(Bitmap, 0, 0);
        std::cout << "bitmap " << Bitmap.Width() << " x " << Bitmap.Height() << ' '
                  << PixelFormatName(Bitmap.PixelFormat())
                  << (Bitmap.Transparent() ? " transparent" : "") << '\n';
    } catch (const Exception& E) {
        // A file's own errors ("Cannot open file ...") name it already.
        const std::string Message = E.what();
        std::cerr << "render_with_progress: "
                  << (Message.find('"' + FileName + '"') == std::string::npos ? FileName + ": "
                                                                              : "")
                  << Message << '\n';
        return 1;
    }
    return 0;
}
