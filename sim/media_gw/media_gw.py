#!/usr/bin/python3
"""Stand-in for the cloud's media gateway: the server end of the device's streaming connection.

It accepts the device's TCP connection, runs the login both ways (checks the device's random
and signature, proves itself with its own), checks the signature of every frame, decrypts the
frames with the device's media key and writes each video stream as Annex-B (v<bit>.h264) and the
audio as raw samples (a.raw) into its folder. It can send stop, stream type and speaker commands
and talk-back audio.

Its folder (--dir) is looked at once, before it listens, and held open (owner_saves.look_folder):
one reached through another user's link or folder, or one others may write that is not sticky, is
refused in one line, status 2; a missing one is made the owner's alone (0700). Each frame is
appended by the held folder's descriptor, never by its path: a new file is the owner's alone (0600),
and a link, or another user's file, found at a file's name is not written through (a "not_saved"
event). Once it is closed, what came is on the disk (synced).

By hand (the three secrets, each on a line of its standard input, in this order, before the commands;
asked for without echo on a terminal):
  /usr/bin/python3 sim/media_gw/media_gw.py --dir /tmp/mgw --user u --session \\
      0123456789abcdef0123456789abcdef --password-stdin --local-key-stdin --enc-key-stdin
or each from the first line of a file of the owner's alone (0600: one others may read or write, or
reached through another user's link or folder, is refused in one line, status 2, unread):
  --password-file FILE --local-key-file FILE --enc-key-file FILE
A secret is never a word of its command line, which anyone's ps shows: --password P (and so the
keys) is refused in one line, status 2, not echoed.
It prints {"ready": true, "port": N}, then one JSON line per event (login, frame, command sent,
refusal). Commands are JSON lines on its input:
  {"stop": true} or {"stop": "<other session id>"}   command 4 (36 bytes, no body)
  {"streamType": 1}                                  command 5
  {"speaker": 1, "codec": 105, "sample": 8000, "bits": 16, "channels": 1}   command 6
  {"talk_hex": "..."}                                a talk-back audio frame
  {"raw_hex": "..."}                                 bytes as they stand (malformed frames)
  {"mode": "ok" | "badsig" | "deny" | "early200" | "silent" | "close"}

Every local user can reach its port. A connection logs in as the device does: its first frame is
a login request (command 0) signed with the device's local key, of this session (and device, with
--dev-id), carrying a device random this stand-in has not seen before; the stand-in answers with
its proof and a random of its own (command 1), and the connection is the device's once its answer
(command 2) proves the session password over that random, within LOGIN_TIMEOUT of the stand-in's.
Only then does it take the place of the device's connection before it: a login request captured
and sent again, one of an earlier session, or an answer made for another connection's random never
cuts the device's stream. Commands go to the device's connection, the newest that logged in (else
the newest still logging in: the modes that never finish a login are for the device's tests).
Until its login request is in, one loop holds a connection, for LOGIN_TIMEOUT seconds at most, with
no more than that first frame read (LOGIN_FRAME bytes at most, the device's own receive buffer), and
at most PENDING of them: a newcomer takes the room of the oldest. Refusals are counted and said at
most once a second on standard error ("media_gw: 31 more connections refused in the last 1 s (no
login within 5 s)"; "double: wg" in the double), as the double's servers say theirs. What others
can make it hold is thus PENDING first frames, whatever they send (the SEEN device randoms it keeps
come from signed login requests alone).
"""
import argparse
import collections
import hashlib
import hmac
import json
import os
import secrets
import selectors
import socket
import stat
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cloud"))
sys.path.insert(0, os.path.join(HERE, "..", "files"))
import bounded  # noqa: E402
import owner_saves  # noqa: E402

HEAD = 28
T_P, T_I, T_AUDIO, T_CMD = 0, 1, 3, 4
MAX_LEN = 8 << 20  # the device's largest frames stay far below this
EVENTS_KEPT = 20000  # minutes of a stream's frames
# Seconds from a connect to its signed login request, and from the stand-in's answer to the device's:
# the device sends each at once.
LOGIN_TIMEOUT = 5.0
LOGIN_FRAME = 4200  # the most a first frame may be, head and all: the device's receive buffer
PENDING = 64  # connections waiting for their login at once
ACCEPTS = 16  # connections taken in one turn of the loop: those before get theirs read soon
SEEN = 4096  # device randoms of the login requests taken: one sent again is a replay
TICK = 0.2


def aes_enc(key, iv, data):
    p = padding.PKCS7(128).padder()
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(p.update(data) + p.finalize()) + e.finalize()


def aes_dec(key, iv, data):
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    u = padding.PKCS7(128).unpadder()
    return u.update(d.update(data) + d.finalize()) + u.finalize()


def hmac_hex(key, text):
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()


class MediaGateway:
    def __init__(self, out_dir, user, password, session_id, local_key, enc_key, dev_id=None,
                 host="127.0.0.1", port=0, on_event=None, name="media_gw", said=bounded.SAID):
        self.name, self.said = name, said
        # Looked at once and held: the streams go into this very folder (FolderError, in one line).
        self.folder = owner_saves.look_folder(out_dir)
        self.dir = self.folder.path
        self.user, self.password, self.sid = user, password, session_id
        self.local_key = local_key.encode()
        self.enc_key = enc_key.encode()
        self.dev_id = dev_id
        self.mode = "ok"
        self.on_event = on_event or (lambda ev: None)
        self.lock = threading.Lock()
        # Anyone on this machine can connect: what they make it note is bounded, the oldest dropped.
        self.events = collections.deque(maxlen=EVENTS_KEPT)
        self.conn = None  # the device's connection: the newest that logged in
        self.trying = None  # the newest whose login request was taken, until it logged in or closed
        self.seen, self.seen_order = set(), collections.deque()  # device randoms taken, the oldest first
        self.appended = set()  # the names of the stream files appended to: on the disk at close()
        try:
            self.srv = socket.create_server((host, port))
        except OSError:
            self.folder.close()
            raise
        self.srv.setblocking(False)
        self.port = self.srv.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self._door, daemon=True).start()

    # ---- events ----
    def event(self, **ev):
        with self.lock:
            self.events.append(ev)
        self.on_event(ev)

    def _append(self, name, data):
        """Appends data to the file name in the held folder, by its descriptor (Save.open_append):
        never through a link, nor into another user's file, whatever came there since the start."""
        try:
            with self.lock:
                if self.folder.fd is None:
                    return  # closed
                place = self.folder.place(name)
            with place:
                fd = place.open_append(0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            with self.lock:
                self.appended.add(name)
        except OSError as e:
            self.event(ev="not_saved", file=os.path.join(self.dir, name), why=e.strerror or str(e))

    def _sync_streams(self):
        """Each stream's file is closed a last time once what was appended is on the disk
        (owner_saves.sync_close), where each frame opened and closed it; one gone since is not made
        again. Called under the lock; the not_saved events for the caller to say."""
        failed = []
        for name in sorted(self.appended):
            try:
                os.stat(name, dir_fd=self.folder.fd, follow_symlinks=False)
                with self.folder.place(name) as place:
                    owner_saves.sync_close(place.open_append(0o600))
            except FileNotFoundError:
                pass
            except OSError as e:
                failed.append(dict(ev="not_saved", file=os.path.join(self.dir, name), why=e.strerror or str(e)))
        return failed

    # ---- frames ----
    def sign(self, signed, cipher):
        return hmac.new(self.local_key, signed + cipher[-16:], hashlib.sha256).digest()

    def frame(self, ftype, after_head, body=None, bad_sig=False):
        """A frame of this type: after_head is what follows the head up to the cipher text."""
        if body is None:
            return struct.pack(">III", 1, ftype, len(after_head)) + b"0" * 16 + after_head
        iv = secrets.token_hex(8).encode()
        cipher = aes_enc(self.enc_key, iv, body)
        head = struct.pack(">III", 1, ftype, len(after_head) + len(cipher) + 32) + iv
        sig = self.sign(head + after_head, cipher)
        if bad_sig:
            sig = bytes(31) + b"\x01"
        return head + after_head + cipher + sig

    def cmd(self, cid, body=None, sid=None, bad_sig=False):
        s = (sid if sid is not None else self.sid).encode()[:32].ljust(32, b"\0")
        data = None if body is None else json.dumps(body).encode()
        return self.frame(T_CMD, struct.pack(">I", cid) + s, data, bad_sig)

    def send(self, data):
        c = self.conn or self.trying
        if c is None:
            self.event(ev="not_connected")
            return False
        try:
            c.sendall(data)
            return True
        except OSError as e:
            self.event(ev="send_failed", error=str(e))
            return False

    # ---- commands a test or the double gives ----
    def command(self, c):
        if "mode" in c:
            self.mode = c["mode"]
        elif "stop" in c:
            sid = c["stop"] if isinstance(c["stop"], str) else None
            self.send(self.cmd(4, None, sid))
            self.event(ev="sent", cmd=4)
        elif "streamType" in c:
            self.send(self.cmd(5, {"streamType": int(c["streamType"])}))
            self.event(ev="sent", cmd=5)
        elif "speaker" in c:
            body = {"sessionId": c.get("sessionId", self.sid), "status": int(c["speaker"]),
                    "audioCodec": {"codecType": c.get("codec", 105), "sample": c.get("sample", 8000),
                                   "dateBit": c.get("bits", 16), "channels": c.get("channels", 1)}}
            self.send(self.cmd(6, body))
            self.event(ev="sent", cmd=6)
        elif "talk_hex" in c:
            ah = struct.pack(">IIIII4xQQ", 1, 0, 16, 8000, 105, 0, 0)
            self.send(self.frame(T_AUDIO, ah, bytes.fromhex(c["talk_hex"])))
            self.event(ev="sent", talk=True)
        elif "raw_hex" in c:
            self.send(bytes.fromhex(c["raw_hex"]))
            self.event(ev="sent", raw=True)

    # ---- the connections ----
    def _refused(self, kind):
        self.said.count(self.name, kind, {
            "timeout": "no login within %g s" % LOGIN_TIMEOUT,
            "evicted": "closed to make room: %d connections waiting for their login" % PENDING,
            "login": "a first frame that is no login request signed with the device's key, or over %d bytes"
                     % LOGIN_FRAME,
            "session": "a login request of another session or device",
            "replay": "a login request seen before, sent again"}[kind])

    def _door(self):
        """The loop holding the connections that have not sent their login request: each until its
        first frame is in, within LOGIN_TIMEOUT; a fresh signed one of this session goes on to a
        thread of its own, where the login goes on."""
        sel = selectors.DefaultSelector()
        sel.register(self.srv, selectors.EVENT_READ)
        waiting = {}  # socket -> [what it sent, its deadline], the oldest first
        try:
            while not self.stopped:
                for key, _ in sel.select(TICK):
                    if key.fileobj is self.srv:
                        self._take(sel, waiting)
                    elif key.fileobj in waiting:
                        self._read_login(sel, waiting, key.fileobj)
                now = time.monotonic()
                for c in [c for c, w in waiting.items() if w[1] <= now]:
                    self._drop(sel, waiting, c, "timeout")
                self.said.flush()
        finally:
            for c in list(waiting):
                self._drop(sel, waiting, c)
            sel.close()

    def _take(self, sel, waiting):
        for _ in range(ACCEPTS):
            try:
                c, _ = self.srv.accept()
            except (BlockingIOError, InterruptedError, ConnectionAbortedError):
                return
            except OSError:
                return  # closed, or out of descriptors for a moment: the rest wait in the queue
            if self.mode == "close":
                self.event(ev="connected")
                c.close()
                continue
            if len(waiting) >= PENDING:
                self._drop(sel, waiting, next(iter(waiting)), "evicted")
            c.setblocking(False)
            waiting[c] = [b"", time.monotonic() + LOGIN_TIMEOUT]
            sel.register(c, selectors.EVENT_READ)

    def _drop(self, sel, waiting, c, kind=None):
        del waiting[c]
        sel.unregister(c)
        c.close()
        if kind:
            self._refused(kind)

    def _read_login(self, sel, waiting, c):
        """Reads no further than the first frame's end: what follows is the device's thread's."""
        w = waiting[c]
        want = HEAD if len(w[0]) < HEAD else HEAD + struct.unpack(">I", w[0][8:12])[0]
        try:
            part = c.recv(want - len(w[0]))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            part = b""
        if not part:
            self._drop(sel, waiting, c)  # gone before its login
            return
        w[0] += part
        if len(w[0]) == HEAD:
            ver, ftype, length = struct.unpack(">III", w[0][:12])
            if ver != 1 or ftype != T_CMD or not 36 + 48 <= length <= LOGIN_FRAME - HEAD:
                self._drop(sel, waiting, c, "login")
            return
        if len(w[0]) < want:
            return
        head, body = w[0][:HEAD], w[0][HEAD:]
        kind = self._login_request(head, body)
        if kind:
            self._drop(sel, waiting, c, kind)
            return
        del waiting[c]
        sel.unregister(c)
        c.setblocking(True)
        self.event(ev="connected")
        with self.lock:
            self.trying = c
        threading.Thread(target=self._serve, args=(c, head, body), daemon=True).start()

    def _login_request(self, head, body):
        """None for a login request (command 0) signed with the device's key, of this session and
        device, whose device random was never taken before (which is then noted); else the kind of
        refusal. Signed frames only are decrypted and noted: a stranger fills nothing."""
        if struct.unpack(">I", body[:4])[0] != 0:
            return "login"
        plain = self._split(head, body, 64)[1]
        try:
            req = json.loads(plain) if plain is not None else None
        except ValueError:
            req = None
        auth = req.get("authorization") if isinstance(req, dict) else None
        if not isinstance(auth, str) or not auth.startswith("random=") or auth == "random=":
            return "login"
        if body[4:36].rstrip(b"\0") != self.sid.encode() or (self.dev_id and req.get("devId") != self.dev_id):
            return "session"
        rnd = auth[len("random="):]
        if rnd in self.seen:
            return "replay"
        self.seen.add(rnd)
        self.seen_order.append(rnd)
        if len(self.seen_order) > SEEN:
            self.seen.discard(self.seen_order.popleft())
        return None

    def _recv(self, c, n, deadline=None):
        """n bytes; socket.timeout once the deadline (monotonic) passed before they came."""
        buf = b""
        while len(buf) < n:
            if deadline is not None:
                c.settimeout(max(deadline - time.monotonic(), 0.001))
            part = c.recv(n - len(buf))
            if not part:
                raise EOFError
            buf += part
        return buf

    def _serve(self, c, head, body):
        # deadline: set once the stand-in answered the login request, until the login is done
        st = {"verified": False, "rnd": None, "srv_sig": None, "srv_rnd": None, "deadline": None}
        try:
            self._frame(c, st, head, body)
            while True:
                if st["verified"] and st["deadline"] is not None:
                    st["deadline"] = None
                    c.settimeout(None)
                head = self._recv(c, HEAD, st["deadline"])
                ver, ftype, length = struct.unpack(">III", head[:12])
                if ver != 1 or length > MAX_LEN:
                    self.event(ev="refused", why="head", type=ftype, length=length)
                    break
                self._frame(c, st, head, self._recv(c, length, st["deadline"]))
        except socket.timeout:
            self.event(ev="refused", why="no login answer within %g s" % LOGIN_TIMEOUT)
        except (EOFError, OSError):
            pass
        self.event(ev="closed")
        c.close()
        with self.lock:
            if self.conn is c:
                self.conn = None
            if self.trying is c:
                self.trying = None

    def _split(self, head, body, hlen):
        """Signed part, cipher text, plain text; None when the signature or cipher is wrong."""
        signed = head + body[:hlen - HEAD]
        cipher, sig = body[hlen - HEAD:-32], body[-32:]
        if len(cipher) < 16 or len(cipher) % 16:
            return signed, None, "cipher length"
        if not hmac.compare_digest(self.sign(signed, cipher), sig):
            return signed, None, "signature"
        try:
            return signed, aes_dec(self.enc_key, head[12:28], cipher), None
        except ValueError:
            return signed, None, "decrypt"

    def _frame(self, c, st, head, body):
        ftype = struct.unpack(">I", head[4:8])[0]
        if len(body) < {T_CMD: 36, T_P: 44, T_I: 44, T_AUDIO: 40}.get(ftype, 0):
            self.event(ev="refused", why="length", type=ftype, length=len(body))
        elif ftype == T_CMD:
            cid = struct.unpack(">I", body[:4])[0]
            signed, plain, why = self._split(head, body, 64)
            try:
                req = json.loads(plain) if plain is not None else None
            except ValueError:
                req, why = None, "json"
            if not isinstance(req, dict):
                self.event(ev="refused", cmd=cid, why=why or "json")
                return
            self._command(c, st, cid, body[4:36].rstrip(b"\0").decode(errors="replace"), req)
        elif ftype in (T_P, T_I):
            signed, plain, why = self._split(head, body, 72)
            bit, seq, vtype, codec, w, h, fps, ts, pts = struct.unpack(">IIIIIIIQQ", body[:44])
            if plain is None or not st["verified"]:
                self.event(ev="refused", why=why or "before login", bit=bit)
                return
            self._append("v%d.h264" % bit, plain)
            self.event(ev="frame", kind="video", bit=bit, type=vtype, seq=seq, codec=codec, w=w, h=h,
                       fps=fps, ts=ts, pts=pts, size=len(plain), length=len(body))
        elif ftype == T_AUDIO:
            signed, plain, why = self._split(head, body, 68)
            bit, seq, bits, rate, codec, ts, pts = struct.unpack(">IIIII4xQQ", body[:40])
            if plain is None or not st["verified"]:
                self.event(ev="refused", why=why or "before login", bit=bit)
                return
            self._append("a.raw", plain)
            self.event(ev="frame", kind="audio", bit=bit, seq=seq, bits=bits, rate=rate, codec=codec,
                       ts=ts, pts=pts, size=len(plain))
        else:
            self.event(ev="refused", why="type", type=ftype)

    def _command(self, c, st, cid, sid, body):
        if sid != self.sid:
            self.event(ev="refused", cmd=cid, why="session id")
            return
        if self.dev_id and body.get("devId") != self.dev_id:
            self.event(ev="refused", cmd=cid, why="devId")
            return
        if cid in (0, 2) and (st["verified"] or (cid == 0) != (st["rnd"] is None)):
            # A login only once, in its order: a connection never logs in again.
            self.event(ev="refused", cmd=cid, why="unexpected command")
            return
        if cid == 0:
            auth = body.get("authorization", "")
            if not auth.startswith("random="):
                self.event(ev="refused", cmd=0, why="authorization")
                return
            st["rnd"] = auth[len("random="):]
            st["dev"] = body.get("devId", "")
            self.event(ev="login_request", devId=st["dev"])
            if self.mode == "silent":
                return
            if self.mode == "early200":
                c.sendall(self.cmd(3, {"statuscode": 200}))
                return
            sig = hmac_hex(self.password, "%s:%s:%s:%s" % (self.user, self.sid, st["dev"], st["rnd"]))
            if self.mode == "badsig":
                sig = hmac_hex(self.password + "x", "%s" % st["rnd"])
            # The server's random is this connection's challenge: only an answer made for it logs in.
            st["srv_sig"], st["srv_rnd"] = sig, secrets.token_hex(16)
            st["deadline"] = time.monotonic() + LOGIN_TIMEOUT
            c.sendall(self.cmd(1, {"authorization": "signature=%s,random=%s" % (sig, st["srv_rnd"])}))
        elif cid == 2:
            got = body.get("authorization", "")
            ok = st["srv_sig"] is not None and body.get("statuscode") == 200 and isinstance(got, str) and \
                hmac.compare_digest(got.encode(), ("signature=" + hmac_hex(self.password, "%s:%s:%s:%s:%s" % (
                    self.user, self.sid, st.get("dev", ""), st["srv_sig"], st["srv_rnd"]))).encode()) and \
                self.mode != "deny"
            st["srv_sig"] = None  # one answer to one challenge
            st["verified"] = ok
            c.sendall(self.cmd(3, {"statuscode": 200 if ok else 401}))
            if ok:
                with self.lock:
                    old, self.conn = self.conn, c
                    if self.trying is c:
                        self.trying = None
                if old is not None and old is not c:
                    try:
                        old.shutdown(socket.SHUT_RDWR)  # its thread ends and closes it
                    except OSError:
                        pass
            self.event(ev="login", ok=ok)
        else:
            self.event(ev="refused", cmd=cid, why="unexpected command")

    def close(self):
        self.stopped = True
        try:
            # Wakes the accept of the other thread: a plain close keeps the port listening.
            self.srv.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.srv.close()
        c, trying = self.conn, self.trying
        if trying is not None and trying is not c:
            try:
                trying.shutdown(socket.SHUT_RDWR)  # one still logging in: its thread ends and closes it
            except OSError:
                pass
        if c:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        with self.lock:
            failed = self._sync_streams() if self.folder.fd is not None else []
            self.folder.close()
        for ev in failed:
            self.event(**ev)


# The secrets, in the order they are read from standard input: (option, what it is, bytes it has).
SECRETS = (("password", "session password", None), ("local_key", "local key", 16), ("enc_key", "media key", 16))


def secret_line(text, what, size):
    """text as a secret: one line, not empty, of size bytes when given; ValueError saying why not,
    never what it holds."""
    text = text[:-1] if text.endswith("\n") else text
    text = text[:-1] if text.endswith("\r") else text
    if not text:
        raise ValueError("no %s there (an empty line)" % what)
    if size and len(text.encode()) != size:
        raise ValueError("a %s has %d characters, this one %d" % (what, size, len(text.encode())))
    return text


def secret_from_stdin(what, size):
    """A secret from standard input (the phone's reader: asked for without echo on a terminal, else
    its next line)."""
    sys.path.insert(0, os.path.join(HERE, "..", "phone"))
    import phone_cli
    return secret_line(phone_cli.secret_from_stdin(what), what, size)


def secret_file(path, what, size):
    """A secret from the first line of the file path, read only when it is the owner's alone: no
    link or folder of another user's on the way (owner_saves.checked_file), a regular file of this
    user's that no other user may read or write (0600). A file others could read may have been
    read; one others may write holds what they chose. ValueError saying why not, nothing read."""
    try:
        real = owner_saves.checked_file(path)
    except owner_saves.FolderError as e:
        raise ValueError("%s: nothing was read from it; give a file of your own" % e.why)
    try:
        fd = os.open(real, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise ValueError("cannot read it: %s" % (e.strerror or str(e)).lower())
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise ValueError("%s, not a file: nothing was read from it" % owner_saves.kind_of(st.st_mode))
        if st.st_uid != os.getuid():
            raise ValueError("it belongs to user %d, not to this user (%d): nothing was read from it; give a "
                             "file of your own" % (st.st_uid, os.getuid()))
        if st.st_mode & 0o077:
            raise ValueError("other users may read or write it (mode %04o): nothing was read from it; chmod 600 "
                             "it (and take a new %s if others read it)" % (st.st_mode & 0o7777, what))
        text = os.read(fd, 256).split(b"\n", 1)[0].decode("utf-8", errors="replace")
    finally:
        os.close(fd)
    return secret_line(text, what, size)


def add_secrets(p):
    for dest, what, _ in SECRETS:
        opt = "--" + dest.replace("_", "-")
        g = p.add_mutually_exclusive_group()
        g.add_argument(opt + "-file", dest=dest + "_file", metavar="FILE",
                       help="read the %s from the first line of FILE, the owner's alone (0600)" % what)
        g.add_argument(opt + "-stdin", dest=dest + "_stdin", action="store_true",
                       help="read the %s from a line of standard input (before the commands)" % what)
        # Taken only to be refused without echo: a word of the command line shows in anyone's ps.
        p.add_argument(opt, dest=dest + "_word", action="append", help=argparse.SUPPRESS)


def secrets_of(p, a):
    """The three secrets as the options say, standard input's in SECRETS' order; one line on
    standard error and status 2 for one given as a word, missing or refused."""
    for dest, what, _ in SECRETS:
        opt = "--" + dest.replace("_", "-")
        if getattr(a, dest + "_word"):
            p.error("the %s is never a word of the command line, which anyone's ps shows (not echoed here): "
                    "give %s-file FILE or %s-stdin" % (what, opt, opt))
        if not getattr(a, dest + "_file") and not getattr(a, dest + "_stdin"):
            p.error("the %s is missing: give %s-file FILE or %s-stdin" % (what, opt, opt))
    got = []
    for dest, what, size in SECRETS:
        path = getattr(a, dest + "_file")
        try:
            got.append(secret_file(path, what, size) if path else secret_from_stdin(what, size))
        except ValueError as e:
            p.exit(2, "%s: %s: %s\n" % (p.prog, "--%s-file %s" % (dest.replace("_", "-"), path) if path
                                        else "standard input", e))
    return got


def main():
    import command_line  # the tools' one parser, in sim/cloud
    p = command_line.Parser(description=__doc__)
    p.add_argument("--dir", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--session", required=True)
    add_secrets(p)
    p.add_argument("--dev-id")
    p.add_argument("--mode", default="ok")
    p.add_argument("--quiet-frames", action="store_true", help="no line per media frame")
    a = p.parse_args()
    password, local_key, enc_key = secrets_of(p, a)
    out = threading.Lock()

    def emit(ev):
        if a.quiet_frames and ev.get("ev") == "frame":
            return
        with out:
            sys.stdout.write(json.dumps(ev) + "\n")
            sys.stdout.flush()

    try:
        gw = MediaGateway(a.dir, a.user, password, a.session, local_key, enc_key, a.dev_id, on_event=emit)
    except owner_saves.FolderError as e:
        p.exit(2, "%s: --dir %s: %s\n" % (p.prog, a.dir, e))
    if gw.folder.wide:
        print("%s: %s" % (p.prog, gw.folder.wide), file=sys.stderr, flush=True)
    gw.mode = a.mode
    emit({"ready": True, "port": gw.port})
    for line in sys.stdin:
        line = line.strip()
        if line:
            try:
                gw.command(json.loads(line))
            except (ValueError, KeyError) as e:
                emit({"ev": "bad_command", "error": str(e)})
    gw.close()


if __name__ == "__main__":
    main()
