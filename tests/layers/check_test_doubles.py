#!/usr/bin/python3
"""Keeps the test doubles of tests/fakes off built functions: once a function is built, its weak
double must go, or tests would still run against it wherever it shadows the real one. (The build
of the gateway itself refuses any double linked into it: cmake/check_stand_ins.py.)

Usage: check_test_doubles.py <libgw_fakes.a> <layer library>...
"""
import subprocess
import sys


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
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    fakes, libs = sys.argv[1], sys.argv[2:]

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
    print(f"{len(built)} double(s) of built functions")
    return 1 if built else 0


if __name__ == "__main__":
    sys.exit(main())
