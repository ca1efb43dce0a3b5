#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the plain build, the build under
# AddressSanitizer and UndefinedBehaviorSanitizer, valgrind's memcheck and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh tests
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "== plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPNGIMAGE_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -x scripts/valgrind-tests.sh ]; then
    echo "== valgrind memcheck"
    scripts/valgrind-tests.sh build
fi

if [ -x fuzz/run.sh ]; then
    echo "== short fuzz run"
    fuzz/run.sh 120
fi

echo "== summary"
ctest --test-dir build -j "$jobs" 2>&1 | tail -n 3
