#!/usr/bin/python3
"""The docs check refuses a command that runs a file of the tree directly when the file has no run
bit, wherever the command stands in the line, and leaves alone a file run through an interpreter,
named in prose or in a comment; with the run bit, no line is refused.

Usage: check_commands_test.py  (the check is found next to this file)
"""
import os
import sys
import tempfile
import unittest

sys.argv[1:] = []  # the check reads its tree from its arguments: here its own
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_commands  # noqa: E402

# (line, whether it is a code line, whether it runs bench/tool.py directly)
LINES = [
    ("bench/tool.py build/bench/app/gateway --secs 10", True, True),
    ("bench/tool.py", True, True),
    ("./bench/tool.py --runs 3", True, True),
    ("GW_ROOT=/tmp/r chrt -r 20 bench/tool.py gw", True, True),
    ("scripts/run & sleep 5; bench/tool.py gw", True, True),
    ("x=$(bench/tool.py gw) && echo $x", True, True),
    ("bench/tool.py gw --secs 10", False, True),
    ("bench/tool.py", False, False),
    ("/usr/bin/python3 bench/tool.py gw", True, False),
    ("ffprobe out.h264   # bench/tool.py wrote it", True, False),
    ("ls bench/tool.py", True, False),
]


class RunBit(unittest.TestCase):
    def test_lines(self):
        with tempfile.TemporaryDirectory() as top:
            os.mkdir(os.path.join(top, "bench"))
            tool = os.path.join(top, "bench", "tool.py")
            with open(tool, "w") as f:
                f.write("#!/usr/bin/python3\n")
            for mode in (0o644, 0o755):
                os.chmod(tool, mode)
                for line, code_line, runs in LINES:
                    refused = check_commands.check_runs(line, code_line, top)
                    with self.subTest(line=line, code_line=code_line, mode=oct(mode)):
                        self.assertEqual(len(refused), 1 if runs and mode == 0o644 else 0, refused)


if __name__ == "__main__":
    unittest.main()
