#pragma once
// Bands of work done one after the other, each either by a worker of a pool or by the thread
// that offers them, whichever takes it first. While offers follow each other closely the
// worker waits a little for the next one instead of giving its thread back, so a hand-over
// costs no system call; a band no worker has started by the time it is needed is done by the
// thread that needs it, so a slow wake-up never holds it up.

#include <atomic>
#include <cstdint>

#include "codec/deflate/WorkerPool.h"

class TBandWork {
public:
    // Bands come in order, one at a time, on the worker or on the offering thread.
    virtual void DoBand(uint64_t Band) noexcept = 0;

protected:
    TBandWork() = default;
    TBandWork(const TBandWork&) = delete;
    TBandWork& operator=(const TBandWork&) = delete;
    ~TBandWork() = default;
};

class TBandRelay final : private TPoolTask {
public:
    // Work must outlive the relay.
    TBandRelay(TWorkerPool& Pool, TBandWork& Work) : FPool(Pool), FWork(Work) {}
    TBandRelay(const TBandRelay&) = delete;
    TBandRelay& operator=(const TBandRelay&) = delete;
    // Bands offered and not started are left undone.
    ~TBandRelay();

    // Bands below Bands may be done from now on. Offers come from one thread, never fewer.
    void Offer(uint64_t Bands) noexcept;
    // Every band below Bands (offered or not) is done once this returns.
    void Complete(uint64_t Bands) noexcept;

    // Test hook: how long a worker waits for the next offer, and how long the offering
    // thread waits for a band the worker is doing before it sleeps between looks. Returns
    // the previous wait for offers.
    static unsigned SetOfferWaitMicroseconds(unsigned Microseconds);

private:
    void Run() noexcept override;
    // Claims and does the next band below Limit, when no other is in progress.
    bool TryBand(uint64_t Limit) noexcept;

    TWorkerPool& FPool;
    TBandWork& FWork;
    std::atomic<uint64_t> FOffered{0};
    std::atomic<uint64_t> FClaimed{0};
    std::atomic<uint64_t> FDone{0};
    std::atomic<bool> FActive{false}; // a worker runs the relay, or is about to look again
    std::atomic<bool> FStopping{false};
};
