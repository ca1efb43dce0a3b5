/*
 * Forks a child to run the body, while the parent polls for its end against a deadline and turns
 * the raw wait status into a TChildResult.
 */
#include "support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

std::string TChildResult::Describe() const {
    // Tested first, because a killed child also has a signal number in Status.
    if (TimedOut)
        return "hung (killed)";
    return Exited ? "exit status " + std::to_string(Status) : "signal " + std::to_string(Status);
}

TChildResult RunInChild(const std::function<int()>& Body, int Seconds, bool ExitNormally) {
    const pid_t Child = ::fork();
    if (Child == 0) {
        // What the parent's other threads held is unreachable here; memcheck would call it
        // lost. Every other error still counts.
#ifdef VALGRIND_CLO_CHANGE
        VALGRIND_CLO_CHANGE("--leak-check=no");
#endif
        int Status = 100;
        try {
            Status = Body();
        } catch (...) {
            // Caught here so that no exception unwinds into the caller's frames inside the child.
            Status = 101;
        }
        if (ExitNormally)
            std::exit(Status);
        ::_exit(Status);
    }
    TChildResult Result;
    // Without a child there is nothing to wait for: Exited stays false and Describe says "signal
    // -1".
    if (Child < 0) {
        Result.Status = -1;
        return Result;
    }
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    int Raw = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs, so the loop reaches the deadline test; a
        // blocking wait would hang along with the child.
        const pid_t Done = ::waitpid(Child, &Raw, WNOHANG);
        if (Done == Child)
            break;
        if (std::chrono::steady_clock::now() > Deadline) {
            ::kill(Child, SIGKILL);
            ::waitpid(Child, &Raw, 0);
            Result.TimedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Result.Exited = WIFEXITED(Raw);
    Result.Status = Result.Exited ? WEXITSTATUS(Raw) : WTERMSIG(Raw);
    return Result;
}
