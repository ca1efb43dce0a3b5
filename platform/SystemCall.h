#pragma once
// System calls that a signal may cut short, made again until they give a real answer.

#include <cerrno>

// Calls Call until it succeeds or fails for another reason than an interruption (EINTR);
// returns its last result, with errno telling why when that is a failure (negative).
template <typename F> auto RetryOnInterrupt(F&& Call) {
    for (;;) {
        const auto Result = Call();
        if (Result >= 0 || errno != EINTR)
            return Result;
    }
}
