#!/usr/bin/python3
"""sim/cloud/device_conf.py reads each shape of DeviceInfo/device.conf in device_conf_shapes.json
as the gateway does (app/tests/device_conf_shapes_test.cpp holds the gateway to the same table):
the UUID and AUTHKEY it signs with, and what scripts/run makes of them (told to the double, the
shared identity, or refused)."""
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sim", "cloud"))
import device_conf  # noqa: E402

NUL_SIGN = "\u2400"  # the table's stand-in for a NUL byte


def shapes():
    with open(os.path.join(HERE, "device_conf_shapes.json"), encoding="utf-8") as f:
        return json.load(f)["shapes"]


class DeviceConfShapes(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="gw_conf_shapes_")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.mkdir(os.path.join(self.root, "DeviceInfo"), 0o700)

    def test_read_as_the_gateway_reads_it(self):
        for shape in shapes():
            with self.subTest(shape["name"]):
                data = "".join(shape["conf"]).replace(NUL_SIGN, "\0").encode()
                expected = (shape["uuid"], shape["auth_key"])
                with open(os.path.join(self.root, device_conf.CONF), "wb") as f:
                    f.write(data)
                if shape["double"] == "refused":
                    self.assertRaises(device_conf.Unusable, device_conf.root_identity, self.root)
                    self.assertEqual(device_conf.conf_identity(data)[:2], tuple(v.encode() for v in expected))
                    continue
                uuid, key, why = device_conf.root_identity(self.root)
                self.assertEqual((uuid, key), expected)
                self.assertEqual(why is not None, shape["double"] == "shared", why)
                self.assertEqual(key == device_conf.BUILT_IN_AUTH_KEY, shape["double"] == "shared")

if __name__ == "__main__":
    unittest.main()
