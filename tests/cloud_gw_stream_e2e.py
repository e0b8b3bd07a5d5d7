#!/usr/bin/python3
"""The gateway binary streaming to the media-gateway stand-in on the cloud double's order: the
moto "wg" start reaches the device over MQTT, the device logs in to the stand-in both ways and
streams; ffprobe and ffmpeg check what the stand-in wrote; stream type and stop orders take
effect. Another local user (nobody) connecting to the stand-in's port while the device streams
cuts nothing, and what they send it holds little of the double. Starts the double and the gateway
the way the phone test does.

Usage: cloud_gw_stream_e2e.py <gateway executable>
"""
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import phone_dp_e2e  # noqa: E402
from phone_dp_e2e import wait_for  # noqa: E402


AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []
IDLE, HELD, LARGE = 1, 100, 16  # the stranger's connections of each kind
MEMORY_MIB = 16  # the most the double may grow by while they hold them
# What the stranger runs, from "/", with the stand-in's port: one connection that sends nothing,
# HELD that send all of a login-sized frame but its last byte, LARGE that send all of the largest
# frame the stand-in takes but its last byte; each held until the stand-in closes it. Prints how
# long the silent one was held and how many were closed by the stand-in.
STRANGER = r"""
import json, socket, struct, sys, threading, time
port = int(sys.argv[1])
idle, held, large = (int(a) for a in sys.argv[2:5])
closed = []

def hold(head, length):
    try:
        s = socket.create_connection(("127.0.0.1", port), 10)
    except OSError:
        return
    t0 = time.monotonic()
    s.settimeout(30)
    try:
        if head is not None:
            s.sendall(struct.pack(">III", 1, head, length) + b"0" * 16)
            for at in range(0, length - 1, 1 << 20):
                s.sendall(bytes(min(1 << 20, length - 1 - at)))
        while s.recv(4096):
            pass
    except socket.timeout:
        return  # still held
    except ConnectionError:
        pass  # closed while it was sending, or reset
    finally:
        s.close()
    closed.append(time.monotonic() - t0)
ts = [threading.Thread(target=hold, args=(None, 0)) for _ in range(idle)]
ts += [threading.Thread(target=hold, args=(4, 4000)) for _ in range(held)]
ts += [threading.Thread(target=hold, args=(1, 8 << 20)) for _ in range(large)]
[t.start() for t in ts]
[t.join() for t in ts]
print(json.dumps({"closed": len(closed), "longest_s": max(closed or [0])}))
"""


def status_of(pid, field):
    """A number of /proc/PID/status ("Threads", or "VmRSS" and "VmHWM" in KiB)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def run(*argv):
    p = subprocess.run(list(argv), capture_output=True, text=True)
    return p.stdout + p.stderr


class CloudGatewayStream(phone_dp_e2e.PhoneDataPoints):
    def wg(self, path, body):
        return self.link._post("/wg/" + path, body)

    def frames(self):
        return self.wg("events", {})["frames"]

    def start_stream(self):
        """The double's order to stream, until the device logged in to its stand-in."""
        def logged_in():
            return any(e.get("ev") == "login" and e.get("ok") for e in self.wg("events", {})["events"])
        # An order that reaches a gateway still starting its streamer is dropped: order again.
        for _ in range(3):
            started = self.wg("start", {"devId": self.link.dev_id, "streamType": 3})
            ok = wait_for(logged_in, 20, 0.2)
            if ok:
                break
        self.assertTrue(ok, "%s\n%s" % (self.wg("events", {}), self.log()[-3000:]))
        return started

    def test_streams_on_order(self):
        dev = self.link.dev_id
        started = self.start_stream()
        self.assertTrue(wait_for(lambda: self.frames().get("video2", 0) >= 50, 30, 0.2), self.frames())
        # Audio and video arrive on their own pace: a loaded machine may have sent fewer audio
        # frames by the time the video's fiftieth came.
        self.assertTrue(wait_for(lambda: self.frames().get("audio1", 0) > 20, 30, 0.2), self.frames())

        # Stream type: audio alone. The video stops once the device took it, which a loaded
        # machine does late: no new video frame in a second.
        self.wg("cmd", {"streamType": 1})
        video = [None]

        def video_stopped():
            n = self.frames().get("video2", 0)
            stopped, video[0] = n == video[0], n
            return stopped
        self.assertTrue(wait_for(video_stopped, 30, 1), self.frames())

        # A stop naming another session is ignored; the session's own stop ends it.
        self.wg("stop", {"devId": dev, "sessionId": "0" * 32})
        time.sleep(1)
        self.assertFalse(any(e.get("ev") == "closed" for e in self.wg("events", {})["events"]))
        self.wg("stop", {"devId": dev, "sessionId": started["sessionId"]})
        self.assertTrue(wait_for(lambda: any(e.get("ev") == "closed"
                                             for e in self.wg("events", {})["events"]), 20, 0.2))

        out = started["dir"]
        probe = run("ffprobe", "-v", "error", "-show_streams", os.path.join(out, "v2.h264"))
        self.assertIn("codec_name=h264", probe)
        heads = [e for e in self.double_events() if e.get("kind") == "video"]
        self.assertIn("width=%d" % heads[0]["w"], probe)
        self.assertIn("height=%d" % heads[0]["h"], probe)
        self.assertEqual(run("ffmpeg", "-v", "error", "-i", os.path.join(out, "v2.h264"), "-f", "null", "-"), "")
        self.assertEqual(run("ffmpeg", "-v", "error", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i",
                             os.path.join(out, "a.raw"), "-f", "null", "-"), "")
        log = self.log()
        for fault in ("AddressSanitizer", "runtime error"):
            self.assertNotIn(fault, log)

    def test_strangers_cut_nothing_and_hold_little(self):
        # While the device streams, nobody connects to the stand-in's port: one connection silent,
        # many sending frames they never finish, some of the largest size. The device's connection
        # stays (no reset, no second login), every one of theirs is closed within the login's time
        # and said by count in double.err, and the double holds little of what they sent.
        started = self.start_stream()
        self.assertTrue(wait_for(lambda: self.frames().get("video2", 0) >= 20, 30, 0.2), self.frames())
        double = self.run_.double.pid
        with open("/proc/%d/clear_refs" % double, "w") as f:
            f.write("5")  # its peak resident size from here
        rss, threads = status_of(double, "VmRSS"), status_of(double, "Threads")
        most_threads = [threads]
        sampled = threading.Event()

        def sample():
            while not sampled.is_set():
                most_threads[0] = max(most_threads[0], status_of(double, "Threads"))
                time.sleep(0.01)
        sampler = threading.Thread(target=sample)
        sampler.start()
        self.addCleanup(lambda: (sampled.set(), sampler.join()))
        log_at = len(self.log())
        err = os.path.join(self.run_.top, "double.err")
        with open(err, errors="replace") as f:
            err_at = len(f.read())
        r = subprocess.run(AS_NOBODY + ["/usr/bin/python3", "-c", STRANGER, str(started["port"]), str(IDLE), str(HELD),
                                        str(LARGE)], capture_output=True, text=True, timeout=120, cwd="/")
        sampled.set()
        sampler.join()
        self.assertEqual(r.returncode, 0, r.stderr)
        theirs = json.loads(r.stdout)
        grown = {"peak_mib": (status_of(double, "VmHWM") - rss) >> 10, "threads": most_threads[0] - threads}
        frames = self.frames().get("video2", 0)

        # Closed within the login's time (with a loaded machine's slack), not at their end.
        self.assertEqual(theirs["closed"], IDLE + HELD + LARGE, theirs)
        self.assertLess(theirs["longest_s"], 20, theirs)
        self.assertLessEqual(grown["peak_mib"], MEMORY_MIB, grown)
        self.assertLessEqual(grown["threads"], 16, grown)
        # The device streams on, on the connection it logged in on.
        self.assertTrue(wait_for(lambda: self.frames().get("video2", 0) >= frames + 25, 30, 0.2), self.frames())
        events = [e.get("ev") for e in self.wg("events", {})["events"]]
        self.assertEqual((events.count("connected"), events.count("login"), events.count("closed")), (1, 1, 0),
                         events)
        for cut in ("remote service reset!", "service stopped by server!"):
            self.assertNotIn(cut, self.log()[log_at:])

        def said():
            with open(err, errors="replace") as f:
                text = f.read()[err_at:]
            return sum(int(m[1] or 1) for m in re.finditer(
                r"^double: wg: (?:a|(\d+) more) connections? refused", text, re.M)), text
        self.assertTrue(wait_for(lambda: said()[0] >= IDLE + HELD + LARGE, 30), said())
        self.assertEqual(said()[0], IDLE + HELD + LARGE, said())
        self.wg("stop", {"devId": self.link.dev_id, "sessionId": started["sessionId"]})

    def double_events(self):
        # The first frame heads the stand-in received.
        return self.link._post("/wg/frames", {}).get("frames", [])


if __name__ == "__main__":
    phone_dp_e2e.GATEWAY = sys.argv.pop(1)
    suite = unittest.TestSuite([CloudGatewayStream("test_streams_on_order"),
                                CloudGatewayStream("test_strangers_cut_nothing_and_hold_little")])
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
