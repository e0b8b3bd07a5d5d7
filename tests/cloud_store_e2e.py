#!/usr/bin/python3
"""The cloud double's object store keeps the uploads on disk, in its folder, within a cap, and has
them again after it starts again.

StoreMemory: ten minutes of a household's uploads at a time (a group of cloud-recording slices of
400 KiB every 10 s with its start and stop notices, a doorbell picture of 60 KB every 30 s and
the phone's fetch of it, the phone's list of the groups every 5 s), sent through the store's and
the API's real requests as fast as the double takes them, four times over: the double's memory
stays flat after the first ten minutes, the store's folder (0700, its files 0600) within the cap
it was given, the oldest uploads dropped first and a group forgotten with its last slice. Started
again, the double lists and reads what it kept, skipping files there that are no stored object
(each said in a line) and a groups file that does not read.

StoreRestart: the real gateway's all-time cloud recording, listed by `scripts/phone cloud-record
list`, is listed and fetched again (`cloud-record fetch`) after the double was stopped and started
again, its slices the same bytes.

Usage: cloud_store_e2e.py <gateway executable> [StoreMemory|StoreRestart] [--skip REASON]
"""
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from collections import OrderedDict

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))

from double_servers_e2e import presigned_get, read, status_of  # noqa: E402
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


class StoreMemory(unittest.TestCase):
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
            self.proc = subprocess.Popen([PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", self.cloud,
                                          "--device-file", os.path.join(self.dir, "devices"),
                                          "--token-file", os.path.join(self.dir, "tokens"),
                                          "--store-size", str(CAP), "--exit-with-parent"],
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

    def test_what_the_store_keeps_is_there_after_a_restart_and_a_bad_file_is_skipped(self):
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
                for why in ("%s.obj: its head does not read" % ("0" * 40), "%s: holds 5 bytes of a body of 100" % name,
                            "%s.obj: a link" % ("1" * 40), "%s.obj: not a file" % ("2" * 40),
                            "%s: of user %d" % (theirs, NOBODY), "a folder: not a stored object's name",
                            "removed 1 unfinished upload", "other users could enter %s (mode 0755)" % where):
                    self.assertIn(why, lines, step)
                self.assertFalse(os.path.exists(os.path.join(where, ".new-left")))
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
