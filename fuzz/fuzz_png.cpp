// libFuzzer target: arbitrary bytes through decoding, then what was decoded (or what a failed
// decode left behind) through rendering, encoding and a second decode. Every input must end
// in an image or an Exception; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "codec/PngImage.h"
#include "platform/Exception.h"
#include "platform/Graphics.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"
#include "support/ImageIo.h"
#include "support/PlainDecode.h"

namespace {

// Keeps the run about parsing, not about memory: larger inputs are skipped, and the codec's
// own limit refuses larger images, so huge declared sizes still go through the decode.
constexpr size_t MaxInputBytes = 1 << 20;
constexpr uint64_t MaxPixels = 1 << 21;

// The last input byte. It is part of the PNG data as well, where it is usually a CRC byte
// or lies after IEND, so a PNG file is a seed as it stands.
struct TOptions {
    bool ExpandToRGB;
    int BitmapKind; // 0 fresh, 1 pf8bit, 2 pf16bit, 3 pf24bit already larger than 1 x 1
    int X;
    int Y;
    bool WithProgress;
    bool ProgressThrows; // halfway through the rows of the first decode or the encode
};

TOptions OptionsOf(uint8_t Last) {
    TOptions O;
    O.ExpandToRGB = (Last & 1) != 0;
    O.BitmapKind = (Last >> 1) & 3;
    O.X = (Last >> 3) & 3;
    O.Y = (Last >> 5) & 3;
    O.WithProgress = (Last & 0x80) != 0;
    O.ProgressThrows = O.WithProgress && O.X == 3;
    return O;
}

// Running events on every row, independent of the wall clock, so a run is repeatable.
const bool TickSourceInstalled = [] {
    SetTickCountSource([] {
        static uint32_t Tick = 0;
        return Tick += 101;
    });
    return true;
}();

void PrepareBitmap(TBitmap& Bitmap, const TOptions& O) {
    switch (O.BitmapKind) {
    case 1:
        Bitmap.SetPixelFormat(pf8bit);
        Bitmap.SetSize(2, 2);
        break;
    case 2:
        Bitmap.SetPixelFormat(pf16bit);
        Bitmap.SetSize(3, 1);
        break;
    case 3:
        Bitmap.SetSize(7, 5);
        break;
    default:
        break;
    }
}

// A decoded image is written under the header that describes its buffer, so the encoded
// file must decode to the same pixels.
bool MustRoundTrip(const TPngImage& Image) {
    return Image.Channels != 0 && Image.Pixels != nullptr && Image.RowPointers != nullptr;
}

[[noreturn]] void Finding(const char* What) {
    std::fprintf(stderr, "finding: %s\n", What);
    std::abort();
}

// Depths below 8 come back as 8: the buffer holds a byte per sample.
void CheckRoundTrip(const TPngImage& First, const TPngImage& Second) {
    if (Second.Width != First.Width || Second.Height != First.Height ||
        Second.Channels != First.Channels || Second.RowBytes != First.RowBytes ||
        (Second.BitDepth == 16) != (First.BitDepth == 16))
        Finding("the re-decoded image has another shape");
    if (std::memcmp(First.Pixels, Second.Pixels, size_t(First.Height) * First.RowBytes) != 0)
        Finding("the re-decoded image has other pixels");
}

// The codec widens palette and grey rows itself where libpng's own transformation is slow:
// whatever both decode must come out the same as libpng with its own transformations.
void CheckAgainstLibpng(const uint8_t* Data, size_t Size, const TPngImage& Image) {
    const plain::TDecoded Plain =
        plain::Decode(std::vector<uint8_t>(Data, Data + Size), Image.ExpandToRGB);
    if (!Plain.Ok)
        return;
    if (Plain.Width != Image.Width || Plain.Height != Image.Height ||
        Plain.Channels != Image.Channels || Plain.RowBytes != Image.RowBytes)
        Finding("the decode has another shape than libpng's");
    if (std::memcmp(Plain.Pixels.data(), Image.Pixels, Plain.Pixels.size()) != 0)
        Finding("the decode has other pixels than libpng's");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    (void)TickSourceInstalled;
    if (Size == 0 || Size > MaxInputBytes)
        return 0;
    const TOptions O = OptionsOf(Data[Size - 1]);

    TPngImage Image;
    Image.ExpandToRGB = O.ExpandToRGB;
    Image.MaxPixels = MaxPixels;
    if (O.WithProgress) {
        const bool Throws = O.ProgressThrows;
        Image.OnProgress = [Throws](TObject*, TProgressStage Stage, uint8_t Percent, bool,
                                    const TRect&, const std::string&) {
            if (Throws && Stage == psRunning && Percent >= 50)
                throw Exception("stopped by the progress handler");
        };
    }

    bool Decoded = false;
    try {
        TMemoryStream Input(Data, Size);
        Image.LoadFromStream(Input);
        Decoded = true;
    } catch (const Exception&) {
    }
    if (HoldsLibpngHandles(Image))
        Finding("libpng structures outlived the decode");
    if (Decoded && Image.Pixels != nullptr)
        CheckAgainstLibpng(Data, Size, Image);

    // A failed decode leaves a partly filled object, which must still render and save.
    try {
        TBitmap Bitmap;
        PrepareBitmap(Bitmap, O);
        Image.DrawToBitmap(Bitmap, O.X, O.Y);
    } catch (const Exception&) {
    }

    TMemoryStream Encoded;
    bool Saved = false;
    try {
        Image.SaveToStream(Encoded);
        Saved = true;
    } catch (const Exception&) {
    }
    if (!Saved || Encoded.Bytes().empty())
        return 0;

    TPngImage Again;
    Again.ExpandToRGB = O.ExpandToRGB;
    Again.MaxPixels = MaxPixels;
    try {
        Encoded.SetPosition(0);
        Again.LoadFromStream(Encoded);
    } catch (const Exception& E) {
        if (Decoded && MustRoundTrip(Image)) {
            std::fprintf(stderr, "re-decode failed: %s\n", E.what());
            Finding("an encoded RGB image does not decode");
        }
        return 0;
    }
    if (Decoded && MustRoundTrip(Image))
        CheckRoundTrip(Image, Again);
    return 0;
}
