"""The resets (MQTT protocol 11: a factory reset or an unbind) the double sent to a device that the
device has not taken yet. An order goes to the device's link on the broker as it stands when it is
sent: the broker keeps nothing for a device that is not on it (its sessions are clean ones), and a
stalled broker or gateway holds the order until it goes on. So an order is held from its sending
while that very link lasts, and no longer once the link changed in any way: the device said goodbye
to take it, or the link dropped and the order went with it, or the device came back by another link.
A provisioning handed over while one is held is undone by it when it arrives: the phone's and the
board's provisioning ask here first (POST /mqtt/held)."""
import threading

PROTO_RESET = 11


def _link(state):
    """What tells one link of the device from another: the connections' state, as read."""
    return state["since"], state.get("turn")


class HeldOrders:
    def __init__(self, state):
        """state(dev_id): the device's state on the broker (connections.Connections.state)."""
        self.state = state
        self.lock = threading.Lock()
        self.orders = {}  # devId -> {"kind", "sent", "link"}

    def sending(self, dev_id, kind, sent):
        """Called before an order is published, at the time `sent`: it is held for the link the
        device is on now; a device not on the broker gets none. Another order for the same link keeps
        the first one's time (the device has not taken that one either)."""
        now = self.state(dev_id)
        with self.lock:
            held = self._still_held(dev_id, now)
            if not now["connected"]:
                return
            link = _link(now)
            if held and held["link"] == link:
                sent = held["sent"]
            self.orders[dev_id] = {"kind": kind, "sent": sent, "link": link}

    def _still_held(self, dev_id, now=None):
        """The device's order while the link it went to lasts; dropped once that link changed.
        Caller holds the lock."""
        held = self.orders.get(dev_id)
        if held is None:
            return None
        now = now or self.state(dev_id)
        if now["connected"] and _link(now) == held["link"]:
            return held
        del self.orders[dev_id]
        return None

    def held(self, dev_id=None):
        """[{"devId", "kind", "sent"}]: the orders still held (for one device, or for all)."""
        with self.lock:
            devs = [dev_id] if dev_id is not None else list(self.orders)
            out = []
            for d in devs:
                h = self._still_held(d)
                if h:
                    out.append({"devId": d, "kind": h["kind"], "sent": h["sent"]})
        return out
