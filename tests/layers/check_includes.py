#!/usr/bin/python3
"""Checks every #include "..." of the tree against the layer order of cmake/layers.txt.

A layer's sources may include their own layer and the layers it needs. A layer's tests
(<folder>/tests/) may include the same, and the test doubles of tests/fakes. The cross-layer
tests (tests/) and the benchmarks (bench/) may include anything.

Usage: check_includes.py <source dir>
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
FREE_FOLDERS = ("tests", "bench")  # may include anything
TEST_DOUBLES = "tests/fakes"

# Includes that still run against the order, each until the change that replaces it with a hook
# owned by the lower side (or moves the shared record down) lands. Empty this list as they go:
# the check also fails on an entry that no longer occurs.
ALLOWED_FOR_NOW = set()


def read_layers(source_dir):
    """[(name, folder, needs)] lowest first, from cmake/layers.txt."""
    layers = []
    with open(os.path.join(source_dir, "cmake", "layers.txt")) as f:
        for line in f:
            if not re.match(r"[a-z]", line):
                continue
            name, folder, _lib, *needs = line.split()
            if needs == ["-"]:
                needs = []
            elif needs == ["*"]:
                needs = [n for n, _, _ in layers]
            layers.append((name, folder, set(needs)))
    return layers


def layer_of(path, layers):
    """The layer of a tree-relative path: the layer of the longest folder that holds it."""
    best = None
    for name, folder, _ in layers:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best[1])):
            best = (name, folder)
    return best[0] if best else None


def is_layer_test(path, layers):
    """True for a file under <layer folder>/tests/ (the layer's own tests)."""
    return any(path.startswith(folder + "/tests/") for _, folder, _ in layers)


def resolve(source_dir, including, target):
    """The tree-relative path an include names: next to the including file first, then the root."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), target))
    if os.path.exists(os.path.join(source_dir, beside)):
        return beside
    return os.path.normpath(target)


def source_files(source_dir):
    for top, dirs, files in os.walk(source_dir):
        rel_top = os.path.relpath(top, source_dir)
        if rel_top == "." :
            dirs[:] = [d for d in dirs if not d.startswith(".") and d not in ("build", "sim", "scripts")]
        for f in files:
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_top, f))


def violations(source_dir, layers):
    needs = {name: n for name, _, n in layers}
    found = set()
    for path in source_files(source_dir):
        if path.split("/")[0] in FREE_FOLDERS:
            continue
        own = layer_of(path, layers)
        if own is None:
            continue
        with open(os.path.join(source_dir, path), errors="replace") as f:
            text = f.read()
        for target in INCLUDE.findall(text):
            target_path = resolve(source_dir, path, target)
            if is_layer_test(path, layers) and target_path.startswith(TEST_DOUBLES + "/"):
                continue
            theirs = layer_of(target_path, layers)
            if theirs is None or theirs == own or theirs in needs[own]:
                continue
            found.add((path, target_path, own, theirs))
    return found


def main():
    source_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    layers = read_layers(source_dir)
    found = violations(source_dir, layers)
    bad = sorted(v for v in found if (v[0], v[1]) not in ALLOWED_FOR_NOW)
    stale = sorted(ALLOWED_FOR_NOW - {(v[0], v[1]) for v in found})
    for path, target, own, theirs in bad:
        print(f"{path}: includes {target}: {own} may not include {theirs}")
    for path, target in stale:
        print(f"{path}: no longer includes {target}: remove it from ALLOWED_FOR_NOW")
    print(f"{len(bad)} include(s) against the layer order, {len(stale)} stale allowance(s), "
          f"{len(found) - len(bad)} allowed for now")
    return 1 if bad or stale else 0


if __name__ == "__main__":
    sys.exit(main())
