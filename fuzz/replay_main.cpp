// Replays inputs through the fuzz target without a fuzzing engine: each argument is a file
// or a folder of files. A finding ends the process as it would under libFuzzer.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

bool Replay(const std::filesystem::path& File) {
    std::ifstream In(File, std::ios::binary);
    if (!In) {
        std::fprintf(stderr, "cannot read %s\n", File.c_str());
        return false;
    }
    const std::vector<uint8_t> Data((std::istreambuf_iterator<char>(In)),
                                    std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(Data.data(), Data.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    size_t Count = 0;
    bool Ok = true;
    for (int I = 1; I < argc; ++I) {
        const std::filesystem::path Arg = argv[I];
        std::vector<std::filesystem::path> Files;
        if (std::filesystem::is_directory(Arg)) {
            for (const auto& Entry : std::filesystem::recursive_directory_iterator(Arg))
                if (Entry.is_regular_file())
                    Files.push_back(Entry.path());
            std::sort(Files.begin(), Files.end());
        } else {
            Files.push_back(Arg);
        }
        for (const auto& File : Files) {
            Ok = Replay(File) && Ok;
            ++Count;
        }
    }
    std::printf("replayed %zu inputs\n", Count);
    return Ok ? 0 : 1;
}
