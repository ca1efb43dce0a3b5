#!/usr/bin/env bash
# Peak memory of decoding small files that declare huge images. Makes the files, decodes
# each with pnginfo under /usr/bin/time -v and prints the peak resident size, the exit
# status and the message. Not a timed test: the figures go into bench/README.md.
#
# Usage: bench/peak_memory.sh [PNGINFO]   (default: build/examples/pnginfo)
# Needs python3 (with its zlib module) and GNU time.
set -euo pipefail

main() {
    cd "$(dirname "$0")/.."
    local pnginfo=${1:-build/examples/pnginfo}
    if [ ! -x "$pnginfo" ]; then
        echo "no pnginfo at $pnginfo: build the project first (cmake --build build)" >&2
        exit 2
    fi
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT

    # The bombs: zero rows deflated a row at a time, so making them needs little memory.
    python3 - "$dir" <<'EOF'
import struct, sys, zlib

def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

def ihdr(width, height, depth, colour, interlace):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))

def zero_rows(rows, row_bytes):
    z = zlib.compressobj(9)
    row = bytes(row_bytes + 1)
    out = [z.compress(row) for _ in range(rows)]
    out.append(z.flush())
    return b"".join(out)

def write(name, parts):
    with open(f"{sys.argv[1]}/{name}", "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + b"".join(parts))

# 30000 x 30000 RGBA16, Adam7, ending after the first pass (3750 rows of 3750 pixels).
write("adam7-first-pass.png",
      [ihdr(30000, 30000, 16, 6, 1), chunk(b"IDAT", zero_rows(3750, 3750 * 8))])
# A valid 40000 x 40000 1-bit grey image.
write("one-bit-40000.png",
      [ihdr(40000, 40000, 1, 0, 0), chunk(b"IDAT", zero_rows(40000, 5000)), chunk(b"IEND", b"")])
# At the default limit: 16383 x 16383 RGBA16, Adam7, ending after the first pass.
write("adam7-at-limit-first-pass.png",
      [ihdr(16383, 16383, 16, 6, 1), chunk(b"IDAT", zero_rows(2048, 2048 * 8))])
EOF

    printf '%-30s %9s %12s  %s\n' file bytes "peak RSS" "exit, message"
    local file
    for file in adam7-first-pass.png one-bit-40000.png adam7-at-limit-first-pass.png; do
        local path=$dir/$file status=0
        /usr/bin/time -v "$pnginfo" "$path" >"$dir/out" 2>"$dir/err" || status=$?
        local rss message
        rss=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$dir/err")
        message=$( (grep -v -e '^\s' -e '^Command' "$dir/err" || echo decoded) | head -n 1 |
            sed "s|$dir/||g")
        printf '%-30s %9d %9d KB  %d, %s\n' "$file" "$(stat -c %s "$path")" "$rss" "$status" \
            "$message"
    done
}

main "$@"
