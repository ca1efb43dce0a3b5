#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the build under AddressSanitizer and
# UndefinedBehaviorSanitizer, valgrind's memcheck over the plain build, a short fuzz run, and
# last the plain build's tests, whose summary closes the output.
# Environment: PNGIMAGE_JOBS parallel jobs (default: every core); PNGIMAGE_FUZZ_SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh tests
jobs=${PNGIMAGE_JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen

# Every option is given, so a folder configured otherwise before (by run-viewer.sh, or by
# hand) still builds every test; ctest fails where it finds none.
options=(-DPNGIMAGE_BUILD_TESTS=ON -DPNGIMAGE_BUILD_VIEWER=ON -DPNGIMAGE_BUILD_EXAMPLES=ON
         -DPNGIMAGE_BUILD_BENCH=OFF -DPNGIMAGE_BUILD_FUZZ=OFF)

echo "== plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPNGIMAGE_SANITIZE=OFF \
    "${options[@]}" >/dev/null
cmake --build build -j "$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPNGIMAGE_SANITIZE=ON \
    "${options[@]}" >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"

echo "== valgrind memcheck"
scripts/valgrind-tests.sh build

echo "== short fuzz run"
fuzz/run.sh "${PNGIMAGE_FUZZ_SECONDS:-120}"

echo "== plain build tests"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
