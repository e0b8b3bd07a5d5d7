#!/usr/bin/python3
"""Keeps the test doubles of tests/fakes out of the product and off built functions.

1. The gateway contains none of their object files (each carries a gw_test_double_* marker).
2. No double stands in for a function a layer library defines: once a function is built, its
   weak double must go, or tests would still run against it wherever it shadows the real one.

Usage: check_test_doubles.py <gateway> <libgw_fakes.a> <layer library>...
"""
import subprocess
import sys

MARKER = "gw_test_double_"


def symbols(path):
    """(type, demangled name) of every defined symbol of an object, archive or program."""
    out = subprocess.run(["nm", "-C", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    found = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)  # address, type, name; archive member headers have fewer
        if len(parts) == 3:
            found.add((parts[1], parts[2]))
    return found


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    gateway, fakes, libs = sys.argv[1], sys.argv[2], sys.argv[3:]
    failed = False

    linked = sorted(name for _, name in symbols(gateway) if name.startswith(MARKER))
    for name in linked:
        print(f"{gateway}: contains the test double {name[len(MARKER):]} (tests/fakes)")
    failed |= bool(linked)

    # The doubles' stand-ins are weak; a strong definition of the same name in a layer library is
    # a built function they still shadow.
    stand_ins = {name for kind, name in symbols(fakes) if kind in ("W", "V")}
    built = {}
    for lib in libs:
        for kind, name in symbols(lib):
            if kind in ("T", "D", "B", "R") and name in stand_ins:
                built.setdefault(name, lib)
    for name, lib in sorted(built.items()):
        print(f"tests/fakes: {name} stands in for a function built in {lib}: delete the double")
    failed |= bool(built)

    print(f"{len(linked)} test double(s) in the gateway, {len(built)} double(s) of built functions")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
