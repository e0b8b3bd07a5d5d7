"""The cloud's side of MQTT through paho: sends enveloped protocol messages to a device and
keeps everything the device publishes (reports decoded, raw log texts as they are).

Its session on the broker is persistent (a fixed client id, no clean session, QoS 1
subscriptions): what the broker acknowledged to a device reaches this record even when the client
was dropped meanwhile (a stalled double misses its keep-alive), redelivered once it connects
again."""
import collections
import threading
import time

import paho.mqtt.client as mqtt

import bounded
import control
import envelope

RECEIVED = 5000  # messages kept (the newest), within bounded.LISTS["mqtt"]
CLIENT_ID = "cloud-double"
# How long a command waits for the broker to take it, at most, before it is answered.
PUBLISH_WAIT_S = 5


class CloudClient:
    def __init__(self, port, password, keepalive=30):
        self.lock = threading.Lock()
        # {"topic", "msg" (decoded) or "raw"}: what the device published, the newest.
        self.received = bounded.Kept("cloud: MQTT messages", RECEIVED, bounded.LISTS["mqtt"], "/mqtt/reports")
        self.keys = {}      # devId -> local key
        self.seq = 1000
        # What came last with its packet id: a redelivery of one of them is not kept twice.
        self.recent = collections.deque(maxlen=256)
        self.c = mqtt.Client(client_id=CLIENT_ID, clean_session=False, protocol=mqtt.MQTTv311)
        # Its password is the double's secret: never to a broker port another user took meanwhile.
        control.owners_mqtt(self.c)
        self.c.username_pw_set("cloud", password)
        self.c.on_message = self._on_message
        self.c.on_connect = lambda c, u, f, rc: c.subscribe([("smart/device/out/#", 1), ("log/#", 1),
                                                             ("/av/moto/#", 1)])
        self.c.reconnect_delay_set(0.2, 2)
        self.c.connect_async("127.0.0.1", port, keepalive=keepalive)
        self.c.loop_start()

    def add_device(self, dev_id, local_key):
        self.keys[dev_id] = local_key

    def _redelivered(self, m):
        """A message the broker sends again (DUP) after this client had already taken it, before
        its acknowledgement was lost with the connection. Caller holds the lock."""
        if not m.dup:
            return False
        return any(it["mid"] == m.mid and it["topic"] == m.topic and it["payload"] == m.payload
                   for it in self.recent)

    def _on_message(self, client, userdata, m):
        with self.lock:
            if self._redelivered(m):
                return
            self.recent.append({"mid": m.mid, "topic": m.topic, "payload": m.payload})
        item = {"topic": m.topic, "qos": m.qos, "time": time.time()}
        dev = m.topic.rsplit("/", 1)[-1]
        key = self.keys.get(dev)
        if m.topic.startswith("smart/device/out/") and key:
            item["seq"] = int.from_bytes(m.payload[7:11], "big")  # the device's own, one per message
            try:
                item["msg"] = envelope.unpack22(m.payload, key)
            except (ValueError, KeyError) as e:
                item["error"] = str(e)
                item["raw"] = m.payload.hex()
        else:
            item["raw"] = m.payload.decode("utf-8", "replace")
        with self.lock:
            self.received.append(item)

    def send(self, dev_id, protocol, data, ack_id=None, t=None, seq=None, qos=1, queued=None, wait=PUBLISH_WAIT_S):
        """queued(info): called with paho's MQTTMessageInfo once the message is in the client's hands,
        before the wait for the broker's answer; wait: how long that wait is at most (0: none, the
        client sends it when it can)."""
        with self.lock:
            self.seq += 1
            s = self.seq if seq is None else seq
        text = envelope.message(protocol, data, int(time.time()) if t is None else t, ack_id)
        frame = envelope.pack22(text, self.keys[dev_id], s)
        info = self.c.publish("smart/device/in/" + dev_id, frame, qos=qos)
        if queued:
            queued(info)
        if wait > 0:
            info.wait_for_publish(wait)
        elif info.rc == mqtt.MQTT_ERR_QUEUE_SIZE:
            raise ValueError("the client's queue is full: the message is not sent")
        return {"seq": s, "len": len(frame)}

    def publish_raw(self, topic, payload_hex, qos=1):
        self.c.publish(topic, bytes.fromhex(payload_hex), qos=qos).wait_for_publish(5)

    def reports(self, clear=False):
        with self.lock:
            out = list(self.received)
            if clear:
                self.received.clear()
        return out

    def stop(self):
        self.c.loop_stop()
        self.c.disconnect()
