#!/usr/bin/python3
"""The cloud doubles the tests start end with the test, also with one killed (SIGKILL, as a CTest
time-out ends it): each test module's own way of starting its double runs in a child process,
which is then killed; within seconds nothing of the double is left, its mosquitto neither. A double
left running holds its ports and folder, and its test's clone may be gone by then.

    doubles_end_e2e.py [unittest arguments]"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests"))

import gateway_e2e as fixture  # noqa: E402

# What the child runs before it starts the double: the tests' folder on its path, a test case to
# hold the fixture's clean-ups (never run: the child is killed).
PRELUDE = """
import os, sys, tempfile, time, unittest
sys.path.insert(0, %r)
case = unittest.TestCase()
""" % os.path.join(TOP, "tests")

# (the module, how it starts its double; `pid` is the double's process id)
STARTS = [
    ("double_tokens_e2e", """
import double_tokens_e2e as m
t = m.DoubleTokens()
p, _ = t.start(t.folder(), token=m.binding_tokens.make())
pid = p.pid
"""),
    ("folder_modes_e2e", """
import folder_modes_e2e as m
p, _ = m.start_double(case, os.path.join(tempfile.mkdtemp(), "cloud"))
pid = p.pid
"""),
    ("run_scripts_e2e", """
import run_scripts_e2e as m
p, _ = m.DoubleCa().start(tempfile.mkdtemp())
pid = p.pid
"""),
    ("gateway_e2e", """
import gateway_e2e as m
pid = m.GatewayRun("/nonexistent", "gw_doubles_end_").double.pid
"""),
]


def alive(pid):
    """True while pid runs (a zombie, waiting for its reaper, does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class DoublesEndWithTheTest(unittest.TestCase):
    def test_a_killed_test_takes_its_double(self):
        for module, start in STARTS:
            with self.subTest(module=module):
                tmp = tempfile.mkdtemp(prefix="gw_doubles_end_")
                self.addCleanup(shutil.rmtree, tmp, True)
                child = subprocess.Popen(["/usr/bin/python3", "-c", PRELUDE + start + "print(pid, flush=True)\n"
                                          "time.sleep(600)\n"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, env=dict(os.environ, TMPDIR=tmp), cwd=tmp,
                                         stdin=subprocess.DEVNULL)
                self.addCleanup(child.stderr.close)
                self.addCleanup(child.stdout.close)
                self.addCleanup(lambda c=child: c.poll() is None and (c.kill(), c.wait()))
                line = child.stdout.readline()
                self.assertTrue(line.strip().isdigit(), line + child.stderr.read() if not line else line)
                double = fixture.descendants(int(line))
                self.addCleanup(lambda pids=double: [os.kill(p, signal.SIGKILL) for p in pids if alive(p)])
                names = {}
                for pid in double:
                    with open("/proc/%d/comm" % pid) as f:
                        names[pid] = f.read().strip()
                if module != "run_scripts_e2e":  # its double runs without its broker (--no-plugins)
                    self.assertIn("mosquitto", names.values(), names)
                child.kill()
                child.wait()
                killed = time.monotonic()
                # A few seconds: the double ends its broker and itself as on a SIGTERM.
                self.assertTrue(fixture.wait_for(lambda: not any(alive(p) for p in double), 30, 0.1),
                                {p: n for p, n in names.items() if alive(p)})
                print("%s: its double gone %.1f s after the test" % (module, time.monotonic() - killed), flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
