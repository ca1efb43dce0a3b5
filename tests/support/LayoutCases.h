#pragma once
// The stored formats that decoding tests run over: every colour type with every bit depth
// PNG allows for it, with and without a tRNS chunk where the type may carry one, palette and
// grey kept or expanded to RGB, and the further axes a test asks for.

#include <cstdint>
#include <string>
#include <vector>

struct TLayoutCase {
    uint8_t ColorType;
    uint8_t BitDepth;
    bool Trns;
    bool Gamma; // a gAMA chunk whose correction libpng applies
    bool ExpandToRGB;
    uint8_t Interlace = 0; // 1: Adam7
};

struct TLayoutAxes {
    std::vector<bool> Gamma{false};
    std::vector<uint8_t> Interlace{0};
};

// In type, depth, tRNS, gAMA, expansion (expanded first) and interlace order.
std::vector<TLayoutCase> LayoutCases(const TLayoutAxes& Axes = {});

// The case as a gtest name, such as type3_depth2_tRNS_keep_adam7.
std::string LayoutCaseName(const TLayoutCase& Case);
