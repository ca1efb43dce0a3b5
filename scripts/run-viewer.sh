#!/usr/bin/env bash
# Installs what is missing, builds the viewer and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh viewer
# Every option is given, so a folder configured otherwise before still has the viewer.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPNGIMAGE_SANITIZE=OFF \
    -DPNGIMAGE_BUILD_VIEWER=ON -DPNGIMAGE_BUILD_TESTS=OFF -DPNGIMAGE_BUILD_EXAMPLES=ON \
    -DPNGIMAGE_BUILD_BENCH=OFF -DPNGIMAGE_BUILD_FUZZ=OFF >/dev/null
cmake --build build --target pngviewer

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "pngviewer is built (build/app/pngviewer), but no display is available:" >&2
    echo "set DISPLAY (X11) or WAYLAND_DISPLAY, or run it under xvfb-run." >&2
    exit 1
fi
exec build/app/pngviewer
