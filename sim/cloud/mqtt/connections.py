"""Whether a client is connected to the double's broker, read off mosquitto's log: with
`log_type all` it writes every login and disconnection with its time (a refused login names no
client: "<unknown>"). The phone asks so that a command nobody answered can say whether the device
was offline or silent. The double renames a long log mosquitto.log.1 (broker_log.py): what is left
of the file read so far is read there, and the states carry on into the new one."""
import collections
import os
import re
import threading

CONNECTED = re.compile(r"^(\d+): New client connected from \S+ as (.+) \(p\d")
# "closed its connection", "has exceeded timeout, disconnecting", "disconnected.", "disconnected: ..."
DISCONNECTED = re.compile(r"^(\d+): Client (.+?) (closed its connection|has exceeded timeout|disconnected)(\.?$)?")
# A connection that failed on a read or a write (a TLS error among others): the client is gone too.
BAD_SOCKET = re.compile(r"^(\d+): (Bad socket read/write) on client (.+?): ")
BROKER = re.compile(r"^(\d+): mosquitto version \S+ (starting|terminating)$")
# A message to a device's topic from the double's own client, and the broker sending it on to the
# device (the lines that follow it at once): which link of the device got it, if any.
RELAYED = re.compile(r"^\d+: Received PUBLISH from (\S+) \(d(\d), q\d, r\d, m(\d+), 'smart/device/in/([^']+)'")
SENT_ON = re.compile(r"^\d+: Sending PUBLISH to (\S+) \(d\d, q\d, r\d, m\d+, 'smart/device/in/([^']+)'")
# The relayed messages whose way is kept (the newest): the owner's commands alone come that way.
ROUTES = 4096
# The links whose end is kept (the newest): how a link an order went to ended.
ENDS = 4096
# The log is read this much at a time: it grows with every message the broker relays, and only its
# logins and disconnections are kept.
CHUNK = 1 << 16


def _why(verb):
    if verb == "has exceeded timeout":
        return "it stopped answering the double's broker (keep-alive timeout)"
    if verb == "closed its connection":
        return "its connection to the double's broker closed"
    if verb == "Bad socket read/write":
        return "its connection to the double's broker failed"
    return "it disconnected from the double's broker"


class Connections:
    """The state of each client id: (connected, since, why it left), updated from the log's new
    lines at each question and before the log is renamed (take_in). The log only grows; the file
    read so far found renamed <log>.1 is read to its end and the new one from its start, the states
    kept; any other file in its place is read from its start, the states forgotten."""

    def __init__(self, log_path, relayer=None):
        """relayer: the client id of the double's own client, whose messages to devices are followed
        (routes)."""
        self.path = log_path
        self.relayer = relayer
        # message id -> the links (link()) the broker sent it to; the one it is sending on now
        self.routes = collections.OrderedDict()
        self.relaying = None
        self.lock = threading.Lock()
        self.file = None  # (device, inode) of the file read so far
        self.offset = 0
        self.rest = b""
        self.clients = {}   # client id -> (connected, since, why, bye)
        # (client id, link) -> (bye, why): how each link ended, for an order that went to it
        self.ends = collections.OrderedDict()
        # client id -> how many of its comings and goings were read: a link that went and came back
        # within one of the log's seconds is another link all the same.
        self.turns = {}
        self.started = None  # when the running broker started

    def _set(self, client, state):
        link = self._link(client)
        if link is not None:
            # A new login while one is on: the broker closed the old link for it, no goodbye.
            why = state[2] if not state[0] else "another connection of it took over"
            self.ends[(client, link)] = (state[3], why)
            while len(self.ends) > ENDS:
                self.ends.popitem(last=False)
        self.clients[client] = state
        self.turns[client] = self.turns.get(client, 0) + 1

    def _route(self, line):
        """Follows the double's messages to devices; whether the line was one of its."""
        if self.relaying:
            m = SENT_ON.match(line)
            if m and m.group(1) == m.group(2) == self.relaying[1]:
                link = self._link(m.group(1))
                if link:
                    self.routes[self.relaying[0]].append(link)
                return True
            self.relaying = None
        m = RELAYED.match(line) if self.relayer else None
        if not m or m.group(1) != self.relayer:
            return False
        mid, dev = int(m.group(3)), m.group(4)
        self.relaying = (mid, dev)
        # The same message again (the client's link dropped before the broker's answer): its ways add up.
        ways = self.routes.pop(mid, []) if m.group(2) == "1" else []
        self.routes[mid] = ways
        while len(self.routes) > ROUTES:
            self.routes.popitem(last=False)
        return True

    def _link(self, client):
        """The link the client is on now, or None: its login's time and turn."""
        on, since, _, _ = self.clients.get(client, (False, None, None, False))
        return (since, self.turns.get(client, 0)) if on else None

    def _line(self, line):
        if self._route(line):
            return
        m = BROKER.match(line)
        if m:
            t, what = int(m.group(1)), m.group(2)
            why = "the double's broker started again" if what == "starting" else "the double's broker stopped"
            for c, (on, _, _, _) in list(self.clients.items()):
                if on:
                    self._set(c, (False, t, why, False))
            if what == "starting":
                self.started = t
                # What went before went to links this broker does not have (and a new double's
                # client counts its message ids from 1 again).
                self.routes.clear()
            return
        m = CONNECTED.match(line)
        if m:
            self._set(m.group(2), (True, int(m.group(1)), None, False))
            return
        m = DISCONNECTED.match(line)
        if m:
            # "disconnected." alone: the client said goodbye (DISCONNECT), as a gateway does when it
            # takes a reset; the broker's own reasons follow the word.
            bye = m.group(3) == "disconnected" and m.group(4) == "."
            self._set(m.group(2), (False, int(m.group(1)), _why(m.group(3)), bye))
            return
        m = BAD_SOCKET.match(line)
        if m:
            self._set(m.group(3), (False, int(m.group(1)), _why(m.group(2)), False))

    def _read(self):
        """Takes in the lines written since the last call, a chunk at a time."""
        try:
            f = open(self.path, "rb")
        except OSError:
            return
        with f:
            st = os.fstat(f.fileno())
            if (st.st_dev, st.st_ino) != self.file or st.st_size < self.offset:
                if (st.st_dev, st.st_ino) == self.file or not self._read_renamed():
                    self.clients, self.turns, self.started = {}, {}, None
                    self.routes.clear()
                    self.ends.clear()
                self.relaying = None
                self.file = (st.st_dev, st.st_ino)
                self.offset, self.rest = 0, b""
            self._take(f)

    def _read_renamed(self):
        """Reads what is left of the file read so far where the double renamed it, its last line
        too; whether it was there."""
        try:
            f = open(self.path + ".1", "rb")
        except OSError:
            return False
        with f:
            st = os.fstat(f.fileno())
            if (st.st_dev, st.st_ino) != self.file or st.st_size < self.offset:
                return False
            self._take(f)
        if self.rest:
            self._line(self.rest.decode("utf-8", "replace"))
        return True

    def _take(self, f):
        f.seek(self.offset)
        while True:
            try:
                data = f.read(CHUNK)
            except OSError:
                return
            if not data:
                return
            self.offset += len(data)
            lines = (self.rest + data).split(b"\n")
            self.rest = lines.pop()  # a line mosquitto is still writing
            if len(self.rest) > CHUNK:
                self.rest = b""  # no line of the broker's is that long: none to keep
            for line in lines:
                self._line(line.decode("utf-8", "replace"))

    def take_in(self):
        """Reads the log's new lines now: before the double renames it."""
        with self.lock:
            self._read()

    def state(self, client_id):
        """{"connected", "since" (seconds since the epoch, or None), "why" (of a disconnection), "bye"
        (it left saying goodbye), "turn" (a count of its comings and goings, which only grows while
        the log read so far goes on)}."""
        with self.lock:
            self._read()
            on, since, why, bye = self.clients.get(client_id, (False, self.started, None, False))
            turn = self.turns.get(client_id, 0)
        return {"connected": on, "since": since, "why": why, "bye": bye, "turn": turn}

    def link(self, client_id):
        """The link the client is on now (a value that differs for each link), or None."""
        with self.lock:
            self._read()
            return self._link(client_id)

    def ended(self, client_id, link):
        """How a link of the client (as link() gave it) ended: {"bye" (it said goodbye), "why"}, or
        None while it lasts or when the log read so far does not show its end."""
        with self.lock:
            self._read()
            end = self.ends.get((client_id, tuple(link)))
            return None if end is None else {"bye": end[0], "why": end[1]}

    def routed(self, mid):
        """The links the broker sent the double's message mid on to ([] when it went to none), or
        None when the log does not show it (yet, or any more)."""
        with self.lock:
            self._read()
            ways = self.routes.get(mid)
            return None if ways is None else list(ways)
