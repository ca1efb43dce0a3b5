// Writes the generated part of the seed corpus into a folder: small images of every colour
// type and bit depth, with and without interlacing, and with the ancillary chunks the
// decoder treats specially. Each seed ends with one byte after IEND that picks the options.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "support/Corpus.h"
#include "support/PngFixture.h"

namespace {

struct TSeedWriter {
    std::filesystem::path Folder;
    unsigned Count = 0;

    void Write(const std::string& Name, Bytes Png) {
        // Spreads the option byte over the seeds; 0x7F keeps progress events off.
        Png.push_back(uint8_t((Count * 37u) & 0x7F));
        std::ofstream Out(Folder / (Name + ".png"), std::ios::binary);
        Out.write(reinterpret_cast<const char*>(Png.data()), std::streamsize(Png.size()));
        ++Count;
    }
};

// Rows with every sample value that the depth can hold, cycling.
RawImage Pattern(uint32_t Width, uint32_t Height, uint8_t Depth, uint8_t ColorType,
                 uint8_t Interlace) {
    RawImage Image = Ramp(Width, Height, Depth, ColorType, Interlace, 31, 7);
    if (ColorType == 3 && Depth == 8)
        for (auto& Row : Image.Rows)
            for (auto& B : Row)
                B &= 0x0F; // stay within a 16-entry palette
    return Image;
}

Bytes Palette(int Entries) {
    Bytes P;
    for (int I = 0; I < Entries; ++I)
        P.insert(P.end(), {uint8_t(I * 16), uint8_t(255 - I * 16), uint8_t(I * 5)});
    return P;
}

Bytes Time(uint16_t Year, uint8_t Month, uint8_t Day, uint8_t Hour, uint8_t Minute,
           uint8_t Second) {
    Bytes T = Be16(Year);
    T.insert(T.end(), {Month, Day, Hour, Minute, Second});
    return T;
}

void WriteAllFormats(TSeedWriter& W) {
    for (const ColorTypeDepths& F : AllColorTypeDepths()) {
        for (uint8_t Depth : F.Depths) {
            for (uint8_t Interlace : {0, 1}) {
                PngBuilder B;
                B.Image = Pattern(9, 5, Depth, F.ColorType, Interlace);
                if (F.ColorType == 3)
                    B.Plte = Palette(Depth == 1 ? 2 : Depth == 2 ? 4 : 16);
                W.Write("c" + std::to_string(F.ColorType) + "d" + std::to_string(Depth) + "i" +
                            std::to_string(Interlace),
                        B.Build());
            }
        }
    }
}

void WriteAncillary(TSeedWriter& W) {
    {
        PngBuilder B;
        B.Image = Pattern(6, 4, 8, 3, 0);
        B.Plte = Palette(16);
        B.BeforeIdat = {{"tRNS", {0, 128, 255, 7}}, {"bKGD", {3}}};
        W.Write("palette-trns-bkgd", B.Build());
    }
    for (uint8_t Type : {0, 2}) {
        PngBuilder B;
        B.Image = Pattern(6, 4, 16, Type, 0);
        Bytes Trns = Type == 0 ? Be16(0x1234) : Bytes{0, 1, 0, 2, 0, 3};
        Bytes Bkgd = Type == 0 ? Be16(0x00FF) : Bytes{1, 0, 2, 255, 255, 255};
        B.BeforeIdat = {{"tRNS", Trns}, {"bKGD", Bkgd}, {"gAMA", Be32(45455)}};
        W.Write("trns-bkgd-gama-c" + std::to_string(Type), B.Build());
    }
    {
        PngBuilder B;
        B.Image = Pattern(4, 4, 4, 0, 0);
        B.BeforeIdat = {{"bKGD", Be16(5)}, {"sBIT", {3}}, {"pHYs", Bytes(9, 1)}};
        W.Write("grey4-bkgd", B.Build());
    }
    {
        PngBuilder B;
        B.Image = Pattern(5, 3, 8, 2, 0);
        Bytes Ztxt = Text("Description", "");
        Ztxt.push_back(0);
        const Bytes Packed = Zlib(Bytes(40, 'z'));
        Ztxt.insert(Ztxt.end(), Packed.begin(), Packed.end());
        B.BeforeIdat = {{"tEXt", Text("Title", "A title")},
                        {"tEXt", Text("author", "Someone")},
                        {"zTXt", Ztxt},
                        {"iTXt", Text("Title", std::string("\0\0en\0Titel\0Text", 15))},
                        {"tIME", Time(2007, 12, 24, 13, 45, 30)}};
        B.AfterIdat = {{"tEXt", Text("Title", "after the image")},
                       {"tIME", Time(2024, 2, 30, 24, 0, 60)}};
        W.Write("texts-times", B.Build());
    }
    {
        PngBuilder B;
        B.Image = Pattern(5, 3, 8, 6, 0);
        Bytes Iccp = Text("profile", "");
        Iccp.push_back(0);
        const Bytes Packed = Zlib(Bytes(200, 1));
        Iccp.insert(Iccp.end(), Packed.begin(), Packed.end());
        B.BeforePlte = {{"iCCP", Iccp}, {"cHRM", Bytes(32, 2)}, {"sRGB", {0}}};
        B.IdatSplit = 7;
        W.Write("iccp-split-idat", B.Build());
    }
    {
        PngBuilder B;
        B.Image = Pattern(3, 2, 8, 0, 0);
        B.BeforeIdat = {{"tEXt", Text("Comment", std::string(8300, 'x'))}};
        W.Write("text-over-transfer-limit", B.Build());
    }
    {
        PngBuilder B;
        B.Image = Pattern(4, 4, 8, 2, 0);
        B.BeforeIdat = {{"gAMA", Be32(100000), 0, false}};
        W.Write("bad-crc", B.Build());
        B.BeforeIdat.clear();
        Bytes Png = B.Build();
        Png.resize(Png.size() - 12);
        W.Write("no-iend", Png);
    }
    // Declared sizes around the target's pixel limit, and one far over it, with a little
    // image data: the fuzzer varies the header from there.
    for (const auto& [Name, Width, Height] : {std::tuple{"under-pixel-limit", 2048u, 1024u},
                                              std::tuple{"over-pixel-limit", 2048u, 1025u},
                                              std::tuple{"huge-interlaced", 30000u, 30000u}}) {
        Bytes Png = PngSignature();
        AppendChunk(Png, "IHDR", Ihdr(Width, Height, 16, 6, 1));
        AppendChunk(Png, "IDAT", Zlib(Bytes(StoredRowBytes(Width, 16, 6) / 8 + 1, 0)));
        AppendChunk(Png, "IEND", {});
        W.Write(Name, Png);
    }
    // A time stamp that libpng takes and no calendar has: the picture must still decode.
    {
        PngBuilder B;
        B.Image = Pattern(2, 2, 8, 0, 0);
        B.AfterIdat = {{"tIME", Time(2007, 2, 31, 23, 59, 60)}};
        W.Write("time-february-31", B.Build());
    }
    // Compressed texts inflating to 24 MB, and past the default metadata limit before and
    // after the image data, from files of a few dozen kilobytes.
    const Bytes Inflating = Ztxt("Comment", std::string(7900000, 'a'), 9);
    for (const auto& [Name, Count, After] : {std::tuple{"texts-under-metadata-limit", 3, false},
                                             std::tuple{"texts-over-metadata-limit", 9, false},
                                             std::tuple{"texts-after-idat-over-limit", 9, true}}) {
        PngBuilder B;
        B.Image = Pattern(3, 2, 8, 2, 0);
        (After ? B.AfterIdat : B.BeforeIdat).assign(size_t(Count), {"zTXt", Inflating});
        W.Write(Name, B.Build());
    }
}

} // namespace

int main(int argc, char** argv) {
    // The reference images join the seeds; their folder is the tests' own setting.
    if (argc == 2 && std::string(argv[1]) == "--corpus-dir") {
        std::printf("%s\n", CorpusDir().c_str());
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER | --corpus-dir\n", argv[0]);
        return 2;
    }
    TSeedWriter W{argv[1]};
    std::filesystem::create_directories(W.Folder);
    WriteAllFormats(W);
    WriteAncillary(W);
    std::printf("wrote %u seeds to %s\n", W.Count, argv[1]);
    return 0;
}
