#!/usr/bin/python3
"""Checks every #include of the tree against the layer order of cmake/layers.txt.

Both forms are read: #include "..." (next to the including file, else from the root) and
#include <...> where it names a file of the tree from the root (<base/...>, <cloud/...>): the
root is on every include path, so such an include reaches the project's headers just the same.

A layer's sources may include their own layer and the layers it needs. A layer with a sub-order
file (cmake/<layer>_order.txt, lowest first) is also checked inside: the sources of a sub-folder
may include only their own sub-folder and those before it in the file; the layer's tests may
include any of them. A layer's tests
(<folder>/tests/) may include the same, and the test doubles of tests/fakes. The cross-layer
tests (tests/) and the benchmarks (bench/) may include anything.

Usage: check_includes.py <source dir>
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)', re.MULTILINE)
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


def read_sub_orders(source_dir, layers):
    """{layer: [sub-folder, ...] lowest first} from cmake/<layer>_order.txt where one exists."""
    orders = {}
    for name, _, _ in layers:
        path = os.path.join(source_dir, "cmake", f"{name}_order.txt")
        if not os.path.exists(path):
            continue
        with open(path) as f:
            orders[name] = [line.split()[0] for line in f if re.match(r"[a-z]", line)]
    return orders


def resolve(source_dir, including, target, angle=False):
    """The tree-relative path an include names, or None for an angle include outside the tree.

    Quoted: next to the including file first, then the root. Angle: the root only."""
    if not angle:
        beside = os.path.normpath(os.path.join(os.path.dirname(including), target))
        if os.path.exists(os.path.join(source_dir, beside)):
            return beside
        return os.path.normpath(target)
    rooted = os.path.normpath(target)
    if rooted.startswith("..") or not os.path.isfile(os.path.join(source_dir, rooted)):
        return None
    return rooted


def includes(text):
    """(target, is_angle) for every #include of a source text."""
    for quoted, angled in INCLUDE.findall(text):
        yield (quoted, False) if quoted else (angled, True)


def sub_folder(path, folder):
    """The sub-folder of a layer folder that holds path ("" for a file at the layer's top)."""
    rest = path[len(folder) + 1:].split("/")
    return rest[0] if len(rest) > 1 else ""


def sub_order_violation(path, target_path, folder, order):
    """Why path may not include target_path inside a layer with a sub-order, or None."""
    own, theirs = sub_folder(path, folder), sub_folder(target_path, folder)
    if own == "tests" or own == theirs or theirs == "tests":
        return None
    if own not in order:
        return f"{folder}/{own or '.'} is not in the {folder} sub-order"
    if theirs not in order:
        return f"{folder}/{theirs or '.'} is not in the {folder} sub-order"
    if order.index(theirs) > order.index(own):
        return f"{folder}/{own} may not include {folder}/{theirs}, which stands above it"
    return None


def source_files(source_dir):
    for top, dirs, files in os.walk(source_dir):
        rel_top = os.path.relpath(top, source_dir)
        if rel_top == "." :
            dirs[:] = [d for d in dirs if not d.startswith(".") and d not in ("build", "sim", "scripts")]
        for f in files:
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_top, f))


def violations(source_dir, layers):
    """{(path, target, why)} of every include against the layer order or a sub-order."""
    needs = {name: n for name, _, n in layers}
    folders = {name: folder for name, folder, _ in layers}
    orders = read_sub_orders(source_dir, layers)
    found = set()
    for path in source_files(source_dir):
        if path.split("/")[0] in FREE_FOLDERS:
            continue
        own = layer_of(path, layers)
        if own is None:
            continue
        with open(os.path.join(source_dir, path), errors="replace") as f:
            text = f.read()
        for target, angle in includes(text):
            target_path = resolve(source_dir, path, target, angle)
            if target_path is None:
                continue
            if is_layer_test(path, layers) and target_path.startswith(TEST_DOUBLES + "/"):
                continue
            theirs = layer_of(target_path, layers)
            if theirs is None:
                continue
            if theirs == own:
                if own in orders:
                    why = sub_order_violation(path, target_path, folders[own], orders[own])
                    if why:
                        found.add((path, target_path, why))
                continue
            if theirs not in needs[own]:
                found.add((path, target_path, f"{own} may not include {theirs}"))
    return found


def main():
    source_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    layers = read_layers(source_dir)
    found = violations(source_dir, layers)
    bad = sorted(v for v in found if (v[0], v[1]) not in ALLOWED_FOR_NOW)
    stale = sorted(ALLOWED_FOR_NOW - {(v[0], v[1]) for v in found})
    for path, target, why in bad:
        print(f"{path}: includes {target}: {why}")
    for path, target in stale:
        print(f"{path}: no longer includes {target}: remove it from ALLOWED_FOR_NOW")
    print(f"{len(bad)} include(s) against the layer order or a sub-order, {len(stale)} stale allowance(s), "
          f"{len(found) - len(bad)} allowed for now")
    return 1 if bad or stale else 0


if __name__ == "__main__":
    sys.exit(main())
