#!/usr/bin/env python3
"""Writes bench/README.md from the JSON of a bench/run.sh run and bench/README.in.md.

Side-by-side benchmarks (bench/Paired.h) carry, in each repetition, every method's time as a
counter (milliseconds per call): each ratio is the median over repetitions of the ratio
within the repetition. Separate benchmarks are paired by repetition index instead.

Usage: report.py RESULTS_DIR README REPETITIONS LOAD_BEFORE LOAD_AFTER
"""
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys

# Baselines, in the order of their columns.
BASELINES = ("PlainLibpngFreshPixelBuffer", "PlainLibpngKeptRows", "PlainLibpngNoGamma",
             "Memcpy", "PlainLibpngWrite", "LibpngWrite", "LibpngStdioRead",
             "PngImageThreads1")
UNITS = {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}
NOT_METHODS = ("files",)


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


def case_of(run_name):
    parts = [p for p in run_name.split("/") if p not in ("real_time", "process_time")]
    return parts[0], "/".join(parts[1:])


def cv(values):
    if len(values) < 2:
        return 0.0
    mean = statistics.mean(values)
    return statistics.stdev(values) / mean * 100 if mean else 0.0


def collect(path):
    with open(path) as f:
        data = json.load(f)
    cases, labels, files, threads = {}, {}, {}, {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        family, case = case_of(b["run_name"])
        if "threads:" in b["name"]:
            key = (family, "/".join(p for p in case.split("/") if not p.startswith("threads:")))
            threads.setdefault(key, {}).setdefault(b["threads"], []).append(
                b.get("items_per_second", 0.0))
            labels[key] = b.get("label", "")
            continue
        rep = b.get("repetition_index", 0)
        methods = {k: v * 1e3 for k, v in b.items()
                   if isinstance(v, (int, float)) and k[:1].isupper() and k not in NOT_METHODS}
        if methods:
            key = (family, case)
            for m, t in methods.items():
                cases.setdefault(key, {}).setdefault(m, {})[rep] = t
        else:
            key = ("", case)
            t = b["real_time"] * UNITS[b["time_unit"]]
            cases.setdefault(key, {}).setdefault(family, {})[rep] = t
        labels[key] = b.get("label", "")
        if "files" in b:
            files[key] = b["files"]
    return cases, labels, files, threads, data.get("context", {})


def ratio(times, method, base):
    reps = sorted(set(times[method]) & set(times[base]))
    return statistics.median([times[method][r] / times[base][r] for r in reps])


def fmt_time(us, files=None):
    text = "%.3f ms" % (us / 1e3) if us >= 1000 else "%.2f us" % us
    if files:
        text += ", %.1f us per file" % (us / files)
    return text


def section(path):
    cases, labels, files, threads, context = collect(path)
    out = []
    for key in sorted(cases):
        times = cases[key]
        bases = [b for b in BASELINES if b in times] or [sorted(times)[0]]
        title = " ".join(p for p in (key[0], key[1]) if p)
        if labels.get(key):
            title += " (%s)" % labels[key]
        out.append("**%s**\n" % title)
        out.append("| method | median | cv | " + " | ".join("/ %s" % b for b in bases) + " |")
        out.append("|---|---:|---:|" + "---:|" * len(bases))
        order = sorted(times, key=lambda m: (bases.index(m) if m in bases else len(bases), m))
        for m in order:
            values = list(times[m].values())
            row = "| %s | %s | %.1f %% |" % (
                m, fmt_time(statistics.median(values), files.get(key)), cv(values))
            row += "".join(" %.3f |" % ratio(times, m, b) for b in bases)
            out.append(row)
        out.append("")
    for key in sorted(threads):
        runs = threads[key]
        one = statistics.median(runs[1]) if 1 in runs else None
        out.append("**%s %s on threads** (%s)\n" % (key[0], key[1], labels.get(key, "")))
        out.append("| threads | files per second (median) | scaling | scaling / threads |")
        out.append("|---:|---:|---:|---:|")
        for n in sorted(runs):
            rate = statistics.median(runs[n])
            scale = rate / one if one else 0.0
            out.append("| %d | %.0f | %.2f | %.2f |" % (n, rate, scale, scale / n))
        out.append("")
    return out, context


# The saving table: bench_encode's cases, one row per input and level.
SAVE_THREADS = (("PngImageThreads2", 2), ("PngImageThreads4", 4), ("PngImageThreads8", 8))


def saving(path):
    if not os.path.exists(path):
        return ["(no bench_encode results in this run)"]
    cases, labels = collect(path)[:2]
    out = ["| input | level | libpng | 1 thread / libpng | 2, 4, 8 threads: scaling / N "
           "| all threads | libpng / all threads | size / libpng's |",
           "|---|---:|---:|---:|---:|---:|---:|---:|"]
    rows = []
    for (family, case), times in cases.items():
        if family != "EncodeSideBySide" or "PlainLibpngWrite" not in times:
            continue
        params = dict(p.split(":") for p in case.split("/") if p.count(":") == 1)
        label = labels.get((family, case), "")
        name, _, sizes = label.partition(";")
        size = sizes.split("PngImage ")[1].split(",")[0] if "PngImage " in sizes else "?"
        scaling = ", ".join("%.2f" % (1 / ratio(times, m, "PngImageThreads1") / n)
                            for m, n in SAVE_THREADS)
        rows.append((int(params.get("input", 0)), int(params.get("level", 0)),
                     "| %s | %s | %s | %.3f | %s | %s | %.1f | %s |" % (
                         name, params.get("level", "?"),
                         fmt_time(statistics.median(times["PlainLibpngWrite"].values())),
                         ratio(times, "PngImageThreads1", "PlainLibpngWrite"), scaling,
                         fmt_time(statistics.median(times["PngImageThreadsAll"].values())),
                         1 / ratio(times, "PngImageThreadsAll", "PlainLibpngWrite"), size)))
    return out + [row for _, _, row in sorted(rows)]


def counted(number, noun):
    return "%s %s%s" % (number, noun, "" if number == "1" else "s")


def main():
    results, readme, repetitions, load_before, load_after = sys.argv[1:6]
    sections, context = [], {}
    for name in sorted(os.listdir(results)):
        if name.endswith(".json"):
            lines, context = section(os.path.join(results, name))
            sections.append("### %s\n\n%s\n" % (name[:-5], "\n".join(lines)))
    machine = [
        "- CPU: %s, %s logical CPUs (%s cores per socket, %s per core)" % (
            lscpu("Model name"), lscpu("CPU(s)"), lscpu("Core(s) per socket"),
            counted(lscpu("Thread(s) per core"), "thread")),
        "- Kernel: %s %s; transparent huge pages: %s (defrag %s)" % (
            platform.system(), platform.release(),
            read("/sys/kernel/mm/transparent_hugepage/enabled"),
            read("/sys/kernel/mm/transparent_hugepage/defrag")),
        "- Load average (1, 5, 15 min) before the run: %s; after: %s" % (load_before, load_after),
        "- Google Benchmark%s; %s repetitions; real time" % (
            " (the packaged library reports itself as a debug build; the programs are Release)"
            if context.get("library_build_type") == "debug" else "", repetitions),
        "- Run on %s UTC" % datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"),
    ]
    with open(os.path.join(os.path.dirname(readme), "README.in.md")) as f:
        text = f.read()
    text = text.replace("@MACHINE@", "\n".join(machine))
    text = text.replace("@SECTIONS@", "\n".join(sections))
    text = text.replace("@SAVING@", "\n".join(saving(os.path.join(results, "bench_encode.json"))))
    with open(readme, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
