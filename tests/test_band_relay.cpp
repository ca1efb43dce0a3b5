// The relay of bands between the thread that offers them and a worker: each band done once,
// in order, with what the offering thread wrote before the offer seen and what the band wrote
// seen after Complete; bands nobody started done by Complete; a worker that gives its thread
// back between offers, and takes them up again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "codec/deflate/BandRelay.h"
#include "codec/deflate/WorkerPool.h"
#include "support/Noise.h"
#include "support/WaitFor.h"

namespace {

// Two slots used as the decoder uses them: band N is written into slot N % 2, offered, and
// the slot is written again only after Complete(N + 1).
class TRecorder final : public TBandWork {
public:
    void DoBand(uint64_t Band) noexcept override {
        const TSlot& Slot = Slots[Band & 1];
        Order.push_back(Band);
        Wrong += Slot.Band != Band || Slot.Payload != Band * 2654435761u;
        Results[Band & 1] = Band + 1;
        if (std::this_thread::get_id() != Offerer)
            ++ByWorker;
        Done.store(Band + 1);
    }

    struct TSlot {
        uint64_t Band = ~uint64_t(0);
        uint64_t Payload = 0;
    };
    TSlot Slots[2];
    uint64_t Results[2] = {};
    std::vector<uint64_t> Order; // written by one thread at a time, as bands are
    uint64_t Wrong = 0;
    uint64_t ByWorker = 0;
    std::atomic<uint64_t> Done{0};
    std::thread::id Offerer = std::this_thread::get_id();
};

struct TOfferWait {
    explicit TOfferWait(unsigned Microseconds)
        : Saved(TBandRelay::SetOfferWaitMicroseconds(Microseconds)) {}
    ~TOfferWait() { TBandRelay::SetOfferWaitMicroseconds(Saved); }
    unsigned Saved;
};

// Offers and completes Bands bands the way the decoder does, with a pause of up to MaxPause
// microseconds (random) after each offer; AtOnce: each offered band is needed right away, so
// that the offering thread and the worker reach for it together.
void Relay(TWorkerPool& Pool, TRecorder& Work, uint64_t Bands, unsigned MaxPause, bool AtOnce) {
    TBandRelay Relay(Pool, Work);
    TNoise Noise(17);
    for (uint64_t Band = 0; Band < Bands; ++Band) {
        // Filled while the band before may be in work: the one before that is done.
        Work.Slots[Band & 1] = {Band, Band * 2654435761u};
        Relay.Complete(Band);
        if (Band > 0) {
            EXPECT_EQ(Work.Results[(Band - 1) & 1], Band);
        }
        Relay.Offer(Band + 1);
        if (AtOnce)
            Relay.Complete(Band + 1);
        if (MaxPause > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(Noise.Next() % MaxPause));
    }
    Relay.Complete(Bands);
}

TEST(BandRelay, EachBandOnceInOrderWithItsData) {
    struct TCase {
        unsigned Workers, OfferWait, MaxPause;
        uint64_t Bands;
        bool AtOnce;
    };
    // No worker; a worker that waits long; one that gives its thread back at once; pauses
    // around the wait, so that offers meet a worker as it stops looking; bands needed as soon
    // as offered.
    const TCase Cases[] = {{0, 200, 0, 2000, false},  {1, 200, 0, 20000, false},
                           {1, 0, 0, 20000, false},   {1, 1, 3, 5000, false},
                           {2, 5, 10, 5000, false},   {1, 200, 300, 300, false},
                           {1, 200, 0, 100000, true}, {3, 1, 0, 100000, true}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Workers) + " workers, waiting " +
                     std::to_string(C.OfferWait) + " us, pauses to " + std::to_string(C.MaxPause) +
                     (C.AtOnce ? ", needed at once" : ""));
        TOfferWait Wait(C.OfferWait);
        TWorkerPool Pool(C.Workers);
        TRecorder Work;
        Work.Order.reserve(C.Bands);
        Relay(Pool, Work, C.Bands, C.MaxPause, C.AtOnce);
        ASSERT_EQ(Work.Order.size(), C.Bands);
        for (uint64_t Band = 0; Band < C.Bands; ++Band)
            ASSERT_EQ(Work.Order[Band], Band);
        EXPECT_EQ(Work.Wrong, 0u);
        if (C.Workers == 0) {
            EXPECT_EQ(Work.ByWorker, 0u);
        }
    }
}

// An offered band is the worker's: the offering thread does not need to wait for it to
// get done, and a worker that gave its thread back takes the next offer up again.
TEST(BandRelay, TheWorkerDoesOfferedBands) {
    TOfferWait Wait(50);
    TWorkerPool Pool(1);
    TRecorder Work;
    {
        TBandRelay Relay(Pool, Work);
        for (uint64_t Band = 0; Band < 20; ++Band) {
            Work.Slots[Band & 1] = {Band, Band * 2654435761u};
            Relay.Offer(Band + 1);
            ASSERT_TRUE(WaitFor([&] { return Work.Done.load() == Band + 1; }));
            // The worker stops looking and goes back to the pool between offers.
            if (Band % 5 == 4) {
                ASSERT_TRUE(WaitFor([&] { return Pool.IdleWorkers() == 1; }));
            }
        }
        Relay.Complete(20);
    }
    EXPECT_EQ(Work.ByWorker, 20u);
    EXPECT_EQ(Work.Wrong, 0u);
}

// Bands never offered are done by Complete; a relay that ends with an offer nobody took
// leaves it undone and returns, with its worker looking for offers or not.
TEST(BandRelay, CompleteDoesWhatNobodyStarted) {
    TOfferWait Wait(100000); // the worker looks for a long time
    TWorkerPool Pool(1);
    TRecorder Work;
    {
        TBandRelay Relay(Pool, Work);
        Work.Slots[0] = {0, 0};
        Work.Slots[1] = {1, 2654435761u};
        Relay.Complete(2);
        EXPECT_EQ(Work.ByWorker, 0u);
        Work.Slots[0] = {2, uint64_t(2) * 2654435761u};
        Relay.Offer(3);
        ASSERT_TRUE(WaitFor([&] { return Work.Done.load() == 3; }));
    } // the worker is still looking: the relay's end stops it
    TWorkerPool Busy(0);
    TRecorder Left;
    {
        TBandRelay Relay(Busy, Left);
        Relay.Offer(1);
    }
    EXPECT_EQ(Work.Order, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(Work.Wrong, 0u);
    EXPECT_TRUE(Left.Order.empty());
}

} // namespace
