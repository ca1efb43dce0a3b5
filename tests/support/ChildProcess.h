#pragma once
// Runs a piece of a test in a forked child, for what only a process of its own shows: its
// exit, what it starts first, a hang. The child never returns into the test framework.

#include <functional>
#include <string>

struct TChildResult {
    bool Exited = false;   // ended through exit or _exit
    int Status = 0;        // its exit status, or the signal that ended it
    bool TimedOut = false; // killed after the time allowed
    std::string Describe() const;
};

// GCC 12's AddressSanitizer holds no allocator lock across fork: a child forked while another
// thread allocates can hang in malloc, whatever the program does.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool ForkBesideAllocatingThreads = false;
#else
constexpr bool ForkBesideAllocatingThreads = true;
#endif

// Body's return value becomes the child's status through _exit; ExitNormally runs the
// child's exit handlers and static destructors (exit instead of _exit).
TChildResult RunInChild(const std::function<int()>& Body, int Seconds = 60,
                        bool ExitNormally = false);
