/*
 * Moves images between PNG bytes, TPngImage and plain vectors through memory streams, and builds
 * images with noise for pixels where a test needs no PNG.
 */
#include "support/ImageIo.h"

#include "platform/Stream.h"
#include "support/Noise.h"

void Decode(TPngImage& Image, const Bytes& Png) {
    TMemoryStream Stream(Png.data(), Png.size());
    Image.LoadFromStream(Stream);
}

Bytes Save(TPngImage& Image) {
    TMemoryStream Stream;
    Image.SaveToStream(Stream);
    return Stream.Bytes();
}

Bytes PixelsOf(const TPngImage& Image) {
    // An image without pixels gives an empty vector.
    if (Image.Pixels == nullptr)
        return {};
    // Height is widened before the multiplication, so the product is computed in size_t.
    return Bytes(Image.Pixels, Image.Pixels + size_t(Image.Height) * Image.RowBytes);
}

// The pixels are copied out, so they outlive the local image.
Bytes DecodedPixels(const Bytes& Png) {
    TPngImage Image;
    Decode(Image, Png);
    return PixelsOf(Image);
}

std::vector<std::string> LinesOf(const TStringList& List) {
    std::vector<std::string> Lines;
    for (int I = 0; I < List.Count(); ++I)
        Lines.push_back(List[I]);
    return Lines;
}

void MakeDecoded(TPngImage& Image, uint32_t Width, uint32_t Height, int Channels, int BitDepth,
                 int ColorType) {
    Image.Width = Width;
    Image.Height = Height;
    Image.Channels = Channels;
    Image.BitDepth = BitDepth;
    Image.ColorType = ColorType;
    // Rows have no padding, and depths below 16 take a whole byte per sample: width 3 with 4
    // channels at 16 bits gives 3 * 4 * 2 = 24.
    Image.RowBytes = Width * Channels * (BitDepth == 16 ? 2 : 1);
    Image.AllocatePixels();
    TNoise().Fill(Image.Pixels, size_t(Image.Height) * Image.RowBytes);
}

void MakeStored(TPngImage& Image, uint32_t Width, uint32_t Height, int BitDepth, int ColorType) {
    Image.Width = Width;
    Image.Height = Height;
    // The row size here comes from width, depth and colour type, so the channel count stays 0.
    Image.Channels = 0;
    Image.BitDepth = BitDepth;
    Image.ColorType = ColorType;
    Image.RowBytes = uint32_t(StoredRowBytes(Width, uint8_t(BitDepth), uint8_t(ColorType)));
    Image.AllocatePixels();
    TNoise().Fill(Image.Pixels, size_t(Image.Height) * Image.RowBytes);
}

// One remaining structure is enough for true.
bool HoldsLibpngHandles(const TPngImage& Image) {
    return Image.PngStruct != nullptr || Image.PngInfo != nullptr;
}
