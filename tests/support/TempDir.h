#pragma once
// A folder of the test's own under the system's temporary directory, removed with its files.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>

#include "support/PngFixture.h"

class TTempDir {
public:
    TTempDir() {
        static std::atomic<unsigned> Serial{0};
        const std::filesystem::path Base = std::filesystem::temp_directory_path();
        // The process id keeps test programs running side by side apart.
        for (;;) {
            FPath = Base / ("pngimage-test-" + std::to_string(::getpid()) + "-" +
                            std::to_string(Serial++));
            if (std::filesystem::create_directory(FPath))
                break;
        }
    }
    ~TTempDir() {
        std::error_code Ignored;
        std::filesystem::remove_all(FPath, Ignored);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    // The path of Name inside the folder; the file need not exist.
    std::string File(const std::string& Name) const { return (FPath / Name).string(); }

    // Writes Data to Name and returns its path.
    std::string Write(const std::string& Name, const Bytes& Data) const {
        const std::string Path = File(Name);
        std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
        Out.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
        return Path;
    }

    static Bytes Read(const std::string& Path) {
        std::ifstream In(Path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path FPath;
};
