"""HTTP(S) servers of the double that bound what a stranger can make them hold; every local user
reaches their ports.

A server's own loop (one thread) holds a connection until its whole request is in: the TLS
handshake and the request head within HEAD_TIMEOUT seconds (again between keep-alive requests),
a body within that and one second per BODY_RATE bytes, a body over the server's max_body refused
(413) unread. It holds at most PENDING such connections: when all are taken, the oldest that
has sent nothing (else the one silent for the longest) is closed to make room, so a client that
sends its request is answered. A whole request is served in a thread of its own, at most CAP at once in the process,
RESERVE of them kept for the owner's port (a request finding none waits ADMIT_WAIT seconds for
one, then gets 503); a request being served is never cut. Refusals are counted and said at most
once a second per server and kind (the first of a quiet spell at once), never with a secret.
"""
import selectors
import socket
import ssl
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, HTTPServer

HEAD_TIMEOUT = 5.0
BODY_RATE = 256 * 1024  # bytes a second a body may come at, at least
CAP = 64
RESERVE = 8
PENDING = 64
MAX_BODY = 1 << 20
MAX_HEAD = 64 * 1024
ADMIT_WAIT = 2.0
PERIOD = 1.0  # seconds between two lines of one kind of refusal
TICK = 0.1
ACCEPTS = 16  # connections taken in one turn of the loop: the ones before get theirs read soon
READ_STEP = 1 << 20  # bytes read from one connection in one turn

# Kinds of refusal: whether a request or a whole connection was refused.
_NOUN = {"secret": "request", "large": "request", "bad": "request", "error": "request",
         "credentials": "request", "busy": "request", "timeout": "connection", "evicted": "connection",
         "full": "connection", "tls": "connection"}
_PHRASE = {400: "Bad Request", 413: "Content Too Large", 431: "Request Header Fields Too Large",
           501: "Not Implemented", 503: "Service Unavailable"}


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
                line = first or "%s: a %s refused (%s)" % (name, _NOUN.get(kind, "request"), reason)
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
                    lines.append("%s: %d more %s%s refused in the last %.0f s (%s)"
                                 % (name, k[0], noun, "s" if k[0] > 1 else "", now - k[1], k[2]))
                    k[0], k[1] = 0, now
        for line in lines:
            self.write(line)


class Workers:
    """The requests served at once in this process, each in a thread; of them, the ports of
    strangers take no more than cap - reserve, so the owner's port always has a few (a stranger
    who reads a firmware file slowly holds a thread of the API for as long as its reads last)."""

    def __init__(self, cap=CAP, reserve=RESERVE):
        self.cap, self.reserve = cap, reserve
        self.busy = self.others = 0
        self.lock = threading.Lock()
        self.waiting = set()  # servers to wake when one ends

    def take(self, server):
        with self.lock:
            if self.busy < self.cap and (server.owners or self.others < self.cap - self.reserve):
                self.busy += 1
                self.others += not server.owners
                return True
            self.waiting.add(server)
            return False

    def give(self, server):
        with self.lock:
            self.busy -= 1
            self.others -= not server.owners
            waiting, self.waiting = self.waiting, set()
        for s in waiting:
            s.wake()


SAID = Said()
WORKERS = Workers()
_here = threading.local()


class Conn:
    """A connection its server's loop holds until its request is whole."""
    __slots__ = ("sock", "addr", "buf", "state", "got", "last", "deadline", "end", "length", "served",
                 "ready_at", "scanned", "eof", "events")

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


def _head_end(buf, start):
    """Where a request head ends in buf (after its blank line), or -1."""
    ends = [i + n for i, n in ((buf.find(b"\n\r\n", start), 3), (buf.find(b"\n\n", start), 2)) if i >= 0]
    return min(ends) if ends else -1


def _head_fields(head):
    """(body length, expects 100-continue) of a request head; ValueError for a length that is
    not one, or a body sent in chunks (nothing here reads those)."""
    length, expect = None, False
    for line in head.split(b"\n")[1:]:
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
    return length or 0, expect


class Server(HTTPServer):
    """An HTTPServer bounded as above. name starts its log lines; tls: a context for its
    connections; say_tls: whether a failed handshake is a stranger's, to count (not on listeners
    the device is meant to refuse); reasons: texts of the server's own kinds of refusal; owners:
    the port scripted by the owner, which may take the threads kept for it."""
    request_queue_size = 1024  # a burst of connections waits here, not in SYN retries
    head_timeout = HEAD_TIMEOUT
    pending = PENDING

    def __init__(self, addr, handler, name, tls=None, max_body=MAX_BODY, say_tls=True, reasons=None,
                 verbose=False, reuse=False, owners=False, workers=WORKERS, said=SAID):
        self.name, self.tls, self.max_body, self.say_tls = name, tls, max_body, say_tls
        self.owners = owners
        self.reasons = dict(reasons or {})
        self.verbose = verbose
        self.workers, self.said = workers, said
        self.allow_reuse_address = reuse
        self._wake_r, self._wake_w = socket.socketpair()  # before the bind, whose failure closes them
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        super().__init__(addr, handler)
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
            if self.tls is not None:
                try:
                    sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
                except OSError:
                    sock.close()
                    continue
            self._hold(Conn(sock, addr, "tls" if self.tls is not None else "head", time.monotonic(),
                            self.head_timeout))

    def _hold(self, conn):
        self.conns[conn.sock] = conn
        self.sel.register(conn.sock, conn.events, conn)

    def _make_room(self):
        """Closes one of the connections whose request is not whole: the oldest of those that sent
        nothing at all, else the one silent for the longest (a client in the middle of its
        handshake outlives any number of idle ones); False when every request is whole."""
        waiting = [c for c in self.conns.values() if c.state != "ready"]
        if not waiting:
            return False
        self._close(min(waiting, key=lambda c: (c.got, c.last)), "evicted")
        return True

    def _close(self, conn, kind=None):
        if kind:
            self.refused(kind)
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
        while n < READ_STEP:
            try:
                data = conn.sock.recv(65536)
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
        if conn.eof and conn.state != "ready":
            self._close(conn)

    def _parse(self, conn, now):
        if conn.state == "head":
            end = _head_end(conn.buf, conn.scanned)
            if end < 0:
                conn.scanned = max(0, len(conn.buf) - 2)
                if len(conn.buf) > MAX_HEAD:
                    self._answer(conn, 431, "bad")
                return
            try:
                length, expect = _head_fields(bytes(conn.buf[:end]))
            except ValueError:
                return self._answer(conn, 400, "bad")
            except NotImplementedError:
                return self._answer(conn, 501, "bad")
            if length > self.max_body:
                return self._answer(conn, 413, "large")
            conn.end, conn.length = end + length, length
            conn.state = "body"
            conn.deadline = now + self.head_timeout + length / BODY_RATE
            if expect and length and len(conn.buf) == end:
                try:
                    conn.sock.send(b"HTTP/1.1 100 Continue\r\n\r\n")
                except (OSError, ValueError):
                    pass
        if conn.state == "body" and len(conn.buf) >= conn.end:
            conn.state, conn.ready_at = "ready", now
            self.sel.unregister(conn.sock)

    def _dispatch(self):
        for conn in sorted((c for c in self.conns.values() if c.state == "ready"), key=lambda c: c.ready_at):
            if not self.workers.take(self):
                return
            del self.conns[conn.sock]
            try:
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
            except RuntimeError:
                self.workers.give(self)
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
            self._parse(fresh, now)  # a request sent behind the last one

    # ---- a whole request, in a thread of its own ----
    def _serve(self, conn):
        _here.conn = conn
        keep = False
        try:
            keep = self.RequestHandlerClass(conn.sock, conn.addr, self).keep
        except Exception:  # noqa: BLE001 - said by handle_error, the server goes on
            self.handle_error(conn.sock, conn.addr)
        finally:
            self.workers.give(self)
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
    """A request's bytes as its server's loop received them (head and body whole), then the
    socket's: what a handler reads as rfile."""

    def __init__(self, sock, data):
        self.sock, self.buf, self.pos = sock, bytes(data), 0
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
        line, self.pos = self.buf[self.pos:end], end
        return line

    def read(self, n=-1):
        while (n < 0 or len(self.buf) - self.pos < n) and self._more():
            pass
        out = self.buf[self.pos:] if n < 0 else self.buf[self.pos:self.pos + n]
        self.pos += len(out)
        return out

    def rest(self):
        return self.buf[self.pos:]

    def close(self):
        self.closed = True


class Writer:
    def __init__(self, sock):
        self.sock = sock
        self.closed = False

    def write(self, data):
        self.sock.sendall(data)
        return len(data)

    def flush(self):
        pass

    def close(self):
        self.closed = True


class Handler(BaseHTTPRequestHandler):
    """Handler of one whole request of a Server: read_body() gives its body; timeout: seconds one
    read or write may stall while it is served."""
    timeout = 30

    def setup(self):
        self.conn = _here.conn
        self.connection = self.request
        self.connection.settimeout(self.timeout)
        self.rfile = Reader(self.connection, self.conn.buf)
        self.wfile = Writer(self.connection)
        self.body_length = self.conn.length
        self.body_read = self.body_length == 0
        self.keep = False

    def handle(self):
        self.close_connection = True
        self.handle_one_request()
        if not self.body_read:
            self.rfile.read(self.body_length)  # in hand: what is left of it is no next request
        self.keep = not self.close_connection
        self.conn.buf = self.rfile.rest()

    def finish(self):
        pass

    def handle_expect_100(self):
        return True  # the loop said 100 Continue before the body came

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def read_body(self):
        """The request's body, whole (the loop received it)."""
        data = self.rfile.read(self.body_length)
        if len(data) != self.body_length:
            raise ConnectionError("the body ended after %d of %d bytes" % (len(data), self.body_length))
        self.body_read = True
        return data

    def send_error(self, code, message=None, explain=None):
        # The handlers here answer with their own replies: what comes here is a request the
        # parser refused.
        self.server.refused("bad")
        super().send_error(code, message, explain)
