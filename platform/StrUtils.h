#pragma once
// Stand-ins for the run-time library's string helpers.

#include <cstdint>
#include <string>
#include <string_view>

// Compares ASCII letters without regard to case; 0 means equal, otherwise the sign orders them.
int CompareText(std::string_view S1, std::string_view S2);

std::string IntToStr(int64_t Value);

// Removes leading and trailing characters with codes 0 to 32.
std::string Trim(std::string_view S);
