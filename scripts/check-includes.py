#!/usr/bin/env python3
"""Checks how the project's source units include each other.

A unit is a .cpp file and its .h file (the same path without the extension); unit A depends
on unit B when a file of A includes a header of B, spelt from the source root. Fails when
the units form a circle, and when a header named by --only-in is included outside the
folders given for it.

usage: check-includes.py ROOT FOLDER... [--exclude PATH]... [--only-in HEADER=FOLDER[,FOLDER]]...
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def sources(root, folders, excluded):
    for folder in folders:
        for base, _, names in os.walk(os.path.join(root, folder)):
            for name in names:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.relpath(os.path.join(base, name), root)
                if not any(path == e or path.startswith(e.rstrip("/") + "/") for e in excluded):
                    yield path


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def circles(graph):
    """The strongly connected parts of more than one unit (Tarjan), each sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(unit):
        index[unit] = low[unit] = counter[0]
        counter[0] += 1
        stack.append(unit)
        on_stack.add(unit)
        for other in sorted(graph[unit]):
            if other not in index:
                visit(other)
                low[unit] = min(low[unit], low[other])
            elif other in on_stack:
                low[unit] = min(low[unit], index[other])
        if low[unit] == index[unit]:
            part = []
            while True:
                other = stack.pop()
                on_stack.discard(other)
                part.append(other)
                if other == unit:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for unit in sorted(graph):
        if unit not in index:
            visit(unit)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--exclude", action="append", default=[])
    parser.add_argument("--only-in", action="append", default=[])
    args = parser.parse_args()

    files = sorted(sources(args.root, args.folders, args.exclude))
    units = {os.path.splitext(p)[0] for p in files}
    graph = {u: set() for u in units}
    rules = {}
    for rule in args.only_in:
        header, folders = rule.split("=", 1)
        rules[header] = [f.rstrip("/") + "/" for f in folders.split(",")]

    failures = []
    for path in files:
        unit = os.path.splitext(path)[0]
        for kind, name in includes(args.root, path):
            if name in rules and not any(path.startswith(f) for f in rules[name]):
                failures.append(f"{path} includes {name}, which only {', '.join(rules[name])} may")
            if kind == '"' and name.endswith(".h"):
                target = os.path.splitext(name)[0]
                if target in units and target != unit:
                    graph[unit].add(target)

    for part in circles(graph):
        arrows = [f"  {u} -> {t}" for u in part for t in sorted(graph[u]) if t in part]
        failures.append("include circle among " + ", ".join(part) + ":\n" + "\n".join(arrows))

    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"{len(units)} units, no include circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
