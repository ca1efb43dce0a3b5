// Writes the large decode inputs as files into a folder, for decoders measured outside this
// program (bench/rust_peer.sh).

#include <cstdio>
#include <string>
#include <vector>

#include "LargeInputs.h"

// The folder must already exist, since fopen does not create one. The first failure ends the run
// with 1, leaving files from earlier rounds in place.
int main(int Argc, char** Argv) {
    if (Argc != 2) {
        std::fprintf(stderr, "usage: write_inputs FOLDER\n");
        return 2;
    }
    for (int I = 0; I < large::PeerInputCount; ++I) {
        const std::vector<uint8_t> Bytes = large::Encode(large::TInput(I));
        const std::string Name = std::string(Argv[1]) + "/" + large::InputNames[I] + ".png";
        std::FILE* File = std::fopen(Name.c_str(), "wb");
        const bool Written =
            File != nullptr && std::fwrite(Bytes.data(), 1, Bytes.size(), File) == Bytes.size();
        // Closing flushes what fwrite left buffered, so a full disk may show only here. It comes
        // before the Written test so that a short write still closes the file.
        if (File != nullptr && std::fclose(File) != 0)
            return 1;
        if (!Written) {
            std::fprintf(stderr, "write_inputs: cannot write %s\n", Name.c_str());
            return 1;
        }
    }
    return 0;
}
