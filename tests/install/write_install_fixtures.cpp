// Writes the PNG files that the install test feeds to the installed examples, into the
// directory given: a small RGB image with texts, background and time stamp, a palette
// image, a file that is no PNG at all and an RGB image cut off inside its image data.

#include <cstddef>
#include <fstream>
#include <iostream>
#include <string>

#include "support/PngFixture.h"

namespace {

bool WriteFile(const std::string& Path, const Bytes& Data) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    return bool(Out);
}

Bytes RgbImage() {
    PngBuilder B;
    B.Image = {3, 2, 8, 2, 0, {{255, 0, 0, 0, 255, 0, 0, 0, 255}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}};
    B.BeforeIdat.push_back({"tEXt", Text("Title", "Kit sample")});
    B.BeforeIdat.push_back({"tEXt", Text("Author", "Install test")});
    Bytes Background;
    for (uint16_t Sample : {10, 20, 30})
        for (uint8_t Byte : Be16(Sample))
            Background.push_back(Byte);
    B.BeforeIdat.push_back({"bKGD", Background});
    // tIME: 2007-12-24 13:45:30 (PNG 11.3.6.1)
    B.AfterIdat.push_back({"tIME", {0x07, 0xD7, 12, 24, 13, 45, 30}});
    return B.Build();
}

Bytes PaletteImage() {
    PngBuilder B;
    B.Image = {2, 1, 8, 3, 0, {{0, 2}}};
    B.Plte = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    return B.Build();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: write_install_fixtures DIR\n";
        return 2;
    }
    const std::string Dir = argv[1];
    const Bytes Rgb = RgbImage();
    // Cut 6 bytes into the image data: past the signature and every chunk before IDAT.
    size_t IdatData = 8;
    for (const Chunk& C : ReadChunks(Rgb)) {
        IdatData += 8;
        if (C.Type == "IDAT")
            break;
        IdatData += C.Data.size() + 4;
    }
    const Bytes Truncated(Rgb.begin(), Rgb.begin() + std::ptrdiff_t(IdatData + 6));
    const std::string Gif = "GIF89a\x01\x00\x01\x00";
    const bool Ok = WriteFile(Dir + "/rgb.png", Rgb) &&
                    WriteFile(Dir + "/palette.png", PaletteImage()) &&
                    WriteFile(Dir + "/truncated.png", Truncated) &&
                    WriteFile(Dir + "/not-a-png.png", Bytes(Gif.begin(), Gif.end()));
    if (!Ok) {
        std::cerr << "write_install_fixtures: cannot write into " << Dir << '\n';
        return 1;
    }
    return 0;
}
