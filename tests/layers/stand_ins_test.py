#!/usr/bin/python3
"""The gateway's link check (cmake/check_stand_ins.py) on small programs linked here: it passes
built code with inline functions and templates, and refuses each kind of stand-in.

Usage: stand_ins_test.py <c++ compiler> <source dir>
"""
import os
import subprocess
import sys
import tempfile
import unittest

CXX, SOURCE_DIR = sys.argv[1], sys.argv[2]
CHECK = os.path.join(SOURCE_DIR, "cmake", "check_stand_ins.py")
MARKER_HEADER = os.path.join(SOURCE_DIR, "tests", "fakes", "test_double_marker.h")

MAIN = "int door_open(int);\nint main() { return door_open(0); }\n"
BUILT = """
inline int pulses(int d) { static int n; return d + ++n; }
template <class T> T twice(T v) { return v * 2; }
int door_open(int d) { return pulses(d) + twice(d); }
"""
WEAK = "__attribute__((weak)) int door_open(int d) { return d; }\n"
STUB = """#include <cstdio>
int door_open(int d) { std::puts("not built: door_open"); return d - 1; }
"""
FAKE = "int door_open(int d) { return d; }\n"

# name, [(archive or None, file name, source, extra flags)], the objects outside the build tree,
# expected exit status, a text the refusal must hold
CASES = [
    ("built code passes", [("libgw_door.a", "door.cpp", BUILT, [])], False, 0, None),
    ("a weak definition", [("libgw_door.a", "door.cpp", WEAK, [])], False, 1, "door_open(int) weak"),
    ("a stub file", [(None, "door_stubs.cpp", STUB, [])], False, 1, "door_stubs.cpp.o"),
    ("a stub in an archive", [("libgw_door.a", "door_stubs.cpp", STUB, [])], False, 1,
     "stub door_stubs.cpp.o"),
    ("a test double", [("libgw_fakes.a", "door_fake.cpp", FAKE,
                        ["-include", MARKER_HEADER, "-DGW_TEST_DOUBLE_UNIT=door_fake"])], False, 1,
     "test doubles"),
    ("a weak library outside the tree", [("libdoor.a", "door.cpp", WEAK, [])], True, 0, None),
]


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)


class StandIns(unittest.TestCase):
    def link_and_check(self, units, outside):
        top = self.enterContext(tempfile.TemporaryDirectory(prefix="stand_ins_"))
        build = os.path.join(top, "build")
        lib_dir = os.path.join(top, "elsewhere") if outside else build
        os.makedirs(lib_dir, exist_ok=True)
        os.makedirs(build, exist_ok=True)
        inputs = []
        for archive, name, source, flags in units:
            src = os.path.join(lib_dir, name)
            with open(src, "w") as f:
                f.write(source)
            obj = src + ".o"
            r = run([CXX, "-c", "-O0", *flags, src, "-o", obj], build)
            self.assertEqual(r.returncode, 0, r.stderr)
            if archive:
                lib = os.path.join(lib_dir, archive)
                self.assertEqual(run(["ar", "rcs", lib, obj], build).returncode, 0)
                inputs.append(lib)
            else:
                inputs.append(os.path.relpath(obj, build))
        with open(os.path.join(build, "main.cpp"), "w") as f:
            f.write(MAIN)
        r = run([CXX, "main.cpp", *inputs, "-Wl,-Map=prog.map", "-o", "prog"], build)
        self.assertEqual(r.returncode, 0, r.stderr)
        return run(["/usr/bin/python3", CHECK, "prog", "prog.map", build], build)

    def test_cases(self):
        for name, units, outside, status, text in CASES:
            with self.subTest(name):
                r = self.link_and_check(units, outside)
                self.assertEqual(r.returncode, status, r.stderr)
                if text:
                    self.assertIn(text, r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
