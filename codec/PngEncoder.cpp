// Encoding: the image object as a PNG datastream, through libpng.

#include "codec/PngImage.h"
#include "platform/Exception.h"

void TPngImage::SaveToStream(TStream&) { throw Exception("PNG encoding is not available yet"); }

void TPngImage::SaveToFile(const std::string&) {
    throw Exception("PNG encoding is not available yet");
}

void TPngImage::AddTextChunk(png_struct_def*, png_info_def*, const std::string&,
                             const std::string&) {}
