#pragma once
// Waiting in tests for what other threads do.

#include <chrono>
#include <thread>

// Polls Done until it holds; false after a minute, which only a fault takes.
template <typename F> bool WaitFor(F Done) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
