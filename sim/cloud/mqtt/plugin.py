"""Plugs the MQTT and object-store side into the cloud double (sim/cloud/double.py)."""
import atexit
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mqtt_side  # noqa: E402


def register(double):
    certs = double.certs
    good_cert, good_key = certs["good"]
    side = mqtt_side.MqttSide(double.dir, good_cert, good_key, certs.get("ca_pem"),
                              ports=getattr(double, "mqtt_ports", (0, 0)))
    double.mqtt = side
    atexit.register(side.stop)  # the broker never outlives the double
    api = double.api

    # Activation hands out the broker's host; the device's user appears on the broker then.
    orig_active = api.api_vexo_device_active

    def active(q, body):
        r = orig_active(q, body)
        if isinstance(r, dict) and r.get("devId"):
            side.add_device(r["devId"], r["secKey"], r["localKey"])
        return r
    api.api_vexo_device_active = active
    api.api_vexo_device_timer_count = lambda q, body: side.timer_count(body)
    api.api_vexo_device_timer_get = lambda q, body: side.timer_get(body)

    def storage(q, body):
        c = dict(side.store.creds)
        c.update({"expiration": api.now() + 3600, "mode": "event",
                  "pathConfig": {"mediaStor": "/media", "log": "/log", "detect": "/detect"}})
        return c
    api.api_vexo_device_storage_config_get = storage

    orig_control = double.control

    def control(path, body):
        if path.startswith("/mqtt/") or path.startswith("/store/"):
            return side.control(path, body)
        return orig_control(path, body)
    double.control = control

    orig_info = double.info
    double.info = lambda: dict(orig_info(), **side.info())
