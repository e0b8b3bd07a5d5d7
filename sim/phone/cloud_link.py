"""The phone's path to the gateway through the cloud: data-point commands and queries go to the
cloud double, which relays them to the device over MQTT in the payload envelope; what the device
publishes is read off the double's broker and decrypted with the device's local key."""
import json
import os
import sys
import threading
import time
import urllib.error

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cloud"))
sys.path.insert(0, os.path.join(HERE, "..", "cloud", "mqtt"))

import paho.mqtt.client as mqtt  # noqa: E402

import control  # noqa: E402
import device_model  # noqa: E402
import envelope  # noqa: E402
import phone_cli  # noqa: E402

PROTO_REPORT = 4
PROTO_COMMAND = 5
PROTO_QUERY = 31
PROTO_RESET = 11
# What the device's publications are, by protocol, for a person reading them.
PROTOCOL_NAMES = {4: "report", 23: "reset", 26: "time", 55: "log"}


def double_info(state_dir):
    """The double.json of scripts/run's double (its ports and folder); Failure when there is none."""
    try:
        with open(os.path.join(state_dir, "double.json")) as f:
            info = json.load(f)
        info["ctl_port"]
    except (OSError, ValueError, KeyError, TypeError):
        raise phone_cli.Failure("no cloud double in %s: %s" % (state_dir, phone_cli.start_run()))
    info.setdefault("dir", state_dir)
    return info


def _no_secret(path, e):
    """The Failure for a file of the double's secrets this phone cannot read."""
    if isinstance(e, FileNotFoundError):
        return phone_cli.Failure("the cloud double has no secret %s: %s" % (path, phone_cli.start_run()))
    return phone_cli.Failure("cannot read the cloud double's %s (%s): run the phone as the user who "
                             "started scripts/run" % (path, (getattr(e, "strerror", None) or str(e)).lower()))


def double_call(info, path, body=None, timeout=30):
    """A request on the double's control port (GET without a body), with the double's secret; its
    failures in the phone's words: a secret this user cannot read, a refusal, a closed port."""
    c = control.Client(info)
    try:
        auth = c.headers()
    except (OSError, ValueError) as e:
        raise _no_secret(control.path_in(c.folder), e)
    with phone_cli.reaching("the cloud double (127.0.0.1:%d)" % c.port, phone_cli.double_hint):
        try:
            return c.request(path, body, timeout, auth)
        except urllib.error.HTTPError as e:
            if e.code != 401:
                raise
            raise phone_cli.Failure("the cloud double refused the phone: its secret changed meanwhile "
                                    "(%s); try again" % control.path_in(c.folder))


def broker_password(info):
    """The broker's password for the user "cloud": the double's secret."""
    try:
        return control.read_secret(info["dir"])
    except (OSError, ValueError) as e:
        raise _no_secret(control.path_in(info["dir"]), e)


class Link:
    def __init__(self, info, dev_id, local_key):
        """info: the double's double.json (its control and MQTT ports, its folder)."""
        self.info = info
        self.ctl_port = int(info["ctl_port"])
        self.mqtt_port = int(info.get("mqtt_port") or 0)
        self.dev_id = dev_id
        self.local_key = local_key
        self.client = None

    @classmethod
    def from_run(cls, state_dir, dev_id=None):
        """The double of scripts/run: its ports from double.json, the device and its key from the
        record of activated devices (the newest one unless dev_id says which)."""
        info = double_info(state_dir)
        try:
            with open(os.path.join(state_dir, "state.json")) as f:
                devices = json.load(f).get("activated", {})
        except PermissionError as e:  # the record holds the devices' keys: the owner's alone
            raise _no_secret(e.filename, e)
        except (OSError, ValueError):
            devices = {}
        if not devices:
            raise phone_cli.Failure("the gateway is not activated yet (see scripts/run's hint)")
        if dev_id is None:
            dev_id = list(devices)[-1]
        if dev_id not in devices:
            raise phone_cli.Failure("the double knows no device %s (it knows %s)" % (dev_id, ", ".join(devices)), 2)
        return cls(info, dev_id, devices[dev_id]["localKey"])

    def _post(self, path, body, timeout=10):
        return double_call(self.info, path, body, timeout=timeout)

    def command(self, dps):
        """dps: {id: JSON value}, sent as the phone's data-point command (protocol 5)."""
        data = {"devId": self.dev_id, "dps": {str(k): v for k, v in dps.items()}}
        return self._post("/mqtt/cmd", {"devId": self.dev_id, "protocol": PROTO_COMMAND, "data": data})

    def command_protocol(self, protocol, data, timeout=10, wait=None):
        """Any other order of the cloud to the device (e.g. protocol 11, reset), answered within
        timeout; wait: how long the double waits for its broker to take it (its own 5 s by default;
        0: answered once its client has it, for a caller that follows a reset's fate)."""
        body = {"devId": self.dev_id, "protocol": protocol, "data": data}
        if wait is not None:
            body["wait"] = wait
        return self._post("/mqtt/cmd", body, timeout)

    def query(self, ids):
        """Asks the device for the current values of the data points (protocol 31)."""
        data = {"devId": self.dev_id, "dpId": [int(i) for i in ids]}
        return self._post("/mqtt/cmd", {"devId": self.dev_id, "protocol": PROTO_QUERY, "data": data})

    def device_state(self, timeout=10):
        """Whether the device is on the double's broker, as the broker's log tells it: {"connected",
        "since" (seconds since the epoch or None), "why" (it left), "known" (the broker has its
        login), "broker" (runs)}; for a command whose reports did not come."""
        return self._post("/mqtt/online", {"devId": self.dev_id}, timeout)

    def watch(self, on_message):
        """Calls on_message(item) for each publication of the device, as it arrives: item has
        "topic", "time" and either "msg" (the decrypted envelope) or "raw" (text as published).
        Returns once subscribed."""
        ready = threading.Event()
        c = mqtt.Client(client_id="phone-%d" % os.getpid(), clean_session=True, protocol=mqtt.MQTTv311)
        control.owners_mqtt(c)  # its password is the double's secret
        c.username_pw_set("cloud", broker_password(self.info))
        topics = [("smart/device/out/" + self.dev_id, 1), ("log/+/" + self.dev_id, 1)]
        c.on_connect = lambda cl, u, f, rc: cl.subscribe(topics)
        c.on_subscribe = lambda *a: ready.set()

        def message(cl, u, m):
            item = {"topic": m.topic, "time": time.time()}
            if m.topic.startswith("smart/device/out/"):
                try:
                    item["msg"] = envelope.unpack22(m.payload, self.local_key)
                except (ValueError, KeyError) as e:
                    item["error"] = str(e)
            else:
                item["raw"] = m.payload.decode("utf-8", "replace")
            on_message(item)
        c.on_message = message
        with phone_cli.reaching("the cloud double's broker (127.0.0.1:%d)" % self.mqtt_port, phone_cli.double_hint):
            c.connect("127.0.0.1", self.mqtt_port, keepalive=30)
        c.loop_start()
        self.client = c
        if not ready.wait(10):
            raise phone_cli.Failure("the cloud double's broker (127.0.0.1:%d) did not answer in time: %s"
                                    % (self.mqtt_port, phone_cli.double_hint(TimeoutError())))

    def stop(self):
        if self.client:
            # Disconnecting first wakes the network loop, which loop_stop waits for (up to a second).
            self.client.disconnect()
            self.client.loop_stop()
            self.client = None


def reported_dps(item):
    """The data points of a report publication, {id text: value}, or {}."""
    m = item.get("msg") or {}
    if m.get("protocol") != PROTO_REPORT:
        return {}
    return (m.get("data") or {}).get("dps") or {}


def describe(item):
    """One line for a person."""
    stamp = time.strftime("%H:%M:%S", time.localtime(item["time"]))
    if "error" in item:
        return "%s %s undecodable: %s" % (stamp, item["topic"], item["error"])
    if "raw" in item:
        return "%s %s %s" % (stamp, item["topic"], item["raw"][:300])
    m = item["msg"]
    p = m.get("protocol")
    dps = reported_dps(item)
    if dps:
        parts = []
        for k, v in dps.items():
            t = device_model.prop_type(k) or "?"
            parts.append("%s=%s (%s)" % (k, json.dumps(v, ensure_ascii=False), t))
        return "%s report %s" % (stamp, ", ".join(parts))
    name = PROTOCOL_NAMES.get(p, "protocol %s" % p)
    return "%s %s %s" % (stamp, name, json.dumps(m.get("data"), ensure_ascii=False)[:300])
