/*
 * Builds the test matrix in nested loops, type outermost and interlace innermost, and turns a
 * case's fields into a name.
 */
#include "support/LayoutCases.h"

#include "support/PngFixture.h"

std::vector<TLayoutCase> LayoutCases(const TLayoutAxes& Axes) {
    std::vector<TLayoutCase> Cases;
    for (const auto& [Type, Depths] : AllColorTypeDepths())
        for (uint8_t Depth : Depths)
            for (bool Trns : {false, true}) {
                // With the default axes, a type and depth gives 4 cases where tRNS is allowed and
                // 2 where it is not.
                if (Trns && !MayHaveTrns(Type))
                    continue;
                for (bool Gamma : Axes.Gamma)
                    for (bool Expand : {true, false})
                        for (uint8_t Interlace : Axes.Interlace)
                            Cases.push_back({Type, Depth, Trns, Gamma, Expand, Interlace});
            }
    return Cases;
}

std::string LayoutCaseName(const TLayoutCase& Case) {
    // Both expansion values get a suffix, while the other flags show only when set.
    return "type" + std::to_string(Case.ColorType) + "_depth" + std::to_string(Case.BitDepth) +
           (Case.Trns ? "_tRNS" : "") + (Case.Gamma ? "_gAMA" : "") +
           (Case.ExpandToRGB ? "_expand" : "_keep") + (Case.Interlace != 0 ? "_adam7" : "");
}
