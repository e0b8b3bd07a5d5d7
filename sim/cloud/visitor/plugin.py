"""The cloud's side of visitors, plugged into the double after its notifications:

- doorbell video messages: a stored ".media" item of a notification is read with its key and the
  IV in its header (message.py); its video (Annex-B) and audio (raw samples) are written beside
  the double's folder for the tests' ffprobe and ffmpeg;
- faces: the "FaceDetect" store configuration (the store's credentials, path "/face"), the
  acquaintance list with each face's sample picture (encrypted or plain) served by the object
  store, the recognised and new face reports (a new face gets the next id), and the reports'
  pictures opened with the cloud's storage key.

Control (POST on the double's control port):
  /visitor/faces    {"add": [{"id": 1, "jpeg_b64": "...", "encrypt": true}], "clear": false}
                    -> {"acquaintance": [...]} as the API hands it out
  /visitor/reports  {"clear": false} -> {"reports": [{"kind": 1|2, "body": {...}, "pictures": [...]}]}
  /visitor/order    {"errorCode": "ORDER_EXPIRED"|null}  how the "FaceDetect" configuration answers
  /visitor/message  {"path": "/detect/....media", "key": "..."} -> the message read (as in events)
"""
import base64
import os
import secrets
import struct
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "notify"))

sys.path.insert(0, os.path.join(HERE, "..", "..", "files"))
import bounded  # noqa: E402  (sim/cloud, on the double's path)
import message  # noqa: E402
import owner_saves  # noqa: E402
import pictures  # noqa: E402

from cryptography.hazmat.primitives import padding  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

SAMPLES = "/samples/"


def encrypt_picture(data, key):
    """The cloud's encrypted picture: version 1, a 16-character IV, the plain length, 40 zero
    bytes, then AES-128-CBC with PKCS#7."""
    iv = secrets.token_hex(8).encode()
    p = padding.PKCS7(128).padder()
    e = Cipher(algorithms.AES(key.encode()), modes.CBC(iv)).encryptor()
    body = e.update(p.update(data) + p.finalize()) + e.finalize()
    return struct.pack("<I16sI", 1, iv, len(data)) + bytes(40) + body


class VisitorSide:
    def __init__(self, double):
        self.double = double
        self.api = double.api
        self.store = double.mqtt.store
        self.notify = double.notify
        self.lock = threading.Lock()
        self.faces = {}  # id -> {"body": bytes as served, "key": text or "", "token"}
        self.reports = bounded.Kept("visitor: face reports", 2000, bounded.LISTS["notices"] // 4, "/visitor/reports")
        self.next_id = 1000
        self.order_error = None  # an errorCode the store configuration answers with
        self.out_dir = os.path.join(double.dir, "messages")  # the visitors' pictures and voices
        owner_saves.private_folder(self.out_dir)

    # ---- messages ----
    def read_message(self, path, key):
        o = self.notify.object_at(path)
        if o is None:
            return {"path": path, "error": "not in the store"}
        summary, video, audio = message.read(o["body"], key)
        base = os.path.join(self.out_dir, os.path.basename(path).replace(".", "_"))
        summary.update(path=path, size=len(o["body"]), video=base + ".h264", audio=base + ".pcm")
        for name, data in ((summary["video"], video), (summary["audio"], audio)):
            owner_saves.write_file(name, data, 0o600)
        return summary

    # ---- faces ----
    def host(self):
        with self.store.lock:
            return "%s.%s" % (self.store.creds["bucket"], self.store.creds["endpoint"])

    def acquaintance(self):
        with self.lock:
            faces = dict(self.faces)
        host = self.host()
        return {"acquaintance": [{"path": "https://%s%s%d.jpg?t=%s" % (host, SAMPLES, i, f["token"]), "id": i,
                                  "encryption": 1 if f["key"] else 0, "key": f["key"]}
                                 for i, f in sorted(faces.items())]}

    def sample_get(self, target):
        u = urllib.parse.urlsplit(target)
        name = u.path[len(SAMPLES):]
        token = urllib.parse.parse_qs(u.query).get("t", [""])[0]
        try:
            face = self.faces.get(int(name.split(".")[0]))
        except ValueError:
            face = None
        if face is None:
            return 404, b""
        if not secrets.compare_digest(token, face["token"]):
            return 403, b""
        return 200, face["body"]

    def storage_config(self):
        if self.order_error:
            return {"errorCode": self.order_error}
        with self.store.lock:
            c = dict(self.store.creds)
        c.update({"expiration": str(self.api.now() + 3600), "mode": "event", "pathConfig": {"face": "/face"}})
        return c

    def report(self, kind, body):
        with self.lock:
            item = {"kind": kind, "body": body}
            if kind == 2:
                self.next_id += 1
                item["id"] = self.next_id
            self.reports.append(item)
        return item.get("id")

    def picture(self, ref):
        """A report's "path/name" opened from the store with the cloud's storage key."""
        path = "/" + ref
        o = self.notify.object_at(path)
        if o is None:
            return {"path": path, "error": "not in the store"}
        key = getattr(getattr(self.double, "camera", None), "secret", "")
        try:
            return {"path": path, "jpeg": pictures.jpeg_info(pictures.decrypt(o["body"], key))}
        except ValueError as e:
            return {"path": path, "error": "does not decrypt: %s" % e}

    def install(self):
        api = self.api
        storage = api.api_vexo_device_storage_config_get
        api.api_vexo_device_storage_config_get = \
            lambda q, body: self.storage_config() if body.get("type") == "FaceDetect" else storage(q, body)
        api.api_vexo_device_ai_face_aquaintance_sample_get = lambda q, body: self.acquaintance()
        api.api_vexo_device_ai_face_report = lambda q, body: self.report(1, body)
        api.api_vexo_device_ai_face_new_stranger_report = lambda q, body: self.report(2, body)

        get = self.store.presigned_get

        def presigned_get(target, headers):
            if target.startswith(SAMPLES):
                return self.sample_get(target)
            return get(target, headers)
        self.store.presigned_get = presigned_get

        open_file = self.notify.open_file

        def open_with_messages(f):
            path, key = (f + ["", ""])[:2] if isinstance(f, list) else ("", "")
            if path.endswith(".media") and key:
                return self.read_message(path, key)
            return open_file(f)
        self.notify.open_file = open_with_messages

    def control(self, path, body):
        if path == "/visitor/faces":
            with self.lock:
                if body.get("clear"):
                    self.faces.clear()
                for f in body.get("add", []):
                    jpeg = base64.b64decode(f["jpeg_b64"])
                    key = secrets.token_hex(8) if f.get("encrypt") else ""
                    self.faces[int(f["id"])] = {"body": encrypt_picture(jpeg, key) if key else jpeg, "key": key,
                                                "token": secrets.token_hex(8)}
            return self.acquaintance()
        if path == "/visitor/reports":
            with self.lock:
                out = [dict(r) for r in self.reports]
                if body.get("clear"):
                    self.reports.clear()
            for r in out:
                b = r["body"] or {}
                r["pictures"] = [self.picture(b[k]) for k in ("face", "scene") if isinstance(b.get(k), str)]
            return {"reports": out}
        if path == "/visitor/order":
            self.order_error = body.get("errorCode")
            return {}
        if path == "/visitor/message":
            return self.read_message(body["path"], body["key"])
        return None


def register(double):
    if not hasattr(double, "notify"):
        return  # no store and notifications: nothing to carry visitors
    side = VisitorSide(double)
    side.install()
    double.visitor = side
    orig = double.control

    def control(path, body):
        if path.startswith("/visitor/"):
            return side.control(path, body)
        return orig(path, body)
    double.control = control
