#!/usr/bin/env bash
# Builds the benchmarks (Release), runs every bench_* program with repetitions and writes the
# medians, with each one's ratio to the baseline of its program, into bench/README.md.
#
#   bench/run.sh                 5 repetitions per benchmark
#   REPETITIONS=9 bench/run.sh   more, on a noisy machine
#   BUILD_DIR=... bench/run.sh   another build folder (default: build-bench in the source tree)
#   BENCH_ARGS=... bench/run.sh  further options for every program (e.g. a filter)
#
# The reference images for bench_corpus come from PNGIMAGE_CORPUS when set.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${BUILD_DIR:-$root/build-bench}"
repetitions="${REPETITIONS:-5}"
results="$build/bench-results"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPNGIMAGE_BUILD_BENCH=ON -DPNGIMAGE_BUILD_VIEWER=OFF -DPNGIMAGE_BUILD_TESTS=OFF \
    -DPNGIMAGE_BUILD_EXAMPLES=OFF -DPNGIMAGE_BUILD_FUZZ=OFF -DPNGIMAGE_SANITIZE=OFF >/dev/null
cmake --build "$build" >/dev/null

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
        --benchmark_report_aggregates_only=true \
        --benchmark_out="$results/$name.json" --benchmark_out_format=json \
        ${BENCH_ARGS:-} >/dev/null 2>"$results/$name.log"
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" "$here/README.md" "$repetitions" "$load_before" "$load_after" <<'EOF'
import json, os, platform, subprocess, sys, datetime

results, readme, repetitions, load_before, load_after = sys.argv[1:]

def lscpu(field):
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        key, _, value = line.partition(":")
        if key.strip() == field:
            return value.strip()
    return "?"

def read(path, default="?"):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default

# The baseline of each program: the plain library call or the copy that the codec's own
# operation is held against. For decoding, a second column holds the plain decode into a
# fresh buffer from the codec's own allocator, which shows what the decode itself costs.
BASELINES = ("PlainLibpng", "CorpusPlainLibpng", "Memcpy", "PlainLibpngWrite", "LibpngWrite")
SECOND = ("PlainLibpngFreshPixelBuffer",)
ORDER = ("PlainLibpng", "PlainLibpngFreshBuffer", "PlainLibpngFreshPixelBuffer", "PngImageReload",
         "PngImageFresh", "Libspng", "StbImage", "QtLoadFromData", "CorpusPlainLibpng",
         "CorpusPngImage", "Memcpy", "DrawToBitmap", "DrawToBitmapPortable")

def family_and_case(run_name):
    parts = [p for p in run_name.split("/") if p not in ("real_time", "process_time")]
    return parts[0], "/".join(parts[1:])

def rank(family):
    return (ORDER.index(family) if family in ORDER else len(ORDER), family)

UNITS = {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}

def table(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") not in ("median", "cv"):
            continue
        family, case = family_and_case(b["run_name"])
        r = rows.setdefault((family, case), {"label": b.get("label", "")})
        if b["aggregate_name"] == "median":
            r.update(median=b["real_time"], unit=b["time_unit"], files=b.get("files"))
        else:
            r["cv"] = b["real_time"] * 100  # the cv aggregate is a fraction
    families = sorted({f for f, _ in rows}, key=rank)
    cases = sorted({c for _, c in rows})
    baseline = next((f for f in families if f in BASELINES), families[0] if families else None)
    second = next((f for f in families if f in SECOND), None)
    head = "| benchmark | case | median | cv | ratio to %s |" % baseline
    rule = "|---|---|---:|---:|---:|"
    if second:
        head += " ratio to %s |" % second
        rule += "---:|"
    out = [head, rule]
    for case in cases:
        base = rows.get((baseline, case), {}).get("median")
        base2 = rows.get((second, case), {}).get("median") if second else None
        for family in families:
            r = rows.get((family, case))
            if r is None or "median" not in r:
                continue
            what = case + (" (%s)" % r["label"] if r["label"] else "")
            median = "%.3f %s" % (r["median"], r["unit"])
            if r.get("files"):
                median += ", %.1f us per file" % (r["median"] * UNITS[r["unit"]] / r["files"])
            line = "| %s | %s | %s | %.1f %% | %s |" % (
                family, what, median, r.get("cv", 0), "%.3f" % (r["median"] / base) if base else "-")
            if second:
                line += " %s |" % ("%.3f" % (r["median"] / base2) if base2 else "-")
            out.append(line)
    return out, data.get("context", {})

sections, context = [], {}
for name in sorted(os.listdir(results)):
    if name.endswith(".json"):
        lines, context = table(os.path.join(results, name))
        sections.append("### %s\n\n%s\n" % (name[:-5], "\n".join(lines)))

machine = [
    "- CPU: %s, %s logical CPUs (%s cores per socket, %s threads per core)" % (
        lscpu("Model name"), lscpu("CPU(s)"), lscpu("Core(s) per socket"), lscpu("Thread(s) per core")),
    "- Kernel: %s %s; transparent huge pages: %s (defrag %s)" % (
        platform.system(), platform.release(),
        read("/sys/kernel/mm/transparent_hugepage/enabled"),
        read("/sys/kernel/mm/transparent_hugepage/defrag")),
    "- Load average (1, 5, 15 min) before the run: %s; after: %s" % (load_before, load_after),
    "- Google Benchmark%s; %s repetitions of each benchmark, interleaved at random; real time" % (
        " (the packaged library reports itself as a debug build; the programs are Release)"
        if context.get("library_build_type") == "debug" else "", repetitions),
    "- Run on %s" % datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
]

text = """# Benchmarks

Produced by `bench/run.sh`; do not edit by hand. Each program runs every benchmark with
repetitions; the tables give the median real time, the coefficient of variation over the
repetitions and the ratio of the median to the baseline of the same case in the same run.

Targets: decoding and encoding at most 3 % slower than plain libpng (ratio 1.03 or less);
`DrawToBitmap` at most 2 x `Memcpy` with 3 channels and 3 x with 4 channels.

## Machine

@MACHINE@

## What is measured

- `bench_decode`: 4096 x 4096 images made by the program (photo-like RGB and RGBA with
  varying alpha, an 8-bit palette image, 16-bit grey, Adam7 RGB), decoded from the same
  bytes in memory. `PlainLibpng` is libpng with the codec's transformations into rows kept
  from one decode to the next: the floor for any decoder built on libpng.
  `PlainLibpngFreshBuffer` takes a fresh heap buffer every time, `PlainLibpngFreshPixelBuffer`
  a fresh one from the codec's pixel buffer allocator. `PngImageReload` reloads one image
  object from a memory stream; `PngImageFresh` uses a new object for every decode, as the
  picture class does. libspng, stb_image and Qt decode into their nearest formats: libspng
  RGB8 or RGBA8 and, for 16-bit grey, the stored samples; stb_image the stored channel
  count; Qt RGB32, ARGB32, Indexed8 and Grayscale16. Those that keep palette indices or
  one grey channel write a third of the bytes the codec writes for the same input.
- `bench_corpus`: every reference image that decodes, one loop per iteration, with
  `ExpandToRGB` set (`expand:1`) and clear (`expand:0`); the per-file cost is the median
  divided by the number of files.
- `bench_render`: `DrawToBitmap` beside a `memcpy` of the same bytes.
- `bench_encode`: `SaveToStream` beside a plain libpng write with the same level and filters.

## Where the time goes

- Large images: inflating takes two thirds or more of every decode (perf). A fresh buffer of
  48 to 96 MB costs one page fault per 4 KiB on first touch, about 10 % of a decode
  (`PlainLibpngFreshBuffer` against `PlainLibpng`). The codec maps buffers of 4 MiB and more
  on 2 MiB boundaries with `MADV_HUGEPAGE` where the kernel offers transparent huge pages,
  which removes that cost and, with fewer TLB misses, makes the decode faster than libpng
  into kept rows of small pages (`PlainLibpngFreshPixelBuffer`). Keeping the buffer on a
  reload of the same size would save only the zeroing of a few dozen huge pages, within the
  noise, so the image object frees and allocates as before.
- Palette expansion and grey-to-RGB take 10 to 15 % of a decode in libpng's byte loops; the
  codec does them as a libpng user transformation storing whole pixels, bit-identical to
  libpng's own on every reference image and on built fixtures (tests/test_decode_corpus.cpp,
  tests/test_decode_fastpath.cpp). Images with transparency keep libpng's own expansion.
- Small files: about 95 % of the corpus loop is libpng building its gamma tables
  (`png_build_16bit_table`, one `pow` per entry, 65,536 entries for a 16-bit image with a
  gAMA chunk; 33 of the reference images are such), in the plain decode just as in the
  codec. libpng builds them inside `png_read_update_info` on every decode and has no way to
  share them between decodes, so the codec leaves this alone.

## Results

@SECTIONS@"""
text = text.replace("@MACHINE@", "\n".join(machine)).replace("@SECTIONS@", "\n".join(sections))

with open(readme, "w") as f:
    f.write(text)
EOF
echo "wrote $here/README.md" >&2
