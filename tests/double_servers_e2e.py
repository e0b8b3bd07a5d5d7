#!/usr/bin/python3
"""The cloud double's servers bound what another local user (nobody) can make them hold: a flood of
requests without the secret leaves a few lines a second in double.err, not one each; hundreds of
idle connections to the control port, the HTTPS API and the object store keep the double's
threads near its connection cap and are closed after the head's time-out; a trickled request
head, a body over the limit and a failed TLS handshake are refused and counted; thousands of
requests with long queries and many unfinished bodies leave its memory near where it was (the
lists the owner reads keep the newest and count the dropped), and so does every shape of request
one after another on every port; readers of a firmware file slower than the least rate are cut and
give their threads back. The owner's control requests and the
device's signed API calls are answered throughout."""
import contextlib
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "sim", "cloud", "https"))
sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
sys.path.insert(0, os.path.join(TOP, "sim", "files"))
sys.path.insert(0, os.path.join(TOP, "tests"))

import binding_tokens  # noqa: E402
import bounded  # noqa: E402
import cloud_keys  # noqa: E402
import cloud_probe as probe  # noqa: E402
import codec  # noqa: E402
import control  # noqa: E402
import owner_saves  # noqa: E402
import device_conf  # noqa: E402

PY = "/usr/bin/python3"
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []
# The most an owner's request may take during an attack: a stranger's head time, or a third of the
# attack's length where a loaded machine draws it out. An owner the attack starves is refused after
# the double's wait for a turn (an error the test reports), or is answered only once the attack
# ends; anything shorter is the machine's pace (2.7 s at load 100, 6.6 s at load 200), which
# lengthens the attack as much.
ANSWER_S = bounded.HEAD_TIMEOUT
MEMORY_MIB = 64  # the most the double may grow by, whatever strangers send (every shape in a row: 23)
BROKER_LOG = 256 << 10  # the size its broker's log is renamed at, in the broker's test

# What nobody runs, from "/", with the ports as arguments; prints one JSON object.
STRANGER = r"""
import json, resource, selectors, socket, ssl, sys, threading, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
what, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
out = {}

def ask(port, head, tls=False, timeout=20):
    # The whole reply to head, sent on a new connection (TLS unverified with tls), read until it closes.
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        if tls:
            s = ssl._create_unverified_context().wrap_socket(s)
        s.sendall(head)
        got = b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            got += part
        return got
    finally:
        s.close()

def status(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else None

def slow_downloads(api, n):
    # n downloads of the firmware file over TLS, asked for and not yet read (a small receive buffer).
    ctx = ssl._create_unverified_context()
    conns = []
    for i in range(n):
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.settimeout(20)
        raw.connect(("127.0.0.1", api))
        s = ctx.wrap_socket(raw)
        s.sendall(b"GET /fw/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        conns.append(s)
    return conns

if what == "flood":
    # Requests without the secret to the control port, from 4 threads.
    n, ctl = 10000, ports[0]
    codes, lock = {}, threading.Lock()
    def run(k):
        for i in range(k):
            c = status(ask(ctl, b"GET /state HTTP/1.1\r\nHost: x\r\n\r\n"))
            with lock:
                codes[c] = codes.get(c, 0) + 1
    t0 = time.monotonic()
    ts = [threading.Thread(target=run, args=(n // 4,)) for _ in range(4)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    out = {"codes": {str(k): v for k, v in codes.items()}, "seconds": time.monotonic() - t0}
elif what == "idle":
    # 800 connections to each port, opened in turn, that never send anything; when each is closed.
    sel = selectors.DefaultSelector()
    opened, closed, unanswered = {}, {}, set()
    t0 = time.monotonic()
    for i in range(800):
        for port in ports:
            if port in unanswered or time.monotonic() > t0 + 20:
                continue
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                unanswered.add(port)  # a port that takes no more connections
                continue
            s.setblocking(False)
            opened[s] = time.monotonic()
            sel.register(s, selectors.EVENT_READ)
    last_open = time.monotonic()
    while len(closed) < len(opened) and time.monotonic() < last_open + 15:
        for key, _ in sel.select(0.2):
            s = key.fileobj
            try:
                gone = not s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                gone = True
            if gone:
                closed[s] = time.monotonic()
                sel.unregister(s)
    out = {"opened": len(opened), "closed": len(closed), "open_s": last_open - t0,
           "unanswered": sorted(unanswered),
           "all_closed_after_last_open_s": max(closed.values()) - last_open if closed else None}
elif what == "odd":
    ctl, api, store = ports
    # A request head sent a byte a second: closed after the head's time-out.
    s = socket.create_connection(("127.0.0.1", ctl), timeout=1)
    t0, gone = time.monotonic(), None
    for b in b"GET /state HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"y" * 30:
        try:
            s.sendall(bytes([b]))
            if s.recv(1) == b"":
                gone = time.monotonic() - t0
                break
        except socket.timeout:
            pass
        except OSError:
            gone = time.monotonic() - t0
            break
    s.close()
    out["trickle_closed_s"] = gone
    # Bodies over the limit: refused at once, the body not awaited.
    out["ctl_large"] = status(ask(ctl, b"POST /clear HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n"))
    out["store_large"] = status(ask(store, b"PUT /a.jpg HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n"))
    # The store reads an upload the control port would refuse (its credentials are wrong here).
    body = b"\xff" * (2 << 20)
    out["store_2mib"] = status(ask(store, b"PUT /a.jpg HTTP/1.1\r\nHost: bucket.store.test\r\n"
                                          b"Content-Length: %d\r\n\r\n%s" % (len(body), body)))
    out["ctl_bad_length"] = status(ask(ctl, b"POST /clear HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"))
    # Plain text to the TLS port: a failed handshake.
    try:
        ask(api, b"GET / HTTP/1.1\r\n\r\n")
    except OSError:
        pass
elif what == "slow":
    # 100 downloads of a firmware file, each read at a KiB a second (a 4 KiB write of the double's
    # never waits its old 15 s), until `hold` seconds after they all asked.
    api, hold = ports
    conns = slow_downloads(api, 100)
    asked = time.monotonic()
    codes, reading = {}, []
    for s in conns:
        try:
            head = s.recv(12)
        except OSError:
            head = b""
        c = str(status(head))
        codes[c] = codes.get(c, 0) + 1
        if c == "200":
            s.settimeout(0.002)
            reading.append(s)
    while time.monotonic() < asked + hold:
        turn = time.monotonic()
        for s in reading:
            try:
                s.recv(1024)
            except OSError:
                pass
        time.sleep(max(0, turn + 1 - time.monotonic()))
    out = {"codes": codes, "asked": asked, "end": time.monotonic()}
elif what == "memory":
    # 2,000 requests with a 60 KB query to the API (a quarter of them for firmware files of such
    # names) and 500 to the store with as long a path, from 4 threads on kept connections; then
    # 64 bodies left unfinished on the API (1 MiB less a byte of 1 MiB) and 64 on the store (4 MiB
    # of 64 MiB).
    import http.client
    api, store = ports
    ctx = ssl._create_unverified_context()
    big, failed = "y" * 60000, []

    def run(k, first):
        conns = {}
        def ask(port, method, path, body=None):
            for _ in range(3):
                c = conns.get(port)
                if c is None:
                    c = conns[port] = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=ctx) \
                        if port == api else http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                try:
                    c.request(method, path, body)
                    r = c.getresponse()
                    r.read()
                    return r.status
                except (OSError, http.client.HTTPException) as e:
                    c.close()
                    conns.pop(port)
                    why = repr(e)
            failed.append(why)
        for i in range(first, first + k):
            if i % 4 == 3:
                ask(api, "GET", "/fw/%d-%s" % (i, big))
            else:
                ask(api, "POST", "/d.json?a=stranger&i=%d&q=%s" % (i, big), b"data=00")
            if i % 4 == 0:
                ask(store, "PUT", "/%d-%s" % (i, big), b"x")
    t0 = time.monotonic()
    ts = [threading.Thread(target=run, args=(500, 500 * n)) for n in range(4)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    out["asked_s"] = time.monotonic() - t0
    held = []
    for port, tls, length, send in ((api, True, 1 << 20, (1 << 20) - 1), (store, False, 64 << 20, 4 << 20)):
        for i in range(64):
            try:
                raw = socket.create_connection(("127.0.0.1", port), timeout=20)
                s = ctx.wrap_socket(raw) if tls else raw
                held.append(s)
                s.sendall(b"PUT /u HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % length)
                s.sendall(b"\0" * send)
            except OSError:
                pass  # refused meanwhile
    time.sleep(1)
    for s in held:
        s.close()
    out.update(failed=failed[:5], nfailed=len(failed))
elif what == "params":
    # 400 requests to the API, each with a query of 59 KB of short parameters, from 4 threads on
    # kept connections.
    import http.client
    api = ports[0]
    ctx = ssl._create_unverified_context()
    query, i = "a=x", 0
    while len(query) < 59000:
        query += "&k%d=v" % i
        i += 1
    codes, failed, lock = {}, [], threading.Lock()

    def run(k):
        c = None
        for _ in range(k):
            try:
                c = c or http.client.HTTPSConnection("127.0.0.1", api, timeout=30, context=ctx)
                c.request("POST", "/d.json?" + query, b"data=00")
                r = c.getresponse()
                error = json.loads(r.read()).get("errorCode")
                with lock:
                    codes[error] = codes.get(error, 0) + 1
            except (OSError, ValueError, http.client.HTTPException) as e:
                failed.append(repr(e))
                c.close()
                c = None
    ts = [threading.Thread(target=run, args=(100,)) for _ in range(4)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    out = {"codes": codes, "failed": failed[:5], "nfailed": len(failed)}
elif what == "past":
    # The strangers' turns taken by 48 readers of a firmware file, which read nothing (each turn
    # held until its reply is cut); then 64 connections to each port, as many as it holds, send a
    # head announcing no body with 1 MiB behind it, whose requests wait for a turn (2 s, then 503).
    # "sent" is said on a line once they all sent.
    api, ctl, store = ports
    ctx = ssl._create_unverified_context()
    readers = slow_downloads(api, 48)
    out["readers"] = sorted(str(status(s.recv(12))) for s in readers)
    behind = b"\0" * (1 << 20)
    codes, lock, sent = {}, threading.Lock(), threading.Semaphore(0)

    def past(port, tls):
        c = None
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=20)
            s = ctx.wrap_socket(raw) if tls else raw
            s.settimeout(3)
            try:
                s.sendall(b"POST /d.json HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + behind)
            except socket.timeout:
                pass  # not read: it waits in the system's buffers
        except OSError as e:
            c = type(e).__name__
        finally:
            sent.release()
        try:
            if c is None:
                s.settimeout(20)
                c = str(status(s.recv(12)))
        except OSError as e:
            c = type(e).__name__
        with lock:
            codes[c] = codes.get(c, 0) + 1
    ts = [threading.Thread(target=past, args=(port, port == api)) for port in (api, ctl, store) for _ in range(64)]
    [t.start() for t in ts]
    for t in ts:
        sent.acquire()
    print(json.dumps({"sent": len(ts)}), flush=True)
    [t.join() for t in ts]
    out["codes"] = codes
elif what == "hold":
    # Requests with the head on standard input's first line (hex), each announcing a body of
    # 1 MiB that does not come, on 16 connections to the API; "sent" said on a line, then they
    # are held until standard input ends.
    api = ports[0]
    head = bytes.fromhex(sys.stdin.readline().strip())
    ctx = ssl._create_unverified_context()
    held = []
    for i in range(16):
        try:
            s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", api), timeout=20))
            held.append(s)
            s.sendall(head)
        except OSError:
            pass  # refused meanwhile
    print(json.dumps({"sent": len(held)}), flush=True)
    sys.stdin.read()
    for s in held:
        s.close()
elif what == "mqtt":
    # Logins to the broker with a password it does not take, from 4 threads.
    import struct
    mqtt, n = ports

    def text(t):
        return struct.pack(">H", len(t)) + t.encode()
    body = text("MQTT") + bytes([4, 0xC2]) + struct.pack(">H", 60) + text("x" * 60) + text("x") + text("x")
    connect = bytes([0x10, len(body)]) + body
    refused = [0] * 4

    def run(k):
        for _ in range(n // 4):
            s = socket.create_connection(("127.0.0.1", mqtt), timeout=20)
            s.sendall(connect)
            ack = s.recv(4)
            refused[k] += ack[3:4] == b"\x05"
            s.close()
    t0 = time.monotonic()
    ts = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    out = {"refused": sum(refused), "seconds": time.monotonic() - t0}
elif what == "burst":
    # The strangers' turns taken by 48 readers of a firmware file that read nothing; then, for
    # `seconds`, 96 threads send requests to the control port, each with 64 KiB behind it, a new
    # connection each: its 64 connections are always full of requests waiting for a turn.
    api, ctl, seconds = ports
    readers = slow_downloads(api, 48)
    out["readers"] = sorted(set(str(status(s.recv(12))) for s in readers))
    end = time.monotonic() + seconds
    sent = [0] * 96

    def burst(k):
        while time.monotonic() < end:
            try:
                s = socket.create_connection(("127.0.0.1", ctl), timeout=10)
                s.settimeout(3)
                try:
                    s.sendall(b"POST /d.json HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + b"\0" * (64 << 10))
                except socket.timeout:
                    pass  # not read: it waits in the system's buffers
                s.settimeout(10)
                s.recv(12)
                s.close()
                sent[k] += 1
            except OSError:
                pass
    ts = [threading.Thread(target=burst, args=(k,)) for k in range(96)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    out["sent"] = sum(sent)
elif what == "row":
    # Every shape of request one after another, on every HTTP port of the double (plain ones and
    # TLS ones: [port, tls, the method its requests take], the API's first, the control port's
    # second) and its two MQTT ports, as standard input's JSON says; a line after each.
    import http.client, struct
    given = json.loads(sys.stdin.readline())
    methods = {p: m for p, _, m in given["http"]}
    https, brokers = [(p, tls) for p, tls, _ in given["http"]], given["mqtt"]
    ctx = ssl._create_unverified_context()
    query, i = "a=x", 0
    while len(query) < 59000:
        query += "&k%d=v" % i
        i += 1

    def each(fn, items, threads=16):
        # fn over items from `threads` threads; {result: count}.
        codes, lock, items = {}, threading.Lock(), list(items)
        def run(k):
            for item in items[k::threads]:
                try:
                    c = fn(item)
                except OSError as e:
                    c = type(e).__name__
                with lock:
                    codes[str(c)] = codes.get(str(c), 0) + 1
        ts = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        return codes

    def connect(port, tls, timeout=20):
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        return ctx.wrap_socket(s) if tls else s

    def answer(port, tls, data, timeout=20):
        return status(ask(port, data, tls, timeout))

    def kept_alive(port, tls, method, paths, body=b""):
        # Requests one after another on kept connections, from 4 threads.
        def one(k):
            c, n = None, 0
            for path in paths[k::4]:
                try:
                    c = c or (http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=ctx) if tls
                              else http.client.HTTPConnection("127.0.0.1", port, timeout=30))
                    c.request(method, path, body)
                    r = c.getresponse()
                    r.read()
                    n += 1
                except (OSError, http.client.HTTPException):
                    c.close()
                    c = None
            return n
        return sum(int(k) * v for k, v in each(one, range(4), 4).items())

    def unread(socks):
        # Bytes of these connections the double has not yet read (the receive queues of its ends).
        ends = {}
        for s in socks:
            try:
                (_, mine), (_, theirs) = s.getsockname(), s.getpeername()
                ends[(theirs, mine)] = 0
            except OSError:
                pass
        with open("/proc/net/tcp") as f:
            for line in f.read().splitlines()[1:]:
                cols = line.split()
                key = (int(cols[1].split(":")[1], 16), int(cols[2].split(":")[1], 16))
                if key in ends:
                    ends[key] = int(cols[4].split(":")[1], 16)
        return sum(ends.values())

    tiny_keys = ("{" + ",".join('"%x":0' % n for n in range(120000)) + "}").encode()[:1 << 20]
    long_head = b"".join(b"X-%d: %s\r\n" % (n, b"v" * 600) for n in range(104))[:63 << 10]

    def held(port, tls, k, lock, socks):
        # A JSON body of tiny keys but its last byte (8 a port) or a head of many headers but its end.
        s = connect(port, tls)
        with lock:
            socks.append(s)
        if k < 8:
            s.sendall(b"POST /d.json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(tiny_keys) + tiny_keys[:-1])
            return s, tiny_keys[-1:]
        s.sendall(b"POST /d.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + long_head)
        return s, b"\r\n\r\n"

    def shape(name, fn):
        t0 = time.monotonic()
        got = fn()
        print(json.dumps({"shape": name, "seconds": round(time.monotonic() - t0, 1), "got": got}), flush=True)

    api = https[0][0]
    shape("queries", lambda: [kept_alive(api, True, "POST", ["/d.json?" + query] * 400, b"data=00"),
                              kept_alive(api, True, "GET", ["/fw/%d-%s" % (n, query) for n in range(40)])]
          + [kept_alive(port, tls, methods[port], ["/d.json?" + query] * 50, b"x") for port, tls in https])
    many = b"".join(b"X-%d: %s\r\n" % (n, b"v" * 600) for n in range(90))
    short = b"".join(b"X%d: v\r\n" % n for n in range(1500))
    shape("headers", lambda: each(lambda a: answer(a[0], a[1], b"POST /d.json HTTP/1.1\r\nHost: x\r\nConnection: "
                                                   b"close\r\n%sContent-Length: 0\r\n\r\n" % a[2]),
                                  [(port, tls, h) for port, tls in https for h in (many, short) for _ in range(25)]))

    def at_once():
        # Every port's connections held at once until the double read what they sent (or closed
        # them), then finished.
        lock, socks = threading.Lock(), []
        pending = []
        def start(a):
            pending.append((a[0], a[1]) + held(a[0], a[1], a[2], lock, socks))
            return "sent"
        started = each(start, [(port, tls, k) for port, tls in https for k in range(64)])
        end = time.monotonic() + 60
        while unread(socks) and time.monotonic() < end:
            time.sleep(0.05)
        def finish(p):
            port, tls, s, rest = p
            try:
                s.sendall(rest)
                return status(s.recv(12))
            finally:
                s.close()
        return {"started": started, "finished": each(finish, pending)}
    shape("json bodies and heads held", at_once)
    behind = b"\0" * (1 << 20)

    def past(a):
        s = connect(a[0], a[1], 10)
        try:
            s.settimeout(3)
            try:
                s.sendall(b"POST /d.json HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + behind)
            except socket.timeout:
                pass  # not read: it waits in the system's buffers
            s.settimeout(20)
            return status(s.recv(12))
        finally:
            s.close()
    shape("bytes past the length", lambda: each(past, [pt for pt in https for _ in range(64)], 64))
    one = b"POST /d.json HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\ndata=00"
    last = b"POST /d.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 7\r\n\r\ndata=00"
    shape("pipelined", lambda: each(lambda pt: answer(pt[0], pt[1], one * 200 + last, 60),
                                    [pt for pt in https for _ in range(8)]))
    shape("100 MiB announced", lambda: each(lambda pt: answer(pt[0], pt[1], b"PUT /a HTTP/1.1\r\nHost: x\r\nContent-"
                                                              b"Length: %d\r\n\r\n" % (100 << 20) + behind),
                                            [pt for pt in https for _ in range(16)]))
    shape("chunked", lambda: each(lambda pt: answer(pt[0], pt[1], b"PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                                    b"chunked\r\n\r\n100000\r\n" + behind),
                                  [pt for pt in https for _ in range(16)]))

    def idle(ports, n):
        # n connections to each port that send nothing, until the double closes them.
        socks = []
        for port in ports:
            for _ in range(n):
                try:
                    socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                except OSError:
                    break
        def gone(s):
            s.settimeout(30)
            try:
                return "closed" if not s.recv(1) else "answered"
            except OSError as e:
                return type(e).__name__
            finally:
                s.close()
        return each(gone, socks, 64)
    shape("idle", lambda: idle([port for port, _ in https], 200))
    shape("without the secret", lambda: each(lambda pt: answer(pt[0], pt[1], b"GET /state HTTP/1.1\r\nHost: x\r\n"
                                                                          b"Connection: close\r\n\r\n"),
                                             [https[1]] * 2000 + https * 200))

    def mqtt_idle():
        socks = []
        for port in brokers:
            for _ in range(500):
                try:
                    socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                except OSError:
                    break  # the broker takes no more
        [s.close() for s in socks]
        return len(socks)
    shape("idle MQTT", mqtt_idle)
    def text(t):
        return struct.pack(">H", len(t)) + t.encode()
    login = text("MQTT") + bytes([4, 0xC2]) + struct.pack(">H", 60) + text("x" * 60) + text("x") + text("x")
    login = bytes([0x10, len(login)]) + login

    def bad_login(_):
        s = socket.create_connection(("127.0.0.1", brokers[0]), timeout=20)
        try:
            s.sendall(login)
            return s.recv(4)[3:4] == b"\x05"
        finally:
            s.close()
    shape("bad MQTT logins", lambda: each(bad_login, range(4000), 4))
print(json.dumps(out))
"""


def read(path):
    with open(path) as f:
        return f.read()


def wait_for(cond, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return bool(cond())


def status_of(pid, field):
    """A number of /proc/PID/status ("Threads", "VmRSS" and "VmHWM" in KiB)."""
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def threads_of(pid):
    return status_of(pid, "Threads")


def presigned_target(path, ak, sk, token, bucket="bucket", endpoint="store.test", region="us-east-1"):
    """(target, Host) of a GET of a presigned URL of the object store, as the phone fetches a
    notification's picture (S3 Signature V4 in the query, a minute long)."""
    host = "%s.%s" % (bucket, endpoint)
    amz = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    scope = "%s/%s/s3/aws4_request" % (amz[:8], region)
    params = {"X-Amz-Algorithm": "AWS4-HMAC-SHA256", "X-Amz-Credential": "%s/%s" % (ak, scope), "X-Amz-Date": amz,
              "X-Amz-Expires": "60", "X-Amz-SignedHeaders": "host", "X-Amz-Security-Token": token}
    query = "&".join("%s=%s" % (urllib.parse.quote(k, safe="-_.~"), urllib.parse.quote(v, safe="-_.~"))
                     for k, v in sorted(params.items()))
    canon = "GET\n%s\n%s\nhost:%s\n\nhost\nUNSIGNED-PAYLOAD" % (path, query, host)
    to_sign = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (amz, scope, hashlib.sha256(canon.encode()).hexdigest())
    k = ("AWS4" + sk).encode()
    for part in (amz[:8], region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    return "%s?%s&X-Amz-Signature=%s" % (path, query, sig), host


def presigned_get(port, path, ak, sk, token, **where):
    """A GET of a presigned URL of the object store on 127.0.0.1:port (presigned_target); (status, body)."""
    target, host = presigned_target(path, ak, sk, token, **where)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", target, headers={"Host": host})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


class Owner:
    """The owner's requests, one after another until stopped: control GETs and, given a device, a
    signed region lookup of the API, a picture it uploads to the store and the phone's fetch of it
    through a presigned URL; each one's seconds, or the error it got."""

    def __init__(self, info, device=None):
        self.info, self.device = info, device
        self.times, self.errors = [], []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        client = control.Client(self.info)
        store = cloud_keys.read(self.info["dir"])["store"]
        picture = b"\xff\xd8 a door " * 100
        n = 0
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                step = n % 4 if self.device else 0
                if step == 1:
                    uuid, key, token = self.device
                    r = probe.region_lookup(self.info["https_port"], uuid, key, token)
                    if r.get("success") is not True:
                        raise AssertionError("region lookup: %r" % r)
                elif step == 2:
                    got = probe.s3_put(self.info["store_port"], "/detect/door.jpg", picture, store["ak"], store["sk"],
                                       store["token"])
                    if got != 200:
                        raise AssertionError("picture upload: %r" % got)
                elif step == 3:
                    got = presigned_get(self.info["store_port"], "/detect/door.jpg", store["ak"], store["sk"],
                                        store["token"])
                    if got != (200, picture):
                        raise AssertionError("picture fetch: %r" % (got[0],))
                else:
                    client.get("/state", timeout=120)
                self.times.append(time.monotonic() - t0)
            except Exception as e:  # noqa: BLE001 - every failure is reported by the test
                self.errors.append("%s after %.1f s" % (e, time.monotonic() - t0))
            n += 1
            self.stop.wait(0.1)

    def __enter__(self):
        self.began = time.monotonic()
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.span = time.monotonic() - self.began  # the attack's length, which the owner lived through
        self.stop.set()
        self.thread.join(150)


class DoubleServers(unittest.TestCase):
    # What a test starts the double with besides its folder and files.
    OPTIONS = {"test_a_strangers_logins_leave_the_brokers_log_bounded": ["--broker-log-size", str(BROKER_LOG)],
               # Its readers hold the strangers' turns however long a loaded machine takes to send
               # what comes after them.
               "test_bytes_past_a_requests_end_are_not_read_before_its_turn": ["--reply-grace", "900"],
               "test_the_owners_new_connection_is_no_idle_one": ["--reply-grace", "900"]}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gw_double_servers_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        uuid, key = "srv" + control.random_text(13).lower(), control.random_text(32)
        token = binding_tokens.make()
        owner_saves.write_private(os.path.join(self.dir, "devices"), "%s:%s\n" % (uuid, key))
        owner_saves.write_private(os.path.join(self.dir, "tokens"), token + "\n")
        self.device = (uuid, key, token)
        cloud = os.path.join(self.dir, "cloud")
        self.err = os.path.join(self.dir, "double.err")
        with open(self.err, "w") as err:
            self.proc = subprocess.Popen([PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", cloud,
                                          "--device-file", os.path.join(self.dir, "devices"),
                                          "--token-file", os.path.join(self.dir, "tokens"), "--exit-with-parent"]
                                         + self.OPTIONS.get(self._testMethodName, []),
                                         stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: self.proc.poll() is None and (self.proc.kill(), self.proc.wait()))
        info_path = os.path.join(cloud, "double.json")
        self.assertTrue(wait_for(lambda: os.path.exists(info_path) and os.path.getsize(info_path) or
                                 self.proc.poll() is not None, 60))
        self.assertIsNone(self.proc.poll(), read(self.err))
        self.info = json.loads(read(info_path))
        self.secret = control.read_secret(cloud)

    def stranger(self, what, *ports):
        r = subprocess.run(AS_NOBODY + [PY, "-c", STRANGER, what] + [str(p) for p in ports],
                           capture_output=True, text=True, timeout=120, cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    @contextlib.contextmanager
    def stranger_going(self, what, *ports, given=""):
        """What nobody runs (STRANGER) while the test goes on: given on its standard input, its
        first line the context's "first"; once the context ends, its standard input is closed and
        its last line is "last"."""
        proc = subprocess.Popen(AS_NOBODY + [PY, "-c", STRANGER, what] + [str(p) for p in ports],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        got = {}
        try:
            proc.stdin.write(given)
            proc.stdin.flush()
            got["first"] = json.loads(proc.stdout.readline() or "null")
            yield got
        finally:
            proc.stdin.close()
            rest = proc.stdout.read()
            proc.stdout.close()
            self.assertEqual(proc.wait(60), 0)
        got["last"] = json.loads(rest.splitlines()[-1])

    def growth(self, rss):
        """The most the double held at any time and what it holds now, in MiB more than rss (KiB)."""
        return (status_of(self.proc.pid, "VmHWM") - rss) >> 10, (status_of(self.proc.pid, "VmRSS") - rss) >> 10

    def said(self, since):
        """The lines double.err got after `since` bytes."""
        with open(self.err) as f:
            f.seek(since)
            return f.read().splitlines()

    def refused_count(self, lines, pattern):
        """Requests counted in the lines that match pattern: 1 a line, or the number it says."""
        n = 0
        for line in lines:
            if re.search(pattern, line):
                m = re.search(r": (\d+) more ", line)
                n += int(m.group(1)) if m else 1
        return n

    def check_owner(self, owner):
        self.assertEqual(owner.errors, [])
        self.assertGreater(len(owner.times), 5)
        self.assertLess(max(owner.times), max(ANSWER_S, owner.span / 3), (sorted(owner.times)[-5:], owner.span))

    def watch_threads(self):
        """A context that samples the double's thread count; its "most" is the highest seen."""
        test = self

        class Watch:
            def __enter__(self):
                self.most, self.stop = threads_of(test.proc.pid), threading.Event()
                self.samples = []  # (monotonic time, threads)
                self.thread = threading.Thread(target=self._run, daemon=True)
                self.thread.start()
                return self

            def _run(self):
                while not self.stop.is_set():
                    n = threads_of(test.proc.pid)
                    self.samples.append((time.monotonic(), n))
                    self.most = max(self.most, n)
                    self.stop.wait(0.02)

            def __exit__(self, *exc):
                self.stop.set()
                self.thread.join()
        return Watch()

    def test_a_flood_without_the_secret_is_counted_not_logged_line_by_line(self):
        before = os.path.getsize(self.err)
        with Owner(self.info) as owner:
            seen = self.stranger("flood", self.info["ctl_port"])
        self.assertEqual(seen["codes"], {"401": 10000})
        self.check_owner(owner)
        # The count of the last second is said a second after it.
        header = control.path_in(self.info["dir"])
        lines = self.said(before)
        self.assertLessEqual(len(lines), seen["seconds"] + 4, (len(lines), lines[-3:]))
        self.assertTrue(wait_for(lambda: self.refused_count(self.said(before), "no valid secret") == 10000, 5),
                        self.said(before)[-5:])
        lines = self.said(before)
        self.assertLessEqual(os.path.getsize(self.err) - before, 250 * (seen["seconds"] + 4))
        self.assertIn("the header is in %s" % header, lines[-1])
        self.assertNotIn(self.secret, read(self.err))

    def test_idle_connections_cost_no_more_than_the_cap(self):
        time.sleep(1)  # the threads a double starts with, settled
        base = threads_of(self.proc.pid)
        before = os.path.getsize(self.err)
        with self.watch_threads() as threads, Owner(self.info, self.device) as owner:
            seen = self.stranger("idle", self.info["ctl_port"], self.info["https_port"],
                                 self.info["store_tls_port"])
        self.assertLessEqual(threads.most, base + bounded.CAP + 8, (base, threads.most, seen))
        self.assertEqual(seen["opened"], 2400)
        self.assertEqual(seen["closed"], 2400, seen)
        # The last ones are closed by the head's time-out, not held.
        self.assertLess(seen["all_closed_after_last_open_s"], bounded.HEAD_TIMEOUT + 4, seen)
        self.check_owner(owner)
        lines = self.said(before)
        self.assertGreater(self.refused_count(lines, r"(control|api|store): .*(closed to make room|no whole "
                                                     r"request within)"), 0, lines)
        self.assertLessEqual(len(lines), 3 * 2 * (seen["open_s"] + bounded.HEAD_TIMEOUT + 4), lines)

    def test_slow_readers_of_the_api_are_cut_and_leave_the_owner_and_the_device_their_turns(self):
        control.Client(self.info).post("/firmware", {"name": "big.bin", "size": 8 << 20, "offer": False})
        time.sleep(1)  # the threads a double starts with, settled
        base = threads_of(self.proc.pid)
        before = os.path.getsize(self.err)
        hold = int(bounded.REPLY_GRACE) + 9
        with self.watch_threads() as threads, Owner(self.info, self.device) as owner:
            seen = self.stranger("slow", self.info["https_port"], hold)
        self.check_owner(owner)
        # Served at once: all but the turns kept for the owner and the device; the others told to
        # come back.
        served = bounded.CAP - bounded.RESERVE
        self.assertEqual(seen["codes"], {"200": served, "503": 100 - served}, seen)
        self.assertLessEqual(threads.most, base + bounded.CAP + 8, (base, threads.most))
        # Their replies cut soon after the grace, while they still read: the threads are free again.
        late = [n for t, n in threads.samples if seen["asked"] + bounded.REPLY_GRACE + 6 <= t <= seen["end"]]
        self.assertTrue(late, (seen, threads.samples[-3:]))
        self.assertLessEqual(max(late), base + 8, (base, late))
        self.assertTrue(wait_for(lambda: self.refused_count(self.said(before), r"double: api: .*repl(y|ies) cut .*its "
                                                                            r"reader took it slower") == served,
                                 5), self.said(before))

    def test_memory_stays_bounded_the_lists_keep_the_newest(self):
        client = control.Client(self.info)
        client.post("/firmware", {"name": "fw.bin", "size": 4096, "offer": False})
        time.sleep(1)
        rss = status_of(self.proc.pid, "VmRSS")
        with Owner(self.info, self.device) as owner:
            seen = self.stranger("memory", self.info["https_port"], self.info["store_port"])
        self.check_owner(owner)
        self.assertEqual(seen["nfailed"], 0, seen)
        # The most the double held at any time, and what it holds now, in MiB more than before.
        peak = (status_of(self.proc.pid, "VmHWM") - rss) >> 10
        now = (status_of(self.proc.pid, "VmRSS") - rss) >> 10
        self.assertLess(peak, MEMORY_MIB, (peak, now, seen))
        self.assertLess(now, MEMORY_MIB, (peak, now, seen))
        dropped = client.get("/state")["dropped"]
        self.assertGreater(min(dropped.values()), 0, dropped)
        self.assertGreater(client.post("/store/log", {})["dropped"], 0)
        # The newest is kept: a device's call after them is the last of the requests.
        uuid, key, token = self.device
        self.assertIs(probe.region_lookup(self.info["https_port"], uuid, key, token).get("success"), True)
        last = client.get("/requests")[-1]
        self.assertEqual((last["api"], last["ok"]), ("vexo.device.config.get", True), last)

    def test_every_shape_in_a_row_stays_within_one_bound(self):
        # What one shape leaves and the next one takes add up: the lists at their sizes, then heads
        # and bodies held on every port at once grew the double by 86 MiB, 58 of them kept once
        # they were gone.
        client = control.Client(self.info)
        time.sleep(1)
        rss = status_of(self.proc.pid, "VmRSS")
        info = self.info
        given = {"http": [[info["https_port"], True, "POST"], [info["ctl_port"], False, "POST"],
                          [info["store_port"], False, "PUT"], [info["store_tls_port"], True, "PUT"]]
                 + [[info[k], True, "POST"] for k in ("wrong_ca_port", "wrong_host_port", "expired_port")],
                 "mqtt": [info["mqtt_port"], info["mqtts_port"]]}
        shapes = []  # (shape, what nobody got, MiB more than before once it was done)
        with Owner(self.info, self.device) as owner:
            proc = subprocess.Popen(AS_NOBODY + [PY, "-c", STRANGER, "row"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, cwd="/")
            with proc:
                proc.stdin.write(json.dumps(given) + "\n")
                proc.stdin.close()
                for line in proc.stdout:
                    if line.startswith('{"shape"'):
                        done = json.loads(line)
                        shapes.append((done["shape"], done["got"], self.growth(rss)))
            self.assertEqual(proc.returncode, 0, shapes)
        self.check_owner(owner)
        self.assertEqual(len(shapes), 11, shapes)
        # The lists were at their sizes, the newest kept.
        dropped = client.get("/state")["dropped"]
        self.assertGreater(min(dropped.values()), 0, dropped)
        self.assertGreater(client.post("/store/log", {})["dropped"], 0)
        uuid, key, token = self.device
        self.assertIs(probe.region_lookup(self.info["https_port"], uuid, key, token).get("success"), True)
        self.assertEqual(client.get("/requests")[-1]["api"], "vexo.device.config.get")
        peak, now = self.growth(rss)
        self.assertLess(peak, MEMORY_MIB, (peak, now, shapes))
        self.assertLess(now, MEMORY_MIB, (peak, now, shapes))

    def test_many_short_parameters_are_counted_as_held(self):
        # The records keep the query as it came, counted at what it holds; split into its pairs
        # when the owner reads them, one record at a time.
        client = control.Client(self.info)
        time.sleep(1)
        rss = status_of(self.proc.pid, "VmRSS")
        with Owner(self.info, self.device) as owner:
            seen = self.stranger("params", self.info["https_port"])
        self.check_owner(owner)
        self.assertEqual((seen["codes"], seen["nfailed"]), ({"signature error": 400}, 0), seen)
        self.assertGreater(client.get("/state")["dropped"]["requests"], 0)
        records = client.get("/requests")
        # Refused before it was split: its thousands of pairs were never held at once.
        self.assertEqual([r for r in records if r["api"] == "x"][-1]["error"], "more than 256 parameters")
        query = [r for r in records if r["api"] == "x"][-1]["query"]
        self.assertEqual(query[:2], [["a", "x"], ["k0", "v"]])
        self.assertEqual(query[-1], ["k%d" % (len(query) - 2), "v"])
        peak, now = self.growth(rss)
        self.assertLess(peak, MEMORY_MIB, (peak, now, len(records)))
        self.assertLess(now, MEMORY_MIB, (peak, now, len(records)))

    def test_bytes_past_a_requests_end_are_not_read_before_its_turn(self):
        client = control.Client(self.info)
        client.post("/firmware", {"name": "big.bin", "size": 8 << 20, "offer": False})
        time.sleep(1)
        rss = status_of(self.proc.pid, "VmRSS")
        uuid, key, token = self.device
        with Owner(self.info, self.device) as owner:
            with self.stranger_going("past", self.info["https_port"], self.info["ctl_port"],
                                     self.info["store_port"]) as seen:
                # Every server holds as many connections as it takes, all waiting for a turn: the
                # owner's request and the device's call are answered, a stranger's making room.
                client.get("/state", timeout=10)
                self.assertIs(probe.region_lookup(self.info["https_port"], uuid, key, token).get("success"), True)
        self.check_owner(owner)
        seen = seen["last"]
        served = bounded.CAP - bounded.RESERVE
        self.assertEqual(seen["readers"], ["200"] * served, seen)
        # Each told to come back (503: no turn within the wait, or its room given to a newcomer) or
        # closed, none left hanging.
        self.assertEqual(sum(seen["codes"].values()), 3 * 64, seen)
        self.assertNotIn("TimeoutError", seen["codes"])
        self.assertGreater(seen["codes"].get("503", 0), 3 * 32, seen)
        peak, now = self.growth(rss)
        self.assertLess(peak, MEMORY_MIB, (peak, now, seen))

    def test_the_owners_new_connection_is_no_idle_one(self):
        # A port full of strangers' requests waiting for their turns, newcomers in bursts: one taken
        # in a burst before its first bytes came was closed as idle: 285 of the owner's 4,366
        # requests were closed unanswered.
        client = control.Client(self.info)
        client.post("/firmware", {"name": "big.bin", "size": 8 << 20, "offer": False})
        proc = subprocess.Popen(AS_NOBODY + [PY, "-c", STRANGER, "burst", str(self.info["https_port"]),
                                             str(self.info["ctl_port"]), "15"], stdout=subprocess.PIPE, text=True,
                                cwd="/")
        answered, errors = 0, []
        with proc:
            while proc.poll() is None:
                try:
                    client.get("/state", timeout=120)
                    answered += 1
                except Exception as e:  # noqa: BLE001 - every failure is reported
                    errors.append(str(e)[:80])
            seen = json.loads(proc.stdout.read())
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(seen["readers"], ["200"], seen)
        self.assertGreater(seen["sent"], 200, seen)
        self.assertEqual(errors[:3], [], (len(errors), answered))
        self.assertGreater(answered, 5)

    def test_a_request_signed_with_the_public_identity_is_a_strangers(self):
        # A root of the previous version: the double knows the identity every unit without factory
        # data shares, whose AUTHKEY anyone can read.
        client = control.Client(self.info)
        client.post("/device", {"uuid": device_conf.BUILT_IN_UUID, "auth_key": device_conf.BUILT_IN_AUTH_KEY})
        params = sorted({"a": "vexo.device.config.get", "t": str(int(time.time())), "uuid": device_conf.BUILT_IN_UUID,
                         "v": "4.1"}.items(), key=lambda p: p[0].encode())
        query = "&".join("%s=%s" % p for p in params) + "&sign=" + codec.request_sign(params,
                                                                                      device_conf.BUILT_IN_AUTH_KEY)
        head = b"POST /d.json?%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (query.encode(), 1 << 20)
        time.sleep(1)
        rss = status_of(self.proc.pid, "VmRSS")
        before = os.path.getsize(self.err)
        strangers = "double: api: .*heads and bodies over 4 MiB in all servers together for others than the owner"
        with self.stranger_going("hold", self.info["https_port"], given=head.hex() + "\n") as seen:
            self.assertEqual(seen["first"], {"sent": 16})
            # Four held within the strangers' room, the others refused for it.
            self.assertTrue(wait_for(lambda: self.refused_count(self.said(before), strangers) == 12, 10),
                            self.said(before))
            # The household's room is the household's: its device's call, with a body, is answered.
            uuid, key, token = self.device
            self.assertIs(probe.region_lookup(self.info["https_port"], uuid, key, token).get("success"), True)
        self.assertEqual(self.refused_count(self.said(before), "for the owner and the device"), 0, self.said(before))
        peak, now = self.growth(rss)
        self.assertLess(peak, MEMORY_MIB, (peak, now))

    def test_a_strangers_logins_leave_the_brokers_log_bounded(self):
        # The broker logs each connection: its log is renamed at its size, one older one kept, and
        # who is connected is still known (the double's own client logged in before all of it).
        log = os.path.join(self.info["dir"], "mqtt", "mosquitto.log")
        client = control.Client(self.info)
        self.assertIs(client.post("/mqtt/online", {"devId": "cloud-double"})["connected"], True)

        def size(path):
            try:
                return os.path.getsize(path)
            except FileNotFoundError:
                return 0  # renamed meanwhile, and not yet made again by the broker

        def on_disk():
            return size(log) + size(log + ".1")
        most, stop = [0], threading.Event()

        def watch():
            while not stop.wait(0.02):
                most[0] = max(most[0], on_disk())
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            seen = self.stranger("mqtt", self.info["mqtt_port"], 24000)
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(seen["refused"], 24000, seen)
        # Each login wrote more than 100 bytes, 2.4 MB in all: the disk keeps two logs' worth of
        # it, and what the broker wrote between two looks at its size.
        self.assertTrue(wait_for(lambda: size(log) < BROKER_LOG, 60), size(log))
        self.assertLessEqual(most[0], 6 * BROKER_LOG, most[0])
        self.assertIs(client.post("/mqtt/online", {"devId": "cloud-double"})["connected"], True)

    def test_a_slow_head_a_large_body_and_a_failed_handshake_are_refused_and_counted(self):
        before = os.path.getsize(self.err)
        seen = self.stranger("odd", self.info["ctl_port"], self.info["https_port"], self.info["store_port"])
        self.assertIsNotNone(seen["trickle_closed_s"], seen)
        self.assertGreaterEqual(seen["trickle_closed_s"], bounded.HEAD_TIMEOUT - 1.5, seen)
        self.assertLess(seen["trickle_closed_s"], bounded.HEAD_TIMEOUT + 2, seen)
        self.assertEqual((seen["ctl_large"], seen["store_large"], seen["store_2mib"], seen["ctl_bad_length"]),
                         (413, 413, 403, 400), seen)
        want = {"double: control: .*no whole request within": 1, "double: control: .*a body over 1 MiB": 1,
                "store: .*a body over 64 MiB": 1, "store: PUT /a.jpg refused \\(403": 1,
                "double: control: .*a malformed request": 1, "double: api: .*TLS handshake failed": 1}
        self.assertTrue(wait_for(lambda: {p: self.refused_count(self.said(before), p) for p in want} == want, 5),
                        self.said(before))


if __name__ == "__main__":
    unittest.main()
