#!/usr/bin/python3
"""The cloud double's object store keeps the uploads on disk, in its folder, within a cap, and has
them again after it starts again.

StoreMemory: ten minutes of a household's uploads at a time (a group of cloud-recording slices of
400 KiB every 10 s with its start and stop notices, a doorbell picture of 60 KB every 30 s and
the phone's fetch of it, the phone's list of the groups every 5 s), sent through the store's and
the API's real requests as fast as the double takes them, four times over: the double's memory
stays flat after the first ten minutes, the store's folder (0700, its files 0600) within the cap
it was given, the oldest uploads dropped first and a group forgotten with its last slice. Started
again, the double lists and reads what it kept, removing its own files there that do not read as
an object (cut short, a broken head, an upload it was writing), skipping and counting in the cap
what is no file of its own (each said in a line), and a groups file that does not read.

StoreInFlight: four large uploads under way at once take their room in the cap before their bodies
come, the oldest objects dropped for it, their bodies going to files as they come (not held in
memory); one more that does not fit meanwhile is told to come back and one larger than the store
refused, each before its body; four fetches of them at once are read from the files a piece at a
time as their readers take them. The store's folder stays within the cap throughout.

StoreSaves: every object and the groups file are synced before they are renamed into place and
the folder after it, and an upload is answered only then (strace watches the double's calls).

StoreRestart: the real gateway's all-time cloud recording, listed by `scripts/phone cloud-record
list`, is listed and fetched again (`cloud-record fetch`) after the double was stopped and started
again, its slices the same bytes.

Usage: cloud_store_e2e.py <gateway executable> [StoreMemory|StoreInFlight|StoreSaves|StoreRestart] [--skip REASON]
"""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
from collections import OrderedDict

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))

from double_servers_e2e import presigned_get, presigned_target, read, status_of  # noqa: E402
from gateway_e2e import GatewayRun, stop_group, wait_for  # noqa: E402

import binding_tokens  # noqa: E402
import cloud_keys  # noqa: E402
import cloud_probe as probe  # noqa: E402
import control  # noqa: E402
import owner_saves as saves  # noqa: E402  (on the path through control)

GATEWAY = None
PY = "/usr/bin/python3"
PHONE = os.path.join(TOP, "scripts", "phone")
CAP = 8 << 20  # the store's cap in this test: a third of ten minutes' uploads
SLICE = 400 << 10
PICTURE = 60000
GROUP_S = 300  # the cloud's longest group: a group a five minutes
ROUNDS = 4  # of ten minutes each; the first fills what fills
NOBODY = 65534
GROWTH_MIB = 10  # the most the double may grow by over the three last (each brought 25 MiB before)


class Household:
    """The uploads and the phone's requests of an activated device at one double."""

    def __init__(self, info, ident, key):
        self.info, self.ident, self.key = info, ident, key
        self.store = cloud_keys.read(info["dir"])["store"]
        self.client = control.Client(info)
        self.t = 1700000100  # the household's clock, in seconds
        self.pictures = []  # paths, the oldest first
        self.slices = OrderedDict()  # path -> sha256, the oldest first
        self.groups = []  # starts

    def call(self, api, body):
        r = probe.call(self.info["https_port"], api, "1.0", self.key, self.ident, body)
        if r.get("success") is not True:
            raise AssertionError("%s: %r" % (api, r))
        return r

    def put(self, path, body):
        got = probe.s3_put(self.info["store_port"], path, body, self.store["ak"], self.store["sk"],
                           self.store["token"])
        if got != 200:
            raise AssertionError("upload of %s: %r" % (path, got))

    def minutes(self, n):
        """n minutes of rings' uploads: each 5 s the phone's list, each 10 s a slice of the group
        (one a GROUP_S, announced and closed), each 30 s a doorbell picture and the phone's fetch."""
        for _ in range(n * 12):
            if self.t % GROUP_S == 0:
                if self.groups:
                    self.call("vexo.device.ipc.media.storage.notify.upload.stop",
                              OrderedDict(startTime=self.groups[-1], endTime=self.t))
                self.groups.append(self.t)
                self.call("vexo.device.ipc.media.storage.notify.upload.start",
                          OrderedDict(startTime=self.t, payloadInfo='{"video":{"codec":"h264"}}', mtu=10,
                                      enKeyMd5="0000"))
            if self.t % 10 == 0:
                body = os.urandom(SLICE)
                path = "/media/%d_%04d.media" % (self.groups[-1], (self.t - self.groups[-1]) // 10)
                self.put(path, body)
                self.slices[path] = hashlib.sha256(body).hexdigest()
            if self.t % 30 == 0:
                path = "/detect/%d.jpeg" % self.t
                picture = b"\xff\xd8" + os.urandom(PICTURE - 4) + b"\xff\xd9"
                self.put(path, picture)
                self.pictures.append(path)
                got = self.fetch(path)
                if got != (200, picture):
                    raise AssertionError("the phone's fetch of %s: %r" % (path, got[0]))
            self.client.post("/cs/groups", {})
            self.t += 5

    def fetch(self, path):
        return presigned_get(self.info["store_port"], path, self.store["ak"], self.store["sk"], self.store["token"])


class DoubleRun(unittest.TestCase):
    """A double of the test's own, its store capped at CAP, started by PREFIX's command when set."""
    CAP = CAP
    PREFIX = []

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gw_cloud_store_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        uuid, self.auth = "sto" + control.random_text(13).lower(), control.random_text(32)
        self.token = binding_tokens.make()
        saves.write_private(os.path.join(self.dir, "devices"), "%s:%s\n" % (uuid, self.auth))
        saves.write_private(os.path.join(self.dir, "tokens"), self.token + "\n")
        self.uuid = uuid
        self.cloud = os.path.join(self.dir, "cloud")
        self.err = os.path.join(self.dir, "double.err")
        self.proc = None
        self.addCleanup(self.stop)
        self.start()

    def start(self):
        info_path = os.path.join(self.cloud, "double.json")
        if os.path.exists(info_path):
            os.remove(info_path)
        with open(self.err, "a") as err:
            self.proc = subprocess.Popen(self.PREFIX + [PY, os.path.join(TOP, "sim", "cloud", "double.py"),
                                                        "--dir", self.cloud,
                                                        "--device-file", os.path.join(self.dir, "devices"),
                                                        "--token-file", os.path.join(self.dir, "tokens"),
                                                        "--store-size", str(self.CAP), "--exit-with-parent"],
                                         stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        self.assertTrue(wait_for(lambda: os.path.exists(info_path) and os.path.getsize(info_path) or
                                 self.proc.poll() is not None, 60))
        self.assertIsNone(self.proc.poll(), read(self.err))
        self.info = json.loads(read(info_path))

    def stop(self):
        if self.proc:
            stop_group(self.proc, 30)

    def household(self):
        dev = probe.activate(self.info["https_port"], self.uuid, self.auth, self.token)
        self.assertIs(dev.get("success"), True, dev)
        return Household(self.info, {"devId": dev["result"]["devId"]}, dev["result"]["secKey"])

    def ctl(self, path, body=None):
        return control.Client(self.info).request(path, body, 60)

    def rss(self, below=None):
        """The double's resident memory in KiB after a request (the allocator is trimmed after one,
        at most once a second); with below, asked again until it is below that, for a trim that
        comes late (30 s at most)."""
        got = []

        def sample():
            self.ctl("/state")
            got.append(status_of(self.proc.pid, "VmRSS"))
            return below is None or got[-1] < below

        wait_for(sample, 30, 0.25)
        return got[-1]

    def on_disk(self):
        """{name: (size, mode)} of the store's folder."""
        where = os.path.join(self.cloud, "store")
        st = os.lstat(where)
        self.assertEqual((stat.S_ISDIR(st.st_mode), st.st_mode & 0o777, st.st_uid), (True, 0o700, os.getuid()))
        out = {}
        for name in os.listdir(where):
            st = os.lstat(os.path.join(where, name))
            out[name] = (st.st_size, st.st_mode & 0o7777 if stat.S_ISREG(st.st_mode) else "not a file")
        return out


class StoreMemory(DoubleRun):
    def test_ten_minutes_of_rings_hold_the_memory_flat_and_the_store_within_its_cap(self):
        h = self.household()
        h.minutes(10)
        rss = [self.rss()]
        for _ in range(ROUNDS - 1):
            h.minutes(10)
            rss.append(self.rss(below=rss[0] + GROWTH_MIB * 1024))
        growth = (max(rss) - rss[0]) / 1024
        print("cloud_store_e2e: the double after each ten minutes of rings: %s MiB (%.1f MiB more after the "
              "first)" % (", ".join("%.1f" % (r / 1024) for r in rss), growth), flush=True)
        self.assertLess(growth, GROWTH_MIB, "the double grew with its uploads: %s KiB" % rss)

        files = self.on_disk()
        objects = {n: v for n, v in files.items() if n.endswith(".obj")}
        print("cloud_store_e2e: the store keeps %d objects, %.1f MiB, of %d uploaded (%.1f MiB)" % (
            len(objects), sum(s for s, _ in objects.values()) / 1048576.0, len(h.slices) + len(h.pictures),
            (len(h.slices) * SLICE + len(h.pictures) * PICTURE) / 1048576.0), flush=True)
        self.assertLessEqual(sum(s for s, _ in files.values()), CAP + (64 << 10))  # its groups file beside
        self.assertLessEqual(sum(s for s, _ in objects.values()), CAP)
        self.assertEqual({m for _, m in files.values()}, {0o600}, files)
        log = self.ctl("/store/log", {})
        self.assertEqual(len(log["objects"]), len(objects))
        self.assertGreater(log["kept"]["dropped"], 0)
        # The newest kept, the same bytes; the oldest dropped first.
        kept = [p for p in h.slices if p in log["objects"]]
        self.assertGreater(len(kept), 10)
        self.assertEqual(kept, list(h.slices)[-len(kept):])
        self.assertEqual({p: log["objects"][p]["sha256"] for p in kept}, {p: h.slices[p] for p in kept})
        self.assertEqual(h.fetch(h.pictures[-1])[0], 200)
        self.assertEqual(h.fetch(h.pictures[0])[0], 404)
        # Listed: the groups that keep a slice, and the last one's slices; those whose last slice
        # was dropped are forgotten.
        groups = self.ctl("/cs/groups", {})["groups"]
        having = sorted({int(p.split("/")[2].split("_")[0]) for p in kept})
        self.assertEqual([g["start"] for g in groups], having)
        self.assertEqual(["/media/" + s["name"] for s in groups[-1]["slices"]],
                         [p for p in kept if p.startswith("/media/%d_" % groups[-1]["start"])])
        self.assertNotIn(h.groups[0], [g["start"] for g in groups])

    def test_what_the_store_keeps_is_there_after_a_restart_and_a_bad_file_is_removed_or_counted(self):
        h = self.household()
        h.minutes(6)  # a group closed, the next one open
        groups = self.ctl("/cs/groups", {})["groups"]
        self.assertEqual([g["start"] for g in groups], h.groups)
        log = self.ctl("/store/log", {})["objects"]
        last = self.ctl("/cs/groups", {"bodies": True, "start": h.groups[-1]})["groups"]
        self.assertEqual([g["start"] for g in last], h.groups[-1:])
        where = os.path.join(self.cloud, "store")
        for step in ("files that are no stored object", "a groups file that does not read"):
            self.stop()
            if step == "files that are no stored object":
                with open(os.path.join(where, "0" * 40 + ".obj"), "wb") as f:
                    f.write(b"not a head\n" + os.urandom(100))
                claims = {"path": "/detect/1.jpeg", "provider": "s3", "headers": {}, "length": 100, "sha256": "0",
                          "seq": 1}
                name = hashlib.sha256(b"/detect/1.jpeg").hexdigest()[:40] + ".obj"
                with open(os.path.join(where, name), "wb") as f:
                    f.write(json.dumps(claims).encode() + b"\n" + b"short")
                os.symlink("/etc/passwd", os.path.join(where, "1" * 40 + ".obj"))
                os.mkfifo(os.path.join(where, "2" * 40 + ".obj"), 0o600)  # opened, it waits for a writer
                # Whole, but another user's: not the device's upload.
                theirs = hashlib.sha256(b"/detect/2.jpeg").hexdigest()[:40] + ".obj"
                with open(os.path.join(where, theirs), "wb") as f:
                    f.write(json.dumps(dict(claims, path="/detect/2.jpeg", length=5)).encode() + b"\n" + b"whole")
                os.chown(os.path.join(where, theirs), NOBODY, NOBODY)
                os.mkdir(os.path.join(where, "a folder"))
                with open(os.path.join(where, ".new-left"), "wb") as f:
                    f.write(b"an upload a stopped double was writing")
                os.chmod(where, 0o755)  # as a hand may leave it
            else:
                with open(os.path.join(where, "cloud_groups.json"), "w") as f:
                    f.write('{"groups": [1, ')
            said = len(read(self.err))
            self.start()
            h.info, h.client = self.info, control.Client(self.info)  # on new ports
            lines = read(self.err)[said:]
            self.assertNotIn("Traceback", lines)
            if step == "files that are no stored object":
                # Its own files that do not read as an object are removed (a power cut leaves one
                # short); what is not its own is skipped, a file's bytes counted in the cap.
                for why in ("removed %s/%s.obj: its head does not read" % (where, "0" * 40),
                            "removed %s/%s: holds 5 bytes of a body of 100" % (where, name),
                            "skipped %s/%s.obj: a link" % (where, "1" * 40),
                            "skipped %s/%s.obj: not a file" % (where, "2" * 40),
                            "skipped %s/%s: of user %d" % (where, theirs, NOBODY),
                            "skipped %s/a folder: not a stored object's name" % where,
                            "removed 1 unfinished upload",
                            "1 file in %s that is no stored object holds %d bytes, counted in its cap"
                            % (where, os.path.getsize(os.path.join(where, theirs))),
                            "other users could enter %s (mode 0755)" % where):
                    self.assertIn(why, lines, step)
                for gone in (".new-left", "0" * 40 + ".obj", name):
                    self.assertFalse(os.path.exists(os.path.join(where, gone)), gone)
                kept = self.ctl("/store/log", {})["kept"]
                self.assertEqual(kept["others"], os.path.getsize(os.path.join(where, theirs)))
                self.assertLessEqual(kept["bytes"] + kept["others"], self.CAP)
                self.assertEqual(os.stat(where).st_mode & 0o777, 0o700)
                # Listed as before, each object the same bytes, the open group's slices read whole.
                self.assertEqual(self.ctl("/cs/groups", {})["groups"], groups)
                self.assertEqual(self.ctl("/store/log", {})["objects"], log)
                self.assertEqual(self.ctl("/cs/groups", {"bodies": True, "start": h.groups[-1]})["groups"], last)
                self.assertEqual(h.fetch(h.pictures[-1])[0], 200)
                # and the store goes on where it was: a new upload is the newest.
                h.minutes(1)
                self.assertEqual(list(self.ctl("/store/log", {})["objects"])[-1], list(h.slices)[-1])
            else:
                self.assertIn("cloud_groups.json: it does not read", lines, step)
                self.assertEqual(self.ctl("/cs/groups", {})["groups"], [])
                self.assertEqual(h.fetch(h.pictures[-1])[0], 200)


BIG = 8 << 20  # an upload of StoreInFlight
IN_FLIGHT_CAP = 48 << 20  # five of them would not fit
HELD_MIB = 8  # the most the double may grow by while four bodies come in, or go out (32 MiB whole)


def folder_bytes(where, prefix=""):
    """Bytes of the files in a store's folder (the sides' .json files aside), of those whose names
    start with prefix."""
    n = 0
    for name in os.listdir(where):
        if name.startswith(prefix) and not name.endswith(".json"):
            try:
                n += os.lstat(os.path.join(where, name)).st_size
            except FileNotFoundError:
                pass
    return n


class Upload:
    """A signed PUT to the store on a socket of its own: its head sent at once (with expect, saying
    it waits for 100 Continue, which it does not), its body as the test says, its answer read when
    asked."""

    def __init__(self, port, path, length, creds, expect=False):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        head = "PUT %s HTTP/1.1\r\n" % path + "".join(
            "%s: %s\r\n" % kv for kv in probe.s3_headers(path, creds["ak"], creds["sk"], creds["token"]).items())
        head += "Expect: 100-continue\r\n" if expect else ""
        self.sock.sendall((head + "Content-Length: %d\r\n\r\n" % length).encode())
        self.got = b""

    def send(self, data):
        self.sock.sendall(data)

    def answer(self):
        """The answer's status (it has no body), after a 100 Continue."""
        while True:
            while b"\r\n\r\n" not in self.got:
                data = self.sock.recv(4096)
                if not data:
                    raise AssertionError("the store closed the upload's connection: %r" % self.got)
                self.got += data
            head, _, self.got = self.got.partition(b"\r\n\r\n")
            if int(head.split()[1]) != 100:
                return int(head.split()[1])

    def close(self):
        self.sock.close()


class Fetch:
    """A presigned GET of the store whose reader takes its head when asked and then waits: a small
    receive buffer, so that the reply waits in the double, not in the system's buffers."""

    def __init__(self, port, path, creds):
        self.sock = socket.socket()
        # The system holds at most some 4 MiB of a reply the double sent, and this much of what came.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 << 10)
        self.sock.settimeout(60)
        self.sock.connect(("127.0.0.1", port))
        target, host = presigned_target(path, creds["ak"], creds["sk"], creds["token"])
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, host)).encode())
        self.got = b""

    def head(self):
        while b"\r\n\r\n" not in self.got:
            data = self.sock.recv(4096)
            if not data:
                raise AssertionError("the store closed the fetch's connection: %r" % self.got)
            self.got += data
        head, _, self.got = self.got.partition(b"\r\n\r\n")
        self.status = int(head.split()[1])
        self.length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))

    def body(self):
        """The body, read whole (in a thread of its own: its reader must keep up, bounded.Writer)."""
        while len(self.got) < self.length:
            data = self.sock.recv(1 << 20)
            if not data:
                break
            self.got += data
        self.sock.close()
        return self.got


class Poller:
    """The most the store's folder held, looked at as often as it can be until stopped."""

    def __init__(self, where):
        self.where, self.most = where, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.wait(0.001):
            self.most = max(self.most, folder_bytes(self.where))

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.most


class StoreInFlight(DoubleRun):
    CAP = IN_FLIGHT_CAP

    def test_uploads_under_way_take_their_room_first_and_bodies_go_to_disk_and_back_a_piece_at_a_time(self):
        h = self.household()
        creds, port = h.store, self.info["store_port"]
        where = os.path.join(self.cloud, "store")
        fill = ["/media/fill_%d.media" % i for i in range(10)]  # 40 MiB of the cap's 48
        for path in fill:
            h.put(path, os.urandom(4 << 20))
        poller = Poller(where)
        self.addCleanup(poller.end)
        rss0 = self.rss()

        bodies = {"/media/big_%d.media" % i: os.urandom(BIG) for i in range(4)}
        ups = {}
        for i, (path, body) in enumerate(bodies.items()):
            ups[path] = Upload(port, path, BIG, creds, expect=i == 0)
            self.addCleanup(ups[path].close)
            ups[path].send(body[:BIG // 2])
        # Each half is in its file in the folder (but for a piece being written), not in the
        # double's memory.
        def written():
            sizes = [size for name, (size, _) in self.on_disk().items() if name.startswith(".new-")]
            return len(sizes) == 4 and min(sizes) >= BIG // 2 - (1 << 20)
        self.assertTrue(wait_for(written, 30), "the bodies did not go to files as they came: %s" % self.on_disk())
        grown = (status_of(self.proc.pid, "VmRSS") - rss0) / 1024
        self.assertLess(grown, HELD_MIB, "the double holds the bodies coming in: %.1f MiB more" % grown)
        kept = self.ctl("/store/log", {})["kept"]
        self.assertEqual(kept["uploads"], 4)
        self.assertGreaterEqual(kept["reserved"], 4 * BIG)
        self.assertLessEqual(kept["bytes"] + kept["reserved"], self.CAP)
        # Meanwhile one more does not fit: told to come back; and one larger than the store is
        # refused; each answered on its head (with no 100 Continue to one that waits for it).
        for length, status, expect in ((20 << 20, 503, False), (self.CAP + (1 << 20), 507, True)):
            more = Upload(port, "/media/more.media", length, creds, expect)
            self.addCleanup(more.close)
            self.assertEqual(more.answer(), status, length)
            if expect:
                self.assertEqual(more.sock.recv(1), b"", "not closed after its answer")
        for path, body in bodies.items():
            ups[path].send(body[BIG // 2:])
            self.assertEqual(ups[path].answer(), 200, path)

        log = self.ctl("/store/log", {})
        objects = log["objects"]
        # The oldest dropped to make the room, the newest kept with the four.
        left = len(objects) - len(bodies)
        self.assertGreater(left, 0, objects)
        self.assertEqual(list(objects), fill[len(fill) - left:] + list(bodies))
        self.assertEqual({p: objects[p]["sha256"] for p in bodies},
                         {p: hashlib.sha256(b).hexdigest() for p, b in bodies.items()})
        self.assertEqual((log["kept"]["uploads"], log["kept"]["reserved"]), (0, 0))
        self.assertEqual([n for n in os.listdir(where) if n.startswith(".new-")], [])

        # Four fetches at once, their readers waiting after the head (for less than the ten
        # seconds a reply may wait): read a piece at a time.
        rss1 = self.rss()
        fetches = {path: Fetch(port, path, creds) for path in bodies}
        for f in fetches.values():
            self.addCleanup(f.sock.close)
            f.head()
        grown = (status_of(self.proc.pid, "VmRSS") - rss1) / 1024
        got = {}
        readers = [threading.Thread(target=lambda p, f: got.__setitem__(p, f.body()), args=kv)
                   for kv in fetches.items()]
        for t in readers:
            t.start()
        for t in readers:
            t.join()
        self.assertLess(grown, HELD_MIB, "the double holds the objects going out: %.1f MiB more" % grown)
        for path, f in fetches.items():
            self.assertEqual((f.status, f.length), (200, BIG))
            self.assertEqual(hashlib.sha256(got.get(path, b"")).hexdigest(), hashlib.sha256(bodies[path]).hexdigest(),
                             path)
        # An upload whose client goes away, or stops sending, within its body is given up: no
        # file left, its room free again (after the body's time for the one that stops).
        for ends in ("closed", "stopped"):
            cut = Upload(port, "/media/cut.media", 1 << 20, creds)
            self.addCleanup(cut.close)
            cut.send(os.urandom(100 << 10))
            self.assertTrue(wait_for(lambda: self.ctl("/store/log", {})["kept"]["uploads"] == 1, 60), ends)
            if ends == "closed":
                cut.close()

            def given_up():
                kept = self.ctl("/store/log", {})["kept"]
                return (kept["uploads"], kept["reserved"]) == (0, 0) and \
                    not [n for n in os.listdir(where) if n.startswith(".new-")]
            self.assertTrue(wait_for(given_up, 60), "%s: %s" % (ends, self.ctl("/store/log", {})["kept"]))
        self.assertNotIn("/media/cut.media", self.ctl("/store/log", {})["objects"])

        most = poller.end()
        print("cloud_store_e2e: the store's folder held %.1f MiB at most (cap %d MiB); the double grew by "
              "%.1f MiB with four fetches of %d MiB waiting" % (most / 1048576.0, self.CAP >> 20, grown, BIG >> 20),
              flush=True)
        self.assertLessEqual(most, self.CAP)


# A call of the double as strace writes it with -f -y: "<tid> name(args) = result".
CALL = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+)")


def calls(trace):
    """[(tid, name, args, result)] of an strace -f log, a call cut by another thread's joined again."""
    out, pending = [], {}
    for line in read(trace).splitlines():
        tid = line.split(" ", 1)[0]
        if line.endswith("<unfinished ...>"):
            pending[tid] = line[:-len("<unfinished ...>")].rstrip()
            continue
        m = re.match(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$", line)
        if m:
            line = pending.pop(tid, tid + " ?(") + m.group(2)
        m = CALL.match(line)
        if m:
            out.append((m.group(1), m.group(2), m.group(3), int(m.group(4))))
    return out


class StoreSaves(DoubleRun):
    def setUp(self):
        self.trace = os.path.join(tempfile.mkdtemp(prefix="gw_cloud_store_trace_"), "calls")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.trace), True)
        self.PREFIX = ["strace", "-f", "-y", "-qq", "--seccomp-bpf", "-o", self.trace,
                       "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,sendto"]
        super().setUp()

    def stop(self):
        # strace ends once the double has: the double itself is asked to end.
        if self.proc and self.proc.poll() is None:
            try:
                os.kill(int(read(os.path.join(self.cloud, "double.lock")).strip()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        super().stop()

    def test_an_object_and_the_groups_file_are_on_the_disk_before_their_rename_and_its_answer(self):
        h = self.household()
        h.minutes(1)  # a group's start notice, six slices, two pictures fetched
        self.stop()
        where = os.path.join(self.cloud, "store")
        seen = calls(self.trace)
        renamed = []
        for i, (tid, name, args, result) in enumerate(seen):
            if not name.startswith("rename") or result != 0 or "<%s>" % where not in args:
                continue
            new, final = re.findall(r'"([^"]+)"', args)
            renamed.append(final)
            mine = [(n, a, r) for t, n, a, r in seen[:i + 1] if t == tid]
            at = len(mine) - 1
            mine += [(n, a, r) for t, n, a, r in seen[i + 1:] if t == tid]
            before = [a for n, a, r in mine[:at] if n in ("fsync", "fdatasync") and r == 0]
            self.assertTrue([a for a in before if a.endswith("<%s/%s>" % (where, new))],
                            "%s renamed to %s before it was synced" % (new, final))
            after = []
            for n, a, r in mine[at + 1:]:
                if n == "sendto" and '"HTTP/1.1 ' in a:
                    break  # the answer
                after.append((n, a, r))
            self.assertTrue([a for n, a, r in after if n in ("fsync", "fdatasync") and r == 0 and a.endswith("<%s>" % where)],
                            "the folder was not synced after %s was renamed into place, before the answer" % final)
        objects = [n for n in renamed if n.endswith(".obj")]
        self.assertEqual(len(objects), len(h.slices) + len(h.pictures), renamed)
        self.assertIn("cloud_groups.json", renamed)


class StoreRestart(unittest.TestCase):
    def phone(self, *args):
        return subprocess.run([PHONE] + list(args), capture_output=True, text=True, timeout=300,
                              env=self.run_.phone_env(), cwd=self.run_.top)

    def listed(self):
        r = self.phone("cloud-record", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]

    def test_a_cloud_recording_is_listed_and_fetched_after_the_double_started_again(self):
        self.run_ = GatewayRun(GATEWAY, "gw_cloud_store_")
        self.addCleanup(self.run_.close)
        self.run_.start_online()
        # The double's order says "alltime": the gateway uploads a slice each 10 s.
        self.assertTrue(wait_for(lambda: [g for g in self.listed() if g["slices"] >= 2], 300, 1),
                        "no group of two slices:\n" + self.run_.log()[-3000:])
        group = [g for g in self.listed() if g["slices"] >= 2][0]
        prefix = "/media/%d_" % group["start"]
        before = {k: v["sha256"] for k, v in self.run_.ctl("/store/log", {})["objects"].items()
                  if k.startswith(prefix)}
        self.run_.stop_double()
        self.run_.start_double()
        again = [g for g in self.listed() if g["start"] == group["start"]]
        self.assertEqual(len(again), 1, self.listed())
        self.assertGreaterEqual(again[0]["slices"], len(before))
        after = self.run_.ctl("/store/log", {})["objects"]
        self.assertEqual({k: after.get(k, {}).get("sha256") for k in before}, before)
        out = os.path.join(self.run_.top, "phone")
        os.mkdir(out, 0o700)
        r = self.phone("cloud-record", "fetch", "--start", str(group["start"]), "--out", out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        summary = json.loads([line for line in r.stdout.splitlines() if line.startswith("{")][-1])
        self.assertFalse(summary["problems"], summary)
        self.assertGreater(os.path.getsize(summary["video_file"]), 0, summary)


if __name__ == "__main__":
    GATEWAY = os.path.realpath(sys.argv.pop(1))
    if "--skip" in sys.argv:
        print("cloud_store_e2e skipped: %s" % sys.argv[sys.argv.index("--skip") + 1])
        sys.exit(77)
    unittest.main(verbosity=2)
