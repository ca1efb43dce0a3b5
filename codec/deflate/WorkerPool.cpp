#include "codec/deflate/WorkerPool.h"

#include <algorithm>
#include <system_error>

unsigned HardwareThreads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

TWorkerPool& TWorkerPool::Shared() {
    static TWorkerPool Pool(HardwareThreads() - 1);
    return Pool;
}

TWorkerPool::TWorkerPool(unsigned Workers) {
    FThreads.reserve(Workers);
    // A system that refuses more threads leaves fewer workers; the submitters work anyway.
    try {
        for (unsigned I = 0; I < Workers; ++I)
            FThreads.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
    }
}

TWorkerPool::~TWorkerPool() {
    {
        std::lock_guard<std::mutex> Hold(FLock);
        FClosing = true;
    }
    FQueueChanged.notify_all();
    for (std::thread& T : FThreads)
        T.join();
}

void TWorkerPool::Submit(TPoolTask& Task) {
    {
        std::lock_guard<std::mutex> Hold(FLock);
        Task.FQueued = true;
        FQueue.push_back(&Task);
    }
    FQueueChanged.notify_one();
}

void TWorkerPool::Withdraw(TPoolTask& Task) {
    std::unique_lock<std::mutex> Hold(FLock);
    if (Task.FQueued) {
        FQueue.erase(std::find(FQueue.begin(), FQueue.end(), &Task));
        Task.FQueued = false;
    }
    FRunEnded.wait(Hold, [&] { return !Task.FRunning; });
}

void TWorkerPool::Work() {
    std::unique_lock<std::mutex> Hold(FLock);
    for (;;) {
        FQueueChanged.wait(Hold, [this] { return FClosing || !FQueue.empty(); });
        if (FQueue.empty())
            return;
        TPoolTask* Task = FQueue.front();
        FQueue.pop_front();
        Task->FQueued = false;
        Task->FRunning = true;
        Hold.unlock();
        Task->Run();
        Hold.lock();
        Task->FRunning = false;
        FRunEnded.notify_all();
    }
}
