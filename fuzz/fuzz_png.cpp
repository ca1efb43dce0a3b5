// libFuzzer target: arbitrary bytes through decoding, then what was decoded (or what a failed
// decode left behind) through rendering, encoding and a second decode. Every input must end
// in an image or an Exception; anything else is a finding, and so is a decode that libpng,
// with the same transformations, accepts where the codec refuses or refuses where the codec
// accepts, unless one of the codec's documented limits refused it.
//
// Built twice: fuzz_png keeps the run about parsing (small inputs, a lowered MaxPixels);
// fuzz_png_limits (PNGIMAGE_FUZZ_DEFAULT_LIMITS) keeps every limit at its default, with
// inputs of a few MiB, where metadata bombs and large images show.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "codec/PngImage.h"
#include "codec/deflate/ImageDataInflater.h"
#include "codec/deflate/ParallelDeflate.h"
#include "codec/libpng/OwnImageData.h"
#include "platform/Exception.h"
#include "platform/Graphics.h"
#include "platform/Stream.h"
#include "platform/TickCount.h"
#include "support/ImageIo.h"
#include "support/PlainDecode.h"

namespace {

#ifndef PNGIMAGE_FUZZ_DEFAULT_LIMITS
#define PNGIMAGE_FUZZ_DEFAULT_LIMITS 0
#endif
constexpr bool DefaultLimits = PNGIMAGE_FUZZ_DEFAULT_LIMITS != 0;

// Without the default limits the run is about parsing, not about memory: larger inputs are
// skipped, and the codec's own limit refuses larger images, so huge declared sizes still go
// through the decode. 0: MaxPixels as a new object has it.
constexpr size_t MaxInputBytes = DefaultLimits ? size_t(4) << 20 : size_t(1) << 20;
constexpr uint64_t MaxPixels = DefaultLimits ? 0 : 1 << 21;
// Rendering, encoding, the second decode and the pixel comparison stay with images this
// small; a larger one is only checked for whether libpng takes it too.
constexpr uint64_t MaxFollowedPixels = 1 << 21;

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
const char* const ProgressStop = "stopped by the progress handler";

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

bool Followed(const TPngImage& Image) {
    return uint64_t(Image.Width) * Image.Height <= MaxFollowedPixels;
}

// Refusals of the codec's own limits, which libpng does not have: MaxPixels, the metadata
// limit, libpng's budget of what it holds at once, chunk lengths no decodable file needs, and
// a heap that cannot hold the image.
bool IsDocumentedLimit(const std::string& Refusal, bool OutOfMemory) {
    auto StartsWith = [&](const char* Start) { return Refusal.rfind(Start, 0) == 0; };
    return OutOfMemory ||
           (StartsWith("Image of ") &&
            Refusal.find("pixels exceeds the limit of") != std::string::npos) ||
           StartsWith("PNG metadata exceeds the limit of ") ||
           StartsWith("PNG chunks too large: ") ||
           Refusal.find(": chunk data is too large") != std::string::npos;
}

// A refusal must be libpng's too, apart from the codec's own limits.
void CheckRefusalAgainstLibpng(const uint8_t* Data, size_t Size, bool ExpandToRGB,
                               const std::string& Refusal) {
    if (!plain::Refusal(std::vector<uint8_t>(Data, Data + Size), ExpandToRGB).empty())
        return;
    std::fprintf(stderr, "the codec refused: %s\n", Refusal.c_str());
    Finding("the codec refuses a file that libpng decodes");
}

// The codec widens palette and grey rows itself where libpng's own transformation is slow:
// whatever the codec decodes, libpng must decode too, to the same pixels.
void CheckAgainstLibpng(const uint8_t* Data, size_t Size, const TPngImage& Image) {
    const std::vector<uint8_t> Png(Data, Data + Size);
    if (!Followed(Image)) {
        const std::string Refusal = plain::Refusal(Png, Image.ExpandToRGB);
        if (!Refusal.empty()) {
            std::fprintf(stderr, "%s\n", Refusal.c_str());
            Finding("the codec decodes a file that libpng refuses");
        }
        return;
    }
    const plain::TDecoded Plain = plain::Decode(Png, Image.ExpandToRGB);
    if (!Plain.Ok) {
        std::fprintf(stderr, "libpng: %s\n", Plain.Error.c_str());
        Finding("the codec decodes a file that libpng refuses");
    }
    if (Plain.Width != Image.Width || Plain.Height != Image.Height ||
        Plain.Channels != Image.Channels || Plain.RowBytes != Image.RowBytes)
        Finding("the decode has another shape than libpng's");
    if (std::memcmp(Plain.Pixels.data(), Image.Pixels, Plain.Pixels.size()) != 0)
        Finding("the decode has other pixels than libpng's");
}

// Small segments send the image data through the encoder's own writer: what it writes must
// decode as what libpng's writer wrote does. About four segments an image, on three
// threads: each segment is primed with up to 32 KiB, so segments of a few bytes over a
// large image would spend the run hashing dictionaries.
void CheckOwnWriter(TPngImage& Image, const std::vector<uint8_t>& ByLibpng) {
    const size_t Previous =
        SetSegmentBytes(std::max<size_t>(64, size_t(Image.Height) * (Image.RowBytes + 1) / 4));
    const uint32_t Threads = Image.SaveThreads;
    Image.SaveThreads = 3;
    TMemoryStream Own;
    bool Saved = false;
    try {
        Image.SaveToStream(Own);
        Saved = true;
    } catch (const Exception&) {
    }
    Image.SaveThreads = Threads;
    SetSegmentBytes(Previous);
    if (!Saved)
        Finding("the encoder's own writer fails where libpng's writes");
    const plain::TDecoded A = plain::Decode(ByLibpng, Image.ExpandToRGB);
    const plain::TDecoded B = plain::Decode(Own.Bytes(), Image.ExpandToRGB);
    if (A.Ok != B.Ok || A.Pixels != B.Pixels)
        Finding("the encoder's own writer and libpng's decode differently");
}

// libpng's rows (the first decode, the default) and the codec's own image data path must
// agree on everything: verdict, message, header, metadata and pixels.
void CheckOwnImageDataPath(const uint8_t* Data, size_t Size, const TPngImage& ByRows,
                           bool RowsDecoded, const std::string& RowsRefusal) {
    TPngImage Own;
    Own.ExpandToRGB = ByRows.ExpandToRGB;
    Own.MaxPixels = ByRows.MaxPixels;
    Own.OnProgress = ByRows.OnProgress;
    const bool Was = SetOwnImageDataPath(true);
    // A checkpoint at every block: a fall-back to zlib starts at the last one.
    const uint64_t Spacing = SetImageDataCheckpointBytes(1);
    bool Decoded = false;
    std::string Refusal;
    try {
        TMemoryStream Input(Data, Size);
        Own.LoadFromStream(Input);
        Decoded = true;
    } catch (const Exception& E) {
        Refusal = E.what();
    }
    SetImageDataCheckpointBytes(Spacing);
    SetOwnImageDataPath(Was);
    if (Decoded != RowsDecoded || Refusal != RowsRefusal) {
        std::fprintf(stderr, "own path: %s\nlibpng's rows: %s\n", Refusal.c_str(),
                     RowsRefusal.c_str());
        Finding("the own image data path and libpng's rows give other verdicts");
    }
    if (Own.Width != ByRows.Width || Own.Height != ByRows.Height ||
        Own.BitDepth != ByRows.BitDepth || Own.ColorType != ByRows.ColorType ||
        Own.Channels != ByRows.Channels || Own.RowBytes != ByRows.RowBytes ||
        Own.PaletteCount != ByRows.PaletteCount || Own.BackgroundColor != ByRows.BackgroundColor ||
        Own.FileGamma != ByRows.FileGamma || Own.Texts.Count() != ByRows.Texts.Count() ||
        Own.Title != ByRows.Title || Own.TimeStamp != ByRows.TimeStamp)
        Finding("the own image data path and libpng's rows give other fields");
    if (Decoded && ByRows.Pixels != nullptr &&
        std::memcmp(Own.Pixels, ByRows.Pixels, size_t(ByRows.Height) * ByRows.RowBytes) != 0)
        Finding("the own image data path and libpng's rows give other pixels");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    (void)TickSourceInstalled;
    if (Size == 0 || Size > MaxInputBytes)
        return 0;
    const TOptions O = OptionsOf(Data[Size - 1]);

    TPngImage Image;
    Image.ExpandToRGB = O.ExpandToRGB;
    if (MaxPixels != 0)
        Image.MaxPixels = MaxPixels;
    if (O.WithProgress) {
        const bool Throws = O.ProgressThrows;
        Image.OnProgress = [Throws](TObject*, TProgressStage Stage, uint8_t Percent, bool,
                                    const TRect&, const std::string&) {
            if (Throws && Stage == psRunning && Percent >= 50)
                throw Exception(ProgressStop);
        };
    }

    bool Decoded = false;
    bool OutOfMemory = false;
    std::string Refusal;
    try {
        TMemoryStream Input(Data, Size);
        Image.LoadFromStream(Input);
        Decoded = true;
    } catch (const EOutOfMemory& E) {
        OutOfMemory = true;
        Refusal = E.what();
    } catch (const Exception& E) {
        Refusal = E.what();
    }
    if (HoldsLibpngHandles(Image))
        Finding("libpng structures outlived the decode");
    if (!OutOfMemory && (Decoded || Followed(Image)))
        CheckOwnImageDataPath(Data, Size, Image, Decoded, Refusal);
    if (Decoded && Image.Pixels != nullptr)
        CheckAgainstLibpng(Data, Size, Image);
    else if (!Decoded && Refusal != ProgressStop && !IsDocumentedLimit(Refusal, OutOfMemory))
        CheckRefusalAgainstLibpng(Data, Size, O.ExpandToRGB, Refusal);
    if (!Followed(Image))
        return 0;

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
    CheckOwnWriter(Image, Encoded.Bytes());

    TPngImage Again;
    Again.ExpandToRGB = O.ExpandToRGB;
    if (MaxPixels != 0)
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
