#pragma once
// The message of the Exception that a call raises, for comparing with the exact text.

#include <string>

#include "platform/Exception.h"

template <typename F> std::string MessageOf(F&& Call) {
    try {
        Call();
    } catch (const Exception& E) {
        return E.what();
    }
    return "(no exception)";
}
