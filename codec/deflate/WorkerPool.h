#pragma once
// The process-wide worker threads that saves share: started once, on first use, and kept
// until the process ends. A task is run at most once by one worker; its submitter can take
// it back at any time, which returns once no worker runs it any more.

#include <condition_variable>
#include <cstddef>
#include <deque>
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
    bool FQueued = false;
    bool FRunning = false;
};

class TWorkerPool {
public:
    // One worker fewer than the hardware's threads: the thread that hands out work works too.
    static TWorkerPool& Shared();

    explicit TWorkerPool(unsigned Workers);
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;
    ~TWorkerPool();

    unsigned Workers() const { return unsigned(FThreads.size()); }
    // The task must stay alive until Withdraw has returned.
    void Submit(TPoolTask& Task);
    // Removes the task if no worker has taken it yet, else waits until its run has ended.
    void Withdraw(TPoolTask& Task);

private:
    void Work();

    std::mutex FLock;
    std::condition_variable FQueueChanged;
    std::condition_variable FRunEnded;
    std::deque<TPoolTask*> FQueue;
    bool FClosing = false;
    std::vector<std::thread> FThreads;
};

// The hardware's threads, at least 1.
unsigned HardwareThreads();
