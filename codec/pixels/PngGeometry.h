#pragma once
// The fields that say where an image's rows lie and how they are laid out. A decode or save
// works on them as it found them (or, for a decode, as it set them); its events may not
// change them (the table in PngImage.h), which is checked once the rows are done.

#include <cstdint>
#include <string>

#include "codec/PngImage.h"
#include "platform/Exception.h"

struct TPngGeometry {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint32_t RowBytes = 0;
    int32_t BitDepth = 0;
    int32_t Channels = 0;
    int32_t ColorType = 0;
    int32_t InterlaceType = 0;
    const uint8_t* Pixels = nullptr;
    const uint8_t* const* RowPointers = nullptr;

    static TPngGeometry Of(const TPngImage& Image) noexcept {
        return {Image.Width,         Image.Height,   Image.RowBytes,
                Image.BitDepth,      Image.Channels, Image.ColorType,
                Image.InterlaceType, Image.Pixels,   Image.RowPointers};
    }
    bool operator==(const TPngGeometry&) const = default;
};

// Refuses an image whose geometry an event of its own Operation ("decodes", "encodes")
// changed from Start.
inline void CheckGeometryKept(const TPngImage& Image, const TPngGeometry& Start,
                              const char* Operation) {
    if (!(TPngGeometry::Of(Image) == Start))
        throw Exception(std::string("Cannot change Width, Height, RowBytes, BitDepth, Channels, "
                                    "ColorType, InterlaceType, Pixels or RowPointers while one "
                                    "of the image's ") +
                        Operation + " is running");
}
