"""The cloud's side of event notifications, plugged into the double after its MQTT side:

- the detect-storage configuration ("vexo.device.storage.config.get" of type "Motion") with the
  store's credentials, paths beginning with "/" and "msgType";
- the store's CA for the store host names ("vexo.device.domain.certificate.get");
- presigned GETs on the object store, checked like its signed PUTs (presigned.py);
- the raw data points 115, 154 and 185 in the device's model;
- a view of what a notification did, in arrival order: MQTT 43 (through the envelope), the PUTs
  under the detect path and the data points, each checked (the URL fetched, pictures decrypted
  with their keys and decoded), and the log sequences the device posted.

Control (POST on the double's control port):
  /notify/config   {"msgType": 1|null, "expiresIn": 3600, "detect": "/detect"}
  /notify/events   {"clear": false, "since": 0}   -> {"events": [...]} (those after since)
  /notify/logseq   {}                 -> {"texts": [...]}
"""
import base64
import collections
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pictures  # noqa: E402
import presigned  # noqa: E402

NOTIFY_DPS = (115, 154, 185)
STORE_DOMAIN = "store.test"


class NotifySide:
    def __init__(self, double):
        self.double = double
        self.side = double.mqtt
        self.store = self.side.store
        self.api = double.api
        self.lock = threading.Lock()
        self.msg_type = None  # absent: the device takes pictures only
        self.expires_in = 3600
        self.detect = "/detect"
        self.gets = collections.deque(maxlen=1000)  # the newest presigned GETs the store answered (anyone's)
        self.store.presigned_get = self.presigned_get
        self.store.presigned_ok = lambda target, headers: self._check(target, headers)[0] == 200

    # ---- the store's GET ----
    def _check(self, target, headers):
        host = headers.get("Host", "").split(":")[0]
        with self.store.lock:
            creds = dict(self.store.creds)
        return presigned.check(creds, "GET", target, host, self.api.now())

    def presigned_get(self, target, headers):
        """(status, body): the object open for reading (the store's Opened, its taker closes it),
        or b"" when refused."""
        status, why, key = self._check(target, headers)
        body = b""
        if status == 200:
            body = self.store.open_object(key)  # read from its file as the reply is written
            if body is None:
                status, why, body = 404, "no such object", b""
        with self.lock:
            self.gets.append({"path": urllib.parse.urlsplit(target).path[:200], "status": status, "why": why,
                              "time": time.time()})
        return status, body

    # ---- the API ----
    def detect_config(self):
        with self.store.lock:
            c = dict(self.store.creds)
        with self.lock:
            c.update({"expiration": str(self.api.now() + self.expires_in), "mode": "event",
                      "pathConfig": {"log": "/log", "detect": self.detect}})
            if self.msg_type is not None:
                c["msgType"] = self.msg_type
        return c

    def install(self):
        api = self.api
        storage = api.api_vexo_device_storage_config_get
        api.api_vexo_device_storage_config_get = \
            lambda q, body: self.detect_config() if body.get("type") == "Motion" else storage(q, body)

        cert = api.api_vexo_device_domain_certificate_get
        ca_b64 = base64.b64encode(open(self.double.certs["ca_der"], "rb").read()).decode()

        def certificate(q, body):
            domain = body.get("domain", "")
            if domain not in api.cert_store and (domain == STORE_DOMAIN or domain.endswith("." + STORE_DOMAIN)):
                return ca_b64
            return cert(q, body)
        api.api_vexo_device_domain_certificate_get = certificate

        active = api.api_vexo_device_active

        def with_notify_dps(q, body):
            r = active(q, body)
            if isinstance(r, dict) and "schema" in r:
                schema = json.loads(r["schema"])
                have = {d.get("id") for d in schema}
                schema += [{"id": i, "mode": "ro", "type": "raw"} for i in NOTIFY_DPS if i not in have]
                r = dict(r, schema=json.dumps(schema))
            return r
        api.api_vexo_device_active = with_notify_dps

    # ---- the view ----
    def _dp_item(self, dp, raw):
        item = {"kind": "dp", "dp": dp}
        try:
            value = base64.b64decode(raw).decode()
        except (ValueError, UnicodeDecodeError) as e:
            return dict(item, error="not Base64 text: %s" % e)
        if dp == 154:
            item["url"] = value
            item["get"] = self.fetch(value)
            return item
        try:
            msg = json.loads(value)
        except ValueError as e:
            return dict(item, error="not JSON: %s" % e, text=value)
        item["message"] = msg
        item["text"] = value
        item["files"] = [self.open_file(f) for f in msg.get("files", [])]
        return item

    def fetch(self, url):
        """The presigned URL as the phone would GET it: status, and the picture when it is one."""
        u = urllib.parse.urlsplit(url)
        target = u.path + ("?" + u.query if u.query else "")
        status, body = self.presigned_get(target, {"Host": u.hostname or ""})
        if not isinstance(body, bytes):
            with body:
                try:
                    body = body.read_all()
                except OSError:
                    status, body = 500, b""
        out = {"status": status, "len": len(body)}
        if status == 200:
            out["jpeg"] = pictures.jpeg_info(body)
            o = self.object_at(self.relative(u.path))
            out["same_as_stored"] = bool(o) and o["body"] == body
        return out

    def object_at(self, path):
        """The object the device named by its path under the bucket (block blobs keep the
        container and the SAS query in their key)."""
        with self.store.lock:
            c = dict(self.store.creds)
        return self.store.get(path) or self.store.get("/%s%s%s" % (c["bucket"], path, c.get("token", "")))

    def relative(self, put_path):
        """A PUT's path as the device names the object: without the container and the query."""
        with self.store.lock:
            c = dict(self.store.creds)
        p = urllib.parse.urlsplit(put_path).path
        if c["provider"] == "azure" and p.startswith("/" + c["bucket"] + "/"):
            p = p[len(c["bucket"]) + 1:]
        return p

    def open_file(self, f):
        path, key = (f + ["", ""])[:2] if isinstance(f, list) else ("", "")
        o = self.object_at(path)
        r = {"path": path, "key_len": len(key)}
        if o is None:
            return dict(r, error="not in the store")
        data = o["body"]
        if key:
            try:
                data = pictures.decrypt(data, key)
                r["decrypted"] = True
            except ValueError as e:
                return dict(r, error="does not decrypt: %s" % e)
        r["jpeg"] = pictures.jpeg_info(data)
        return r

    def events(self, clear=False, since=0.0):
        out = []
        for m in self.side.cloud.reports(clear):
            if m["time"] <= since:
                continue
            msg = m.get("msg")
            if not isinstance(msg, dict):
                continue
            proto = msg.get("protocol")
            data = msg.get("data") or {}
            if proto == 43:
                out.append({"kind": "mqtt43", "time": m["time"], "data": data})
            elif proto == 4:
                for k, v in (data.get("dps") or {}).items():
                    if k.isdigit() and int(k) in NOTIFY_DPS and isinstance(v, str):
                        out.append(dict(self._dp_item(int(k), v), time=m["time"]))
        with self.store.lock:
            log = list(self.store.log)
            if clear:
                self.store.log.clear()
        with self.lock:
            detect = self.detect
        for e in log:
            if e.get("time", 0) <= since:
                continue
            path = self.relative(e["path"])
            if path.startswith(detect + "/"):
                out.append({"kind": "put", "time": e.get("time", 0), "path": path, "status": e["status"],
                            "why": e["why"]})
        out.sort(key=lambda e: e["time"])
        return out

    def log_seq(self):
        return [m.get("raw", "") for m in self.side.cloud.reports() if m["topic"].startswith("log/log_seq/")]

    def control(self, path, body):
        if path == "/notify/config":
            with self.lock:
                if "msgType" in body:
                    self.msg_type = body["msgType"]
                self.expires_in = int(body.get("expiresIn", self.expires_in))
                self.detect = body.get("detect", self.detect)
            return {}
        if path == "/notify/events":
            return {"events": self.events(bool(body.get("clear")), float(body.get("since", 0)))}
        if path == "/notify/logseq":
            return {"texts": self.log_seq()}
        return None


def register(double):
    if not hasattr(double, "mqtt"):
        return  # no broker and store: nothing to notify through
    n = NotifySide(double)
    n.install()
    double.notify = n
    orig = double.control

    def control(path, body):
        if path.startswith("/notify/"):
            return n.control(path, body)
        return orig(path, body)
    double.control = control
