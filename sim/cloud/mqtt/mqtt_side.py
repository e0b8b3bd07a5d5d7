"""The cloud double's MQTT and object-store side: broker, cloud client, schedules and store,
scripted through one control function (used by the plugin and by the standalone entry)."""
import base64
import os
import time

import broker as broker_mod
import broker_log
import cloud_client
import connections
import held_orders
import object_store

class MqttSide:
    def __init__(self, workdir, cert=None, key=None, cafile=None, store_cert=None, store_key=None, ports=(0, 0),
                 store_tls_port=0, keepalive=30, cloud_password=None, store_keys=None, log_most=broker_log.LOG_MOST,
                 store_most=object_store.MOST_BYTES):
        """store_keys: the object store's "ak", "sk" and "token" (the folder's, cloud_keys.py);
        log_most: the bytes of the broker's log before it is renamed (broker_log.py); store_most:
        the bytes of uploads the store keeps (in workdir/store, object_store.py)."""
        # The cloud user's password is the double's secret: only its owner can read it.
        self.broker = broker_mod.Broker(os.path.join(workdir, "mqtt"), cert, key, cafile, cloud_password,
                                        port=ports[0], tls_port=ports[1])
        self.broker.start()
        self.cloud = self.store_srv = self.store_tls = self.log_keeper = None
        try:
            self.cloud = cloud_client.CloudClient(self.broker.port, cloud_password, keepalive=keepalive)
            self.store = object_store.Store(store_keys, workdir, most_bytes=store_most)
            self.store_srv = object_store.start(self.store)
            self.store_tls = object_store.start(self.store, port=store_tls_port, cert=store_cert or cert,
                                                key=store_key or key) \
                if (store_cert or cert) else None
        except BaseException:
            # A double that cannot start must not leave its broker holding its ports: the next
            # start on the same ports would find them taken.
            self.stop()
            raise
        # Who is on the broker, read off its log when a phone asks.
        self.connections = connections.Connections(os.path.join(self.broker.dir, "mosquitto.log"),
                                                   relayer=cloud_client.CLIENT_ID)
        # Its log kept within a size on disk, whoever makes it write.
        self.log_keeper = broker_log.Keeper(self.broker, log_most, before=self.connections.take_in).start()
        # The resets sent that the device has not taken yet: a provisioning asks first.
        self.held = held_orders.HeldOrders(self.connections, workdir)
        self.schedules = []  # cloud "timers" items
        self.last_fetch = int(time.time())

    def add_device(self, dev_id, sec_key, local_key):
        self.broker.add_device(dev_id, sec_key)
        self.cloud.add_device(dev_id, local_key)

    def info(self):
        return {"mqtt_port": self.broker.port, "mqtts_port": self.broker.tls_port,
                "store_port": self.store_srv.server_address[1],
                "store_tls_port": self.store_tls.server_address[1] if self.store_tls else None}

    # Schedule API of the cloud, in the shapes the device reads.
    def timer_count(self, body):
        return {"count": len(self.schedules), "lastFetchTime": self.last_fetch}

    def timer_get(self, body):
        off = int(body.get("offset", 0))
        lim = int(body.get("limit", 6))
        return {"timers": self.schedules[off:off + lim], "offset": off}

    def control(self, path, body):
        if path == "/mqtt/device":
            self.add_device(body["devId"], body["secKey"], body["localKey"])
        elif path == "/mqtt/cmd":
            dev, protocol, data = body["devId"], int(body["protocol"]), body.get("data", {})
            if protocol != held_orders.PROTO_RESET:
                return self.cloud.send(dev, protocol, data, body.get("ackId"), body.get("t"), body.get("seq"))
            # Held from before it goes: the device may take it at once. Once the client has it, it
            # goes when it can, whatever its wait for the broker says.
            kind = data.get("type") if isinstance(data, dict) else None
            # A caller that follows the order's fate (POST /mqtt/held) need not wait for the broker
            # ("wait": 0): the answer names the order ("sent", as /mqtt/held gives it).
            wait = min(max(float(body.get("wait", cloud_client.PUBLISH_WAIT_S)), 0), cloud_client.PUBLISH_WAIT_S)
            order = self.held.sending(dev, str(kind or "reset"), time.time())
            try:
                return dict(self.cloud.send(dev, protocol, data, body.get("ackId"), body.get("t"), body.get("seq"),
                                            queued=lambda info: self.held.queued(order, info), wait=wait),
                            sent=order["sent"])
            finally:
                self.held.not_sent(dev, order)
        elif path == "/mqtt/raw":
            self.cloud.publish_raw(body["topic"], body["hex"], int(body.get("qos", 1)))
        elif path == "/mqtt/reports":
            dropped = self.cloud.received.dropped
            return {"received": self.cloud.reports(bool(body.get("clear"))), "dropped": dropped}
        elif path == "/mqtt/schedules":
            self.schedules = body["timers"]
            self.last_fetch = int(time.time() * 1000) & 0x7FFFFFFF
            if body.get("notify") and body.get("devId"):
                self.cloud.send(body["devId"], 13, {})
        elif path == "/mqtt/broker":
            if body.get("action") == "stop":
                self.broker.stop()
            else:
                self.broker.start()
        elif path == "/store/creds":
            with self.store.lock:
                self.store.creds.update(body)
        elif path == "/store/fault":
            with self.store.lock:
                self.store.next_status.extend(body.get("statuses", []))
        elif path == "/store/log":
            objects = {k: {"len": n, "provider": p, "sha256": sha} for k, n, p, sha in self.store.listing()}
            kept = self.store.usage()
            with self.store.lock:
                return {"log": list(self.store.log), "dropped": self.store.log.dropped, "objects": objects,
                        "kept": kept}
        elif path == "/store/object":
            # Reads an object back whole, as the store keeps it.
            o = self.store.get(body["path"])
            if o is None:
                return {"found": False}
            return {"found": True, "b64": base64.b64encode(o["body"]).decode(), "headers": o["headers"],
                    "provider": o["provider"]}
        elif path == "/mqtt/info":
            return self.info()
        elif path == "/mqtt/online":
            return self.online(body["devId"])
        elif path == "/mqtt/held":
            held = self.held.held(body.get("devId"))
            return {"held": held, "gone": self.held.gone_orders(body.get("devId"))}
        else:
            return None
        return {}

    def online(self, dev_id):
        """Whether the device's MQTT client is on the broker now, since when, and why it left:
        what a phone whose command nobody answered tells its user. Read-only."""
        return dict(self.connections.state(dev_id), devId=dev_id, known=dev_id in self.broker.devices,
                    broker=self.broker.proc is not None)

    def stop(self):
        if getattr(self, "held", None):
            self.held.close()  # before the broker goes: what it has taken by now is known
        if self.log_keeper:
            self.log_keeper.stop()
        self.broker.stop()  # first: the broker is the one process that could outlive the double
        if self.cloud:
            self.cloud.stop()
        if self.store_srv:
            self.store_srv.shutdown()
        if self.store_tls:
            self.store_tls.shutdown()
