#include "codec/deflate/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <memory>

namespace {

// Guards starting the shared pool; a plain pthread mutex, so that it has no destructor and a
// fork can hold it across (pthread_atfork below).
pthread_mutex_t SharedLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<TWorkerPool*> SharedPool{nullptr};
TWorkerPool* AbandonedPools = nullptr;

void LockShared() noexcept {
    pthread_mutex_lock(&SharedLock);
}
void UnlockShared() noexcept {
    pthread_mutex_unlock(&SharedLock);
}

} // namespace

// The child has none of the parent's workers: it leaves their pool alone, never destroying
// it, and starts its own on its next save.
void ForgetSharedPoolInChild() noexcept {
    if (TWorkerPool* Old = SharedPool.load()) {
        Old->FAbandoned = AbandonedPools;
        AbandonedPools = Old;
        SharedPool.store(nullptr);
    }
    UnlockShared();
}

unsigned HardwareThreads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

TWorkerPool* TWorkerPool::Shared() noexcept {
    return SharedWith(HardwareThreads() - 1);
}

TWorkerPool* TWorkerPool::SharedWith(unsigned Wanted) noexcept {
    Wanted = std::min(Wanted, HardwareThreads() - 1);
    TWorkerPool* Pool = SharedPool.load(std::memory_order_acquire);
    if (Pool != nullptr && Pool->Workers() >= Wanted)
        return Pool;
    static const bool ForkHandlersSet =
        pthread_atfork(LockShared, UnlockShared, ForgetSharedPoolInChild) == 0;
    if (!ForkHandlersSet)
        return nullptr; // a child could not tell the parent's workers from its own
    LockShared();
    Pool = SharedPool.load();
    if (Pool == nullptr) {
        try {
            // Never destroyed: a save still running when the process exits keeps its workers.
            Pool = std::make_unique<TWorkerPool>(0).release();
            SharedPool.store(Pool, std::memory_order_release);
        } catch (...) {
        }
    }
    UnlockShared();
    if (Pool != nullptr)
        Pool->Grow(Wanted);
    return Pool;
}

TWorkerPool* TWorkerPool::SharedIfStarted() {
    return SharedPool.load();
}

TWorkerPool::TWorkerPool(unsigned Workers) {
    Grow(Workers);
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

void TWorkerPool::Grow(unsigned Workers) noexcept {
    std::lock_guard<std::mutex> Hold(FGrowLock);
    FWanted = std::max(FWanted, Workers);
    // Either failure leaves the workers started so far; the submitters work anyway.
    try {
        FThreads.reserve(FWanted);
        while (FThreads.size() < FWanted) {
            FThreads.emplace_back([this] { Work(); });
            FStarted.store(unsigned(FThreads.size()));
        }
    } catch (...) {
    }
}

unsigned TWorkerPool::IdleWorkers() {
    std::lock_guard<std::mutex> Hold(FLock);
    return FIdle;
}

void TWorkerPool::Submit(TPoolTask& Task) noexcept {
    {
        std::lock_guard<std::mutex> Hold(FLock);
        if (Task.FQueued)
            return;
        if (Task.FRunning) {
            Task.FAgain = true;
            return;
        }
        Append(Task);
    }
    FQueueChanged.notify_one();
}

void TWorkerPool::Append(TPoolTask& Task) noexcept {
    Task.FQueued = true;
    Task.FPrev = FTail;
    Task.FNext = nullptr;
    (FTail != nullptr ? FTail->FNext : FHead) = &Task;
    FTail = &Task;
}

void TWorkerPool::Unlink(TPoolTask& Task) noexcept {
    (Task.FPrev != nullptr ? Task.FPrev->FNext : FHead) = Task.FNext;
    (Task.FNext != nullptr ? Task.FNext->FPrev : FTail) = Task.FPrev;
    Task.FPrev = Task.FNext = nullptr;
    Task.FQueued = false;
}

void TWorkerPool::Withdraw(TPoolTask& Task) noexcept {
    std::unique_lock<std::mutex> Hold(FLock);
    if (Task.FQueued)
        Unlink(Task);
    Task.FAgain = false;
    FRunEnded.wait(Hold, [&] { return !Task.FRunning; });
}

void TWorkerPool::Work() {
    std::unique_lock<std::mutex> Hold(FLock);
    for (;;) {
        ++FIdle;
        FQueueChanged.wait(Hold, [this] { return FClosing || FHead != nullptr; });
        --FIdle;
        if (FHead == nullptr)
            return;
        TPoolTask* Task = FHead;
        Unlink(*Task);
        Task->FRunning = true;
        Hold.unlock();
        Task->Run();
        Hold.lock();
        Task->FRunning = false;
        if (Task->FAgain) {
            Task->FAgain = false;
            Append(*Task);
        }
        // Every waiter: each withdraws a task of its own.
        FRunEnded.notify_all();
    }
}
