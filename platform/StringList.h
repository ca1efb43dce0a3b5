#pragma once
// Stand-in for the run-time library's ordered string list.

#include <string>
#include <vector>

#include "platform/Object.h"

class TStringList : public TObject {
public:
    std::string ClassName() const override { return "TStringList"; }

    void Clear() { FItems.clear(); }
    void Add(std::string S) { FItems.push_back(std::move(S)); }
    int Count() const { return int(FItems.size()); }
    // Checked: an index outside 0..Count-1 raises the list's index error.
    const std::string& Strings(int Index) const;
    const std::string& operator[](int Index) const { return Strings(Index); }
    // The lines joined, each followed by a line break.
    std::string Text() const;

private:
    std::vector<std::string> FItems;
};
