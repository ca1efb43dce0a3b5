#!/usr/bin/env bash
# Installs what is missing, builds the viewer with its test image and starts it in the caller's
# folder, on the file given, if any. Usage: scripts/run-viewer.sh [FILE]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh" viewer
# Every option is given, so a folder configured otherwise before still has the viewer.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPNGIMAGE_SANITIZE=OFF -DPNGIMAGE_BUILD_VIEWER=ON -DPNGIMAGE_BUILD_TESTS=OFF \
    -DPNGIMAGE_BUILD_EXAMPLES=ON -DPNGIMAGE_BUILD_BENCH=OFF -DPNGIMAGE_BUILD_FUZZ=OFF >/dev/null
cmake --build "$root/build" --target pngviewer

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "pngviewer is built ($root/build/app/pngviewer), but no display is available:" >&2
    echo "set DISPLAY (X11) or WAYLAND_DISPLAY, or run it under xvfb-run." >&2
    exit 1
fi
exec "$root/build/app/pngviewer" "$@"
