#pragma once
// The reference images: found through PNGIMAGE_CORPUS, else the build's default folder.

#include <string>
#include <vector>

std::string CorpusDir();
// File names (not paths) of the .png files, sorted; empty when the folder is absent.
std::vector<std::string> CorpusFiles();
// On CI (CI set, and neither "false" nor "0") a missing corpus is a failure, not a skip.
bool CorpusRequired();
