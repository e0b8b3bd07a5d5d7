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
import ctypes
import hashlib
import hmac
import json
import os
import re
import secrets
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


REPLAYS = 20  # connections of each kind of replay
# What the stranger runs, from "/", with the stand-in's port and the frames to replay (hex, each
# list sent on a connection of its own, all at once): prints how many the stand-in closed unanswered
# and how many it answered (each left at its first answer).
REPLAYER = r"""
import json, socket, sys, threading
port, sends = int(sys.argv[1]), json.loads(sys.argv[2])
closed, answered = [], []

def replay(frames):
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.settimeout(60)
        s.sendall(b"".join(bytes.fromhex(f) for f in frames))
        try:
            (answered if s.recv(4096) else closed).append(1)
        except ConnectionResetError:
            closed.append(1)  # closed with what it sent unread
        except socket.timeout:
            pass  # held
ts = [threading.Thread(target=replay, args=(f,)) for f in sends]
[t.start() for t in ts]
[t.join() for t in ts]
print(json.dumps({"closed": len(closed), "answered": len(answered)}))
"""


class LoginSniffer:
    """The device's login frames as one who may capture on this machine's loopback reads them: TCP
    payloads that are whole command frames (their head and command id are clear text), with the
    session id they name."""

    # A socket filter: only TCP segments whose payload begins with a command frame's version and type
    # are queued, so that other tests' traffic on a busy loopback crowds none of them out.
    FILTER = ((0x30, 0, 0, 23),  # ldb [23]: the IP protocol, after lo's 14-byte link head
              (0x15, 0, 11, 6),  # TCP, else drop
              (0xb1, 0, 0, 14),  # x = the IP head's length
              (0x50, 0, 0, 26),  # ldb [x + 26]: the TCP data offset
              (0x74, 0, 0, 4), (0x64, 0, 0, 2), (0x0c, 0, 0, 0), (0x07, 0, 0, 0),  # x = both heads' length
              (0x40, 0, 0, 14), (0x15, 0, 3, 1),  # the payload's first word: version 1
              (0x40, 0, 0, 18), (0x15, 0, 1, media_gw.T_CMD),  # its second: a command
              (0x06, 0, 0, 1 << 16), (0x06, 0, 0, 0))

    def __init__(self):
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))  # IPv4
        code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in self.FILTER))
        self.s.setsockopt(socket.SOL_SOCKET, 26, struct.pack("HL", len(self.FILTER), ctypes.addressof(code)))
        self.s.setsockopt(socket.SOL_SOCKET, 33, 4 << 20)  # SO_RCVBUFFORCE
        self.s.bind(("lo", 0))
        self.s.settimeout(0.2)
        self.frames, self.lock, self.stopped = [], threading.Lock(), threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            try:
                pkt, addr = self.s.recvfrom(1 << 16)
            except socket.timeout:
                continue
            ip = pkt[14:]
            if addr[2] == socket.PACKET_OUTGOING or len(ip) < 40 or ip[9] != socket.IPPROTO_TCP:
                continue  # each loopback packet passes twice
            start = (ip[0] & 15) * 4
            data = ip[start + (ip[start + 12] >> 4) * 4:struct.unpack(">H", ip[2:4])[0]]
            if len(data) >= 64 and data[:8] == struct.pack(">II", 1, media_gw.T_CMD) and \
                    len(data) == media_gw.HEAD + struct.unpack(">I", data[8:12])[0]:
                with self.lock:
                    self.frames.append((data[32:64].rstrip(b"\0").decode(), struct.unpack(">I", data[28:32])[0], data))

    def login(self, sid, cid):
        """The first frame of command cid of the session sid captured."""
        with self.lock:
            return next((f for s, c, f in self.frames if (s, c) == (sid, cid)), None)

    def close(self):
        self.stopped.set()
        self.thread.join()
        self.s.close()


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

    @unittest.skipUnless(os.geteuid() == 0, "capturing on the loopback needs root here")
    def test_replayed_logins_cut_nothing(self):
        # The device's login frames of two sessions, captured on the loopback; then another local
        # user (nobody) sends the second session's login request again on connections of their own,
        # alone and with the device's answer, and the first session's, REPLAYS times each. The device
        # streams on, on the connection it logged in on; each replay is closed unanswered and said
        # by count in double.err.
        sniffer = LoginSniffer()
        self.addCleanup(sniffer.close)
        earlier = self.start_stream()["sessionId"]
        started = self.start_stream()
        sid = started["sessionId"]
        self.assertTrue(wait_for(lambda: sniffer.login(sid, 2), 30, 0.1), "the device's login was not seen")
        request, answer, old = sniffer.login(sid, 0), sniffer.login(sid, 2), sniffer.login(earlier, 0)
        self.assertIsNotNone(old)
        sniffer.close()
        self.assertTrue(wait_for(lambda: self.frames().get("video2", 0) >= 20, 30, 0.2), self.frames())
        log_at = len(self.log())
        err = os.path.join(self.run_.top, "double.err")
        with open(err, errors="replace") as f:
            err_at = len(f.read())
        sends = [[request.hex()], [request.hex(), answer.hex()], [old.hex()]] * REPLAYS
        r = subprocess.run(AS_NOBODY + ["/usr/bin/python3", "-c", REPLAYER, str(started["port"]), json.dumps(sends)],
                           capture_output=True, text=True, timeout=300, cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)

        # The device streams on: both streams keep coming, on the one connection it logged in on.
        frames = self.frames()
        for stream in ("video2", "audio1"):
            self.assertTrue(wait_for(lambda: self.frames().get(stream, 0) >= frames.get(stream, 0) + 25, 30, 0.2),
                            (stream, frames, self.frames()))
        events = [e.get("ev") for e in self.wg("events", {})["events"]]
        self.assertEqual((events.count("connected"), events.count("login"), events.count("closed")), (1, 1, 0),
                         events)
        for cut in ("remote service reset!", "service stopped by server!"):
            self.assertNotIn(cut, self.log()[log_at:])
        self.assertEqual(json.loads(r.stdout), {"closed": 3 * REPLAYS, "answered": 0})

        def said(why):
            with open(err, errors="replace") as f:
                text = f.read()[err_at:]
            return sum(int(m[1] or 1) for m in re.finditer(
                r"^double: wg: (?:a|(\d+) more) connections? refused [^(]*\(%s" % why, text, re.M))
        self.assertTrue(wait_for(lambda: (said("a login request seen before"), said("a login request of another"))
                                 == (2 * REPLAYS, REPLAYS), 30), open(err, errors="replace").read()[err_at:])
        self.wg("stop", {"devId": self.link.dev_id, "sessionId": sid})

    def double_events(self):
        # The first frame heads the stand-in received.
        return self.link._post("/wg/frames", {}).get("frames", [])


# The secrets of the stand-in run by hand (the device's local and media key, the session password),
# new for each run: one found in a command line is one that leaked there.
KEY, ENC, PASSWORD = secrets.token_hex(8), secrets.token_hex(8), secrets.token_hex(12)
SID, SID2 = "0123456789abcdef" * 2, "fedcba9876543210" * 2  # the session, an earlier one


def device_frame(ftype, after_head, body):
    """A frame as the device sends it: encrypted with the media key, signed with the local key."""
    iv = os.urandom(8).hex().encode()
    cipher = media_gw.aes_enc(ENC.encode(), iv, body)
    head = struct.pack(">III", 1, ftype, len(after_head) + len(cipher) + 32) + iv
    return head + after_head + cipher + hmac.new(KEY.encode(), head + after_head + cipher[-16:], hashlib.sha256).digest()


def device_command(cid, body, sid=SID):
    return device_frame(media_gw.T_CMD, struct.pack(">I", cid) + sid.encode(), json.dumps(body).encode())


def device_audio(seq):
    return device_frame(media_gw.T_AUDIO, struct.pack(">IIIII4xQQ", 1, seq, 16, 8000, 105, 0, 0), b"sound")


def command_body(f):
    """The JSON of the next command the stand-in sends (f: the connection's reader)."""
    head = f.read(media_gw.HEAD)
    body = f.read(struct.unpack(">I", head[8:12])[0])
    return json.loads(media_gw.aes_dec(ENC.encode(), head[12:28], body[36:-32]))


def login(s, f, dev="d"):
    """The device's login on the connection s (f its reader): its two frames, sent, and the status."""
    request = device_command(0, {"authorization": "random=" + secrets.token_hex(16), "devId": dev})
    s.sendall(request)
    auth = dict(kv.split("=") for kv in command_body(f)["authorization"].split(","))
    proof = media_gw.hmac_hex(PASSWORD, "u:%s:%s:%s:%s" % (SID, dev, auth["signature"], auth["random"]))
    answer = device_command(2, {"devId": dev, "statuscode": 200, "authorization": "signature=" + proof})
    s.sendall(answer)
    return request, answer, command_body(f)["statuscode"]


def stand_in(tmp, folder, **kw):
    """media_gw.py run by hand: the password from a file of the owner's alone, the keys on standard
    input (written here); the process, its standard input still open."""
    pw = os.path.join(tmp, "password")
    if not os.path.exists(pw):
        with open(os.open(pw, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(PASSWORD + "\n")
    p = subprocess.Popen(["/usr/bin/python3", os.path.join(TOP, "sim", "media_gw", "media_gw.py"), "--dir", folder,
                          "--user", "u", "--session", SID, "--password-file", pw, "--local-key-stdin",
                          "--enc-key-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/",
                         **kw)
    p.stdin.write("%s\n%s\n" % (KEY, ENC))
    p.stdin.flush()
    return p


def command_lines():
    """Every process's command line, as ps shows them."""
    lines = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                lines.append(f.read().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass  # gone meanwhile
    return lines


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

    def stand_in(self, folder):
        return stand_in(self.mine, folder, stderr=subprocess.PIPE)

    def test_others_folders_refused(self):
        link, theirs = os.path.join(self.sticky, "link"), os.path.join(self.sticky, "theirs")
        subprocess.run(AS_NOBODY + ["sh", "-c", "ln -s %s %s && mkdir -m 777 %s" % (self.mine, link, theirs)],
                       check=True, cwd="/")
        for folder, words in ((link, "%s is a link of user 65534" % link),
                              (theirs, "%s belongs to user 65534" % theirs),
                              (theirs + "/in", "%s (above %s/in) belongs to user 65534" % (theirs, theirs))):
            with self.subTest(dir=folder):
                p = self.stand_in(folder)
                out, err = p.communicate("", timeout=60)
                self.assertEqual((p.returncode, out, err.count("\n")), (2, "", 1), err)
                self.assertTrue(err.startswith("media_gw.py: --dir %s: %s" % (folder, words)), err)
                self.assertEqual(os.listdir(self.mine) + os.listdir(theirs), ["password"])

    def test_no_stream_through_what_another_made_there(self):
        p = self.stand_in(self.sticky)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        port = json.loads(p.stdout.readline())["port"]
        kept, theirs = os.path.join(self.mine, "kept"), os.path.join(self.sticky, "a.raw")
        with open(os.open(kept, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("the owner's")
        subprocess.run(AS_NOBODY + ["sh", "-c", "ln -s %s %s/v2.h264 && echo theirs > %s" % (kept, self.sticky, theirs)],
                       check=True, cwd="/")
        with socket.create_connection(("127.0.0.1", port), 30) as s, s.makefile("rb") as f:
            self.assertEqual(login(s, f)[2], 200)
            for bit in (2, 4):  # each a video stream
                s.sendall(device_frame(media_gw.T_I, struct.pack(">IIIIIIIQQ", bit, 0, 1, 0, 2, 2, 25, 0, 0),
                                       b"\0\0\0\1video"))
            s.sendall(device_audio(0))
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


class Events:
    """The stand-in's event lines, read as they come."""

    def __init__(self, p):
        self.lines, self.cond = [], threading.Condition()
        self.reader = threading.Thread(target=self._read, args=(p.stdout,))
        self.reader.start()

    def _read(self, out):
        for line in out:
            with self.cond:
                self.lines.append(json.loads(line))
                self.cond.notify_all()

    def wait(self, pred, seconds=60):
        """The first event pred takes, waiting for it."""
        with self.cond:
            self.cond.wait_for(lambda: any(map(pred, self.lines)), seconds)
            return next(filter(pred, self.lines), None)

    def count(self, ev, **fields):
        with self.cond:
            return sum(e.get("ev") == ev and all(e.get(k) == v for k, v in fields.items()) for e in self.lines)


class StandInLogin(unittest.TestCase):
    """media_gw.py run by hand, its secrets given as a file and on standard input: none of them is in
    any process's command line while it runs. A connection takes the device's place only with a
    login of this session that answers the challenge the stand-in sent it: the device's login request
    sent again on another connection (alone or with its answer), one of an earlier session, or an
    answer made for another connection's challenge leave the device's connection streaming; each
    refused one is said by count. The device's own new login takes its place."""

    def test_only_a_fresh_login_takes_the_devices_place(self):
        tmp = tempfile.mkdtemp(prefix="gw_mgw_login_")
        self.addCleanup(shutil.rmtree, tmp, True)
        err = os.path.join(tmp, "err")
        with open(err, "w") as e:
            p = stand_in(tmp, os.path.join(tmp, "out"), stderr=e)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        events = Events(p)
        self.addCleanup(events.reader.join, 60)
        port = events.wait(lambda e: e.get("ready"))["port"]
        self.assertEqual([line for line in command_lines() if any(x in line for x in (KEY, ENC, PASSWORD))], [])

        dev = socket.create_connection(("127.0.0.1", port), 30)
        self.addCleanup(dev.close)
        f = dev.makefile("rb")
        request, answer, status = login(dev, f)
        self.assertEqual(status, 200)
        seq = [0]

        def streams():
            """The device's connection is served: a frame it sends now is taken."""
            seq[0] += 1
            dev.sendall(device_audio(seq[0]))
            return events.wait(lambda e: e.get("ev") == "frame" and e.get("seq") == seq[0]) is not None
        self.assertTrue(streams())

        def stranger(*frames):
            """What another connection sending these frames hears first: b"" when closed unanswered."""
            with socket.create_connection(("127.0.0.1", port), 30) as s:
                s.sendall(b"".join(frames))
                try:
                    return s.recv(4096)
                except ConnectionResetError:
                    return b""  # closed with what it sent unread
        earlier = device_command(0, {"authorization": "random=" + secrets.token_hex(16), "devId": "d"}, SID2)
        for what, frames in (("its login request again", [request]), ("its whole login again", [request, answer]),
                             ("a login request of an earlier session", [earlier])):
            with self.subTest(what):
                self.assertEqual(stranger(*frames), b"")  # closed unanswered
                self.assertTrue(streams())

        # A fresh login request answered with the answer to the device's challenge: refused (401),
        # closed once its time is up.
        with socket.create_connection(("127.0.0.1", port), 30) as s, s.makefile("rb") as g:
            s.sendall(device_command(0, {"authorization": "random=" + secrets.token_hex(16), "devId": "d"}))
            command_body(g)
            s.sendall(answer)
            self.assertEqual(command_body(g)["statuscode"], 401)
            self.assertTrue(streams())
            self.assertEqual(s.recv(1), b"")
        self.assertTrue(events.wait(lambda e: e.get("ev") == "closed"))
        self.assertTrue(streams())
        self.assertEqual((events.count("connected"), events.count("login", ok=True), events.count("closed")), (2, 1, 1))

        # The device's own new login (its old connection lost to it) takes the place: the old one is closed.
        with socket.create_connection(("127.0.0.1", port), 30) as s, s.makefile("rb") as g:
            self.assertEqual(login(s, g)[2], 200)
            self.assertEqual(dev.recv(1), b"")
        p.stdin.close()
        p.wait(60)

        def said(kind):
            with open(err) as e:
                return sum(int(m[1] or 1) for m in re.finditer(r"^media_gw: (?:a|(\d+) more) connections? refused "
                                                                r"[^(]*\(%s" % kind, e.read(), re.M))
        self.assertEqual((said("a login request seen before"), said("a login request of another session")), (2, 1),
                         open(err).read())

    def test_closing_cuts_a_connection_still_logging_in(self):
        # A stand-in that never answers a login (mode "silent", as a device's test sets it) cuts
        # the connection that sent its login request when it is closed, as it cuts the device's.
        tmp = tempfile.mkdtemp(prefix="gw_mgw_close_")
        self.addCleanup(shutil.rmtree, tmp, True)
        requested = threading.Event()
        gw = media_gw.MediaGateway(os.path.join(tmp, "out"), "u", PASSWORD, SID, KEY, ENC,
                                   on_event=lambda e: e.get("ev") == "login_request" and requested.set())
        gw.mode = "silent"
        with socket.create_connection(("127.0.0.1", gw.port), 30) as s:
            s.sendall(device_command(0, {"authorization": "random=" + secrets.token_hex(16), "devId": "d"}))
            self.assertTrue(requested.wait(60))
            gw.close()
            s.settimeout(60)  # only a hang ends this wait
            self.assertEqual(s.recv(1), b"")

    def test_what_came_is_on_the_disk_once_closed(self):
        # Each frame opens its stream's file and closes it again; closing the stand-in closes each
        # a last time once what was appended to it is on the disk.
        from unittest import mock
        tmp = tempfile.mkdtemp(prefix="gw_mgw_sync_")
        self.addCleanup(shutil.rmtree, tmp, True)
        out, frames = os.path.join(tmp, "out"), []
        gw = media_gw.MediaGateway(out, "u", PASSWORD, SID, KEY, ENC,
                                   on_event=lambda e: e.get("ev") == "frame" and frames.append(e))
        synced, real_fsync = [], os.fsync

        def fsync(fd):
            st = os.fstat(fd)
            synced.append((st.st_ino, st.st_size))
            return real_fsync(fd)
        with socket.create_connection(("127.0.0.1", gw.port), 30) as s, s.makefile("rb") as f:
            self.assertEqual(login(s, f)[2], 200)
            s.sendall(device_frame(media_gw.T_I, struct.pack(">IIIIIIIQQ", 2, 0, 1, 0, 2, 2, 25, 0, 0),
                                   b"\0\0\0\1video"))
            s.sendall(device_audio(1) + device_audio(2))
            self.assertTrue(wait_for(lambda: len(frames) == 3, 60), frames)
            with mock.patch.object(os, "fsync", fsync):
                gw.close()
        self.assertEqual(sorted(synced), sorted((os.stat(os.path.join(out, n)).st_ino, size)
                                                for n, size in (("v2.h264", 9), ("a.raw", 10))))


@unittest.skipUnless(os.geteuid() == 0, "another local user (nobody) needs root here")
class StandInSecrets(unittest.TestCase):
    """media_gw.py's secrets are never words of its command line: one given as a word, in a file
    others may read or write, in another user's file or behind their link, or missing on standard
    input is refused in one line, status 2, before it listens, and never echoed."""

    def test_refused_in_one_line(self):
        tmp = tempfile.mkdtemp(prefix="gw_mgw_secrets_")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(tmp, 0o1777)
        mine, open_, theirs, link = (os.path.join(tmp, n) for n in ("mine", "open", "theirs", "link"))
        for path, mode in ((mine, 0o600), (open_, 0o640)):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode), "w") as f:
                f.write(PASSWORD + "\n")
        subprocess.run(AS_NOBODY + ["sh", "-c", "umask 077; echo %s > %s; ln -s %s %s" % (PASSWORD, theirs, mine, link)],
                       check=True, cwd="/")
        tool = ["/usr/bin/python3", os.path.join(TOP, "sim", "media_gw", "media_gw.py"), "--dir", os.path.join(tmp, "out"),
                "--user", "u", "--session", SID]
        keys = ["--local-key-stdin", "--enc-key-stdin"]
        for args, stdin, words in (
                (["--password", PASSWORD] + keys, KEY + "\n" + ENC + "\n",
                 "the session password is never a word of the command line, which anyone's ps shows (not echoed "
                 "here): give --password-file FILE or --password-stdin"),
                (["--password-file", mine, "--local-key=" + KEY, "--enc-key-stdin"], ENC + "\n",
                 "the local key is never a word"),
                (["--password-file", open_] + keys, KEY + "\n" + ENC + "\n",
                 "--password-file %s: other users may read or write it (mode 0640): nothing was read from it" % open_),
                (["--password-file", theirs] + keys, KEY + "\n" + ENC + "\n",
                 "--password-file %s: %s belongs to user 65534" % (theirs, theirs)),
                (["--password-file", link] + keys, KEY + "\n" + ENC + "\n",
                 "--password-file %s: %s is a link of user 65534" % (link, link)),
                (["--password-stdin"] + keys, PASSWORD + "\n" + KEY + "\n",
                 "standard input: no media key on standard input"),
                (["--password-file", mine, "--local-key-stdin", "--enc-key-file", mine], KEY + "\n",
                 "--enc-key-file %s: a media key has 16 characters, this one %d" % (mine, len(PASSWORD)))):
            with self.subTest(args=args):
                r = subprocess.run(tool + args, input=stdin, capture_output=True, text=True, timeout=60, cwd="/")
                self.assertEqual((r.returncode, r.stdout, r.stderr.count("\n")), (2, "", 1), r.stderr)
                self.assertTrue(r.stderr.startswith("media_gw.py: " + words), r.stderr)
                for secret in (PASSWORD, KEY, ENC):
                    self.assertNotIn(secret, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(tmp, "out")))


if __name__ == "__main__":
    phone_dp_e2e.GATEWAY = sys.argv.pop(1)
    suite = unittest.TestSuite([CloudGatewayStream("test_streams_on_order"),
                                CloudGatewayStream("test_strangers_cut_nothing_and_hold_little"),
                                CloudGatewayStream("test_replayed_logins_cut_nothing"),
                                unittest.defaultTestLoader.loadTestsFromTestCase(StandInFolder),
                                unittest.defaultTestLoader.loadTestsFromTestCase(StandInLogin),
                                unittest.defaultTestLoader.loadTestsFromTestCase(StandInSecrets)])
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
