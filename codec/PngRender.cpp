// Rendering: the decoded pixels into a bitmap, mixing partly transparent pixels.

#include "codec/PngImage.h"
#include "platform/Exception.h"

void TPngImage::DrawToBitmap(TBitmap&, int32_t, int32_t) {
    throw Exception("PNG rendering is not available yet");
}

void TPngImage::Draw(TCanvas&) { throw Exception("PNG rendering is not available yet"); }
