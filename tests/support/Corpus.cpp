/*
 * Finds the reference images through the environment and the file system, both read afresh on each
 * call.
 */
#include "support/Corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

std::string CorpusDir() {
    if (const char* Env = std::getenv("PNGIMAGE_CORPUS"); Env != nullptr && *Env != '\0')
        return Env;
    return PNGIMAGE_DEFAULT_CORPUS;
}

std::vector<std::string> CorpusFiles() {
    std::vector<std::string> Names;
    std::error_code Error;
    // With the error_code overload, a folder that cannot be opened gives an empty range instead of
    // throwing.
    for (const auto& Entry : std::filesystem::directory_iterator(CorpusDir(), Error)) {
        if (Entry.path().extension() == ".png")
            Names.push_back(Entry.path().filename().string());
    }
    // Directory order is unspecified.
    std::sort(Names.begin(), Names.end());
    return Names;
}

bool CorpusRequired() {
    const char* Ci = std::getenv("CI");
    if (Ci == nullptr)
        return false;
    const std::string Value = Ci;
    return !Value.empty() && Value != "false" && Value != "0";
}
