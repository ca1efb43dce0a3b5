#!/usr/bin/env bash
# Builds the fuzz targets with clang, makes the seed corpus in the build folder and fuzzes for
# the given number of seconds in all (default 120): half for fuzz_png (small inputs, lowered
# limits), a quarter for fuzz_png_limits (the default limits, inputs up to 4 MiB), the rest
# for fuzz_inflate (the codec's inflater against zlib).
# Exits non-zero on a finding (crash, sanitizer report, leak, out-of-memory or timeout),
# whose input is kept in build-fuzz/fuzz-artifacts. Without clang's libFuzzer it builds the
# replayers instead and only replays the seeds.
#
# Environment: FUZZ_WORKERS (default 4) parallel processes; PNGIMAGE_CORPUS the PngSuite
# folder (default: the build's PNGIMAGE_CORPUS_DIR, as for the tests); FUZZ_BUILD_DIR;
# FUZZ_ENGINE=replay to replay the seeds even where libFuzzer exists.
set -euo pipefail

# All in one function: bash reads it whole before running, so editing this file during a
# long run cannot change what the run does next.
main() {
    cd "$(dirname "$0")/.."
    root=$(pwd)

    seconds=${1:-120}
    workers=${FUZZ_WORKERS:-4}
    build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

    have_libfuzzer() {
        command -v clang++ >/dev/null || return 1
        local probe
        probe=$(mktemp -d)
        printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
            >"$probe/probe.cpp"
        local ok=0
        clang++ -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null || ok=1
        rm -rf "$probe"
        return $ok
    }

    configure() {
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DPNGIMAGE_BUILD_FUZZ=ON -DPNGIMAGE_BUILD_VIEWER=OFF -DPNGIMAGE_BUILD_TESTS=OFF \
            -DPNGIMAGE_BUILD_EXAMPLES=OFF -DPNGIMAGE_BUILD_BENCH=OFF -DPNGIMAGE_SANITIZE=OFF "$@" \
            >/dev/null
    }

    if [ "${FUZZ_ENGINE:-}" != replay ] && have_libfuzzer; then
        engine=libfuzzer
        CC=clang CXX=clang++ configure
        cmake --build "$build" --target fuzz_png fuzz_png_limits fuzz_inflate fuzz_make_seeds \
            fuzz_replay
    else
        engine=replay
        echo "clang with libFuzzer not found: replaying the seeds only" >&2
        configure
        cmake --build "$build" --target fuzz_make_seeds fuzz_replay fuzz_replay_limits \
            fuzz_replay_inflate
    fi

    seeds=$build/fuzz-seeds
    rm -rf "$seeds"
    corpus_source=$("$build/fuzz/fuzz_make_seeds" --corpus-dir)
    "$build/fuzz/fuzz_make_seeds" "$seeds/generated"
    seed_dirs=("$seeds/generated")
    if [ -d "$corpus_source" ]; then
        mkdir -p "$seeds/pngsuite"
        cp "$corpus_source"/*.png "$seeds/pngsuite/"
        seed_dirs+=("$seeds/pngsuite")
    else
        echo "no PngSuite folder at $corpus_source: generated seeds only" >&2
    fi

    if [ "$engine" = replay ]; then
        "$build/fuzz/fuzz_replay" "$seeds" && "$build/fuzz/fuzz_replay_limits" "$seeds" &&
            "$build/fuzz/fuzz_replay_inflate" "$seeds"
        exit $?
    fi

    # Each target's corpus grows across runs; findings land in the artifacts folder.
    artifacts=$build/fuzz-artifacts
    mkdir -p "$artifacts"
    failed=0
    # TARGET CORPUS SECONDS MAX_LEN RSS_LIMIT_MB WORKERS
    fuzz_one() {
        local target=$1 corpus=$build/$2 time=$3 max_len=$4 rss=$5 forks=$6
        local log=$build/$target.log status=0
        mkdir -p "$corpus"
        echo "$target: fuzzing for ${time}s with $forks workers; log in $log"
        "$build/fuzz/$target" -fork="$forks" -max_total_time="$time" -max_len="$max_len" \
            -timeout=30 -rss_limit_mb="$rss" -ignore_crashes=0 -ignore_ooms=0 \
            -ignore_timeouts=0 -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
            "$corpus" "${seed_dirs[@]}" >"$log" 2>&1 || status=$?
        grep -E '^#[0-9]+:' "$log" | tail -n 1 || true
        if [ "$status" -ne 0 ] || grep -qE '^(==[0-9]+==ERROR|SUMMARY: )' "$log"; then
            echo "$target found a problem (exit status $status); see $log and $artifacts" >&2
            grep -E 'ERROR|SUMMARY|Test unit written|finding:' "$log" | head -n 20 >&2 || true
            failed=1
        fi
    }
    # 0 would mean no time limit at all.
    small=$((seconds / 2))
    [ "$small" -ge 1 ] || small=1
    limits=$((seconds / 4))
    [ "$limits" -ge 1 ] || limits=1
    rest=$((seconds - small - limits))
    [ "$rest" -ge 1 ] || rest=1
    fuzz_one fuzz_png fuzz-corpus "$small" 32768 2048 "$workers"
    # An image at the default MaxPixels may take 2 GiB of pixels: fewer workers, more memory.
    fuzz_one fuzz_png_limits fuzz-corpus-limits "$limits" $((4 << 20)) 4096 \
        "$((workers < 2 ? workers : 2))"
    fuzz_one fuzz_inflate fuzz-corpus-inflate "$rest" 65536 2048 "$workers"
    [ "$failed" -eq 0 ] || exit 1
    echo "no findings"
}

main "$@"
