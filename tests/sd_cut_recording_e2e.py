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
OPENING = "MP4 File Path: /mnt/sdcard/DVR/"
FINISHED = re.compile(r"\d{6}_\d{6}\.mp4")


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

    def entries(self):
        """(day, name) of every file in the card's recording folders."""
        days = os.listdir(self.dvr) if os.path.isdir(self.dvr) else []
        return {(d, n) for d in days if os.path.isdir(os.path.join(self.dvr, d))
                for n in os.listdir(os.path.join(self.dvr, d))}

    def closed(self):
        return {(d, n) for d, n in self.entries() if FINISHED.fullmatch(n)}

    def finished(self, day, start, before):
        """(day, name) of the recording opened as day/start.mp4, finished: once the open file is
        gone, the one finished recording that was not on the card before (`before`, taken while it
        was open). Its name need not begin with that start: a clock set while it was open moves
        the start onto the new clock, and with it the day's folder when midnight lies between."""
        def look():
            if (day, start + ".mp4") in self.entries():
                return None
            return self.closed() - before or None
        new = fixture.wait_for(look, 60, 0.2)
        self.assertTrue(new, (sorted(self.entries()), self.run_.log()[-3000:]))
        self.assertEqual(len(new), 1, (new, self.run_.log()[-3000:]))
        return new.pop()

    def check(self, recording, at_least, open_for=None):
        """The name spans what the file holds. One finished at the next mount is named after its
        frames. One the running gateway finished is named after its clock from opening to closing
        (open_for: the least and most seconds it can have been open, as the test saw it); a loaded
        machine encodes fewer frames than that time holds, never more. Names count whole seconds.
        The floor only says the file kept its frames: seconds of video, not of wall clock."""
        day, name = recording
        secs = probe_seconds(os.path.join(self.dvr, day, name))
        self.assertGreaterEqual(secs, at_least, name)
        if open_for is None:
            self.assertLessEqual(abs(span(name) - secs), 1.0, (name, secs))
        else:
            self.assertLessEqual(secs, span(name) + 1.0, (name, secs))
            self.assertTrue(open_for[0] - 1.0 <= span(name) <= open_for[1] + 1.0, (name, open_for))

    def test_pulled_card_and_killed_gateway(self):
        dev_id, d = self.run_.device()
        link = cloud_link.Link(self.run_.info, dev_id, d["localKey"])
        self.addCleanup(link.stop)
        # SD recording on, continuous.
        for _ in range(3):  # sent again while the reports of coming online still fill the MQTT slots
            link.command({"150": True, "151": "1"})
            if fixture.wait_for(lambda: "set sd_record_mode:1" in self.run_.log(), 5):
                break
        day, start = self.recording(1)
        before = self.closed()
        time.sleep(6)
        self.assertEqual(self.run_.board("sd remove"), "ok\n")
        time.sleep(1)
        self.assertEqual(self.run_.board("sd insert"), "ok\n")
        self.check(self.finished(day, start, before), 1.0)

        # The next recording, after the card came back, dies with the gateway.
        day, start = self.recording(2)
        before = self.closed()
        time.sleep(6)
        pid = self.run_.gateway_pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)
        self.run_.gateway.wait(10)
        self.assertTrue(os.path.exists(os.path.join(self.dvr, day, start + ".mp4")))
        restarted = time.monotonic()
        self.run_.start_gateway()
        self.check(self.finished(day, start, before), 1.0)

        # Stopped on purpose (Ctrl-C): the open recording is finished before the gateway ends, and
        # the continuous mode starts no file after it. It opens after this look when the console
        # has not named its folder yet (the recorder does so as soon as it has read the clock).
        looking = time.monotonic()
        opened_after = looking if self.run_.log().count(OPENING) < 3 else restarted
        day, start = self.recording(3)
        seen = time.monotonic()
        before = self.closed()
        time.sleep(6)
        stopping = time.monotonic()
        self.run_.stop_gateway()
        stopped = time.monotonic()
        self.assertEqual(self.run_.gateway.returncode, 0)
        entries = self.entries()
        self.assertEqual(entries, self.closed(), sorted(entries))
        self.check(self.finished(day, start, before), 1.0, (stopping - seen, stopped - opened_after))
        self.assertNotIn("this file cannot play", self.run_.log())
        for fault in fixture.FAULTS:
            self.assertNotIn(fault, self.run_.log())


if __name__ == "__main__":
    GATEWAY = sys.argv.pop(1)
    unittest.main()
