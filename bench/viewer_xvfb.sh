#!/usr/bin/env bash
# The viewer as a user drives it, under Xvfb with a window manager, beside a minimal Qt viewer
# (bench/viewer_peer.cpp, a label in a scroll area): the CPU time of a wheel step over a
# 10000 x 10000 picture, the peak memory with a 4000 x 3000 photo, and the resident memory
# after the big picture is replaced by a 1 x 1 one against a fresh start that shows only the
# 1 x 1 one. The viewer loads through its dialog, as typed by xdotool. Not a timed test: the
# figures go into bench/README.md.
#
# Usage: bench/viewer_xvfb.sh [VIEWER [PEER]]
#   defaults: build-bench/app/pngviewer and build-bench/bench/viewer_peer, built here
#   STEPS=50 wheel steps per measurement (default 40)
# Needs Xvfb, openbox, xdotool and python3 (scripts/install-deps.sh bench).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
steps=${STEPS:-40}
tick_ms=$((1000 / $(getconf CLK_TCK)))

build_default() {
    "$root/scripts/install-deps.sh" viewer bench
    cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPNGIMAGE_BUILD_BENCH=ON -DPNGIMAGE_BUILD_VIEWER=ON -DPNGIMAGE_BUILD_TESTS=OFF \
        -DPNGIMAGE_BUILD_EXAMPLES=OFF -DPNGIMAGE_BUILD_FUZZ=OFF -DPNGIMAGE_SANITIZE=OFF >/dev/null
    cmake --build "$root/build-bench" -j"${JOBS:-4}" --target pngviewer viewer_peer >/dev/null
}

# CPU time of a process so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

# Waits until the process has used no CPU for a second (a load or the paints have ended).
wait_idle() {
    local pid=$1 last now quiet=0
    last=$(cpu_ticks "$pid")
    while [ $quiet -lt 4 ]; do
        sleep 0.25
        now=$(cpu_ticks "$pid")
        if [ "$now" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; fi
        last=$now
    done
}

window_of() { # pid, title
    local id
    for _ in $(seq 100); do
        id=$(xdotool search --all --pid "$1" --name "^$2\$" 2>/dev/null | head -n 1 || true)
        [ -n "$id" ] && { echo "$id"; return; }
        sleep 0.1
    done
    echo "no window \"$2\" of process $1" >&2
    exit 1
}

# Starts the viewer in the pictures' folder, sized as the peer's window; prints its pid.
start_viewer() {
    (cd "$dir" && exec "$viewer") >/dev/null 2>&1 &
    local pid=$! win
    win=$(window_of $pid Form1)
    xdotool windowsize --sync "$win" 1000 750
    wait_idle $pid
    echo $pid
}

# Loads a picture through Button1 and the dialog, typing its name.
viewer_load() { # pid, file
    local win
    win=$(window_of "$1" Form1)
    xdotool windowactivate --sync "$win" 2>/dev/null || true
    xdotool mousemove --window "$win" 45 16 click 1
    sleep 1.0
    xdotool type --delay 2 "$dir/$2"
    xdotool key Return
    sleep 0.5
    wait_idle "$1"
}

start_peer() { # file
    "$peer" "$dir/$1" >/dev/null 2>&1 &
    local pid=$! win
    win=$(window_of $pid Peer)
    xdotool windowsize --sync "$win" 1000 750
    wait_idle $pid
    echo $pid
}

# Milliseconds of CPU per wheel step over the window's middle.
wheel_ms() { # pid, title
    local win before after
    win=$(window_of "$1" "$2")
    xdotool mousemove --window "$win" 500 400
    before=$(cpu_ticks "$1")
    xdotool click --repeat "$steps" --delay 60 5
    wait_idle "$1"
    after=$(cpu_ticks "$1")
    awk -v t=$((after - before)) -v n="$steps" -v ms="$tick_ms" 'BEGIN {printf "%.2f", t * ms / n}'
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

xvfb="" wm="" dir=""
stop_all() {
    [ -z "$wm" ] || stop "$wm"
    [ -z "$xvfb" ] || stop "$xvfb"
    [ -z "$dir" ] || rm -rf "$dir"
}

main() {
    if [ $# -ge 1 ]; then
        viewer=$(realpath "$1")
        peer=$(realpath "${2:-$root/build-bench/bench/viewer_peer}")
    else
        build_default
        viewer=$root/build-bench/app/pngviewer
        peer=$root/build-bench/bench/viewer_peer
    fi
    dir=$(mktemp -d)
    trap stop_all EXIT

    python3 - "$dir" <<'PY'
import struct, sys, zlib

def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

def write(name, width, height, row):
    z = zlib.compressobj(1)
    parts = [z.compress(b"\0" + row(y)) for y in range(height)]
    parts.append(z.flush())
    with open(f"{sys.argv[1]}/{name}", "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b""))

def pattern(width, seed):
    # Rows cut from one long run of varied bytes, shifted from row to row.
    run = bytes(((i * 7) ^ (i >> 5) ^ seed) & 255 for i in range(3 * width + 3 * 512))
    return lambda y: run[3 * (y % 512): 3 * (y % 512) + 3 * width]

write("photo.png", 4000, 3000, pattern(4000, 0x5A))
write("huge.png", 10000, 10000, pattern(10000, 0x33))
write("dot.png", 1, 1, lambda y: b"\x80\x40\x20")
PY

    exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null)
    xvfb=$!
    read -r display <&3
    export DISPLAY=:$display
    openbox >/dev/null 2>&1 &
    wm=$!
    sleep 1

    local pid ours theirs
    # Wheel steps over the 10000 x 10000 picture.
    pid=$(start_viewer); viewer_load "$pid" huge.png
    ours=$(wheel_ms "$pid" Form1); stop "$pid"
    pid=$(start_peer huge.png)
    theirs=$(wheel_ms "$pid" Peer); stop "$pid"
    echo "wheel step over 10000 x 10000: viewer $ours ms CPU, peer $theirs ms CPU" \
        "($(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}') x)"

    # Peak with the photo.
    pid=$(start_viewer); viewer_load "$pid" photo.png
    ours=$(status_kb "$pid" VmHWM); stop "$pid"
    pid=$(start_peer photo.png)
    theirs=$(status_kb "$pid" VmHWM); stop "$pid"
    echo "peak with 4000 x 3000: viewer $((ours / 1024)) MB, peer $((theirs / 1024)) MB" \
        "($(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}') x)"

    # Resident after the big picture gives way to a 1 x 1 one, against a fresh start.
    pid=$(start_viewer); viewer_load "$pid" huge.png; viewer_load "$pid" dot.png
    ours=$(status_kb "$pid" VmRSS); stop "$pid"
    pid=$(start_viewer); viewer_load "$pid" dot.png
    theirs=$(status_kb "$pid" VmRSS); stop "$pid"
    echo "resident with 1 x 1 after 10000 x 10000: $((ours / 1024)) MB," \
        "fresh start with 1 x 1: $((theirs / 1024)) MB (+$(((ours - theirs) / 1024)) MB)"
}

main "$@"
