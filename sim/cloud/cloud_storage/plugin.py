"""The cloud's side of cloud recording, plugged into the double after its MQTT side:

- the media-storage configuration ("vexo.device.storage.config.get" of type "MediaStor") with the
  store mode the test sets ("alltime", "event", anything else for none) or an order error;
- the slice duration ("vexo.device.restriction.config.get", "mtu");
- group start notices: the body checked (member order, "payloadInfo" a JSON text, "enKeyMd5" the
  MD5 of a key this cloud issued, or "0000"), answered with "needUpdate" and the current key when
  the device's key is not the current one; group stop notices; event reports;
- per group the key its slices are encrypted with, and the slices the object store keeps.

The groups (their start, key and stop) and the keys handed out are kept beside the store's objects
in GROUPS_FILE (store/cloud_groups.json), so a group is listed and read again after the double
starts again; a group is forgotten once the store's caps dropped its last slice, and at most
GROUPS_MOST are kept (the latest). The notices and reports are the newest within a count and a
size (bounded.Kept), not kept over a restart.

Control (POST on the double's control port):
  /cs/config  {"mode": "alltime", "error": null, "mtu": 10, "longest": 300}
  /cs/key     {"key": "16 characters"}     the key handed out from the next start notice on (the
                                           folder's media key of cloud_keys.json until then)
  /cs/notices {"clear": false}              -> {"notices": [...], "reports": [...]}
  /cs/groups  {"bodies": false, "start": null}
              -> {"groups": [{"start", "key_hex", "stop", "slices"}]}, of the group that starts at
                 "start" alone when given; with "bodies" each slice's bytes in Base64, read from the
                 store slice by slice as the reply is written
  /cs/clear   {}                            forgets notices, groups and the stored slices
"""
import base64
import hashlib
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import bounded  # noqa: E402

MEDIA = "/media"
SLICE_NAME = re.compile(r"^%s/(\d+)_(\d{4})\.media$" % MEDIA)
ERRORS = {"-2002": "ORDER_EXPIRED", "-2006": "REMOTE_API_RUN_UNKNOW_FAILED"}
GROUPS_FILE = "cloud_groups.json"
GROUPS_MOST = 1000
ISSUED_MOST = 64  # keys handed out that a start notice may still name
NOTICES = 2000  # start and stop notices kept, and as many event reports


def say(line):
    bounded._write("double: " + line)


def order(start):
    """A group's place in the list: by its start (a device's start that is no number first)."""
    return start if type(start) is int else -1


def md5_of_key(key):
    raw = key.encode()[:16].ljust(16, b"\0")
    return hashlib.md5(raw).hexdigest(), raw


class CloudStorageSide:
    def __init__(self, double):
        self.double = double
        self.store = double.mqtt.store
        self.api = double.api
        self.lock = threading.Lock()
        self.mode = "alltime"
        self.error = None
        self.mtu = 10
        self.longest = 300
        self.key = double.keys["media_key"]
        self.issued = {}   # md5 -> raw key bytes, the keys handed out (the latest ISSUED_MOST)
        # {"kind": "start"|"stop", "body", "checks", "reply", "time"}
        self.notices = bounded.Kept("cloud storage: notices", NOTICES, bounded.LISTS["notices"] // 2,
                                    "/cs/notices")
        self.reports = bounded.Kept("cloud storage: event reports", NOTICES, bounded.LISTS["notices"] // 4,
                                    "/cs/notices")
        self.groups = {}   # start -> {"start", "key_hex", "stop"}
        self.load()
        self.store.when_dropped(self.dropped)

    # ---- kept over restarts ----
    def load(self):
        """The groups and keys an earlier start kept; what does not read is skipped, saying so."""
        data = self.store.side_read(GROUPS_FILE)
        if data is None:
            return
        where = os.path.join(self.store.where, GROUPS_FILE)
        try:
            kept = json.loads(data)
            groups, issued = kept["groups"], kept["issued"]
            if not isinstance(groups, list) or not isinstance(issued, dict):
                raise ValueError("no list of groups")
        except (ValueError, KeyError, TypeError, UnicodeDecodeError) as e:
            say("cloud storage: skipped %s: it does not read (%s); its groups are not listed" % (where, e))
            return
        bad = 0
        for g in groups:
            if (isinstance(g, dict) and type(g.get("start")) is int and isinstance(g.get("key_hex"), str)
                    and (g.get("stop") is None or type(g.get("stop")) is int)):
                self.groups[g["start"]] = {"start": g["start"], "key_hex": g["key_hex"], "stop": g.get("stop")}
            else:
                bad += 1
        for md5, raw in issued.items():
            try:
                self.issued[md5] = bytes.fromhex(raw)
            except (TypeError, ValueError):
                bad += 1
        if bad:
            say("cloud storage: skipped %d entries of %s that do not read" % (bad, where))
        if self.groups:
            say("cloud storage: %d groups kept from before" % len(self.groups))

    def save(self):
        """Writes the groups and keys beside the objects. Caller holds the lock."""
        while len(self.groups) > GROUPS_MOST:
            del self.groups[min(self.groups, key=order)]
        while len(self.issued) > ISSUED_MOST:
            del self.issued[next(iter(self.issued))]
        data = {"groups": [self.groups[k] for k in sorted(self.groups, key=order) if type(k) is int],
                "issued": {m: raw.hex() for m, raw in self.issued.items()}}
        try:
            self.store.side_write(GROUPS_FILE, json.dumps(data).encode())
        except OSError as e:
            say("cloud storage: cannot keep the groups in %s: %s" % (self.store.where, e.strerror or e))

    def dropped(self, paths):
        """The store's caps dropped these objects: a group whose last slice went is forgotten."""
        starts = {int(m.group(1)) for m in (SLICE_NAME.match(p.split("?")[0]) for p in paths) if m}
        if not starts:
            return
        left = self.slice_starts()
        with self.lock:
            gone = [s for s in starts if s in self.groups and s not in left]
            for s in gone:
                del self.groups[s]
            if gone:
                self.save()

    def slice_starts(self):
        return {int(m.group(1)) for m in (SLICE_NAME.match(p.split("?")[0]) for p, _, _, _ in self.store.listing())
                if m}

    # ---- the APIs ----
    def config(self, q, body, inner):
        if body.get("type") != "MediaStor":
            return inner(q, body)
        with self.lock:
            if self.error:
                # The order's state comes inside a good answer; a failed API as an error.
                code = ERRORS.get(str(self.error), str(self.error))
                return (code,) if code == ERRORS["-2006"] else {"errorCode": code}
            mode, longest = self.mode, self.longest
        with self.store.lock:
            c = dict(self.store.creds)
        c.update({"expiration": str(self.api.now() + 3600), "mode": mode, "videoLongestTime": longest,
                  "pathConfig": {"mediaStor": MEDIA, "log": "/log", "detect": "/detect"}})
        return c

    def restriction(self, q, body):
        with self.lock:
            return {"storage": {"mtu": self.mtu}}

    def start(self, q, body):
        # The device's body is the whole request body (a JSON text), as the API client sends it.
        checks = []
        order = list(body.keys())
        want = ["startTime", "payloadInfo", "mtu", "enKeyMd5"]
        if [k for k in order if k in want] != want:
            checks.append("member order %s" % order)
        info = body.get("payloadInfo")
        if not isinstance(info, str):
            checks.append("payloadInfo is no string")
        else:
            try:
                json.loads(info)
            except ValueError:
                checks.append("payloadInfo is no JSON text")
        md5 = body.get("enKeyMd5")
        with self.lock:
            cur_md5, cur_raw = md5_of_key(self.key)
            self.issued.pop(cur_md5, None)
            self.issued[cur_md5] = cur_raw  # the latest last
            if md5 != "0000" and md5 not in self.issued:
                checks.append("enKeyMd5 of a key never issued")
            need = md5 != cur_md5
            reply = {"needUpdate": need}
            if need:
                reply["encryptKey"] = self.key
            start = body.get("startTime")
            # A group's slices use the key this answer leaves the device with.
            self.groups[start] = {"start": start, "key_hex": cur_raw.hex() if need else
                                  self.issued.get(md5, b"").hex(), "stop": None}
            self.notices.append({"kind": "start", "body": body, "checks": checks, "reply": reply,
                                 "time": time.time()})
            self.save()
        return reply

    def stop(self, q, body):
        with self.lock:
            g = self.groups.get(body.get("startTime"))
            if g is not None:
                g["stop"] = body.get("endTime")
            self.notices.append({"kind": "stop", "body": body, "time": time.time()})
            if g is not None:
                self.save()
        return None

    def report(self, q, body):
        with self.lock:
            self.reports.append({"body": body, "time": time.time()})
        return None

    # ---- the view ----
    def slices(self):
        """start -> [slice], each {"name", "offset", "len", "path"}."""
        out = {}
        for path, length, _, _ in self.store.listing():
            m = SLICE_NAME.match(path.split("?")[0])
            if m:
                item = {"name": path.rsplit("/", 1)[1], "offset": int(m.group(2)), "len": length, "path": path}
                out.setdefault(int(m.group(1)), []).append(item)
        for v in out.values():
            v.sort(key=lambda s: s["offset"])
        return out

    def view(self, bodies, start=None):
        """Every group, or the one at start alone. With bodies, the reply's JSON in pieces, each
        slice read from the store as its piece is made: one slice at a time in memory."""
        slices = self.slices()
        with self.lock:
            groups = [dict(g, slices=slices.get(g["start"], [])) for _, g in sorted(self.groups.items(),
                                                                                   key=lambda kv: order(kv[0]))
                      if start is None or g["start"] == start]
        if not bodies:
            for g in groups:
                for item in g["slices"]:
                    del item["path"]
            return {"groups": groups}
        return self.pieces(groups)

    def pieces(self, groups):
        """The groups' JSON with their slices' bytes, a slice a piece."""
        yield b'{"groups": ['
        for i, g in enumerate(groups):
            items = g.pop("slices")
            yield (b", " if i else b"") + json.dumps(g)[:-1].encode() + b', "slices": ['
            for j, item in enumerate(items):
                try:
                    o = self.store.get(item.pop("path"))
                except OSError as e:  # the reply is under way: the slice is said to be missing
                    say("cloud storage: cannot read %s: %s" % (item["name"], e.strerror or e))
                    o = None
                item["b64"] = base64.b64encode(o["body"]).decode() if o else ""
                yield (b", " if j else b"") + json.dumps(item).encode()
                del item["b64"], o
            yield b"]}"
        yield b"]}"

    def control(self, path, body):
        if path == "/cs/config":
            with self.lock:
                self.mode = body.get("mode", self.mode)
                self.error = body.get("error")
                self.mtu = int(body.get("mtu", self.mtu))
                self.longest = int(body.get("longest", self.longest))
            return {}
        if path == "/cs/key":
            with self.lock:
                self.key = body["key"]
            return {}
        if path == "/cs/notices":
            with self.lock:
                out = {"notices": self.notices.list(), "reports": self.reports.list()}
                if body.get("clear"):
                    self.notices.clear()
                    self.reports.clear()
            return out
        if path == "/cs/clear":
            with self.lock:
                self.notices.clear()
                self.reports.clear()
                self.groups.clear()
                self.save()
            self.store.remove(lambda k: not k.startswith(MEDIA + "/"))
            return {}
        if path == "/cs/groups":
            start = body.get("start")
            if start is not None and type(start) is not int:
                raise ValueError("start: not a whole number of seconds: %r" % (start,))
            return self.view(bool(body.get("bodies")), start)
        return None


def register(double):
    if not hasattr(double, "mqtt"):
        return  # no object store: nothing to record into
    side = CloudStorageSide(double)
    double.cloud_storage = side
    api = double.api
    inner = api.api_vexo_device_storage_config_get
    api.api_vexo_device_storage_config_get = lambda q, body: side.config(q, body, inner)
    api.api_vexo_device_restriction_config_get = side.restriction
    api.api_vexo_device_ipc_media_storage_notify_upload_start = side.start
    api.api_vexo_device_ipc_media_storage_notify_upload_stop = side.stop
    api.api_vexo_device_ipc_media_storage_report_event = side.report
    orig = double.control

    def control(path, body):
        if path.startswith("/cs/"):
            return side.control(path, body)
        return orig(path, body)
    double.control = control
