#!/usr/bin/env bash
# Runs every test program of a build folder under valgrind's memcheck: any memory error, any
# definite or indirect leak, and any failing test is a failure. The Qt window tests (tests/gui)
# are left out: Qt and its font and platform plug-ins report their own allocations, which
# would drown ours; the codec and the stand-ins they use are covered by the other programs.
# Usage: scripts/valgrind-tests.sh BUILD_DIR   (a build without PNGIMAGE_SANITIZE)
# Environment: VALGRIND_JOBS programs at a time (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)
jobs=${VALGRIND_JOBS:-4}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
if grep -q '^PNGIMAGE_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "$build is built with the sanitizers, which valgrind cannot run" >&2
    exit 2
fi

# Heavy cases that add minutes under valgrind and nothing new: a gtest filter per program.
declare -A filters=()

# Programs that replace the global operator new themselves, which memcheck does too: its
# own replacement and the program's inlined delete would not match. AddressSanitizer runs them.
declare -A own_allocator=([test_allocation_failure]=1)

programs=()
for p in "$build"/tests/test_* "$build"/tests/process_*; do
    [ -n "${own_allocator[$(basename "$p")]:-}" ] && continue
    [ -f "$p" ] && [ -x "$p" ] && programs+=("$p")
done
[ ${#programs[@]} -gt 0 ] || { echo "no test programs in $build/tests" >&2; exit 2; }

logs=$build/valgrind
mkdir -p "$logs"
export QT_QPA_PLATFORM=offscreen GTEST_COLOR=no

run_one() {
    local program=$1 name
    name=$(basename "$program")
    local args=()
    [ -n "${filters[$name]:-}" ] && args+=("--gtest_filter=${filters[$name]}")
    local start=$SECONDS status=0
    valgrind --quiet --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
        --suppressions="$root/scripts/valgrind.supp" \
        "$program" "${args[@]}" >"$logs/$name.log" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
        echo "ok      $name ($((SECONDS - start))s)"
    else
        local why="tests failed"
        [ "$status" -eq 99 ] && why="memory errors or leaks"
        echo "FAILED  $name: $why (exit $status); log $logs/$name.log"
        grep -E '^==[0-9]+== (Invalid|Conditional|Use of|Mismatched|[0-9,]+ .*(definitely|indirectly) lost)|\[  FAILED  \]' \
            "$logs/$name.log" | head -n 10
        return 1
    fi
}

echo "valgrind memcheck over ${#programs[@]} test programs, $jobs at a time (tests/gui left out)"
failed=0
running=0
for program in "${programs[@]}"; do
    run_one "$program" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done

if [ "$failed" -ne 0 ]; then
    echo "valgrind memcheck: failures" >&2
    exit 1
fi
echo "valgrind memcheck: clean"
