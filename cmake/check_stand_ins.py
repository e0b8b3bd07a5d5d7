#!/usr/bin/python3
"""Fails the link of a product program that carries a stand-in instead of built code.

Run after the link, with the program and the link map the linker wrote for it. Of the object
files of this tree that the map shows linked in, it refuses:
  - a test double of tests/fakes (its archive, or the gw_test_double_* marker of its objects),
  - a stub file (*_stubs.cpp) or the "not built: " line that stubs log,
  - a weak definition made on purpose (__attribute__((weak)), #pragma weak): a weak symbol
    outside a COMDAT group. Inline functions, templates and their statics are weak too, but the
    compiler puts each in a COMDAT group, so they pass.
Libraries from outside the tree are not looked at: their weak symbols are their own business.

Usage: check_stand_ins.py <program> <link map> <build dir>
"""
import os
import re
import subprocess
import sys

MARKER = b"gw_test_double_"
STUB_LINE = b"not built: "
FAKES = "libgw_fakes.a"


def linked_objects(map_path, build_dir):
    """{object or archive path: set of member names (empty for a plain object)} of this tree."""
    build_dir = os.path.realpath(build_dir)
    found = {}

    def add(path, member):
        path = os.path.realpath(os.path.join(build_dir, path))
        if not path.startswith(build_dir + os.sep):
            return
        members = found.setdefault(path, set())
        if member:
            members.add(member)

    with open(map_path, errors="replace") as f:
        for line in f:
            # "Archive member included ..." lists each archive member linked: lib.a(member.o)
            m = re.match(r"^(\S+\.a)\((.+?)\)", line)
            if m:
                add(m.group(1), m.group(2))
                continue
            m = re.match(r"^LOAD (\S+\.o)$", line.rstrip())
            if m:
                add(m.group(1), None)
    return found


def explicit_weak(path, members):
    """(member, symbol) of every weak definition outside a COMDAT group in the given objects."""
    out = subprocess.run(["readelf", "-W", "-g", "-s", path], check=True, capture_output=True,
                         text=True).stdout
    result = []
    member, grouped, in_group, weak = os.path.basename(path), set(), False, []

    def flush():
        if not members or member in members:
            result.extend((member, name) for ndx, name in weak if ndx not in grouped)

    for line in out.splitlines():
        m = re.match(r"^File: .*\((.+)\)$", line)
        if m:
            flush()
            member, grouped, weak = m.group(1), set(), []
            continue
        if line.startswith("COMDAT group section"):
            in_group = True
            continue
        if in_group:
            m = re.match(r"^\s+\[\s*(\d+)\]\s+\S", line)
            if m:
                grouped.add(m.group(1))
                continue
            if not line.strip().startswith("[Index]"):
                in_group = False
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].endswith(":") and fields[4] == "WEAK" and \
                fields[6].isdigit():
            weak.append((fields[6], fields[7]))
    flush()
    return result


def demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
    return out.stdout.splitlines() if out.returncode == 0 else names


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    program, map_path, build_dir = sys.argv[1:]
    problems = []

    objects = linked_objects(map_path, build_dir)
    for path, members in sorted(objects.items()):
        if os.path.basename(path) == FAKES or os.sep + "fakes" + os.sep in path:
            problems.append(f"links the test doubles {path}: they belong in test programs only")
            continue
        stubs = [m for m in members or {os.path.basename(path)} if m.endswith("_stubs.cpp.o")]
        for stub in stubs:
            problems.append(f"links the stub {stub} ({path}): build the function instead")
        weak = explicit_weak(path, members)
        for (member, _), pretty in zip(weak, demangle([name for _, name in weak])):
            problems.append(f"{member} ({os.path.basename(path)}) defines {pretty} weak: a "
                            "stand-in; make it a strong definition or a hook its owner fills")

    with open(program, "rb") as f:
        image = f.read()
    for marker in sorted(set(re.findall(re.escape(MARKER) + rb"[A-Za-z0-9_]+", image))):
        problems.append(f"contains the test double {marker[len(MARKER):].decode()} (tests/fakes)")
    if STUB_LINE in image:
        problems.append('contains the "not built: " line of a stub: a function still answers '
                        "with a stand-in")

    name = os.path.basename(program)
    for p in problems:
        print(f"{name}: {p}", file=sys.stderr)
    if problems:
        print(f"{name}: {len(problems)} stand-in(s) linked; the program is refused", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
