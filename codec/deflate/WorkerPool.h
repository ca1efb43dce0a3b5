#pragma once
// Worker threads that saves share. The process-wide pool is started on first use and never
// destroyed, so process exit never waits for it; a child forked from the process starts
// without it and starts its own when it needs one. Nothing here ends the process when
// threads or memory run short: a pool simply has fewer workers.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

class TPoolTask {
public:
    virtual void Run() noexcept = 0;

protected:
    TPoolTask() = default;
    TPoolTask(const TPoolTask&) = delete;
    TPoolTask& operator=(const TPoolTask&) = delete;
    ~TPoolTask() = default;

private:
    friend class TWorkerPool;
    // The pool's queue runs through its tasks, so that queueing one never allocates.
    TPoolTask* FPrev = nullptr;
    TPoolTask* FNext = nullptr;
    bool FQueued = false;
    bool FRunning = false;
    bool FAgain = false; // submitted while running: queued again once the run ends
};

class TWorkerPool {
public:
    // The shared pool, started on first use with one worker fewer than the hardware's
    // threads (the thread that hands out work works too), topped up when it got fewer;
    // nullptr when none can be had.
    static TWorkerPool* Shared() noexcept;
    // The shared pool with at least Workers workers (at most Shared's, fewer where threads
    // cannot be started), for work that needs a few: it grows no further until a save asks
    // for all.
    static TWorkerPool* SharedWith(unsigned Workers) noexcept;
    // Test hook: the shared pool of this process, nullptr while none is started.
    static TWorkerPool* SharedIfStarted();

    explicit TWorkerPool(unsigned Workers);
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;
    ~TWorkerPool();

    unsigned Workers() const { return FStarted.load(); }
    // Test hook: workers waiting for a task.
    unsigned IdleWorkers();
    // Queues the task; one queued already stays so, one running is queued again after its
    // run. The task must stay alive until Withdraw has returned. Never fails.
    void Submit(TPoolTask& Task) noexcept;
    // Takes the task out of the queue and waits until no worker runs it any more.
    void Withdraw(TPoolTask& Task) noexcept;

private:
    friend void ForgetSharedPoolInChild() noexcept;

    // Starts workers up to Workers, as far as the system lets it.
    void Grow(unsigned Workers) noexcept;
    void Work();
    void Append(TPoolTask& Task) noexcept; // FLock held
    void Unlink(TPoolTask& Task) noexcept;

    std::mutex FLock;
    std::condition_variable FQueueChanged;
    std::condition_variable FRunEnded;
    TPoolTask* FHead = nullptr;
    TPoolTask* FTail = nullptr;
    unsigned FIdle = 0;
    bool FClosing = false;
    std::mutex FGrowLock;
    std::vector<std::thread> FThreads;
    std::atomic<unsigned> FStarted{0};
    unsigned FWanted = 0;
    TWorkerPool* FAbandoned = nullptr; // a forked child's pools of its parent, kept reachable
};

// The hardware's threads, at least 1.
unsigned HardwareThreads();
