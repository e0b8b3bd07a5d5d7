"""The cloud's side of cloud recording, plugged into the double after its MQTT side:

- the media-storage configuration ("vexo.device.storage.config.get" of type "MediaStor") with the
  store mode the test sets ("alltime", "event", anything else for none) or an order error;
- the slice duration ("vexo.device.restriction.config.get", "mtu");
- group start notices: the body checked (member order, "payloadInfo" a JSON text, "enKeyMd5" the
  MD5 of a key this cloud issued, or "0000"), answered with "needUpdate" and the current key when
  the device's key is not the current one; group stop notices; event reports;
- per group the key its slices are encrypted with, and the slices the object store keeps.

Control (POST on the double's control port):
  /cs/config  {"mode": "alltime", "error": null, "mtu": 10, "longest": 300}
  /cs/key     {"key": "16 characters"}     the key handed out from the next start notice on (the
                                           folder's media key of cloud_keys.json until then)
  /cs/notices {"clear": false}              -> {"notices": [...], "reports": [...]}
  /cs/groups  {"bodies": false}             -> {"groups": [{"start", "key_hex", "stop", "slices"}]}
  /cs/clear   {}                            forgets notices, groups and the stored slices
"""
import base64
import hashlib
import json
import re
import threading
import time

MEDIA = "/media"
SLICE_NAME = re.compile(r"^%s/(\d+)_(\d{4})\.media$" % MEDIA)
ERRORS = {"-2002": "ORDER_EXPIRED", "-2006": "REMOTE_API_RUN_UNKNOW_FAILED"}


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
        self.issued = {}   # md5 -> raw key bytes, every key handed out
        self.notices = []  # {"kind": "start"|"stop", "body", "checks", "reply", "time"}
        self.reports = []
        self.groups = {}   # start -> {"key_hex", "stop"}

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
            self.issued[cur_md5] = cur_raw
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
        return reply

    def stop(self, q, body):
        with self.lock:
            g = self.groups.get(body.get("startTime"))
            if g is not None:
                g["stop"] = body.get("endTime")
            self.notices.append({"kind": "stop", "body": body, "time": time.time()})
        return None

    def report(self, q, body):
        with self.lock:
            self.reports.append({"body": body, "time": time.time()})
        return None

    # ---- the view ----
    def slices(self, bodies):
        out = {}
        with self.store.lock:
            for path, o in self.store.objects.items():
                m = SLICE_NAME.match(path.split("?")[0])
                if m:
                    item = {"name": path.rsplit("/", 1)[1], "offset": int(m.group(2)), "len": len(o["body"])}
                    if bodies:
                        item["b64"] = base64.b64encode(o["body"]).decode()
                    out.setdefault(int(m.group(1)), []).append(item)
        for v in out.values():
            v.sort(key=lambda s: s["offset"])
        return out

    def view(self, bodies):
        slices = self.slices(bodies)
        with self.lock:
            groups = [dict(g, slices=slices.get(g["start"], [])) for _, g in sorted(self.groups.items(),
                                                                                   key=lambda kv: kv[0] or 0)]
        return {"groups": groups}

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
                out = {"notices": list(self.notices), "reports": list(self.reports)}
                if body.get("clear"):
                    self.notices.clear()
                    self.reports.clear()
            return out
        if path == "/cs/clear":
            with self.lock:
                self.notices.clear()
                self.reports.clear()
                self.groups.clear()
            with self.store.lock:
                for k in [k for k in self.store.objects if k.startswith(MEDIA + "/")]:
                    del self.store.objects[k]
            return {}
        if path == "/cs/groups":
            return self.view(bool(body.get("bodies")))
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
