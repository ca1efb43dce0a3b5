#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the build under AddressSanitizer and
# UndefinedBehaviorSanitizer, valgrind's memcheck over the plain build, a short fuzz run, and
# last the plain build's tests, whose summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh tests
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "== plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPNGIMAGE_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== valgrind memcheck"
scripts/valgrind-tests.sh build

echo "== short fuzz run"
fuzz/run.sh "${PNGIMAGE_FUZZ_SECONDS:-120}"

echo "== plain build tests"
ctest --test-dir build --output-on-failure -j "$jobs"
