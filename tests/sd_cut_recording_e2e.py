#!/usr/bin/python3
"""A recording on the card cut off twice, as it happens to a person: the card pulled in the
middle of a recording, then the gateway killed (SIGKILL) in the middle of the next one, each once
a fragment of it is on the card (what it keeps; its frames are counted there). Each is finished
at the next mount (the card put back, the gateway started again) under its real name,
HHMMSS_HHMMSS.mp4, which the playback list takes, with the length ffprobe reads and at least the
frames counted; none is deleted as unplayable. A third recording, open when the gateway is stopped on purpose (SIGTERM, as
Ctrl-C), is finished before it ends, with every frame the recorder had been handed.

Usage: sd_cut_recording_e2e.py <gateway executable>
"""
import ctypes
import os
import re
import signal
import struct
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
LIBC = ctypes.CDLL(None, use_errno=True)
OPENED = re.compile(r"MP4 File Name: /mnt/sdcard/DVR/(\d{8})/(\d{6})\.mp4")
OPENING = "MP4 File Path: /mnt/sdcard/DVR/"
FINISHED = re.compile(r"\d{6}_\d{6}\.mp4")
PICTURE_S = 0.04  # the emulated camera's picture period


def probe_seconds(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "format=duration", "-of", "csv=p=0", path], capture_output=True, text=True,
                       timeout=120)
    try:
        return float(r.stdout.strip())
    except ValueError:
        return -1.0


def probe_frames(path):
    """The video frames ffprobe reads in a file (also a fragmented one still being written)."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=120)
    try:
        return int(r.stdout.strip())
    except ValueError:
        return -1


def boxes(f, at, end):
    """(type, start, head length, length) of the whole boxes of a file from `at` to `end`."""
    while end - at >= 8:
        f.seek(at)
        h = f.read(16)
        n, kind = struct.unpack(">I4s", h[:8])
        head = 8
        if n == 1 and len(h) == 16:
            n, head = struct.unpack(">Q", h[8:])[0], 16
        elif n == 0:
            n = end - at
        if n < head or at + n > end:
            return
        yield kind, at, head, n
        at += n


def fragment_frames(path):
    """The frames of the fragments of an open recording that are on the card whole (a whole
    'moof' with its whole 'mdat' after it): what the recording keeps if it is cut off now."""
    try:
        with open(path, "rb") as f:
            frames = pending = 0
            for kind, at, head, n in boxes(f, 0, os.fstat(f.fileno()).st_size):
                if kind == b"moof":
                    pending = 0
                    for traf in (b for b in boxes(f, at + head, at + n) if b[0] == b"traf"):
                        for _, run, run_head, _ in (b for b in boxes(f, traf[1] + traf[2], traf[1] + traf[3])
                                                    if b[0] == b"trun"):
                            f.seek(run + run_head + 4)  # past version and flags: the sample count
                            pending += struct.unpack(">I", f.read(4))[0]
                elif kind == b"mdat":
                    frames, pending = frames + pending, 0
            return frames
    except (OSError, struct.error):
        return 0


def thread_states(pid):
    """{thread id: state letter} of a process's threads ("T" stopped, "S" asleep)."""
    states = {}
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                states[int(t)] = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            pass
    return states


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

    def check(self, recording, frames, open_for=None):
        """The file keeps at least `frames` frames (those it held on the card when it was cut, or
        that the recorder had been handed), and its name spans what it holds. One finished at the
        next mount is named after its frames. One the running gateway finished is named after its
        clock from opening to closing (open_for: the least and most seconds it can have been open,
        as the test saw it); a loaded machine encodes fewer frames than that time holds, never
        more: a picture every 40 ms, one at each end of it. Names count whole seconds."""
        day, name = recording
        path = os.path.join(self.dvr, day, name)
        self.assertGreaterEqual(probe_frames(path), frames, name)
        secs = probe_seconds(path)
        if open_for is None:
            self.assertLessEqual(abs(span(name) - secs), 1.0, (name, secs))
        else:
            self.assertLessEqual(secs, span(name) + 1.0 + PICTURE_S, (name, secs))
            self.assertTrue(open_for[0] - 1.0 <= span(name) <= open_for[1] + 1.0, (name, open_for))

    def fragment(self, path, after=0):
        """Waits until the open recording at `path` holds whole fragments of more than `after`
        frames on the card; returns their frames. A loaded machine encodes a group of pictures in
        seconds more than its 2 s of video: a recording cut before its first fragment landed
        keeps nothing, and is deleted as unplayable."""
        frames = fixture.wait_for(lambda: (lambda n: n if n > after else 0)(fragment_frames(path)),
                                  60, 0.01)
        self.assertTrue(frames, "no fragment of %s in 60 s" % path)
        return frames

    def stop_counting(self, path):
        """Stops the gateway as Ctrl-C does, with the open recording at `path`; returns the least
        number of frames the recorder held for it then. The open file grows by one fragment per
        group of pictures, written when the next group's key frame is handed over, which stays
        with the recorder: once a fragment lands, the recorder holds the file's frames and that key
        frame at least. So the gateway is held still (SIGSTOP) right then, the file is read, and
        SIGTERM is waiting for its main thread when it goes on (SIGCONT): nothing more reaches
        the card before the stop. (A SIGTERM to the process may go to another of its threads, and
        main, asleep, would see it only when its sleep ends, seconds and fragments later.)"""
        self.fragment(path, fragment_frames(path))
        pid = self.run_.gateway_pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGSTOP)
        try:
            self.assertTrue(fixture.wait_for(
                lambda: set(thread_states(pid).values()) <= {"T", "Z", "X"}, 30, 0.01))
            frames = probe_frames(path)
            self.assertEqual(LIBC.tgkill(pid, pid, signal.SIGTERM), 0,
                             os.strerror(ctypes.get_errno()))
        finally:
            os.kill(pid, signal.SIGCONT)
        self.assertTrue(fixture.wait_for(lambda: self.run_.gateway.poll() is not None, 60),
                        "the gateway did not end within 60 s of SIGTERM")
        self.assertGreater(frames, 0, path)
        return frames + 1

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
        held = self.fragment(os.path.join(self.dvr, day, start + ".mp4"))
        self.assertEqual(self.run_.board("sd remove"), "ok\n")
        time.sleep(1)
        self.assertEqual(self.run_.board("sd insert"), "ok\n")
        self.check(self.finished(day, start, before), held)

        # The next recording, after the card came back, dies with the gateway.
        day, start = self.recording(2)
        before = self.closed()
        held = self.fragment(os.path.join(self.dvr, day, start + ".mp4"))
        pid = self.run_.gateway_pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)
        self.run_.gateway.wait(10)
        self.assertTrue(os.path.exists(os.path.join(self.dvr, day, start + ".mp4")))
        restarted = time.monotonic()
        self.run_.start_gateway()
        self.check(self.finished(day, start, before), held)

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
        handed = self.stop_counting(os.path.join(self.dvr, day, start + ".mp4"))
        stopped = time.monotonic()
        self.assertEqual(self.run_.gateway.returncode, 0)
        entries = self.entries()
        self.assertEqual(entries, self.closed(), sorted(entries))
        # Its end is not lost: whatever the load, it holds all the recorder was handed.
        self.check(self.finished(day, start, before), handed, (stopping - seen, stopped - opened_after))
        self.assertNotIn("this file cannot play", self.run_.log())
        for fault in fixture.FAULTS:
            self.assertNotIn(fault, self.run_.log())


if __name__ == "__main__":
    GATEWAY = sys.argv.pop(1)
    unittest.main()
