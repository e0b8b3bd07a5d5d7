"""The cloud's side of MQTT through paho: sends enveloped protocol messages to a device and
keeps everything the device publishes (reports decoded, raw log texts as they are)."""
import threading
import time

import paho.mqtt.client as mqtt

import envelope


class CloudClient:
    def __init__(self, port, password="cloudpw"):
        self.lock = threading.Lock()
        self.received = []  # {"topic", "msg" (decoded) or "raw"}
        self.keys = {}      # devId -> local key
        self.seq = 1000
        self.c = mqtt.Client(client_id="cloud-double", clean_session=True, protocol=mqtt.MQTTv311)
        self.c.username_pw_set("cloud", password)
        self.c.on_message = self._on_message
        self.c.on_connect = lambda c, u, f, rc: c.subscribe([("smart/device/out/#", 1), ("log/#", 1),
                                                             ("/av/moto/#", 1)])
        self.c.reconnect_delay_set(0.2, 2)
        self.c.connect_async("127.0.0.1", port, keepalive=30)
        self.c.loop_start()

    def add_device(self, dev_id, local_key):
        self.keys[dev_id] = local_key

    def _on_message(self, client, userdata, m):
        item = {"topic": m.topic, "qos": m.qos, "time": time.time()}
        dev = m.topic.rsplit("/", 1)[-1]
        key = self.keys.get(dev)
        if m.topic.startswith("smart/device/out/") and key:
            try:
                item["msg"] = envelope.unpack22(m.payload, key)
            except (ValueError, KeyError) as e:
                item["error"] = str(e)
                item["raw"] = m.payload.hex()
        else:
            item["raw"] = m.payload.decode("utf-8", "replace")
        with self.lock:
            self.received.append(item)

    def send(self, dev_id, protocol, data, ack_id=None, t=None, seq=None, qos=1):
        with self.lock:
            self.seq += 1
            s = self.seq if seq is None else seq
        text = envelope.message(protocol, data, int(time.time()) if t is None else t, ack_id)
        frame = envelope.pack22(text, self.keys[dev_id], s)
        info = self.c.publish("smart/device/in/" + dev_id, frame, qos=qos)
        info.wait_for_publish(5)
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
