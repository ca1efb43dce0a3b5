// Encoding: the image object as a PNG datastream, through libpng.

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <png.h>

#include "codec/PngImage.h"
#include "codec/PngMemory.h"
#include "codec/PngOperation.h"
#include "codec/PngStreamBridge.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/StrUtils.h"
#include "platform/Stream.h"

namespace {

// Owns the write and info structures of one encode and destroys both on every way out.
struct TWriteStructGuard {
    png_structp Png = nullptr;
    png_infop Info = nullptr;

    TWriteStructGuard() = default;
    TWriteStructGuard(const TWriteStructGuard&) = delete;
    TWriteStructGuard& operator=(const TWriteStructGuard&) = delete;
    ~TWriteStructGuard() {
        if (Png != nullptr)
            png_destroy_write_struct(&Png, &Info);
    }
};

// The IHDR written and the transformations that bring the buffer into PNG's layout.
struct TWriteHeader {
    int BitDepth = 0;
    int ColorType = 0;
    bool InvertAlpha = false; // a decoded buffer holds alpha as 0 = opaque
};

// Samples per pixel of a PNG colour type; 0 for a type PNG does not have.
uint32_t SamplesOf(int ColorType) {
    switch (ColorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
        return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    default:
        return 0;
    }
}

bool IsPngBitDepth(int BitDepth) {
    return BitDepth == 1 || BitDepth == 2 || BitDepth == 4 || BitDepth == 8 || BitDepth == 16;
}

// A decoded buffer (Channels set) holds 8 or 16-bit samples with inverted alpha and palette
// indices only where the palette was kept, whatever the file it came from; its own header
// is written so that it decodes back to the same picture. A buffer that embedding code
// filled in PNG's layout (Channels 0) goes out under the header fields as they stand.
// Refuses, before anything is written, a buffer that libpng would read past the end of.
TWriteHeader DescribeBuffer(const TPngImage& Image, size_t BufferSize) {
    if (Image.Pixels == nullptr || Image.RowPointers == nullptr)
        throw Exception("Cannot write PNG: the image has no pixels");

    TWriteHeader Header;
    if (Image.Channels == 0) {
        Header.BitDepth = Image.BitDepth;
        Header.ColorType = Image.ColorType;
    } else {
        static const int ColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                         PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
        if (Image.Channels < 1 || Image.Channels > 4)
            throw Exception("Cannot write PNG: a pixel buffer of " +
                            std::to_string(Image.Channels) + " channels");
        Header.BitDepth = Image.BitDepth == 16 ? 16 : 8;
        Header.ColorType = ColorTypes[Image.Channels - 1];
        if (Image.Channels == 1 && Image.ColorType == PNG_COLOR_TYPE_PALETTE &&
            Image.PaletteCount > 0)
            Header.ColorType = PNG_COLOR_TYPE_PALETTE;
        Header.InvertAlpha = (Header.ColorType & PNG_COLOR_MASK_ALPHA) != 0;
    }

    // Header values libpng refuses are left to libpng, which does so before any byte.
    const uint32_t Samples = SamplesOf(Header.ColorType);
    if (Samples != 0 && IsPngBitDepth(Header.BitDepth)) {
        const uint64_t RowLength = (uint64_t(Image.Width) * Samples * Header.BitDepth + 7) / 8;
        if (RowLength > Image.RowBytes || uint64_t(Image.Height) * Image.RowBytes > BufferSize)
            throw Exception("Cannot write PNG: the pixel buffer is smaller than the image");
    }
    return Header;
}

void RaiseProgress(TPngImage& Image, TProgressStage Stage, uint8_t Percent, const char* Msg) {
    Image.Progress(&Image, Stage, Percent, false, Rect(0, 0, 0, 0), Msg);
}

// The local date and time of the save; seconds are the finest unit tIME holds.
png_time TimeOfSave() {
    uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
    DecodeDate(Now(), Year, Month, Day);
    DecodeTime(Now(), Hour, Minute, Second, MSec);
    png_time Time{};
    Time.year = Year;
    Time.month = png_byte(Month);
    Time.day = png_byte(Day);
    Time.hour = png_byte(Hour);
    Time.minute = png_byte(Minute);
    Time.second = png_byte(Second);
    return Time;
}

using TTextStep = void (*)(const TPngImage& Image, png_structp Png, png_infop Info);

// Steps from the info structure to the ending event. Holds libpng's jump buffer, so nothing
// in this frame has a destructor; C++ steps run through Op.Run.
bool RunEncode(TPngImage& Image, const TWriteHeader& Header, TTextStep AddTexts,
               TWriteStructGuard& Guard, TPngOperation& Op) {
    png_structp Png = Guard.Png;
    if (setjmp(png_jmpbuf(Png)))
        return false;

    Guard.Info = png_create_info_struct(Png);
    png_infop Info = Guard.Info;
    if (Info == nullptr)
        return Op.Run([] { throw Exception("Failed to Create info struct"); });

    png_set_write_fn(Png, IoBuffer, PngWriteData, PngFlushData);
    // Before png_write_info, which starts the compressor.
    png_set_compression_level(Png, Image.CompressionLevel);
    png_set_IHDR(Png, Info, Image.Width, Image.Height, Header.BitDepth, Header.ColorType,
                 Image.InterlaceType, Image.CompressionType, Image.FilterType);
    if (Header.ColorType == PNG_COLOR_TYPE_PALETTE) {
        png_color Entries[256];
        for (int I = 0; I < 256; ++I)
            Entries[I] = {Image.Palette[I].red, Image.Palette[I].green, Image.Palette[I].blue};
        // libpng refuses a count outside 1 to 256 before reading any entry.
        png_set_PLTE(Png, Info, Entries, Image.PaletteCount);
    }
    if (!Op.Run([&] { AddTexts(Image, Png, Info); }))
        return false;
    png_write_info(Png, Info);

    png_set_filter(Png, PNG_FILTER_TYPE_BASE, Image.WriteFilters);
    if (Header.BitDepth == 16)
        png_set_swap(Png);
    if (Header.InvertAlpha)
        png_set_invert_alpha(Png);
    // One row status callback per write structure: the progress events win.
    if (Image.OnProgress)
        png_set_write_status_fn(Png, PngRowProgress);
    else if (Image.OnWriteRow != nullptr)
        png_set_write_status_fn(Png, PngWriteRowHook);
    png_write_image(Png, Image.RowPointers);

    png_time Time{};
    if (!Op.Run([&] { Time = TimeOfSave(); }))
        return false;
    png_set_tIME(Png, Info, &Time);
    png_write_end(Png, Info);

    return Op.Run([&] { RaiseProgress(Image, psEnding, 100, "Ended PNG write"); });
}

// Keys live as long as the program, so that no string is left to destroy when libpng jumps
// out of a text step.
const std::string KeyAuthor = "Author";
const std::string KeyDescription = "Description";
const std::string KeySoftware = "Software";
const std::string KeyTitle = "Title";

[[noreturn]] void RaiseCreateError(const std::string& FileName, int Error) {
    throw EFCreateError("Cannot create file \"" + FileName + "\": " + std::strerror(Error));
}

// The file a save replaces: symbolic links are followed, so that the link stays a link.
std::filesystem::path ResolveTarget(const std::string& FileName) {
    namespace fs = std::filesystem;
    fs::path Path(FileName);
    for (int Hops = 0;; ++Hops) {
        std::error_code Ec;
        const fs::file_status Status = fs::symlink_status(Path, Ec);
        if (Ec || Status.type() != fs::file_type::symlink)
            return Path;
        if (Hops == 40)
            RaiseCreateError(FileName, ELOOP);
        const fs::path Link = fs::read_symlink(Path, Ec);
        if (Ec)
            RaiseCreateError(FileName, Ec.value());
        Path = Link.is_absolute() ? Link : Path.parent_path() / Link;
    }
}

// A new file beside the target, removed again unless it has replaced the target. Writing
// there leaves the target untouched until the datastream is complete.
class TReplacementFile {
public:
    TReplacementFile(const std::string& FileName, std::filesystem::path Target)
        : FFileName(FileName), FTarget(std::move(Target)) {
        struct stat Old {};
        if (::stat(FTarget.c_str(), &Old) == 0) {
            // What creating the target in place would have refused.
            if (S_ISDIR(Old.st_mode))
                RaiseCreateError(FFileName, EISDIR);
            if (::access(FTarget.c_str(), W_OK) != 0)
                RaiseCreateError(FFileName, errno);
            FKeepMode = true;
            FMode = Old.st_mode & 07777;
        }
        // Hidden, and short enough for any name the target may have.
        std::string Base(1, '.');
        Base.append(FTarget.filename().string(), 0, 100);
        Base += '.';
        std::random_device Random;
        for (int Attempt = 0;; ++Attempt) {
            const std::filesystem::path Name =
                FTarget.parent_path() /
                (Base + std::to_string(::getpid()) + "-" + std::to_string(Random()) + ".tmp");
            // 0666 as for any created file: the umask applies.
            const int Handle = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (Handle >= 0) {
                ::close(Handle);
                FName = Name.string();
                return;
            }
            if (errno != EEXIST || Attempt == 100)
                RaiseCreateError(FFileName, errno);
        }
    }
    TReplacementFile(const TReplacementFile&) = delete;
    TReplacementFile& operator=(const TReplacementFile&) = delete;
    ~TReplacementFile() {
        if (!FName.empty())
            ::unlink(FName.c_str());
    }

    const std::string& Name() const { return FName; }

    // Moves the complete file into the target's place, with the replaced file's permissions.
    void Commit() {
        // On disk before the rename, so that a crash leaves the old file or the new one.
        const int Handle = ::open(FName.c_str(), O_RDONLY | O_CLOEXEC);
        if (Handle < 0 || ::fsync(Handle) != 0) {
            const int Error = errno;
            if (Handle >= 0)
                ::close(Handle);
            throw EWriteError("Cannot write file \"" + FFileName + "\": " + std::strerror(Error));
        }
        ::close(Handle);
        if (FKeepMode)
            ::chmod(FName.c_str(), FMode);
        if (::rename(FName.c_str(), FTarget.c_str()) != 0)
            RaiseCreateError(FFileName, errno);
        FName.clear();
    }

private:
    const std::string& FFileName;
    std::filesystem::path FTarget;
    std::string FName;
    bool FKeepMode = false;
    mode_t FMode = 0;
};

} // namespace

void TPngImage::SaveToStream(TStream& Stream) {
    // The codec's own work runs out of memory as libpng's requests do: one failure family.
    try {
        const TWriteHeader Header = DescribeBuffer(*this, FPixelsSize);
        CurrentStream = &Stream;
        CurrentImage = this;

        // Defined here for access to AddTextChunk; the chunks go out in this order.
        const TTextStep AddTexts = [](const TPngImage& Image, png_structp Png, png_infop Info) {
            AddTextChunk(Png, Info, KeyAuthor, Image.Author);
            AddTextChunk(Png, Info, KeyDescription, Image.Description);
            AddTextChunk(Png, Info, KeySoftware, Image.Software);
            AddTextChunk(Png, Info, KeyTitle, Image.Title);
        };

        TPngOperation Op;
        TPngBlocks Blocks; // outlives the guard below
        TWriteStructGuard Guard;
        Guard.Png =
            png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &Op, PngErrorHandler,
                                      PngWarningHandler, &Blocks, PngAllocate, PngDeallocate);
        RaiseProgress(*this, psStarting, 0, "Starting PNG write");
        if (Guard.Png == nullptr) {
            if (Op.Pending)
                Op.Raise();
            throw Exception("Failed to Create write struct");
        }
        if (!RunEncode(*this, Header, AddTexts, Guard, Op))
            Op.Raise();
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Out of memory while encoding");
    }
}

void TPngImage::SaveToFile(const std::string& FileName) {
    TReplacementFile File(FileName, ResolveTarget(FileName));
    {
        TFileStream Stream(File.Name(), fmCreate);
        Stream.SetPosition(0);
        SaveToStream(Stream);
    }
    File.Commit();
}

// Runs inside the encode's jump buffer: when png_set_text is reached, nothing with a
// destructor is alive in this frame.
void TPngImage::AddTextChunk(png_struct_def* png_ptr, png_info_def* info_ptr,
                             const std::string& Key, const std::string& Value) {
    if (Trim(Value).empty())
        return;
    png_text Text{};
    Text.compression = PNG_TEXT_COMPRESSION_NONE;
    Text.key = const_cast<png_charp>(Key.c_str());
    Text.text = const_cast<png_charp>(Value.c_str());
    Text.text_length = Value.size();
    png_set_text(png_ptr, info_ptr, &Text, 1);
}
