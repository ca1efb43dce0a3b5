/*
 * Checks each indexed read before touching the vector, and joins the lines in list order.
 */
#include "platform/StringList.h"

#include "platform/Exception.h"

const std::string& TStringList::Strings(int Index) const {
    if (Index < 0 || Index >= Count())
        throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
    return FItems[size_t(Index)];
}

std::string TStringList::Text() const {
    std::string Result;
    // An empty list gives an empty string; "a" and "b" give "a\nb\n".
    for (const auto& S : FItems)
        Result += S + "\n";
    return Result;
}
