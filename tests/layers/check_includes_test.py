#!/usr/bin/python3
"""The include check refuses what it must, on a small tree of its own: an include up the layer
order in either form, and an include up a layer's sub-order; the same tree without them passes.

Usage: check_includes_test.py  (the check is found next to this file)
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_includes.py")

LAYERS = """# layer folder library needs
base  base  gw_base  -
cloud cloud gw_cloud base
app   app   gw_app   *
"""
CLOUD_ORDER = """# sub-folder  why
port    the lowest
records above port
mqtt    above records
"""
CLEAN = {
    "base/log.h": "#pragma once\n",
    "base/log.cpp": '#include "base/log.h"\n#include <string>\n#include "log.h"\n',
    "cloud/port/port.h": "#pragma once\n#include <base/log.h>\n",
    "cloud/records/rec.h": '#pragma once\n#include "cloud/port/port.h"\n',
    "cloud/mqtt/mq.cpp": '#include "cloud/records/rec.h"\n#include <cloud/port/port.h>\n',
    "cloud/tests/mq_test.cpp": '#include "cloud/mqtt/mq.h"\n',
    "cloud/mqtt/mq.h": "#pragma once\n",
    "app/main.cpp": '#include <cloud/mqtt/mq.h>\n#include "base/log.h"\n',
}


def run_check(files, order=True):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "cmake"))
        with open(os.path.join(root, "cmake", "layers.txt"), "w") as f:
            f.write(LAYERS)
        if order:
            with open(os.path.join(root, "cmake", "cloud_order.txt"), "w") as f:
                f.write(CLOUD_ORDER)
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return p.returncode, p.stdout


class CheckIncludesTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run_check(CLEAN)
        self.assertEqual(code, 0, out)

    def test_upward_include_fails_in_either_form(self):
        for form in ('"cloud/mqtt/mq.h"', "<cloud/mqtt/mq.h>", "<cloud/records/../mqtt/mq.h>"):
            with self.subTest(form=form):
                code, out = run_check({**CLEAN, "base/bad.cpp": f"#include {form}\n"})
                self.assertEqual(code, 1, out)
                self.assertIn("base/bad.cpp: includes cloud/mqtt/mq.h: base may not include cloud", out)

    def test_angle_include_outside_the_tree_is_not_checked(self):
        code, out = run_check({**CLEAN, "base/sys.cpp": "#include <cjson/cJSON.h>\n#include <vector>\n"})
        self.assertEqual(code, 0, out)

    def test_sub_order_violation_fails(self):
        cases = {
            '"cloud/mqtt/mq.h"': "cloud/records may not include cloud/mqtt, which stands above it",
            "<cloud/mqtt/mq.h>": "cloud/records may not include cloud/mqtt, which stands above it",
            '"../mqtt/mq.h"': "cloud/records may not include cloud/mqtt, which stands above it",
        }
        for form, why in cases.items():
            with self.subTest(form=form):
                code, out = run_check({**CLEAN, "cloud/records/rec.cpp": f"#include {form}\n"})
                self.assertEqual(code, 1, out)
                self.assertIn(f"cloud/records/rec.cpp: includes cloud/mqtt/mq.h: {why}", out)

    def test_sub_folder_missing_from_the_order_fails(self):
        code, out = run_check({**CLEAN, "cloud/extra/x.cpp": '#include "cloud/port/port.h"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn("cloud/extra is not in the cloud sub-order", out)

    def test_without_a_sub_order_file_only_layers_are_checked(self):
        code, out = run_check({**CLEAN, "cloud/records/rec.cpp": '#include "cloud/mqtt/mq.h"\n'},
                              order=False)
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
