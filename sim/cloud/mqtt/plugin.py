"""Plugs the MQTT and object-store side into the cloud double (sim/cloud/double.py)."""
import atexit
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mqtt_side  # noqa: E402

# Names the object stores answer under: "<bucket>.<endpoint>" and, for block blobs,
# "<account><endpoint>", with the endpoints the tests hand out.
STORE_NAMES = ("*.store.test", "*.blob.store.test")


def store_certificate(pki_dir):
    """A server certificate for the store names, signed by the double's CA."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from https import pki

    with open(os.path.join(pki_dir, "ca.key"), "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), None)
    with open(os.path.join(pki_dir, "ca.pem"), "rb") as f:
        ca_cert = x509.load_pem_x509_certificate(f.read())
    key, cert = pki._leaf(ca_key, ca_cert, list(STORE_NAMES))
    return pki._write_pair(pki_dir, "store", key, cert)


def unrelated_ca(pki_dir):
    """A CA that signed nothing of the double's: a device trusting only it must refuse the broker."""
    from cryptography.hazmat.primitives import serialization
    from https import pki

    _, cert = pki._ca("Unrelated CA")
    path = os.path.join(pki_dir, "unrelated_ca.pem")
    pki._write(path, cert.public_bytes(serialization.Encoding.PEM))  # never through a link found there
    return path


def register(double):
    certs = double.certs
    good_cert, good_key = certs["good"]
    store_cert, store_key = store_certificate(os.path.dirname(certs["ca_pem"]))
    side = mqtt_side.MqttSide(double.dir, good_cert, good_key, certs.get("ca_pem"), store_cert, store_key,
                              ports=getattr(double, "mqtt_ports", (0, 0)),
                              store_tls_port=getattr(double, "store_tls_port", 0),
                              keepalive=getattr(double, "cloud_keepalive", 30), cloud_password=double.secret,
                              store_keys=double.keys["store"],
                              log_most=getattr(double, "broker_log_size", None) or mqtt_side.broker_log.LOG_MOST,
                              store_most=getattr(double, "store_size", None) or mqtt_side.object_store.MOST_BYTES)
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
        c.update({"expiration": str(api.now() + 3600), "mode": "event",
                  "pathConfig": {"mediaStor": "/media", "log": "/log", "detect": "/detect"}})
        return c
    api.api_vexo_device_storage_config_get = storage

    orig_control = double.control

    def control(path, body):
        if path == "/mqtt/device":
            # A device the cloud already activated: its signed API calls are accepted too.
            with api.lock:
                api.activated[body["devId"]] = {"uuid": body.get("uuid", body["devId"]), "secKey": body["secKey"],
                                                "localKey": body["localKey"]}
        if path.startswith("/mqtt/") or path.startswith("/store/"):
            return side.control(path, body)
        if path == "/activation":
            # And whether it is on the broker now, since when: an activation alone is not online.
            found = orig_control(path, body)
            if found.get("devId"):
                found["online"] = side.online(found["devId"])
            return found
        return orig_control(path, body)
    double.control = control

    other_ca = unrelated_ca(os.path.dirname(certs["ca_pem"]))
    orig_info = double.info
    double.info = lambda: dict(orig_info(), unrelated_ca_pem=other_ca, **side.info())
