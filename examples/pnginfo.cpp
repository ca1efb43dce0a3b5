// pnginfo: prints, for each PNG file given, what a decode finds in it: the header fields,
// the decoded layout, gamma, background colour, palette, time stamp and texts. With
// --resave DIR it writes every file it could read again, through the image object, into DIR;
// --formats lists the picture formats registered in the program.
// A file that fails is reported on stderr under its name; the others are still processed,
// and the exit code is 1 when any file failed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "codec/PngImage.h"
#include "platform/Color.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/Picture.h"

namespace {

constexpr int ExitFileFailed = 1;
constexpr int ExitUsage = 2;

struct TOptions {
    bool KeepPalette = false; // ExpandToRGB cleared: palette images keep indices and PLTE
    bool ListFormats = false;
    std::string ResaveDir; // empty: nothing is re-saved
    std::vector<std::string> Files;
};

void PrintUsage(std::ostream& Out) {
    Out << "usage: pnginfo [--keep-palette] [--resave DIR] FILE...\n"
           "       pnginfo --formats\n"
           "  --keep-palette  decode with ExpandToRGB cleared (palette indices, PaletteCount)\n"
           "  --resave DIR    write each file read again, under its own name, into DIR\n"
           "  --formats       list the registered picture formats\n";
}

// False when the command line cannot be used; the reason has been printed.
bool ParseArguments(int argc, char** argv, TOptions& Options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view Arg = argv[i];
        if (Arg == "--keep-palette") {
            Options.KeepPalette = true;
        } else if (Arg == "--formats") {
            Options.ListFormats = true;
        } else if (Arg == "--resave") {
            if (i + 1 >= argc) {
                std::cerr << "pnginfo: --resave needs a directory\n";
                return false;
            }
            Options.ResaveDir = argv[++i];
        } else if (Arg == "--help" || Arg == "-h") {
            PrintUsage(std::cout);
            std::exit(0);
        } else if (Arg == "--") {
            for (++i; i < argc; ++i)
                Options.Files.emplace_back(argv[i]);
        } else if (Arg.starts_with("--")) {
            std::cerr << "pnginfo: unknown option " << Arg << '\n';
            return false;
        } else {
            Options.Files.emplace_back(Arg);
        }
    }
    if (Options.Files.empty() && !Options.ListFormats) {
        std::cerr << "pnginfo: no files given\n";
        return false;
    }
    return true;
}

const char* ColorTypeName(int32_t ColorType) {
    switch (ColorType) {
    case 0:
        return "grey";
    case 2:
        return "RGB";
    case 3:
        return "palette";
    case 4:
        return "grey with alpha";
    case 6:
        return "RGB with alpha";
    default:
        return "unknown";
    }
}

std::string FormatColor(TColor Color) {
    return "RGB(" + std::to_string(GetRValue(Color)) + ", " + std::to_string(GetGValue(Color)) +
           ", " + std::to_string(GetBValue(Color)) + ")";
}

std::string FormatTimeStamp(TDateTime Stamp) {
    uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, MSec = 0;
    DecodeDate(Stamp, Year, Month, Day);
    DecodeTime(Stamp, Hour, Min, Sec, MSec);
    char Text[64]; // room for any 16-bit values
    std::snprintf(Text, sizeof Text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(Year),
                  unsigned(Month), unsigned(Day), unsigned(Hour), unsigned(Min), unsigned(Sec));
    return Text;
}

void PrintImage(const std::string& FileName, const TPngImage& Image) {
    std::cout << FileName << '\n'
              << "  Width: " << Image.Width << '\n'
              << "  Height: " << Image.Height << '\n'
              << "  BitDepth: " << Image.BitDepth << '\n'
              << "  ColorType: " << Image.ColorType << " (" << ColorTypeName(Image.ColorType)
              << ")\n"
              << "  InterlaceType: " << Image.InterlaceType
              << (Image.InterlaceType == 1 ? " (Adam7)" : " (none)") << '\n'
              << "  CompressionType: " << Image.CompressionType << '\n'
              << "  FilterType: " << Image.FilterType << '\n'
              << "  Channels: " << Image.Channels << '\n'
              << "  RowBytes: " << Image.RowBytes << '\n';
    std::cout << "  FileGamma: ";
    if (Image.FileGamma == 0.0)
        std::cout << "none\n";
    else
        std::cout << Image.FileGamma << '\n';
    std::cout << "  BackgroundColor: " << FormatColor(Image.BackgroundColor)
              << (Image.HasBackground ? " (bKGD)" : " (no bKGD)") << '\n'
              << "  PaletteCount: " << Image.PaletteCount << '\n';
    // A fresh object starts at 0.0 and a decode changes it only for a tIME chunk.
    std::cout << "  TimeStamp: "
              << (Image.TimeStamp == 0.0 ? std::string("none") : FormatTimeStamp(Image.TimeStamp))
              << '\n';
    std::cout << "  Texts: " << Image.Texts.Count() << '\n';
    for (int i = 0; i < Image.Texts.Count(); ++i)
        std::cout << "    " << Image.Texts[i] << '\n';
}

// The target of a re-save: DIR/<file name>. Refuses to write over the file just read.
std::string ResaveTarget(const std::string& FileName, const std::string& Dir) {
    namespace fs = std::filesystem;
    const fs::path Target = fs::path(Dir) / fs::path(FileName).filename();
    std::error_code Error;
    if (fs::equivalent(Target, FileName, Error))
        throw Exception("re-saving would overwrite the input; choose another directory");
    return Target.string();
}

// Decodes into a fresh image object, so nothing carries over from the previous file.
void InspectFile(const std::string& FileName, const TOptions& Options) {
    TPngImage Image;
    Image.ExpandToRGB = !Options.KeepPalette;
    Image.LoadFromFile(FileName);
    PrintImage(FileName, Image);
    if (!Options.ResaveDir.empty()) {
        const std::string Target = ResaveTarget(FileName, Options.ResaveDir);
        Image.SaveToFile(Target);
        std::cout << "  Resaved: " << Target << '\n';
    }
}

} // namespace

int main(int argc, char** argv) {
    TOptions Options;
    if (!ParseArguments(argc, argv, Options)) {
        PrintUsage(std::cerr);
        return ExitUsage;
    }
    if (!Options.ResaveDir.empty() && !std::filesystem::is_directory(Options.ResaveDir)) {
        std::cerr << "pnginfo: " << Options.ResaveDir << ": not a directory\n";
        return ExitUsage;
    }

    if (Options.ListFormats) {
        // Registered when the program starts; nothing here names the PNG format.
        for (const TFileFormat& Format : TPicture::FileFormats())
            std::cout << Format.Extension << "  " << Format.Description << '\n';
    }

    bool AnyFailed = false;
    for (const std::string& FileName : Options.Files) {
        try {
            InspectFile(FileName, Options);
        } catch (const std::exception& E) {
            // Exception and its subclasses carry the message; libpng's own errors carry its text.
            // A file's own errors (cannot be opened, ends early) name it already.
            const bool Named =
                std::string_view(E.what()).find('"' + FileName + '"') != std::string_view::npos;
            std::cout.flush();
            std::cerr << "pnginfo: " << (Named ? "" : FileName + ": ") << E.what() << '\n';
            AnyFailed = true;
        }
    }
    return AnyFailed ? ExitFileFailed : 0;
}
