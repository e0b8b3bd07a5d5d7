"""An object store for the device's uploads: one HTTP(S) PUT per object, checked per provider
the way the real stores check it (OSS HMAC-SHA1 header signature with security token, S3
Signature V4 with an unsigned payload, Azure block blob with a SAS token). Its log of requests
keeps the newest (LOG of them, LOG_SIZE bytes), counting the dropped.

What it stores lives on disk, in the folder store/ of the double's folder (the owner's alone,
0700), not in memory: one file an object (0600), named by a hash of the object's path, a line of
JSON (the path, the provider, the upload's headers, the body's length, SHA-256 and place in the
order) before the body. A file is written whole under a new name, made with its final mode by the
folder's descriptor, and renamed into place by it. The store keeps at most MOST_BYTES in its files
and MOST_OBJECTS objects, the oldest upload dropped first (the newest is kept whatever its size, an
object put or appended to being at most MAX_BODY), and finds them again at its next start; a file
there that does not read as one is skipped, saying so.
In memory it holds only their index (a few hundred bytes an object); a body is read from its file
for each request that wants it.
"""
import base64
import collections
import errno
import hashlib
import hmac
import itertools
import json
import os
import secrets
import ssl
import stat
import threading
import time
import sys
import urllib.parse

import bounded

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "files"))
import owner_saves  # noqa: E402

LOG, LOG_SIZE = 2000, bounded.LISTS["store"]
FOLDER = "store"
MOST_BYTES = 512 << 20
MOST_OBJECTS = 4096
SUFFIX = ".obj"
SIDE = ".json"  # the small files the double's sides keep beside the objects (side_write)
NEW = ".new-"  # a file being written: one left by a double that was stopped meanwhile is removed
HEAD_MOST = 1 << 20  # bytes of a file's line of JSON: an upload's head of 64 KiB, escaped, fits
SAID_MOST = 10  # files skipped at a start that are named, one line each; the rest counted


def _say(line):
    bounded._write("double: " + line)


def open_folder(parent, say=_say):
    """The descriptor of <parent>/store, made the owner's alone (0700) when missing. parent is the
    double's folder, already looked at. One there that is no folder, a link, or another user's is
    refused (owner_saves.FolderError, in one line); one others may enter is closed to them, saying so."""
    where = os.path.join(parent, FOLDER)
    try:
        top = os.open(parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            try:
                os.mkdir(FOLDER, 0o700, dir_fd=top)
            except FileExistsError:
                pass
            fd = os.open(FOLDER, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=top)
        finally:
            os.close(top)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            raise owner_saves.FolderError("%s is a link or a file, not the store's folder" % where,
                                          "move it away") from None
        raise owner_saves.FolderError("cannot make or open %s: %s" % (where, e.strerror)) from None
    st = os.fstat(fd)
    if st.st_uid != os.geteuid():
        os.close(fd)
        raise owner_saves.FolderError("%s belongs to user %d, not to this user (%d)"
                                      % (where, st.st_uid, os.geteuid()), "move it away")
    if st.st_mode & 0o077:
        os.fchmod(fd, 0o700)
        say("store: other users could enter %s (mode %04o): made it 0700" % (where, st.st_mode & 0o7777))
    return fd


def file_name(path):
    """An object's file: a hash of its path (paths are long, hold queries and any character)."""
    return hashlib.sha256(path.encode("utf-8", "surrogatepass")).hexdigest()[:40] + SUFFIX


def _pieces(f, size=1 << 20):
    """The rest of an open file, a piece at a time (none for None)."""
    return iter(lambda: f.read(size), b"") if f else ()


Entry = collections.namedtuple("Entry", "name length provider sha256 seq size")  # size: on disk


class Disk:
    """The objects in the store's folder and their index. Its owner (Store) holds the lock around
    every call but for write_new, which only makes a new file."""

    def __init__(self, fd, where, most_bytes, most_objects, say):
        self.fd, self.where = fd, where
        self.most_bytes, self.most_objects = most_bytes, most_objects
        self.say = say
        self.index = collections.OrderedDict()  # path -> Entry, oldest first
        self.bytes = 0
        self.seq = 0
        self.dropped = 0

    # ---- files by the folder's descriptor ----
    def write_new(self, parts):
        """A new file of the owner's alone holding the parts; its name (NEW...)."""
        name = NEW + secrets.token_hex(8)
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                     dir_fd=self.fd)
        try:
            with os.fdopen(fd, "wb") as f:
                for part in parts:
                    f.write(part)
        except BaseException:
            self.unlink(name)
            raise
        return name

    def unlink(self, name):
        try:
            os.unlink(name, dir_fd=self.fd)
        except FileNotFoundError:
            pass

    def open(self, name):
        """A file of the folder for reading, never through a link; None when it is gone. Opened
        without waiting: a fifo put there is looked at (and skipped), never waited on."""
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=self.fd)
        except (FileNotFoundError, OSError) as e:
            if isinstance(e, FileNotFoundError) or e.errno == errno.ELOOP:
                return None
            raise
        try:
            return os.fdopen(fd, "rb")
        except OSError:  # a folder
            os.close(fd)
            raise

    # ---- the index ----
    @staticmethod
    def head_of(path, length, provider, headers, sha, seq):
        return (json.dumps({"path": path, "provider": provider, "headers": headers, "length": length,
                            "sha256": sha, "seq": seq}) + "\n").encode()

    def add(self, path, new, length, provider, sha, seq):
        """Renames the new file into the object's place and takes it in, the newest; returns the
        paths dropped to stay within the caps."""
        name = file_name(path)
        size = os.stat(new, dir_fd=self.fd, follow_symlinks=False).st_size
        os.rename(new, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        old = self.index.pop(path, None)
        if old:
            self.bytes -= old.size
        self.index[path] = Entry(name, length, provider, sha, seq, size)
        self.bytes += size
        return self.trim()

    def trim(self):
        dropped = []
        while len(self.index) > 1 and (self.bytes > self.most_bytes or len(self.index) > self.most_objects):
            path, e = self.index.popitem(last=False)
            self.bytes -= e.size
            self.unlink(e.name)
            dropped.append(path)
            self.dropped += 1
            if self.dropped == 1:
                self.say("store: keeps the newest uploads within %s and %d objects in %s: older ones are "
                         "dropped, counted in /store/log" % (bounded.size_text(self.most_bytes),
                                                              self.most_objects, self.where))
        return dropped

    def remove(self, path):
        e = self.index.pop(path, None)
        if e:
            self.bytes -= e.size
            self.unlink(e.name)

    def next_seq(self):
        self.seq += 1
        return self.seq

    # ---- at start ----
    def load(self):
        """Takes in the objects a former start left; what does not read as one is skipped, saying
        so (files being written when it was stopped are removed, the sides' own SIDE files passed
        over). (objects found, paths dropped to stay within the caps)."""
        found, skipped, unfinished = [], [], 0
        for name in sorted(os.listdir(self.fd)):
            if name.endswith(SIDE):
                continue
            if name.startswith(NEW):
                try:
                    self.unlink(name)
                    unfinished += 1
                    continue
                except OSError as e:  # a folder
                    skipped.append("%s: %s" % (name, e.strerror))
                    continue
            why, item = self._look(name)
            if why:
                skipped.append("%s: %s" % (name, why))
            else:
                found.append(item)
        for line in skipped[:SAID_MOST]:
            self.say("store: skipped %s/%s" % (self.where, line))
        if len(skipped) > SAID_MOST:
            self.say("store: skipped %d more files in %s that are no stored object" % (
                len(skipped) - SAID_MOST, self.where))
        if unfinished:
            self.say("store: removed %d unfinished upload%s an earlier double left in %s" % (
                unfinished, "s" * (unfinished != 1), self.where))
        found.sort(key=lambda x: x[1].seq)
        for path, e in found:
            self.index[path] = e
            self.bytes += e.size
            self.seq = max(self.seq, e.seq)
        return len(found), self.trim()

    def _look(self, name):
        """(why not, None) or (None, (path, Entry)) of a file of the folder."""
        if not name.endswith(SUFFIX):
            return "not a stored object's name", None
        try:
            f = self.open(name)
        except OSError as e:
            return e.strerror, None
        if f is None:
            return "a link", None
        with f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                return "not a file", None
            if st.st_uid != os.geteuid():
                return "of user %d" % st.st_uid, None
            try:
                line = f.readline(HEAD_MOST)
                head = json.loads(line)
                path, provider, length, sha, seq = (head["path"], head["provider"], head["length"], head["sha256"],
                                                    head["seq"])
                if not (isinstance(path, str) and isinstance(provider, str) and isinstance(sha, str)
                        and type(length) is int and type(seq) is int and isinstance(head["headers"], dict)):
                    raise ValueError("a field of the wrong kind")
            except (ValueError, KeyError, TypeError, UnicodeDecodeError) as e:
                return "its head does not read (%s)" % (str(e)[:80] or type(e).__name__), None
            if st.st_size - len(line) != length:
                return "holds %d bytes of a body of %d" % (st.st_size - len(line), length), None
            if file_name(path) != name:
                return "named for another path", None
        return None, (path, Entry(name, length, provider, sha, seq, st.st_size))


class Store:
    def __init__(self, keys, folder, most_bytes=MOST_BYTES, most_objects=MOST_OBJECTS, say=_say):
        """keys: the "ak", "sk" and "token" it takes (the cloud hands them to activated devices);
        folder: the double's folder, where the objects live (store/ in it)."""
        self.lock = threading.Lock()
        self.creds = dict(keys, provider="s3", bucket="bucket", endpoint="store.test", region="us-east-1")
        self.log = bounded.Kept("store: /store/log", LOG, LOG_SIZE, "/store/log")  # {"path", "status", "why"}
        self.next_status = []  # statuses to answer instead, in order (fault injection)
        self.presigned_get = None  # (target, headers) -> (status, body): GETs of presigned URLs
        self.presigned_ok = None  # (target, headers) -> whether a GET's presigned URL is good
        self.on_drop = []  # called with the paths the caps dropped, without the lock
        self.where = os.path.join(folder, FOLDER)
        self.say = say
        self.disk = Disk(open_folder(folder, say), self.where, most_bytes, most_objects, say)
        # What an earlier start left: its index is read now, before the first upload comes.
        n, self.start_dropped = self.disk.load()
        if n:
            say("store: %d objects (%.1f MiB) kept from before in %s" % (
                len(self.disk.index), self.disk.bytes / 1048576.0, self.where))

    def when_dropped(self, f):
        """Calls f with the paths of the objects the caps drop from now on (and those the start
        dropped, at once)."""
        self.on_drop.append(f)
        if self.start_dropped:
            f(list(self.start_dropped))

    def _dropped(self, paths):
        if paths:
            for f in list(self.on_drop):
                f(paths)

    # ---- the objects ----
    def put(self, path, body, headers, provider):
        """Keeps an object, the newest: True (OSError: it could not be written)."""
        sha = hashlib.sha256(body).hexdigest()
        with self.lock:
            seq = self.disk.next_seq()
        new = self.disk.write_new([Disk.head_of(path, len(body), provider, headers, sha, seq), body])
        try:
            with self.lock:
                dropped = self.disk.add(path, new, len(body), provider, sha, seq)
        except BaseException:
            self.disk.unlink(new)
            raise
        self._dropped(dropped)
        return True

    def append(self, path, position, body, headers, provider):
        """Appends to an object at its end (position: where the caller says it ends); False when
        it ends elsewhere. OSError: it could not be written. The body there is read from its file
        a piece at a time, once for its hash and once into the new file, never whole in memory."""
        with self.lock:
            e = self.disk.index.get(path)
            if position != (e.length if e else 0):
                return False
            old = self.disk.open(e.name) if e else None
            try:
                start = 0
                if old:
                    old.readline(HEAD_MOST)
                    start = old.tell()
                h, length = hashlib.sha256(), len(body)
                for piece in _pieces(old):
                    h.update(piece)
                    length += len(piece)
                h.update(body)
                sha = h.hexdigest()
                if old:
                    old.seek(start)
                seq = self.disk.next_seq()
                new = self.disk.write_new(itertools.chain([Disk.head_of(path, length, provider, headers, sha, seq)],
                                                          _pieces(old), [body]))
            finally:
                if old:
                    old.close()
            try:
                dropped = self.disk.add(path, new, length, provider, sha, seq)
            except BaseException:
                self.disk.unlink(new)
                raise
        self._dropped(dropped)
        return True

    def get(self, path):
        """{"body", "headers", "provider"} of an object, read from its file now; None when there is none."""
        with self.lock:
            e = self.disk.index.get(path)
            f = self.disk.open(e.name) if e else None  # open: a drop meanwhile leaves it readable
        if f is None:
            return None
        with f:
            try:
                head = json.loads(f.readline(HEAD_MOST))
                body = f.read()
                return {"body": body, "headers": head["headers"], "provider": head["provider"]}
            except (ValueError, KeyError, TypeError) as why:  # changed on disk since it was written
                self.say("store: %s/%s does not read (%s): taken as gone" % (self.where, e.name, why))
                return None

    def listing(self):
        """[(path, length, provider, sha256)] of what the store keeps, the oldest first."""
        with self.lock:
            return [(p, e.length, e.provider, e.sha256) for p, e in self.disk.index.items()]

    def remove(self, keep):
        """Drops every object whose path keep(path) refuses."""
        with self.lock:
            for p in [p for p in self.disk.index if not keep(p)]:
                self.disk.remove(p)

    def usage(self):
        with self.lock:
            d = self.disk
            return {"objects": len(d.index), "bytes": d.bytes, "most_bytes": d.most_bytes,
                    "most_objects": d.most_objects, "dropped": d.dropped, "folder": self.where}

    # ---- small files of the double's sides kept beside the objects ----
    def side_write(self, name, data):
        """Writes a file of the folder whole (renamed into place); its name ends in SIDE."""
        assert name.endswith(SIDE) and "/" not in name
        new = self.disk.write_new([data])
        try:
            os.rename(new, name, src_dir_fd=self.disk.fd, dst_dir_fd=self.disk.fd)
        except BaseException:
            self.disk.unlink(new)
            raise

    def side_read(self, name, most=HEAD_MOST * 16):
        """A file of the folder, or None (missing, a link, not a file of the owner's, or too long:
        a line says why)."""
        try:
            f = self.disk.open(name)
        except OSError as e:
            self.say("store: cannot read %s/%s: %s" % (self.where, name, e.strerror))
            return None
        if f is None:
            return None
        with f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() or st.st_size > most:
                self.say("store: skipped %s/%s: not a file of this user's of at most %s" % (
                    self.where, name, bounded.size_text(most)))
                return None
            return f.read(most)

    def check(self, method, path, headers, body):
        """(status, why) of a request with its body."""
        if int(headers.get("Content-Length", "-1")) != len(body):
            return 400, "content-length"
        return self.check_head(method, path, headers)

    def signed(self, method, path, headers):
        """Whether a request's head carries the store's credentials, or is a GET of a good
        presigned URL (told before its body is in: the device's uploads and the phone's fetches
        may take the turns and the room kept from strangers)."""
        if method == "GET":
            ok = self.presigned_ok
            return bool(ok and ok(path, headers))
        with self.lock:
            return self.check_head(method, path, headers)[0] in (200, 201)

    def check_head(self, method, path, headers):
        """(status, why) of a request's head: its method, host and credentials. headers: a mapping
        whose look-up ignores case."""
        c = self.creds
        # An OSS append is a POST to "<object>?append&position=<n>"; everything else is a PUT.
        if method != "PUT" and not (method == "POST" and c["provider"] == "oss" and "?append&" in path):
            return 405, "method"
        ct = headers.get("Content-Type", "")
        p = c["provider"]
        host = headers.get("Host", "")
        if p == "oss":
            if host != "%s.%s" % (c["bucket"], c["endpoint"]):
                return 400, "host"
            date = headers.get("Date", "")
            sts = "%s\n\n%s\n%s\nx-oss-security-token:%s\n/%s%s" % (method, ct, date, c["token"], c["bucket"],
                                                                   urllib.parse.unquote(path))
            sig = base64.b64encode(hmac.new(c["sk"].encode(), sts.encode(), hashlib.sha1).digest()).decode()
            if headers.get("x-oss-security-token") != c["token"]:
                return 403, "token"
            if headers.get("Authorization") != "OSS %s:%s" % (c["ak"], sig):
                return 403, "signature"
            return 200, "ok"
        if p == "s3":
            if host != "%s.%s" % (c["bucket"], c["endpoint"]):
                return 400, "host"
            amz = headers.get("x-amz-date", "")
            d8 = amz[:8]
            if headers.get("x-amz-content-sha256") != "UNSIGNED-PAYLOAD":
                return 403, "payload hash"
            sh = "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"
            ch = ("content-type:%s\nhost:%s\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:%s\n"
                  "x-amz-security-token:%s\n") % (ct, host, amz, headers.get("x-amz-security-token", ""))
            canon = "PUT\n%s\n\n%s\n%s\nUNSIGNED-PAYLOAD" % (path, ch, sh)
            scope = "%s/%s/s3/aws4_request" % (d8, c["region"])
            sts = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (amz, scope, hashlib.sha256(canon.encode()).hexdigest())

            def h(k, m):
                return hmac.new(k, m.encode(), hashlib.sha256).digest()
            k = h(("AWS4" + c["sk"]).encode(), d8)
            k = h(h(h(k, c["region"]), "s3"), "aws4_request")
            sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
            want = "AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=%s,Signature=%s" % (c["ak"], scope, sh, sig)
            if headers.get("x-amz-security-token") != c["token"]:
                return 403, "token"
            if headers.get("Authorization") != want:
                return 403, "signature"
            return 200, "ok"
        if p == "azure":
            u = urllib.parse.urlsplit(path)
            q = urllib.parse.parse_qs(u.query)
            if "?" + u.query != c["token"]:
                return 403, "sas"
            if headers.get("x-ms-blob-type") != "BlockBlob":
                return 400, "blob type"
            if headers.get("x-ms-version") != q.get("sv", [""])[0]:
                return 400, "version"
            if not u.path.startswith("/" + c["bucket"] + "/"):
                return 404, "container"
            return 201, "ok"
        return 400, "provider"


# What the gateway uploads (pictures, recorded slices, a file appended to) fits well within this.
MAX_BODY = 64 << 20


def say_refused(server, method, path, status, why):
    """Counts a request the store refused for its credentials; the first of a quiet spell is said
    in one line (the path without its query, which holds a block blob's signature)."""
    if status in (401, 403):
        server.refused("credentials", "store: %s %s refused (%d, %s)"
                       % (method, urllib.parse.urlsplit(path).path[:80], status, why))


def keep(server, method, path, write, *args):
    """write(*args) for an accepted upload: what it returns, or None when it could not be written
    (said once a quiet spell, with the path without its query)."""
    try:
        return write(*args)
    except OSError as e:
        server.refused("disk", "store: %s %s not kept: %s" % (method, urllib.parse.urlsplit(path).path[:80],
                                                               e.strerror or e))
        return None


def make_handler(store):
    class Handler(bounded.Handler):
        protocol_version = "HTTP/1.1"

        def do_PUT(self):
            body = self.read_body()
            hdrs = {k: v for k, v in self.headers.items()}
            with store.lock:
                forced = store.next_status.pop(0) if store.next_status else None
                provider = store.creds["provider"]
            status, why = (forced, "fault") if forced else store.check("PUT", self.path, hdrs, body)
            say_refused(self.server, "PUT", self.path, status, why)
            if status in (200, 201) and keep(self.server, "PUT", self.path, store.put, self.path, body, hdrs,
                                             provider) is None:
                status, why = 500, "disk"
            del body
            with store.lock:
                store.log.append({"path": self.path, "status": status, "why": why, "provider": provider,
                                  "time": time.time()})
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_POST(self):
            body = self.read_body()
            hdrs = {k: v for k, v in self.headers.items()}
            status, why = store.check("POST", self.path, hdrs, body)
            say_refused(self.server, "POST", self.path, status, why)
            u = urllib.parse.urlsplit(self.path)
            q = urllib.parse.parse_qs(u.query, keep_blank_values=True)
            at = q.get("position", [""])[0]
            if status == 200 and at.isascii() and at.isdigit() and int(at) + len(body) > MAX_BODY:
                # An object grows by appends no larger than one upload may be: the store's cap keeps
                # the newest whatever its size, and appends would grow it past any.
                status, why = 413, "too large"
            elif status == 200:
                # The store appends only at the object's end.
                ok = at.isascii() and at.isdigit() and keep(self.server, "POST", self.path, store.append, u.path,
                                                            int(at), body, hdrs, "oss")
                if not ok:
                    status, why = (500, "disk") if ok is None else (409, "position")
            del body
            with store.lock:
                store.log.append({"path": self.path, "status": status, "why": why,
                                  "provider": store.creds["provider"], "time": time.time()})
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            get = store.presigned_get
            status, body = get(self.path, {k: v for k, v in self.headers.items()}) if get else (405, b"")
            say_refused(self.server, "GET", self.path, status, "presigned URL")
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


class _Fields(dict):
    """A head's fields as the loop read them (lower-case names), looked up in any case."""

    def get(self, name, default=None):
        return super().get(name.lower(), default)


def start(store, port=0, cert=None, key=None):
    ctx = None
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
    # Its handshake is made in the connection's own thread, within the head's time (bounded.py).
    srv = bounded.Server(("127.0.0.1", port), make_handler(store), "store", tls=ctx, max_body=MAX_BODY,
                         reasons={"credentials": "credentials the store does not take",
                                  "disk": "could not be written to %s" % store.where},
                         kept=lambda method, target, fields: store.signed(method, target, _Fields(fields)))
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv
