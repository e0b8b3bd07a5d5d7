#!/usr/bin/python3
"""scripts/fuzz running a real target: the .info parser's target (fuzz_ss_info), which prints its
line for a missing codec on every such input (some 40,000 lines a second), from a seed without a
codec. In a copy of scripts/ whose cmake and package check are stand-ins, with the built target in
its place: the target's own line reaches neither the run's log nor the terminal, and the log stays
small. (The run's memory depends on how many inputs a machine runs in a time: its figures are in
docs/testing.md.)

    run_output_test.py <fuzz_ss_info binary>"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TARGET = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LINE = "cJsonCodec is NULL"
LOG_MAX = 64 * 1024  # bytes: libFuzzer's own lines of a few seconds; the target's made megabytes


class RealTarget(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="gw_fuzz_run_")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.top = os.path.join(tmp, "tree")
        shutil.copytree(os.path.join(TOP, "scripts"), os.path.join(self.top, "scripts"))
        shims = os.path.join(tmp, "bin")
        os.mkdir(shims)
        for name in ("cmake", "dpkg-query"):  # nothing built again, nothing installed
            with open(os.path.join(shims, name), "w") as f:
                f.write('#!/bin/sh\nfor p in "$@"; do case $p in -*) ;; *) echo "$p install ok installed" ;; '
                        'esac; done\n' if name == "dpkg-query" else "#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(shims, name), 0o755)
        sources = os.path.join(self.top, "tests", "fuzz")
        os.makedirs(os.path.join(sources, "seeds", "ss_info"))
        open(os.path.join(sources, "ss_info.cpp"), "w").close()
        with open(os.path.join(sources, "seeds", "ss_info", "no_codec"), "w") as f:
            f.write('{"version":1,"eventType":0}')
        built = os.path.join(self.top, "build", "fuzz", "tests", "fuzz")
        os.makedirs(built)
        os.symlink(TARGET, os.path.join(built, "fuzz_ss_info"))
        os.mkdir(os.path.join(tmp, "tmpdir"))
        self.env = dict(os.environ, PATH=shims + ":" + os.environ["PATH"], TMPDIR=os.path.join(tmp, "tmpdir"))

    def test_own_output_kept_out(self):
        r = subprocess.run([os.path.join(self.top, "scripts", "fuzz"), "3", "ss_info"], capture_output=True,
                           text=True, env=self.env, cwd=self.top, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertNotIn(LINE, r.stdout + r.stderr)
        logs = re.search(r"^logs in (\S+)$", r.stdout, re.M).group(1)
        log_path = os.path.join(self.top, logs, "ss_info.log")
        with open(log_path, errors="replace") as f:
            log = f.read()
        self.assertNotIn(LINE, log)
        self.assertLess(os.path.getsize(log_path), LOG_MAX, log[-2000:])
        units = int(re.search(r"stat::number_of_executed_units: (\d+)", log).group(1))
        self.assertGreater(units, 1000, log[-2000:])  # inputs were run, not only the seed
        print("fuzz_ss_info: %d inputs, log %d bytes" % (units, len(log)))


if __name__ == "__main__":
    unittest.main()
