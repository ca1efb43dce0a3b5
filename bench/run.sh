#!/usr/bin/env bash
# Builds the benchmarks (Release), runs every bench_* program with repetitions and writes the
# medians, with each method's ratios to its baselines, into bench/README.md (bench/report.py,
# from the text in bench/README.in.md). Every ratio is the median of the ratios within each
# repetition.
#
#   bench/run.sh                 7 repetitions per benchmark
#   REPETITIONS=11 bench/run.sh  more, on a noisy machine
#   BUILD_DIR=... bench/run.sh   another build folder (default: build-bench in the source tree)
#   BENCH_ARGS=... bench/run.sh  further options for every program (e.g. a filter)
#
# The reference images for bench_corpus come from PNGIMAGE_CORPUS when set.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${BUILD_DIR:-$root/build-bench}"
repetitions="${REPETITIONS:-7}"
results="$build/bench-results"

"$root/scripts/install-deps.sh" bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPNGIMAGE_BUILD_BENCH=ON -DPNGIMAGE_BUILD_VIEWER=OFF -DPNGIMAGE_BUILD_TESTS=OFF \
    -DPNGIMAGE_BUILD_EXAMPLES=OFF -DPNGIMAGE_BUILD_FUZZ=OFF -DPNGIMAGE_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-4}" >/dev/null

mkdir -p "$results"
rm -f "$results"/*.json
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for program in "$build"/bench/bench_*; do
    [ -x "$program" ] || continue
    name="$(basename "$program")"
    echo "running $name" >&2
    # Repetitions of different benchmarks interleave, so a burst of load elsewhere on the
    # machine spreads over all of them instead of landing on one.
    "$program" --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=false \
        --benchmark_out="$results/$name.json" --benchmark_out_format=json \
        ${BENCH_ARGS:-} >/dev/null 2>"$results/$name.log"
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

python3 "$here/report.py" "$results" "$here/README.md" "$repetitions" "$load_before" "$load_after"
echo "wrote $here/README.md" >&2
