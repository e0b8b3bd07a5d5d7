#!/usr/bin/python3
"""The gateway binary streaming to the media-gateway stand-in on the cloud double's order: the
moto "wg" start reaches the device over MQTT, the device logs in to the stand-in both ways and
streams; ffprobe and ffmpeg check what the stand-in wrote; stream type and stop orders take
effect. Another local user (nobody) connecting to the stand-in's port while the device streams
cuts nothing, and what they send it holds little of the double. Starts the double and the gateway
the way the phone test does. The stand-in run by hand writes into no folder of another user's, nor
through a link made in its folder once it runs (a small device of the test's own, no gateway).

Usage: cloud_gw_stream_e2e.py <gateway executable>
"""
import hashlib
import hmac
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "sim", "media_gw"))

import media_gw  # noqa: E402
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


KEY, SID = "0123456789abcdef", "0123456789abcdef" * 2  # the device's local and media key, the session


def device_frame(ftype, after_head, body):
    """A frame as the device sends it: encrypted with the media key, signed with the local key."""
    iv = os.urandom(8).hex().encode()
    cipher = media_gw.aes_enc(KEY.encode(), iv, body)
    head = struct.pack(">III", 1, ftype, len(after_head) + len(cipher) + 32) + iv
    return head + after_head + cipher + hmac.new(KEY.encode(), head + after_head + cipher[-16:], hashlib.sha256).digest()


def device_command(cid, body):
    return device_frame(media_gw.T_CMD, struct.pack(">I", cid) + SID.encode(), json.dumps(body).encode())


def command_body(f):
    """The JSON of the next command the stand-in sends (f: the connection's reader)."""
    head = f.read(media_gw.HEAD)
    body = f.read(struct.unpack(">I", head[8:12])[0])
    return json.loads(media_gw.aes_dec(KEY.encode(), head[12:28], body[36:-32]))


@unittest.skipUnless(os.geteuid() == 0, "another local user (nobody) needs root here")
class StandInFolder(unittest.TestCase):
    """media_gw.py --dir: a folder of another user's, or their link to one of the owner's, is refused
    in one line, status 2, before it listens, and nothing is made there. In a sticky folder all may
    write (as /tmp), a link or file another user makes at a stream's name once it runs is not
    written through nor into; a new stream's file is the owner's alone."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_mgw_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)
        self.sticky, self.mine = os.path.join(self.tmp, "sticky"), os.path.join(self.tmp, "mine")
        os.mkdir(self.sticky)
        os.chmod(self.sticky, 0o1777)
        os.mkdir(self.mine, 0o700)

    def stand_in(self, folder, **kw):
        return subprocess.Popen(["/usr/bin/python3", os.path.join(TOP, "sim", "media_gw", "media_gw.py"),
                                 "--dir", folder, "--user", "u", "--password", "p", "--session", SID, "--local-key",
                                 KEY, "--enc-key", KEY], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                cwd="/", **kw)

    def test_others_folders_refused(self):
        link, theirs = os.path.join(self.sticky, "link"), os.path.join(self.sticky, "theirs")
        subprocess.run(AS_NOBODY + ["sh", "-c", "ln -s %s %s && mkdir -m 777 %s" % (self.mine, link, theirs)],
                       check=True, cwd="/")
        for folder, words in ((link, "%s is a link of user 65534" % link),
                              (theirs, "%s belongs to user 65534" % theirs),
                              (theirs + "/in", "%s (above %s/in) belongs to user 65534" % (theirs, theirs))):
            with self.subTest(dir=folder):
                p = self.stand_in(folder, stdin=subprocess.DEVNULL)
                out, err = p.communicate(timeout=60)
                self.assertEqual((p.returncode, out, err.count("\n")), (2, "", 1), err)
                self.assertTrue(err.startswith("media_gw.py: --dir %s: %s" % (folder, words)), err)
                self.assertEqual(os.listdir(self.mine) + os.listdir(theirs), [])

    def test_no_stream_through_what_another_made_there(self):
        p = self.stand_in(self.sticky, stdin=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        port = json.loads(p.stdout.readline())["port"]
        kept, theirs = os.path.join(self.mine, "kept"), os.path.join(self.sticky, "a.raw")
        with open(os.open(kept, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("the owner's")
        subprocess.run(AS_NOBODY + ["sh", "-c", "ln -s %s %s/v2.h264 && echo theirs > %s" % (kept, self.sticky, theirs)],
                       check=True, cwd="/")
        with socket.create_connection(("127.0.0.1", port), 30) as s, s.makefile("rb") as f:
            s.sendall(device_command(0, {"authorization": "random=r", "devId": "d"}))
            auth = dict(kv.split("=") for kv in command_body(f)["authorization"].split(","))
            proof = media_gw.hmac_hex("p", "u:%s:d:%s:%s" % (SID, auth["signature"], auth["random"]))
            s.sendall(device_command(2, {"statuscode": 200, "authorization": "signature=" + proof}))
            self.assertEqual(command_body(f)["statuscode"], 200)
            for bit in (2, 4):  # each a video stream
                s.sendall(device_frame(media_gw.T_I, struct.pack(">IIIIIIIQQ", bit, 0, 1, 0, 2, 2, 25, 0, 0),
                                       b"\0\0\0\1video"))
            s.sendall(device_frame(media_gw.T_AUDIO, struct.pack(">IIIII4xQQ", 1, 0, 16, 8000, 105, 0, 0), b"sound"))
            events = []  # a frame's file is appended to before its frame is said
            while sum(e.get("ev") == "frame" for e in events) < 3:
                line = p.stdout.readline()
                self.assertTrue(line, events)
                events.append(json.loads(line))
        p.communicate("", timeout=60)
        not_saved = sorted(os.path.basename(e["file"]) for e in events if e.get("ev") == "not_saved")
        self.assertEqual(not_saved, ["a.raw", "v2.h264"], events)
        with open(kept) as f, open(theirs) as g:
            self.assertEqual((f.read(), g.read()), ("the owner's", "theirs\n"))
        made = os.path.join(self.sticky, "v4.h264")
        with open(made, "rb") as f:
            self.assertEqual((f.read(), os.stat(made).st_mode & 0o777), (b"\0\0\0\1video", 0o600))


if __name__ == "__main__":
    phone_dp_e2e.GATEWAY = sys.argv.pop(1)
    suite = unittest.TestSuite([CloudGatewayStream("test_streams_on_order"),
                                CloudGatewayStream("test_strangers_cut_nothing_and_hold_little"),
                                unittest.defaultTestLoader.loadTestsFromTestCase(StandInFolder)])
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
