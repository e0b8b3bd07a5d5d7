#!/usr/bin/python3
"""The gateway's dynamic symbol table holds exactly the names of its export list: every name of
the list, nothing of the test doubles and no other symbol of the project's libraries.

Usage: check_exports.py <gateway> <export list> <libgw_fakes.a> <layer library>...
"""
import re
import subprocess
import sys

# Names of the C++ library (std::, __gnu_cxx::, their type information and local statics): its
# templates and inline objects land in every binary, and its shared library binds to them.
CXX_LIBRARY = re.compile(r"_Z(Z?N?K?|T[VIS])(St|Sa|Ss|Si|So|9__gnu_cxx)")


def defined(args, weak=False):
    """Names of the defined symbols nm lists with the given arguments (not demangled); weak ones
    only when asked: in the project's libraries they are inline and template copies that the C++
    runtime may bind to as well, in the test doubles they are the stand-ins."""
    out = subprocess.run(["nm", "--defined-only", *args], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3 or parts[1] in ("U", "w", "v", "u") or CXX_LIBRARY.match(parts[2]):
            continue
        if weak or parts[1] not in ("W", "V"):
            names.add(parts[2].split("@")[0])
    return names


def listed(path):
    names = []
    for line in open(path, encoding="utf-8"):
        m = re.match(r"\s*([A-Za-z_][A-Za-z0-9_]*);", line)
        if m:
            names.append(m.group(1))
    return names


def main():
    if len(sys.argv) < 5:
        print(__doc__)
        return 2
    gateway, export_list, fakes, libs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    wanted = listed(export_list)
    dynamic = defined(["-D", gateway])
    doubles = defined(["-g", fakes], weak=True)
    project = set()
    for lib in libs:
        project |= defined(["-g", lib])

    faults = []
    faults += [f"{n}: listed but not in the dynamic symbol table" for n in wanted if n not in dynamic]
    faults += [f"{n}: not a symbol of the project's libraries" for n in wanted if n not in project]
    faults += [f"{n}: a test double's symbol is exported" for n in sorted(dynamic & doubles)]
    faults += [f"{n}: exported but not listed" for n in sorted((dynamic & project) - set(wanted))]
    for f in faults:
        print(f)
    print(f"{len(wanted)} names listed, {len(dynamic & project)} project symbols exported, "
          f"{len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
