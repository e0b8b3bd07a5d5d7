#!/usr/bin/python3
"""The running gateway's motion and human alarms and its firmware upgrade, seen at the cloud
double: a visitor at the door gives data point 115 with a picture the double decrypts and decodes;
with the human filter on, the empty scene gives no alarm and footage of walking people gives event 9
on data point 185; an offered image is downloaded, checked and handed to the upgrade script, and a
tampered one runs nothing.

Usage: alarms_upgrade_e2e.py <gateway executable>
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import unittest

from gateway_e2e import FAULTS, TOP, GatewayRun, wait_for

sys.path.insert(0, os.path.join(TOP, "sim", "phone"))

import cloud_link  # noqa: E402

GATEWAY = None
HOLD_S = 60  # the motion thread's hold after an alarm
PROTO_UPGRADE = 15
PROTO_PROGRESS = 16


class AlarmsAndUpgrade(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = GatewayRun(GATEWAY, "gw_alarms_e2e_")
        try:
            cls.run_.start_gateway()
            cls.run_.provision()
        except Exception:
            cls.run_.close()
            raise
        dev_id, d = cls.run_.device()
        cls.link = cloud_link.Link(cls.run_.info, dev_id, d["localKey"])
        cls.last_alarm = 0.0

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()

    def ctl(self, path, body):
        return self.link._post(path, body)

    def alarms(self, since):
        return [e for e in self.ctl("/notify/events", {"since": since})["events"]
                if e["kind"] == "dp" and e["dp"] in (115, 185)]

    def reports(self, protocol):
        """The data of the gateway's publications of one protocol, in the envelope or (progress)
        plain JSON."""
        out = []
        for r in self.ctl("/mqtt/reports", {})["received"]:
            msg = r.get("msg")
            if msg is None and r.get("raw"):
                try:
                    msg = json.loads(bytes.fromhex(r["raw"]))
                except ValueError:
                    continue
            if isinstance(msg, dict) and msg.get("protocol") == protocol:
                out.append(msg.get("data"))
        return out

    def settings(self, dps):
        """Sends the data points and waits until the gateway reported each new value."""
        start = len(self.reports(4))

        def reported():
            seen = {}
            for d in self.reports(4)[start:]:
                seen.update((d or {}).get("dps") or {})
            return all(seen.get(k) == v for k, v in dps.items())
        # Sent again while the reports of coming online still fill the MQTT slots.
        for _ in range(3):
            self.link.command(dps)
            if wait_for(reported, 5):
                return
        self.fail("no report of %s" % dps)

    def wait_hold_over(self):
        left = self.last_alarm + HOLD_S + 2 - time.time()
        if left > 0:
            time.sleep(left)

    def check_picture_files(self, alarm):
        self.assertNotIn("error", alarm, alarm)
        files = alarm["files"]
        self.assertTrue(files, alarm)
        for f in files:
            self.assertEqual(f.get("key_len"), 16, f)
            self.assertTrue(f.get("decrypted"), f)
            self.assertNotIn("error", f["jpeg"], f)
            self.assertGreaterEqual(f["jpeg"]["width"], 320, f)

    def set_visitor(self, present):
        path = os.path.join(self.run_.root, "dev", "visitor")
        if present:
            open(path, "w").close()
        elif os.path.exists(path):
            os.unlink(path)

    def scene(self, *words):
        r = subprocess.run(["/usr/bin/python3", os.path.join(TOP, "sim", "board", "board.py"), "--root",
                            self.run_.root, "scene", *words], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_1_motion_alarm_sends_an_encrypted_picture(self):
        self.settings({"134": True, "170": False, "106": "2"})  # the most sensitive
        t0 = time.time()
        self.set_visitor(True)
        try:
            got = wait_for(lambda: self.alarms(t0), 60, 0.5)
        finally:
            self.set_visitor(False)
        self.assertTrue(got, self.run_.log()[-3000:])
        AlarmsAndUpgrade.last_alarm = got[0]["time"]
        self.assertEqual(got[0]["dp"], 115, got)
        self.assertEqual(list(got[0]["message"])[:2], ["v", "bucket"])
        self.check_picture_files(got[0])
        puts = [e for e in self.ctl("/notify/events", {"since": t0})["events"] if e["kind"] == "put"]
        self.assertTrue(puts and puts[0]["status"] == 200, puts)

    def test_2_empty_scene_with_the_human_filter_gives_no_alarm(self):
        self.settings({"134": True, "170": True})
        self.scene("empty")
        self.set_visitor(False)
        t0 = time.time()
        before = self.run_.log()
        # A minute, which also lets the hold of an earlier alarm run out.
        time.sleep(max(60.0, self.last_alarm + HOLD_S + 2 - t0))
        self.assertEqual(self.alarms(t0), [])
        new = self.run_.log()[len(before):]
        self.assertFalse(re.search(r"(?<!No )Detect Human", new), new[-2000:])

    def test_3_people_give_a_human_alarm(self):
        self.settings({"134": True, "170": True})
        self.wait_hold_over()
        t0 = time.time()
        self.scene("people", "8")
        try:
            got = wait_for(lambda: self.alarms(t0), 90, 0.5)
        finally:
            self.scene("empty")
        self.assertTrue(got, self.run_.log()[-3000:])
        AlarmsAndUpgrade.last_alarm = got[0]["time"]
        alarm = got[0]
        self.assertEqual(alarm["dp"], 185, got)
        msg = alarm["message"]
        self.assertEqual(msg["cmd"], "ipc_human")
        self.assertEqual(list(msg), ["v", "bucket", "cmd", "type", "with", "files"])
        self.check_picture_files(alarm)

    def test_7_door_press_gives_43_then_the_picture_then_its_url(self):
        t0 = time.time()
        self.assertEqual(self.run_.board("press door1 300"), "ok\n")
        kinds = lambda: [e["kind"] + str(e.get("dp", "")) for e in self.ctl("/notify/events", {"since": t0})["events"]]
        self.assertTrue(wait_for(lambda: "dp154" in kinds(), 60, 0.5), self.run_.log()[-3000:])
        events = self.ctl("/notify/events", {"since": t0})["events"]
        self.assertEqual([k for k in kinds() if k in ("mqtt43", "put", "dp154")][:3], ["mqtt43", "put", "dp154"])
        self.assertEqual(events[0]["data"]["etype"], "doorbell")
        got = [e for e in events if e.get("dp") == 154][0]["get"]
        self.assertEqual(got["status"], 200, got)
        self.assertTrue(got["same_as_stored"])
        self.assertEqual((got["jpeg"].get("width"), got["jpeg"].get("height")), (640, 360), got)

    def offer_and_push(self, **firmware):
        fw = self.ctl("/firmware", dict({"name": "gw.bin", "size": 300001, "version": "9.9.9"}, **firmware))
        self.ctl("/mqtt/cmd", {"devId": self.link.dev_id, "protocol": PROTO_UPGRADE,
                               "data": {"firmwareType": 0}})
        return fw

    def test_8_a_tampered_image_runs_nothing(self):
        gw = self.run_.gateway
        before = len(self.run_.log())
        self.offer_and_push(hmac="0" * 64)
        self.assertEqual(wait_for(lambda: gw.poll(), 60), 42, self.run_.log()[-3000:])
        new = self.run_.log()[before:]
        self.assertNotIn("upgrade script runs", new)
        self.assertFalse(os.path.exists(os.path.join(self.run_.root, "dev", "KP318ZT_APP.bin")))
        self.run_.start_gateway()  # as the device boots again
        self.assertTrue(wait_for(lambda: '"mqtt_online":1' in self.run_.board("query cloud"), 120, 0.2))

    def test_9_upgrade_downloads_checks_and_runs_the_script(self):
        gw = self.run_.gateway
        before = len(self.run_.log())
        sent = len(self.reports(PROTO_PROGRESS))
        fw = self.offer_and_push(seed=7)
        self.assertEqual(wait_for(lambda: gw.poll(), 120), 43, self.run_.log()[-3000:])
        new = self.run_.log()[before:]
        self.assertIn("the upgrade script runs", new)
        with open(os.path.join(self.run_.root, "dev", "KP318ZT_APP.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), fw["sha256"])
        percents = [int(p["progress"]) for p in self.reports(PROTO_PROGRESS)[sent:]]
        self.assertTrue(percents)
        self.assertEqual(percents, sorted(percents))
        self.assertEqual(percents[-1], 100)
        for fault in FAULTS:
            self.assertNotIn(fault, self.run_.log())


if __name__ == "__main__":
    GATEWAY = sys.argv.pop(1)
    unittest.main(verbosity=2)
