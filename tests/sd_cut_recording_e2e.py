#!/usr/bin/python3
"""A recording on the card cut off twice, as it happens to a person: the card pulled in the
middle of a recording, then the gateway killed (SIGKILL) in the middle of the next one. Each is
finished at the next mount (the card put back, the gateway started again) under its real name,
HHMMSS_HHMMSS.mp4, which the playback list takes, with the length ffprobe reads; none is deleted
as unplayable. A third recording, open when the gateway is stopped on purpose (SIGTERM, as
Ctrl-C), is finished before it ends.

Usage: sd_cut_recording_e2e.py <gateway executable>
"""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))

import gateway_e2e as fixture  # noqa: E402  (the gateway and the double, started and provisioned)

sys.path.insert(0, os.path.join(TOP, "sim", "phone"))
import cloud_link  # noqa: E402

GATEWAY = None
OPENED = re.compile(r"MP4 File Name: /mnt/sdcard/DVR/(\d{8})/(\d{6})\.mp4")


def probe_seconds(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "format=duration", "-of", "csv=p=0", path], capture_output=True, text=True,
                       timeout=120)
    try:
        return float(r.stdout.strip())
    except ValueError:
        return -1.0


def span(name):
    secs = [int(t[:2]) * 3600 + int(t[2:4]) * 60 + int(t[4:6]) for t in (name[:6], name[7:13])]
    return (secs[1] - secs[0]) % 86400


class SdCutRecording(unittest.TestCase):
    def setUp(self):
        self.run_ = fixture.GatewayRun(GATEWAY, "gw_sdcut_e2e_")
        self.addCleanup(self.run_.close)
        self.run_.start_gateway()
        self.run_.provision()
        self.dvr = os.path.join(self.run_.root, "board", "sdcard", "DVR")

    def recording(self, n):
        """Day and start of the n-th recording the console names."""
        got = fixture.wait_for(lambda: len(OPENED.findall(self.run_.log())) >= n, 90, 0.2)
        self.assertTrue(got, self.run_.log()[-3000:])
        return OPENED.findall(self.run_.log())[n - 1]

    def finished(self, day, start):
        """The finished file of a start, once the open one is gone."""
        folder = os.path.join(self.dvr, day)

        def look():
            names = os.listdir(folder) if os.path.isdir(folder) else []
            if start + ".mp4" in names:
                return None
            return next((n for n in names if len(n) == 17 and n.startswith(start + "_")
                         and n.endswith(".mp4")), None)
        name = fixture.wait_for(look, 60, 0.2)
        self.assertTrue(name, (os.listdir(folder), self.run_.log()[-3000:]))
        return name

    def check(self, day, name, at_least):
        # Seconds of video kept, not of wall clock: a loaded machine encodes fewer frames in the
        # test's six seconds, so the floor only says the cut file kept its frames.
        secs = probe_seconds(os.path.join(self.dvr, day, name))
        self.assertGreaterEqual(secs, at_least, name)
        self.assertLessEqual(abs(span(name) - secs), 1.0, (name, secs))

    def test_pulled_card_and_killed_gateway(self):
        dev_id, d = self.run_.device()
        link = cloud_link.Link(self.run_.info["ctl_port"], self.run_.info["mqtt_port"], dev_id,
                               d["localKey"])
        self.addCleanup(link.stop)
        # SD recording on, continuous.
        for _ in range(3):  # sent again while the reports of coming online still fill the MQTT slots
            link.command({"150": True, "151": "1"})
            if fixture.wait_for(lambda: "set sd_record_mode:1" in self.run_.log(), 5):
                break
        day, start = self.recording(1)
        time.sleep(6)
        self.assertEqual(self.run_.board("sd remove"), "ok\n")
        time.sleep(1)
        self.assertEqual(self.run_.board("sd insert"), "ok\n")
        self.check(day, self.finished(day, start), 1.0)

        # The next recording, after the card came back, dies with the gateway.
        day, start = self.recording(2)
        time.sleep(6)
        pid = self.run_.gateway_pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)
        self.run_.gateway.wait(10)
        self.assertTrue(os.path.exists(os.path.join(self.dvr, day, start + ".mp4")))
        self.run_.start_gateway()
        self.check(day, self.finished(day, start), 1.0)

        # Stopped on purpose (Ctrl-C): the open recording is finished before the gateway ends, and
        # the continuous mode starts no file after it.
        day, start = self.recording(3)
        time.sleep(3)
        self.run_.stop_gateway()
        self.assertEqual(self.run_.gateway.returncode, 0)
        names = os.listdir(os.path.join(self.dvr, day))
        self.assertEqual([n for n in names if len(n) != 17], [], names)
        self.check(day, self.finished(day, start), 1.0)
        self.assertNotIn("this file cannot play", self.run_.log())
        for fault in fixture.FAULTS:
            self.assertNotIn(fault, self.run_.log())


if __name__ == "__main__":
    GATEWAY = sys.argv.pop(1)
    unittest.main()
