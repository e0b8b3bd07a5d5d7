"""The resets (MQTT protocol 11: a factory reset or an unbind) the double sent to a device that the
device has not taken yet. A provisioning handed to the gateway while one is held would be undone by
it when it arrives: the phone's and the board's provisioning tools ask here first (POST /mqtt/held).

An order is held while the double's own client has it (a stalled or restarted broker has not taken
it yet: the client sends it again once it is back), then while the link of the device that the
broker sent it on to lasts, as the broker's log shows (connections.py): until the device said
goodbye to take it, or that link dropped and the order went with it. One the broker sent to no link
of the device (it was not on the broker: its sessions are clean ones) is lost at once."""
import threading
import time

PROTO_RESET = 11
# How long an order the broker has taken may be missing from its log (a line not flushed yet, or
# an order so old that the log's newest relays no longer hold it): held meanwhile.
LOG_LAG_S = 2
# Orders kept for a device at most (the newest): only the owner sends them.
MOST = 64


class HeldOrders:
    def __init__(self, connections):
        """connections: the broker's log as read (connections.Connections, following the double's
        own client)."""
        self.connections = connections
        self.lock = threading.Lock()
        self.orders = {}  # devId -> [{"kind", "sent", "info" (paho's, once queued), "taken_at"}]

    def sending(self, dev_id, kind, sent):
        """Records an order about to be published at the time `sent`; the record, for queued()."""
        order = {"kind": kind, "sent": sent, "info": None, "taken_at": None}
        with self.lock:
            kept = self.orders.setdefault(dev_id, [])
            kept.append(order)
            del kept[:-MOST]
        return order

    def queued(self, order, info):
        """The order is in the client's hands: info is paho's MQTTMessageInfo of it."""
        with self.lock:
            order["info"] = info

    def not_sent(self, dev_id, order):
        """Publishing failed before the client had it: nothing goes."""
        with self.lock:
            kept = self.orders.get(dev_id, [])
            if order in kept and order["info"] is None:
                kept.remove(order)

    def _held(self, dev_id, order):
        info = order["info"]
        if info is None:
            return True  # being published
        try:
            published = info.is_published()
        except ValueError:
            return False  # the client's queue was full: it never took it
        except RuntimeError:
            # Given while the client was off the broker: the client keeps it and sends it once it is
            # back, but paho's is_published() raises for it whatever came since; its flag says.
            published = info._published
        if not published:
            return True  # the client holds it until the broker takes it
        links = self.connections.routed(info.mid)
        if links is None:
            order["taken_at"] = order["taken_at"] or time.monotonic()
            return time.monotonic() - order["taken_at"] < LOG_LAG_S
        link = self.connections.link(dev_id)
        return link is not None and link in links

    def held(self, dev_id=None):
        """[{"devId", "kind", "sent"}]: the orders still held (for one device, or for all), oldest
        first; the others are forgotten."""
        out = []
        with self.lock:
            for d in [dev_id] if dev_id is not None else list(self.orders):
                kept = [o for o in self.orders.get(d, []) if self._held(d, o)]
                if kept:
                    self.orders[d] = kept
                else:
                    self.orders.pop(d, None)
                out += [{"devId": d, "kind": o["kind"], "sent": o["sent"]} for o in kept]
        return sorted(out, key=lambda o: o["sent"])
