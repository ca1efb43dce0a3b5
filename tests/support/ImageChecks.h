#pragma once
// Assertions about a TPngImage, with the reason in the failure message.

#include <gtest/gtest.h>

#include "codec/PngImage.h"

// Every operation frees libpng's structures on its way out, whether it succeeded or failed.
inline testing::AssertionResult NoLibpngHandles(const TPngImage& Image) {
    if (Image.PngStruct == nullptr && Image.PngInfo == nullptr)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "libpng structures remain:" << (Image.PngStruct != nullptr ? " PngStruct" : "")
           << (Image.PngInfo != nullptr ? " PngInfo" : "");
}
