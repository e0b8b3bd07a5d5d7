"""Plugs the media-gateway orders into the cloud double (sim/cloud/double.py): the moto module
"wg" start and stop (protocol 312) with the address and credentials of a media-gateway stand-in
(sim/media_gw/media_gw.py) the double runs on loopback. Loaded after the MQTT and camera plugins.

Control (POST to the double's control port):
  /wg/start  {"devId", "streamType": 3, "mode": "ok"}   starts a stand-in (on --wg-port, or "port"), orders the device to it;
                                                         answers the session id, port and folder
  /wg/stop   {"devId", "sessionId"}                      the stop order (another id is ignored)
  /wg/cmd    {"stop"|"streamType"|"speaker"|"talk_hex"|"mode": ...}   sent by the stand-in
  /wg/events {"clear": bool}                             what the stand-in saw (frames counted)
  /wg/frames {"max": 50}                                 the first frame heads it received
"""
import hashlib
import os
import secrets
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "media_gw"))

import media_gw  # noqa: E402


class WgSide:
    def __init__(self, double):
        self.double = double
        self.lock = threading.Lock()
        self.gw = None
        self.session = None

    def start(self, body):
        dev = body["devId"]
        api = self.double.api
        with api.lock:
            local_key = api.activated[dev]["localKey"][:16]
        enc_key = self.double.camera.secret
        sid = secrets.token_hex(16)
        user, password = "gw" + secrets.token_hex(4), secrets.token_hex(12)
        out = os.path.join(self.double.dir, "wg", sid)
        # On a fixed port (forwarded into a network lab) the old stand-in gives its port up first.
        port = int(body.get("port", self.double.wg_port))
        if port:
            with self.lock:
                old, self.gw = self.gw, None
            if old:
                old.close()
        gw = media_gw.MediaGateway(out, user, password, sid, local_key, enc_key, dev_id=dev, port=port,
                                   name="double: wg")
        gw.mode = body.get("mode", "ok")
        # The device reaches the stand-in under the cloud's name (a lab maps it to its cloud address).
        host = body.get("host", "127.0.0.1" if self.double.name == "localhost" else self.double.name)
        with self.lock:
            old, self.gw, self.session = self.gw, gw, sid
        data = {"header": {"type": "start", "sessionId": sid, "moto_id": body.get("motoId", "wgmoto")},
                "msg": {"mode": "wg", "host": host, "port": gw.port,
                        "username": user, "password": password, "streamType": int(body.get("streamType", 3)),
                        "encKeyMd5": hashlib.md5(enc_key.encode()).hexdigest()}}
        self.double.mqtt.cloud.send(dev, 312, data)
        if old:
            threading.Timer(5, old.close).start()  # after the device closed it
        return {"sessionId": sid, "port": gw.port, "dir": out}

    def stop(self, body):
        sid = body.get("sessionId") or self.session
        data = {"header": {"type": "stop", "sessionId": sid}, "msg": {"mode": "wg"}}
        self.double.mqtt.cloud.send(body["devId"], 312, data)

    def events(self, clear):
        gw = self.gw
        if not gw:
            return {"events": [], "frames": {}}
        with gw.lock:
            evs = list(gw.events)
            if clear:
                gw.events.clear()
        frames = {}
        for e in evs:
            if e.get("ev") == "frame":
                k = "%s%d" % (e["kind"], e["bit"])
                frames[k] = frames.get(k, 0) + 1
        return {"events": [e for e in evs if e.get("ev") != "frame"], "frames": frames,
                "dir": gw.dir}

    def control(self, path, body):
        if path == "/wg/start":
            return self.start(body)
        if path == "/wg/stop":
            return self.stop(body)
        if path == "/wg/cmd":
            if not self.gw:
                raise ValueError("no media gateway started")
            self.gw.command(body)
            return None
        if path == "/wg/events":
            return self.events(bool(body.get("clear")))
        if path == "/wg/frames":
            gw = self.gw
            with gw.lock:
                return {"frames": [e for e in gw.events if e.get("ev") == "frame"][:int(body.get("max", 50))]}
        raise ValueError("unknown control " + path)


def register(double):
    side = WgSide(double)
    double.wg = side
    orig_control = double.control

    def control(path, body):
        if path.startswith("/wg/"):
            return side.control(path, body)
        return orig_control(path, body)
    double.control = control
