"""The resets (MQTT protocol 11: a factory reset or an unbind) the double sent to a device that the
device has not taken yet. A provisioning handed to the gateway while one is held would be undone by
it when it arrives: the phone's and the board's provisioning tools ask here first (POST /mqtt/held).

An order is held while the double's own client has it (a stalled or restarted broker has not taken
it yet: the client sends it again once it is back), then while the link of the device that the
broker sent it on to lasts, as the broker's log shows (connections.py): until the device said
goodbye to take it, or that link dropped and the order went with it. One the broker sent to no link
of the device (it was not on the broker: its sessions are clean ones) is lost at once.

An order no longer held is kept a while as gone, taken or dropped and why: a provisioning that
waited for it, or else the next one, tells its user that a reset they gave was lost. The orders are written to a file in
the double's folder as they change (held_orders.json), so a double started again knows which of
its predecessor's were still held when it stopped: lost with it; so do the provisioning tools when
no double runs (read_kept). Only the owner's regular file is read there: a fifo at its name would
hold its reader for ever, a link leads elsewhere."""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "files"))
import owner_saves  # noqa: E402

PROTO_RESET = 11
# How long an order the broker has taken may be missing from its log (a line not flushed yet, or
# an order so old that the log's newest relays no longer hold it): held meanwhile.
LOG_LAG_S = 2
# Orders kept for a device at most (the newest): only the owner sends them.
MOST = 64
# Gone orders kept at most (the newest), for all devices.
MOST_GONE = 64
FILE = "held_orders.json"
# The record's size at most: (MOST per device + MOST_GONE) orders of a few devices fit well within.
MOST_BYTES = 1 << 20
TAKEN, DROPPED = "taken", "dropped"
STOPPED = "the cloud double stopped before the gateway took it"


def _public(dev_id, order):
    return {"devId": dev_id, "kind": order["kind"], "sent": order["sent"]}


def _order(o, gone=False):
    """An order as kept: {"devId", "kind", "sent"} (and "fate", "why" for a gone one); ValueError
    for one that is not."""
    if not (isinstance(o, dict) and isinstance(o.get("devId"), str) and isinstance(o.get("kind"), str)
            and type(o.get("sent")) in (int, float)):
        raise ValueError("an order that is not one")
    if not gone:
        return _public(o["devId"], o)
    if o.get("fate") not in (TAKEN, DROPPED) or not isinstance(o.get("why"), str):
        raise ValueError("a gone order without its fate")
    return dict(_public(o["devId"], o), fate=o["fate"], why=o["why"])


def read_kept(path):
    """The orders a double kept at path (held_orders.json), as one started now finds them: those it
    still held are gone with it, dropped (STOPPED); {"held": [], "gone": [...]} (oldest first), or
    None when there is no file. Only the owner's regular file is read (owner_saves.read_own: a
    fifo, a link, another user's file raise OSError, and so does a way another user could change);
    ValueError for one that does not read."""
    try:
        kept = json.loads(owner_saves.read_own(path, MOST_BYTES))
    except FileNotFoundError:
        return None
    if not isinstance(kept, dict) or not isinstance(kept.get("held", []), list) or \
            not isinstance(kept.get("gone", []), list):
        raise ValueError("not a record of orders")
    held = [dict(_order(o), fate=DROPPED, why=STOPPED) for o in kept.get("held", [])]
    gone = [_order(o, gone=True) for o in kept.get("gone", [])]
    return {"held": [], "gone": gone + held}


def not_read(path, e):
    """The words for a record of orders that was not read (read_kept's error)."""
    why = e.strerror if isinstance(e, OSError) and e.strerror else str(e) or type(e).__name__
    return "%s unreadable (%s)" % (path, why[:1].lower() + why[1:])


class HeldOrders:
    def __init__(self, connections, folder=None):
        """connections: the broker's log as read (connections.Connections, following the double's
        own client); folder: where the orders are kept across a start (None: not kept)."""
        self.connections = connections
        self.lock = threading.Lock()
        self.orders = {}  # devId -> [{"kind", "sent", "info" (paho's, once queued), "taken_at"}]
        self.gone = []  # [{"devId", "kind", "sent", "fate", "why"}], oldest first
        self.path = os.path.join(folder, FILE) if folder else None
        self.unkept = False
        self._load()

    def _load(self):
        """What an earlier double left: its gone orders, and those it still held, lost with it. A
        record that is not read is replaced at once when it may be (the owner's file or link), and
        said in one line."""
        if not self.path:
            return
        try:
            kept = read_kept(self.path)
        except (OSError, ValueError) as e:
            self.unkept = True  # the line below says it when it cannot be replaced either
            self._save()
            print("double: %s: the resets an earlier double held are not known%s" % (
                not_read(self.path, e), "; those of this double are not kept there either, as what is there is "
                "not replaced" if self.unkept else ""), file=sys.stderr, flush=True)
            return
        if kept is None:
            return
        self.gone = kept["gone"][-MOST_GONE:]
        self._save()

    def _save(self):
        """Writes the orders held and gone (under the lock, or before any thread runs)."""
        if not self.path:
            return
        held = [_public(d, o) for d, kept in self.orders.items() for o in kept]
        try:
            owner_saves.write_private(self.path, json.dumps({"held": held, "gone": self.gone}))
            self.unkept = False
        except (OSError, ValueError) as e:
            if not self.unkept:  # said once, not at each order, until a save goes through again
                print("double: cannot keep %s: %s" % (self.path, e), file=sys.stderr, flush=True)
            self.unkept = True

    def sending(self, dev_id, kind, sent):
        """Records an order about to be published at the time `sent`; the record, for queued()."""
        order = {"kind": kind, "sent": sent, "info": None, "taken_at": None}
        with self.lock:
            kept = self.orders.setdefault(dev_id, [])
            kept.append(order)
            del kept[:-MOST]
            self._save()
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
                self._save()

    def _fate(self, dev_id, order):
        """None while the order is held; else (TAKEN or DROPPED, why)."""
        info = order["info"]
        if info is None:
            return None  # being published
        try:
            published = info.is_published()
        except ValueError:
            return DROPPED, "the double's client did not take it (its queue was full)"
        except RuntimeError:
            # Given while the client was off the broker: the client keeps it and sends it once it is
            # back, but paho's is_published() raises for it whatever came since; its flag says.
            published = info._published
        if not published:
            return None  # the client holds it until the broker takes it
        links = self.connections.routed(info.mid)
        if links is None:
            order["taken_at"] = order["taken_at"] or time.monotonic()
            if time.monotonic() - order["taken_at"] < LOG_LAG_S:
                return None
            return DROPPED, "the double's broker log does not show it reaching the gateway"
        if not links:
            return DROPPED, "the gateway was not on the double's broker when it went"
        link = self.connections.link(dev_id)
        if link is not None and link in links:
            return None
        ends = [self.connections.ended(dev_id, way) for way in links]
        if any(e and e["bye"] for e in ends):
            return TAKEN, "the gateway said goodbye to take it"
        why = next((e["why"] for e in ends if e), None)
        return DROPPED, "the gateway's link it went on ended before it took it" + (": " + why if why else "")

    def held(self, dev_id=None):
        """[{"devId", "kind", "sent"}]: the orders still held (for one device, or for all), oldest
        first; the others are moved to gone."""
        out = []
        with self.lock:
            changed = False
            for d in [dev_id] if dev_id is not None else list(self.orders):
                kept = []
                for o in self.orders.get(d, []):
                    fate = self._fate(d, o)
                    if fate is None:
                        kept.append(o)
                    else:
                        self.gone.append(dict(_public(d, o), fate=fate[0], why=fate[1]))
                        changed = True
                del self.gone[:-MOST_GONE]
                if kept:
                    self.orders[d] = kept
                else:
                    self.orders.pop(d, None)
                out += [_public(d, o) for o in kept]
            if changed:
                self._save()
        return sorted(out, key=lambda o: o["sent"])

    def gone_orders(self, dev_id=None):
        """[{"devId", "kind", "sent", "fate", "why"}]: the orders no longer held (the newest kept),
        oldest first; call held() first to bring them up to now."""
        with self.lock:
            return [dict(o) for o in self.gone if dev_id is None or o["devId"] == dev_id]

    def close(self):
        """The orders' fates as the double stops, kept for the next one."""
        self.held()
