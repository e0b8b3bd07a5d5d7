"""Plugs the camera side into the cloud double (sim/cloud/double.py): the camera storage key API
("storage.secret.get"), the skill upload with its document read as JSON inside JSON, and the
camera MQTT protocols 300 to 312 both ways. Loaded after the MQTT plugin, whose broker it uses.

Control (POST to the double's control port):
  /camera/secret  {"key": "16 characters"}       the key storage.secret.get hands out (the folder's
                                                 storage key of cloud_keys.json until then)
  /camera/skills  {"clear": bool}                the skill documents received, parsed
  /camera/cmd     {"devId", "protocol", "data"}   a camera command (300..312) to the device;
                  {"devId", "protocol", "text"}   or this exact text inside the envelope
  /camera/reports {"clear": bool}                the device's camera publications (43, 300..312), decoded
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mqtt"))

import envelope  # noqa: E402

CAMERA_PROTOCOLS = range(300, 313)
# What the device publishes for the camera: the doorbell event (43) and its camera protocols.
CAMERA_REPORTS = (43,) + tuple(CAMERA_PROTOCOLS)


class CameraSide:
    def __init__(self, double):
        self.double = double
        self.lock = threading.Lock()
        self.secret = double.keys["storage_key"]
        self.skills = []  # {"devId", "text", "doc" or "error"}

    # ---- APIs ----
    def secret_get(self, q, body):
        with self.lock:
            return {"encryptKey": self.secret}

    def skill_update(self, q, body):
        # The body's "skill" is a JSON text of its own: parsed a second time here.
        text = body.get("skill")
        item = {"devId": q.get("devId"), "subId": body.get("subId"), "text": text}
        try:
            doc = json.loads(text)
            if not isinstance(doc, dict):
                raise ValueError("skill document is no object")
            item["doc"] = doc
            item["order"] = list(doc.keys())
        except (TypeError, ValueError) as e:
            item["error"] = str(e)
        with self.lock:
            self.skills.append(item)
        return ("SKILL_FORMAT_ERROR",) if "error" in item else None

    # ---- MQTT ----
    def send(self, body):
        protocol = int(body["protocol"])
        if protocol not in CAMERA_PROTOCOLS:
            raise ValueError("not a camera protocol: %d" % protocol)
        cloud = self.double.mqtt.cloud
        if "text" not in body:
            return cloud.send(body["devId"], protocol, body.get("data", {}))
        # A text sent as it stands (malformed JSON included), in a valid envelope.
        with cloud.lock:
            cloud.seq += 1
            seq = cloud.seq
        frame = envelope.pack22(body["text"], cloud.keys[body["devId"]], seq)
        cloud.c.publish("smart/device/in/" + body["devId"], frame, qos=1).wait_for_publish(5)
        return {"seq": seq, "len": len(frame)}

    def reports(self, clear):
        out = []
        for item in self.double.mqtt.cloud.reports(False):
            msg = item.get("msg")
            if isinstance(msg, dict) and msg.get("protocol") in CAMERA_REPORTS:
                out.append({"protocol": msg["protocol"], "data": msg.get("data"), "time": item["time"]})
            elif item["topic"].startswith("/av/moto/"):
                out.append({"topic": item["topic"], "raw": item.get("raw"), "time": item["time"]})
        with self.lock:
            since = getattr(self, "since", 0)
            out = [o for o in out if o["time"] > since]
            if clear:
                self.since = time.time()
        return out

    def control(self, path, body):
        if path == "/camera/secret":
            with self.lock:
                self.secret = body["key"]
        elif path == "/camera/skills":
            with self.lock:
                out = list(self.skills)
                if body.get("clear"):
                    self.skills.clear()
            return {"skills": out}
        elif path == "/camera/cmd":
            return self.send(body)
        elif path == "/camera/reports":
            return {"reports": self.reports(bool(body.get("clear")))}
        else:
            raise ValueError("unknown control " + path)
        return None


def register(double):
    side = CameraSide(double)
    double.camera = side
    api = double.api
    api.api_vexo_device_ipc_storage_secret_get = side.secret_get
    api.api_vexo_device_skill_update = side.skill_update
    orig_control = double.control

    def control(path, body):
        if path.startswith("/camera/"):
            return side.control(path, body)
        return orig_control(path, body)
    double.control = control
