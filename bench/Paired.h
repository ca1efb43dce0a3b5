#pragma once
// Paired measurement on a shared machine: every iteration runs each method once, in an order
// shuffled anew, and times each on its own. One Google Benchmark repetition therefore gives
// every method's time under the same load, and so the ratio of two methods within it; the
// median over repetitions of those ratios is the headline figure (bench/run.sh).
//
// One counter per method: its mean time per call in milliseconds over the repetition.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace paired {

struct TMethod {
    std::string Name;
    std::function<void()> Run;
};

// WarmUp runs every method once before timing, for their first-use work; methods that take
// seconds each may skip it.
inline void Measure(benchmark::State& State, const std::vector<TMethod>& Methods,
                    bool WarmUp = true) {
    const size_t Count = Methods.size();
    std::vector<double> Seconds(Count, 0.0);
    std::vector<size_t> Order(Count);
    std::iota(Order.begin(), Order.end(), size_t(0));
    // Seeded per repetition, so repetitions differ in order but a run can be repeated.
    static uint32_t Seed = 0x5EED;
    std::mt19937 Random(Seed++);
    if (WarmUp) // outside the timing
        for (const TMethod& M : Methods)
            M.Run();
    for (auto _ : State) {
        std::shuffle(Order.begin(), Order.end(), Random);
        for (size_t I : Order) {
            const auto Start = std::chrono::steady_clock::now();
            Methods[I].Run();
            const auto End = std::chrono::steady_clock::now();
            Seconds[I] += std::chrono::duration<double>(End - Start).count();
        }
    }
    const double Calls = double(State.iterations());
    for (size_t I = 0; I < Count; ++I)
        State.counters[Methods[I].Name] = Seconds[I] / Calls * 1e3;
}

} // namespace paired
