"""HTTP(S) servers of the double that bound what a stranger can make them hold; every local user
reaches their ports.

A server's own loop (one thread) holds a connection until its whole request is in: the TLS
handshake and the request head within HEAD_TIMEOUT seconds (again between keep-alive requests),
a body within that and one second per BODY_RATE bytes, a body over the server's max_body refused
(413) unread. It reads no further than the request's end (a head is read in pieces of HEAD_PIECE
bytes, up to MAX_HEAD in all, so at most a piece of what follows it is in hand): what a client
sends behind it waits in the system's buffers until the request was served. It holds at most
PENDING connections: when all are taken, a newcomer gets the room of the oldest that has sent
nothing (within FRESH seconds of its start), else of the stranger's whole request that waited
longest for its turn (told to come back, 503), else of the one silent for the longest; so a client
that sends its request is answered.

Once its head is in, a request is the owner's or the device's ("kept": the server's own check of
the head finds the owner's secret, the device's signature or the store's credentials) or a
stranger's. What a request holds past the first HEAD_FREE bytes of its connection (its head, its
body counted from its announced length, what came behind them) is held only within a room, until
it is served: strangers' requests share one of HELD bytes with those of every other server of the
process, a server's kept ones have KEPT_BODIES times its max_body; a request that does not fit
gets 503, its body unread. A server that streams kept bodies (the store's: uploads of 64 MiB) holds
none of them: a kept request is served once its head is in, its handler taking the body as it
comes (body_pieces) within the body's time, a piece at a time. A whole
request is served in a thread of its own, at most CAP at once in the process, RESERVE of them
only for kept requests (a request finding none waits ADMIT_WAIT seconds for one, then gets 503).
A reply must reach its reader at REPLY_RATE bytes a second after REPLY_GRACE seconds of waiting
for it, counted from what the reader's system acknowledged: one read slower is cut, and its
thread is free again.
Refusals are counted and said at most once a second per server and kind (the first of a quiet
spell at once), never with a secret.

Kept lists what a server saw for the owner's tools: the newest, within a count and a size (what
the items hold in memory, counted as Python keeps them), the older dropped and counted; the sizes
are shares of one budget (LISTS).

What strangers can make the process hold is thus one bound, whatever they send to which of its
servers: the lists at their sizes, HELD, the first HEAD_FREE bytes of PENDING connections a
server, and CAP requests being served. What they let go is given back to the system: the
allocator keeps few arenas and hands large buffers back as they are freed (tame_allocator), and
is trimmed at most once a TRIM_PERIOD after connections closed or requests were served.
"""
import collections
import ctypes
import errno
import fcntl
import selectors
import socket
import ssl
import struct
import sys
import termios
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, HTTPServer

HEAD_TIMEOUT = 5.0
BODY_RATE = 256 * 1024  # bytes a second a body may come at, at least
CAP = 64
RESERVE = 16  # turns only kept requests take: the owner's control and the device's own calls
PENDING = 64
MAX_BODY = 1 << 20
HELD = 4 << 20  # bytes strangers' requests hold past their free part, in all servers together
HEAD_FREE = 8 << 10  # bytes of each connection's request not counted: a household's head fits
KEPT_BODIES = 4  # bodies of max_body held for kept requests, per server
# The lists of what the servers saw (Kept), each a share of one budget: what anyone's requests
# leave there stays until newer ones push it out. Then those only the device fills: the MQTT
# messages it published, its cloud-recording notices and event and face reports.
LISTS = {"requests": 8 << 20, "heads": 2 << 20, "files": 1 << 20, "store": 2 << 20,
         "mqtt": 4 << 20, "notices": 1 << 20}
TRIM_PERIOD = 1.0  # seconds between two trims of the allocator, at least
REPLY_GRACE = 10.0  # seconds a reply may stall before its reader must keep up
REPLY_RATE = 64 * 1024  # bytes a second a reader must take a reply at, at least, after the grace
REPLY_PIECE = 16 * 1024  # bytes written at once: one TLS record
MAX_HEAD = 64 * 1024
HEAD_PIECE = 8 << 10  # bytes of a head read at once
ADMIT_WAIT = 2.0
FRESH = 1.0  # seconds a new connection has to send its first bytes before it counts as idle
PERIOD = 1.0  # seconds between two lines of one kind of refusal
TICK = 0.1
ACCEPTS = 16  # connections taken in one turn of the loop: the ones before get theirs read soon
READ_STEP = 1 << 20  # bytes read from one connection in one turn

# Kinds of refusal: whether a request, a whole connection or a reply was refused.
_NOUN = {"secret": "request", "large": "request", "bad": "request", "error": "request",
         "credentials": "request", "busy": "request", "held": "request", "held-kept": "request",
         "timeout": "connection", "login": "connection", "session": "connection", "replay": "connection",
         "evicted": "connection", "full": "connection", "tls": "connection", "slow": "reply"}
_VERB = {"slow": "cut"}
_PHRASE = {400: "Bad Request", 413: "Content Too Large", 431: "Request Header Fields Too Large",
           501: "Not Implemented", 503: "Service Unavailable"}


def tame_allocator():
    """Has the process's allocator keep two arenas (else each thread a request is served in may get
    one of its own, up to 8 a core, which keeps what it freed: strangers' requests served by many
    threads grew the double by tens of MiB more than what it holds), and map every buffer of 128
    KiB or more apart, given back as it is freed (else the threshold climbs to the largest one
    freed, and bodies of a MiB are carved from the heap among what the lists keep, which pins
    them). Called at the start."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(ctypes.c_int(-8), ctypes.c_int(2))  # M_ARENA_MAX
        libc.mallopt(ctypes.c_int(-3), ctypes.c_int(128 << 10))  # M_MMAP_THRESHOLD, fixed
    except (OSError, AttributeError):
        pass  # another C library: its own ways


def _trimmer():
    try:
        return ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return None


def size_text(n):
    return "%d MiB" % (n >> 20) if n >= 1 << 20 and not n % (1 << 20) else "%d bytes" % n


def _write(line):
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


class Said:
    """Refusals counted per (server name, kind) and said at most once a PERIOD each."""

    def __init__(self, write=_write):
        self.lock = threading.Lock()
        self.kinds = {}  # (name, kind) -> [count not yet said, when last said, reason]
        self.write = write
        self.flushed = 0.0

    def count(self, name, kind, reason, first=None):
        now = time.monotonic()
        line = None
        with self.lock:
            k = self.kinds.setdefault((name, kind), [0, now - 2 * PERIOD, reason])
            k[2] = reason
            if k[0] == 0 and now - k[1] >= PERIOD:
                k[1] = now
                line = first or "%s: a %s %s (%s)" % (name, _NOUN.get(kind, "request"), _VERB.get(kind, "refused"),
                                                       reason)
            else:
                k[0] += 1
        if line:
            self.write(line)

    def flush(self):
        now = time.monotonic()
        lines = []
        with self.lock:
            if now - self.flushed < TICK:
                return
            self.flushed = now
            for (name, kind), k in self.kinds.items():
                if k[0] and now - k[1] >= PERIOD:
                    noun = _NOUN.get(kind, "request")
                    if k[0] > 1:
                        noun = noun[:-1] + "ies" if noun.endswith("y") else noun + "s"
                    lines.append("%s: %d more %s %s in the last %.0f s (%s)"
                                 % (name, k[0], noun, _VERB.get(kind, "refused"), now - k[1], k[2]))
                    k[0], k[1] = 0, now
        for line in lines:
            self.write(line)


class Workers:
    """The requests served at once in this process, each in a thread; of them, strangers' requests
    take no more than cap - reserve, so the owner's and the device's always have a few (a stranger
    who reads a firmware file slowly holds a thread until its reply is cut)."""

    def __init__(self, cap=CAP, reserve=RESERVE):
        self.cap, self.reserve = cap, reserve
        self.busy = self.others = 0
        self.lock = threading.Lock()
        self.waiting = set()  # servers to wake when one ends

    def take(self, server, kept):
        with self.lock:
            if self.busy < self.cap and (kept or self.others < self.cap - self.reserve):
                self.busy += 1
                self.others += not kept
                return True
            self.waiting.add(server)
            return False

    def give(self, kept):
        with self.lock:
            self.busy -= 1
            self.others -= not kept
            waiting, self.waiting = self.waiting, set()
        for s in waiting:
            s.wake()


class Kept:
    """The newest items of a list the owner's tools read (requests the double saw): at most `most`
    of them and about `size` bytes (each item's cost given, or counted from its texts), the older
    dropped and counted (where: the request that shows the count); the first drop said once in a
    line. Its owner holds a lock around it."""

    def __init__(self, name, most, size, where, say=None):
        self.name, self.most, self.size, self.where = name, most, size, where
        self.items = collections.deque()
        self.cost = 0
        self.dropped = 0
        self.say = say or _write

    def append(self, item, cost=None):
        cost = size_of(item) if cost is None else cost
        self.items.append((item, cost))
        self.cost += cost
        while len(self.items) > 1 and (len(self.items) > self.most or self.cost > self.size):
            _, c = self.items.popleft()
            self.cost -= c
            self.dropped += 1
            if self.dropped == 1:
                self.say("%s keeps the newest %d (up to %s): older ones are dropped, counted in %s"
                         % (self.name, self.most, size_text(self.size), self.where))

    def clear(self):
        self.items.clear()
        self.cost = self.dropped = 0

    def __iter__(self):
        return (item for item, _ in self.items)

    def __len__(self):
        return len(self.items)

    def list(self):
        return list(self)


class Room:
    """The bytes strangers' requests hold past their free part in all the servers of the process,
    within `size`; and the trims of the allocator after what was let go: the free memory between
    what is still held goes back to the system (strangers' requests in a row, one shape after
    another, left the double 58 MiB larger once they were all gone)."""

    def __init__(self, size=HELD):
        self.size = size
        self.held = 0
        self.lock = threading.Lock()
        self.let_go = False  # since the last trim
        self.trimmed = 0.0
        self.malloc_trim = _trimmer()

    def take(self, n):
        with self.lock:
            if self.held + n > self.size:
                return False
            self.held += n
            return True

    def give(self, n):
        with self.lock:
            self.held -= n

    def trim(self):
        """Trims the allocator, at most once a TRIM_PERIOD and only after something was let go."""
        now = time.monotonic()
        if not self.let_go or now - self.trimmed < TRIM_PERIOD or self.malloc_trim is None:
            return
        with self.lock:
            if not self.let_go or now - self.trimmed < TRIM_PERIOD:
                return
            self.let_go, self.trimmed = False, now
        self.malloc_trim(ctypes.c_size_t(0))


def size_of(obj):
    """The bytes an item holds in memory: each object's own size as Python keeps it, a container's
    items counted in (a query of many short parameters split into pairs holds some 24 times its
    text)."""
    n, todo = 0, [obj]
    while todo:
        o = todo.pop()
        n += sys.getsizeof(o)
        if isinstance(o, dict):
            todo.extend(o.keys())
            todo.extend(o.values())
        elif isinstance(o, (list, tuple, set, frozenset)):
            todo.extend(o)
    return n


SAID = Said()
WORKERS = Workers()
ROOM = Room()
_here = threading.local()


class Conn:
    """A connection its server's loop holds until its request is whole."""
    __slots__ = ("sock", "addr", "buf", "state", "got", "last", "deadline", "end", "length", "served",
                 "ready_at", "scanned", "eof", "events", "kept", "held", "stream", "expect")

    def __init__(self, sock, addr, state, now, seconds, buf=b"", served=False):
        self.sock, self.addr = sock, addr
        self.buf = bytearray(buf)
        self.state = state  # "tls", "head", "body", "ready" (whole, waiting for a thread)
        self.got = bool(buf)  # whether it sent anything
        self.last = now  # when it last sent something
        self.deadline = now + seconds
        self.end = self.length = 0  # where its request ends in buf; its body's length
        self.served = served  # back after a request of it was answered (keep-alive)
        self.ready_at = 0.0
        self.scanned = 0
        self.eof = False
        self.events = selectors.EVENT_READ
        self.kept = False  # the owner's or the device's, as its head showed
        self.held = 0  # bytes past HEAD_FREE it holds in the room of its kind
        self.stream = False  # served with its body unread, taken by its handler as it comes
        self.expect = False  # its client waits for 100 Continue before it sends the body


def _pending(sock):
    """Bytes a TLS socket decrypted and holds for the next read; 0 for a plain one."""
    pending = getattr(sock, "pending", None)
    try:
        return pending() if pending else 0
    except (OSError, ValueError):
        return 0


def _head_end(buf, start):
    """Where a request head ends in buf (after its blank line), or -1."""
    ends = [i + n for i, n in ((buf.find(b"\n\r\n", start), 3), (buf.find(b"\n\n", start), 2)) if i >= 0]
    return min(ends) if ends else -1


def _head_fields(head):
    """(body length, expects 100-continue, request line, {lower-case name: first value}) of a
    request head; ValueError for a length that is not one, or a body sent in chunks (nothing here
    reads those)."""
    length, expect, fields = None, False, {}
    lines = head.split(b"\n")
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        name, value = name.strip().lower(), value.strip()
        if name == b"content-length":
            if length is not None or not (value.isascii() and value.isdigit()):
                raise ValueError("Content-Length")
            length = int(value)
        elif name == b"transfer-encoding":
            raise NotImplementedError("Transfer-Encoding")
        elif name == b"expect":
            expect = value.lower() == b"100-continue"
        if name:
            fields.setdefault(name.decode("latin-1"), value.decode("latin-1"))
    return length or 0, expect, lines[0].strip().decode("latin-1"), fields


class PortInUse(OSError):
    """A server's port another socket holds; says which."""

    def __init__(self, port, e):
        super().__init__(e.errno, "port %d: %s" % (port, e.strerror))
        self.port = port


class Server(HTTPServer):
    """An HTTPServer bounded as above. name starts its log lines; tls: a context for its
    connections; say_tls: whether a failed handshake is a stranger's, to count (not on listeners
    the device is meant to refuse); reasons: texts of the server's own kinds of refusal; kept: a
    function of (method, target, {lower-case header: value}) that says whether a request is the
    owner's or the device's, which may take the turns kept for them; stream_kept: whether a kept
    request is served as soon as its head is in, its body read by the handler (body_pieces) rather
    than held; workers and room: the process's turns and strangers' room it shares with its other
    servers."""
    request_queue_size = 1024  # a burst of connections waits here, not in SYN retries
    head_timeout = HEAD_TIMEOUT
    pending = PENDING

    def __init__(self, addr, handler, name, tls=None, max_body=MAX_BODY, say_tls=True, reasons=None,
                 verbose=False, reuse=True, kept=None, workers=WORKERS, said=SAID, room=ROOM, stream_kept=False):
        self.name, self.tls, self.max_body, self.say_tls = name, tls, max_body, say_tls
        self.kept = kept
        self.stream_kept = stream_kept
        self.reasons = dict(reasons or {})
        self.verbose = verbose
        self.workers, self.said, self.room = workers, said, room
        # A port of its own again at once after a restart: without it, the connections the last
        # run closed (TIME-WAIT, a minute) hold the port, also for a later run that would reuse it.
        self.allow_reuse_address = reuse
        self.kept_room = KEPT_BODIES * max_body
        self.kept_held = 0  # bytes the kept requests hold in it
        self.held_lock = threading.Lock()
        self._wake_r, self._wake_w = socket.socketpair()  # before the bind, whose failure closes them
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        try:
            super().__init__(addr, handler)
        except OSError as e:
            if e.errno == errno.EADDRINUSE and addr[1]:
                raise PortInUse(addr[1], e) from None
            raise
        self.socket.setblocking(False)
        self._inbox, self._inbox_lock = [], threading.Lock()
        self._stop = False
        self._stopped = threading.Event()
        self._stopped.set()
        self.conns = {}  # socket -> Conn, the connections the loop holds
        self.sel = None

    # ---- refusals ----
    def reason(self, kind):
        if kind in self.reasons:
            return self.reasons[kind]
        return {"timeout": "no whole request within %g s" % self.head_timeout,
                "evicted": "closed to make room: %d connections waiting for their requests" % self.pending,
                "full": "%d whole requests waiting for their turn" % self.pending,
                "busy": "no turn within %g s: %d requests served at once" % (ADMIT_WAIT, self.workers.cap),
                "held": "heads and bodies over %s in all servers together for others than the owner and the "
                        "device" % size_text(self.room.size),
                "held-kept": "bodies over %s in all for the owner and the device" % size_text(self.kept_room),
                "slow": "its reader took it slower than %d KiB/s after %g s" % (REPLY_RATE >> 10, REPLY_GRACE),
                "large": "a body over %s" % size_text(self.max_body),
                "bad": "a malformed request",
                "tls": "TLS handshake failed",
                "error": "failed while served; --verbose shows why"}.get(kind, kind)

    def refused(self, kind, first=None):
        self.said.count(self.name, kind, self.reason(kind), first)

    # ---- the loop ----
    def wake(self):
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass  # full: it is awake anyway

    def serve_forever(self, poll_interval=None):
        self._stopped.clear()
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.socket, selectors.EVENT_READ, None)
        self.sel.register(self._wake_r, selectors.EVENT_READ, "wake")
        expired = 0.0
        try:
            while not self._stop:
                waiting = any(c.state == "ready" for c in self.conns.values())
                for key, mask in self.sel.select(TICK / 4 if waiting else TICK):
                    if key.data is None:
                        self._accept()
                    elif key.data == "wake":
                        self._take_back()
                    elif self.conns.get(key.fileobj) is key.data:
                        self._step(key.data)
                self._dispatch()
                now = time.monotonic()
                if now - expired >= TICK / 2:
                    expired = now
                    self._expire(now)
                self.said.flush()
                self.room.trim()
        finally:
            for c in list(self.conns.values()):
                self._close(c)
            self.sel.close()
            self._stopped.set()

    def server_close(self):
        super().server_close()
        self._wake_r.close()
        self._wake_w.close()

    def shutdown(self):
        self._stop = True
        self.wake()
        self._stopped.wait()

    def _accept(self):
        for _ in range(ACCEPTS):
            try:
                sock, addr = self.socket.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                time.sleep(TICK / 2)  # out of descriptors: the queue waits, the loop does not spin
                return
            if len(self.conns) >= self.pending and not self._make_room():
                self.refused("full")
                sock.close()
                continue
            sock.setblocking(False)
            try:
                sent = sock.recv(1, socket.MSG_PEEK) != b""
            except (BlockingIOError, InterruptedError):
                sent = False
            except OSError:
                sent = True  # its step finds out what
            if self.tls is not None:
                try:
                    sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
                except OSError:
                    sock.close()
                    continue
            conn = Conn(sock, addr, "tls" if self.tls is not None else "head", time.monotonic(), self.head_timeout)
            self._hold(conn)
            if sent:
                # What it sent with its connection, read now: a client that sent its request is no
                # idle one for the next newcomer to close.
                self._step(conn)

    def _hold(self, conn):
        self.conns[conn.sock] = conn
        self.sel.register(conn.sock, conn.events, conn)

    def _make_room(self):
        """Makes room for a newcomer: closes the oldest of the connections that sent nothing at
        all within FRESH seconds, else answers the stranger's whole request that waited longest for
        its turn (503, as its wait would end), else closes the one silent for the longest of those
        whose request is not whole (a client in the middle of its handshake outlives any number of
        idle ones). False when every request is whole and kept."""
        conns = self.conns.values()
        # One just taken may not have sent yet: a burst of newcomers taken with it closed the
        # owner's connections before their requests came.
        old = time.monotonic() - FRESH
        silent = [c for c in conns if c.state != "ready" and not c.got and c.last <= old]
        if silent:
            self._close(min(silent, key=lambda c: c.last), "evicted")
            return True
        ready = [c for c in conns if c.state == "ready" and not c.kept]
        if ready:
            self._answer(min(ready, key=lambda c: c.ready_at), 503, "busy")
            return True
        waiting = [c for c in conns if c.state != "ready"]
        if not waiting:
            return False
        self._close(min(waiting, key=lambda c: (c.kept, c.last)), "evicted")
        return True

    def _close(self, conn, kind=None):
        if kind:
            self.refused(kind)
        self._let_go(conn)
        self.room.let_go = True
        if self.conns.pop(conn.sock, None) is not None and conn.state != "ready":
            try:
                self.sel.unregister(conn.sock)
            except (KeyError, ValueError):
                pass
        try:
            conn.sock.close()
        except OSError:
            pass

    def _answer(self, conn, status, kind):
        """A refusal the loop answers itself, the connection closed after it."""
        self.refused(kind)
        try:
            conn.sock.send(b"HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                           % (status, _PHRASE[status].encode()))
        except (OSError, ValueError):
            pass  # a peer that does not read gets no answer
        self._close(conn)

    def _watch(self, conn, events):
        if conn.events != events:
            conn.events = events
            self.sel.modify(conn.sock, events, conn)

    def _step(self, conn):
        now = time.monotonic()
        if conn.state == "tls":
            try:
                conn.sock.do_handshake()
            except ssl.SSLWantReadError:
                conn.got, conn.last = True, now
                return self._watch(conn, selectors.EVENT_READ)
            except ssl.SSLWantWriteError:
                return self._watch(conn, selectors.EVENT_WRITE)
            except (ssl.SSLEOFError, ConnectionError):
                return self._close(conn)  # gone before a word of TLS: a port probed, not refused
            except OSError as e:
                return self._close(conn, "tls" if self.say_tls and isinstance(e, ssl.SSLError) else None)
            conn.state, conn.got, conn.last = "head", True, now
            self._watch(conn, selectors.EVENT_READ)
        n = 0
        # Within a turn's share, and on while the TLS layer holds bytes it read (no readiness of
        # the socket says so).
        while n < READ_STEP or _pending(conn.sock):
            want = self._want(conn)
            if want <= 0:
                break
            try:
                data = conn.sock.recv(min(65536, want))  # a head's piece, or a body's
            except (BlockingIOError, InterruptedError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                break
            except OSError:
                return self._close(conn)
            if not data:
                conn.eof = True
                break
            conn.buf += data
            n += len(data)
            conn.got, conn.last = True, now
            self._parse(conn, now)
            if self.conns.get(conn.sock) is not conn or conn.state == "ready":
                return  # answered and closed, or whole: what follows it waits for its turn
        self._parse(conn, now)
        if conn.eof and conn.state != "ready":
            self._close(conn)

    @staticmethod
    def _want(conn):
        """How many bytes more a connection's request may need: up to its end once the head told
        it, else up to a head over the limit."""
        if conn.state == "head":
            return min(HEAD_PIECE, MAX_HEAD + 1 - len(conn.buf))
        if conn.state == "body":
            return conn.end - len(conn.buf)
        return 0

    def _parse(self, conn, now):
        if conn.state == "head":
            end = _head_end(conn.buf, conn.scanned)
            if end < 0:
                conn.scanned = max(0, len(conn.buf) - 2)
                if len(conn.buf) > MAX_HEAD:
                    self._answer(conn, 431, "bad")
                elif not self._take_room(conn, len(conn.buf)):
                    self._answer(conn, 503, "held")
                return
            try:
                length, expect, line, fields = _head_fields(bytes(conn.buf[:end]))
            except ValueError:
                return self._answer(conn, 400, "bad")
            except NotImplementedError:
                return self._answer(conn, 501, "bad")
            if length > self.max_body:
                return self._answer(conn, 413, "large")
            kept = self._is_kept(line, fields)
            if kept:
                self._let_go(conn)  # what its head held moves to the kept ones' room
            conn.kept = kept
            conn.stream = kept and self.stream_kept and length > 0
            # A streamed body is its handler's to read: only what came with the head is held.
            held = len(conn.buf) if conn.stream else max(len(conn.buf), end + length)
            if not self._take_room(conn, held):
                return self._answer(conn, 503, "held-kept" if conn.kept else "held")
            conn.end, conn.length = end + length, length
            conn.state = "body"
            conn.deadline = now + self.head_timeout + length / BODY_RATE
            if conn.stream:
                # Its handler says 100 Continue when it starts on the body, or answers without it.
                conn.expect = expect
                conn.state, conn.ready_at = "ready", now
                self.sel.unregister(conn.sock)
                return
            if expect and length and len(conn.buf) == end:
                try:
                    conn.sock.send(b"HTTP/1.1 100 Continue\r\n\r\n")
                except (OSError, ValueError):
                    pass
        if conn.state == "body" and len(conn.buf) >= conn.end:
            conn.state, conn.ready_at = "ready", now
            self.sel.unregister(conn.sock)

    def _is_kept(self, line, fields):
        if self.kept is None:
            return False
        method, _, rest = line.partition(" ")
        try:
            return bool(self.kept(method, rest.rpartition(" ")[0] or rest, fields))
        except Exception:  # noqa: BLE001 - a head the check cannot read is a stranger's
            if self.verbose:
                traceback.print_exc()
            return False

    def _take_room(self, conn, size):
        """Has a connection hold `size` bytes of its request in all (its first HEAD_FREE free), the
        rest in the room of its kind: the process's strangers' room, or the server's own for kept
        requests; False when they do not fit."""
        more = max(0, size - HEAD_FREE) - conn.held
        if more <= 0:
            return True
        if not conn.kept:
            if not self.room.take(more):
                return False
        else:
            with self.held_lock:
                if self.kept_held + more > self.kept_room:
                    return False
                self.kept_held += more
        conn.held += more
        return True

    def _let_go(self, conn):
        if conn.held:
            if not conn.kept:
                self.room.give(conn.held)
            else:
                with self.held_lock:
                    self.kept_held -= conn.held
            conn.held = 0

    def _dispatch(self):
        # A stranger's request that finds no turn leaves the kept ones behind it theirs.
        for conn in sorted((c for c in self.conns.values() if c.state == "ready"), key=lambda c: c.ready_at):
            if not self.workers.take(self, conn.kept):
                continue
            del self.conns[conn.sock]
            try:
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
            except RuntimeError:
                self.workers.give(conn.kept)
                self._answer(conn, 503, "busy")

    def _expire(self, now):
        for conn in list(self.conns.values()):
            if conn.state == "ready":
                if now - conn.ready_at > ADMIT_WAIT:
                    self._answer(conn, 503, "busy")
            elif now > conn.deadline:
                # A keep-alive connection left idle is no refusal.
                self._close(conn, None if conn.served and not conn.buf else "timeout")

    def _take_back(self):
        try:
            while self._wake_r.recv(4096):
                pass
        except OSError:
            pass
        with self._inbox_lock:
            back, self._inbox = self._inbox, []
        now = time.monotonic()
        for conn in back:
            if len(self.conns) >= self.pending and not self._make_room():
                self.refused("full")
                self.shutdown_request(conn.sock)
                continue
            conn.sock.setblocking(False)
            fresh = Conn(conn.sock, conn.addr, "head", now, self.head_timeout, conn.buf, served=True)
            self._hold(fresh)
            self._step(fresh)  # a request sent behind the last one, maybe held by the TLS layer

    # ---- a whole request, in a thread of its own ----
    def _serve(self, conn):
        _here.conn = conn
        keep = False
        try:
            keep = self.RequestHandlerClass(conn.sock, conn.addr, self).keep
        except Exception:  # noqa: BLE001 - said by handle_error, the server goes on
            self.handle_error(conn.sock, conn.addr)
        finally:
            self._let_go(conn)
            self.room.let_go = True
            self.workers.give(conn.kept)
            if keep and not conn.eof and not self._stop:
                with self._inbox_lock:
                    self._inbox.append(conn)
                self.wake()
            else:
                self.shutdown_request(conn.sock)

    def handle_error(self, request, client_address):
        e = sys.exc_info()[1]
        if self.verbose:
            traceback.print_exc()
        if isinstance(e, OSError):
            return  # a peer gone, or too slow to take its reply: nothing of ours went wrong
        self.refused("error", "%s: a request failed (%s: %s)" % (self.name, type(e).__name__, str(e)[:120]))


class Reader:
    """A request's bytes as its server's loop received them (head and body whole, taken over, not
    copied), then the socket's: what a handler reads as rfile."""

    def __init__(self, sock, data):
        self.sock, self.buf, self.pos = sock, data, 0
        self.closed = False

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buf, self.pos = self.buf[self.pos:] + data, 0
        return True

    def readline(self, limit=-1):
        while True:
            i = self.buf.find(b"\n", self.pos)
            end = i + 1 if i >= 0 else len(self.buf)
            if 0 <= limit < end - self.pos:
                end = self.pos + limit
                break
            if i >= 0 or not self._more():
                break
        line, self.pos = bytes(self.buf[self.pos:end]), end
        return line

    def read(self, n=-1):
        while (n < 0 or len(self.buf) - self.pos < n) and self._more():
            pass
        out = bytes(self.buf[self.pos:] if n < 0 else self.buf[self.pos:self.pos + n])
        self.pos += len(out)
        return out

    def rest(self):
        return self.buf[self.pos:]

    def in_hand(self, n):
        """Up to n bytes of what was received already, none from the socket."""
        out = bytes(self.buf[self.pos:self.pos + n])
        self.pos += len(out)
        return out

    def close(self):
        self.closed = True


class SlowReader(ConnectionError):
    """A reply its reader did not take at the least rate: cut."""


def _unsent(sock):
    """Bytes the system holds for the socket that its peer has not yet taken (SIOCOUTQ)."""
    try:
        return int.from_bytes(fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4), sys.byteorder)
    except OSError:
        return 0


class Writer:
    """A reply's bytes to the socket, in pieces, each within what the least rate leaves: the writes
    of a reply may wait for its reader REPLY_GRACE seconds in all, and one more for each
    REPLY_RATE bytes the reader's system acknowledged (what waits in our socket's buffer is no
    credit; time the handler takes between writes is not counted); a reply behind that is cut
    (SlowReader) and its connection reset, which frees what the system held for it."""

    def __init__(self, sock, server=None):
        self.sock, self.server = sock, server
        self.closed = False
        self.sent = 0
        self.waited = 0.0

    def write(self, data):
        view = memoryview(data).cast("B")
        for i in range(0, len(view), REPLY_PIECE):
            left = REPLY_GRACE + (self.sent - _unsent(self.sock)) / REPLY_RATE - self.waited
            t0 = time.monotonic()
            try:
                if left <= 0:
                    raise TimeoutError
                self.sock.settimeout(left)
                self.sock.sendall(view[i:i + REPLY_PIECE])
            except TimeoutError:
                if self.server is not None:
                    self.server.refused("slow")
                try:
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
                raise SlowReader("%d bytes of a reply not taken in %.0f s" % (self.sent, self.waited)) from None
            finally:
                self.waited += time.monotonic() - t0
            self.sent += min(REPLY_PIECE, len(view) - i)
        return len(view)

    def flush(self):
        pass

    def close(self):
        self.closed = True


class Handler(BaseHTTPRequestHandler):
    """Handler of one whole request of a Server: read_body() gives its body; timeout: seconds one
    read may stall while it is served (its reply is written within the least rate, Writer)."""
    timeout = 30

    def setup(self):
        self.conn = _here.conn
        self.connection = self.request
        self.connection.settimeout(self.timeout)
        self.rfile = Reader(self.connection, self.conn.buf)
        self.conn.buf = b""  # the reader's now: one copy of a body at a time
        self.wfile = Writer(self.connection, self.server)
        self.body_length = self.conn.length
        self.body_read = self.body_length == 0
        self.body_left = self.body_length  # of the body, not yet taken
        self.continued = False
        self.body_late = False  # a streamed body's time ran out: counted once
        self.keep = False

    def handle(self):
        self.close_connection = True
        self.handle_one_request()
        if not self.body_read:
            if not self.conn.stream:
                self.rfile.read(self.body_left)  # in hand: what is left of it is no next request
            elif self.conn.expect and not self.continued:
                self.close_connection = True  # answered before its body: the client sends none
            else:
                try:
                    for _ in self.body_pieces():  # what the client is sending, let go as it comes
                        pass
                except OSError:
                    self.close_connection = True
        self.keep = not self.close_connection
        self.conn.buf = self.rfile.rest()

    def finish(self):
        pass

    def handle_expect_100(self):
        return True  # the loop said 100 Continue before the body came

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def body_pieces(self, size=64 << 10):
        """The request's body a piece (up to size bytes) at a time, as it comes: of a streamed body
        within the time its server's loop gives a body from its head on (TimeoutError after it,
        counted), ConnectionError when the client stops before its end."""
        while self.body_left > 0 and not self.body_read:
            data = self.rfile.in_hand(min(size, self.body_left))
            if not data and not self.conn.stream:
                raise ConnectionError("the body ended after %d of %d bytes"  # the loop received it whole
                                      % (self.body_length - self.body_left, self.body_length))
            if not data:
                if self.conn.expect and not self.continued:
                    self.continued = True
                    self.connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                left = self.conn.deadline - time.monotonic()
                try:
                    if left <= 0:
                        raise TimeoutError("the body's time ran out with %d of %d bytes in"
                                           % (self.body_length - self.body_left, self.body_length))
                    self.connection.settimeout(left)
                    data = self.connection.recv(min(size, self.body_left))
                except TimeoutError:
                    if not self.body_late:
                        self.body_late = True
                        self.server.refused("timeout")
                    raise
                if not data:
                    raise ConnectionError("the body ended after %d of %d bytes"
                                          % (self.body_length - self.body_left, self.body_length))
            self.body_left -= len(data)
            if self.body_left == 0:
                self.body_read = True
            yield data
        self.body_read = True

    def read_body(self):
        """The request's body, whole (the loop received it, or a streamed one read now)."""
        if self.conn.stream:
            data = b"".join(self.body_pieces(1 << 20))
            self.body_read = True
            return data
        data = self.rfile.read(self.body_length)
        if len(data) != self.body_length:
            raise ConnectionError("the body ended after %d of %d bytes" % (len(data), self.body_length))
        self.body_read, self.body_left = True, 0
        return data

    def send_error(self, code, message=None, explain=None):
        # The handlers here answer with their own replies: what comes here is a request the
        # parser refused.
        self.server.refused("bad")
        super().send_error(code, message, explain)
