"""An object store for the device's uploads: one HTTP(S) PUT per object, checked per provider
the way the real stores check it (OSS HMAC-SHA1 header signature with security token, S3
Signature V4 with an unsigned payload, Azure block blob with a SAS token). Its log of requests
keeps the newest (LOG of them, LOG_SIZE bytes), counting the dropped.

What it stores lives on disk, in the folder store/ of the double's folder (the owner's alone,
0700), not in memory: one file an object (0600), named by a hash of the object's path, a line of
JSON (the body's SHA-256, the path, the provider, the upload's headers, the body's length and place
in the order) before the body. A file is written under a new name as its body comes, a piece at a
time (its server hands the device's bodies over unread, bounded.Server's stream_kept), made with
its final mode by the folder's descriptor; it is synced, renamed into place by the descriptor, and
the folder synced before the upload is answered, so a power cut leaves an object whole or as it
was. The store keeps at most MOST_BYTES in its files and MOST_OBJECTS objects, those being written
counted: an upload's room (its head and announced length) is taken before its body is read, the
oldest uploads dropped to make it; one larger than the store is refused (507), one that the
uploads under way leave no room for is told to come back (503). It finds them again at its next
start: a file of its own there that does not read as an object (cut short, its head broken, an
upload being written when it stopped) is removed, saying so; anything else (another user's file, a
link, a fifo, a folder, another name) is skipped, saying so, a file's bytes counted in the cap.
In memory it holds only their index (a few hundred bytes an object); a body is read from its file
a piece at a time for each request that wants it.
"""
import base64
import collections
import errno
import hashlib
import hmac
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
SAID_MOST = 10  # files skipped or removed at a start that are named, one line each; the rest counted
PIECE = 256 << 10  # bytes of a body read or written at once
SHA_BLANK = "0" * 64  # a head's hash until its body is in: the same length, written over then
SHA_AT = len('{"sha256": "')  # where the hash is in a head, its first member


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


Entry = collections.namedtuple("Entry", "name length provider sha256 seq size")  # size: on disk


class Refused(Exception):
    """An upload the store takes no room for: its status and why."""

    def __init__(self, status, why):
        super().__init__(why)
        self.status, self.why = status, why


class DiskError(Exception):
    """An upload's file could not be written (its OSError in .error)."""

    def __init__(self, error):
        super().__init__(str(error))
        self.error = error


class Disk:
    """The objects in the store's folder and their index, and the room the uploads under way took.
    Its owner (Store) holds the lock around every call but for create, which only makes a new file."""

    def __init__(self, fd, where, most_bytes, most_objects, say):
        self.fd, self.where = fd, where
        self.most_bytes, self.most_objects = most_bytes, most_objects
        self.say = say
        self.index = collections.OrderedDict()  # path -> Entry, oldest first
        self.bytes = 0
        self.reserved = 0  # bytes the uploads under way took
        self.uploads = 0  # uploads under way
        self.foreign = 0  # bytes of files found at the start that are no object of the store's
        self.seq = 0
        self.dropped = 0

    # ---- files by the folder's descriptor ----
    def create(self):
        """A new file of the owner's alone: (its name, NEW..., open for writing)."""
        name = NEW + secrets.token_hex(8)
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                     dir_fd=self.fd)
        return name, os.fdopen(fd, "wb", buffering=PIECE)

    @staticmethod
    def sync(f):
        """A file written whole on the disk, not in the system's cache only (before its rename)."""
        f.flush()
        os.fsync(f.fileno())

    def sync_folder(self):
        """The folder's names (a rename) on the disk."""
        os.fsync(self.fd)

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

    # ---- the index and the room ----
    @staticmethod
    def head_of(path, length, provider, headers, sha, seq):
        return (json.dumps({"sha256": sha, "path": path, "provider": provider, "headers": headers,
                            "length": length, "seq": seq}) + "\n").encode()

    def room(self):
        return self.most_bytes - self.foreign

    def reserve(self, size, keep=()):
        """Takes room for a file of size bytes being written, dropping the oldest objects (not those
        whose paths are in keep) to make it: the paths dropped. Refused when it is larger than the
        store, or when the uploads under way (and the objects kept) leave no room for it."""
        room = self.room()
        if size > room:
            raise Refused(507, "larger than the store (%s%s)" % (bounded.size_text(self.most_bytes),
                                                                 ", %s of it taken by files that are no object"
                                                                 % bounded.size_text(self.foreign)
                                                                 if self.foreign else ""))
        kept = [self.index[p] for p in keep if p in self.index]
        if (sum(e.size for e in kept) + self.reserved + size > room
                or len(kept) + self.uploads + 1 > self.most_objects):
            raise Refused(503, "the uploads under way hold the store's room")
        dropped = []
        while self.bytes + self.reserved + size > room or len(self.index) + self.uploads + 1 > self.most_objects:
            path = next(p for p in self.index if p not in keep)
            self.drop(path)
            dropped.append(path)
        self.reserved += size
        self.uploads += 1
        return dropped

    def release(self, size):
        self.reserved -= size
        self.uploads -= 1

    def add(self, path, new, entry):
        """Renames a new file into the object's place and takes it in, the newest."""
        os.rename(new, entry.name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        old = self.index.pop(path, None)
        if old:
            self.bytes -= old.size
        self.index[path] = entry
        self.bytes += entry.size

    def drop(self, path):
        """Drops an object for the caps, counted (the first drop said)."""
        self.remove(path)
        self.dropped += 1
        if self.dropped == 1:
            self.say("store: keeps the newest uploads within %s and %d objects in %s: older ones are "
                     "dropped, counted in /store/log" % (bounded.size_text(self.most_bytes),
                                                          self.most_objects, self.where))

    def trim(self):
        dropped = []
        while self.index and (self.bytes > self.room() or len(self.index) > self.most_objects):
            path = next(iter(self.index))
            self.drop(path)
            dropped.append(path)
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
        """Takes in the objects a former start left. A file of the owner's that does not read as an
        object is removed, as are files being written when it was stopped; what is no file of the
        owner's, or has another name, is skipped and its bytes counted in the cap; each said (the
        sides' own SIDE files passed over). (objects found, paths dropped to stay within the caps)."""
        found, said, unfinished, others = [], [], 0, 0
        for name in sorted(os.listdir(self.fd)):
            if name.endswith(SIDE):
                continue
            if name.startswith(NEW):
                try:
                    self.unlink(name)
                    unfinished += 1
                    continue
                except OSError as e:  # a folder
                    said.append("skipped %s/%s: %s" % (self.where, name, e.strerror))
                    continue
            why, item, broken, size = self._look(name)
            if why and broken:
                try:
                    self.unlink(name)
                    said.append("removed %s/%s: %s" % (self.where, name, why))
                    continue
                except OSError as e:
                    why = "%s, and it cannot be removed: %s" % (why, e.strerror)
            if why:
                said.append("skipped %s/%s: %s" % (self.where, name, why))
                self.foreign += size
                others += size > 0
            else:
                found.append(item)
        for line in said[:SAID_MOST]:
            self.say("store: " + line)
        if len(said) > SAID_MOST:
            self.say("store: skipped or removed %d more files in %s that are no stored object" % (
                len(said) - SAID_MOST, self.where))
        if unfinished:
            self.say("store: removed %d unfinished upload%s an earlier double left in %s" % (
                unfinished, "s" * (unfinished != 1), self.where))
        if self.foreign:
            self.say("store: %d file%s in %s that %s no stored object hold%s %s, counted in its cap of %s" % (
                others, "s" * (others != 1), self.where, "are" if others != 1 else "is", "s" * (others == 1),
                "%.1f MiB" % (self.foreign / 1048576.0) if self.foreign >= 1 << 20 else "%d bytes" % self.foreign,
                bounded.size_text(self.most_bytes)))
        found.sort(key=lambda x: x[1].seq)
        for path, e in found:
            self.index[path] = e
            self.bytes += e.size
            self.seq = max(self.seq, e.seq)
        return len(found), self.trim()

    def _look(self, name):
        """(why not, None, whether it is the store's own file, broken, to remove; bytes it holds) or
        (None, (path, Entry), False, bytes) of a file of the folder."""
        try:
            size = os.stat(name, dir_fd=self.fd, follow_symlinks=False)
        except OSError as e:
            return e.strerror, None, False, 0
        size = size.st_size if stat.S_ISREG(size.st_mode) else 0
        if not name.endswith(SUFFIX):
            return "not a stored object's name", None, False, size
        try:
            f = self.open(name)
        except OSError as e:
            return e.strerror, None, False, size
        if f is None:
            return "a link", None, False, 0
        with f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                return "not a file", None, False, 0
            if st.st_uid != os.geteuid():
                return "of user %d" % st.st_uid, None, False, st.st_size
            try:
                line = f.readline(HEAD_MOST)
                head = json.loads(line)
                path, provider, length, sha, seq = (head["path"], head["provider"], head["length"], head["sha256"],
                                                    head["seq"])
                if not (isinstance(path, str) and isinstance(provider, str) and isinstance(sha, str)
                        and type(length) is int and type(seq) is int and isinstance(head["headers"], dict)):
                    raise ValueError("a field of the wrong kind")
            except (ValueError, KeyError, TypeError, UnicodeDecodeError) as e:
                return "its head does not read (%s)" % (str(e)[:80] or type(e).__name__), None, True, st.st_size
            if st.st_size - len(line) != length:
                return "holds %d bytes of a body of %d" % (st.st_size - len(line), length), None, True, st.st_size
            if file_name(path) != name:
                return "named for another path", None, True, st.st_size
        return None, (path, Entry(name, length, provider, sha, seq, st.st_size)), False, st.st_size


class Opened:
    """An object's body open for reading: its length, the upload's headers and provider; pieces()
    reads it a piece at a time. Its owner closes it."""

    def __init__(self, f, length, headers, provider, where, say):
        self.f, self.length, self.headers, self.provider = f, length, headers, provider
        self.where, self.say = where, say

    def pieces(self, size=PIECE):
        left = self.length
        while left > 0:
            data = self.f.read(min(size, left))
            if not data:
                self.say("store: %s ended %d bytes before its end: changed on disk since it was written"
                         % (self.where, left))
                raise OSError(errno.EIO, "%s ended %d bytes early" % (self.where, left))
            left -= len(data)
            yield data

    def read_all(self):
        return b"".join(self.pieces())

    def close(self):
        self.f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Upload:
    """An object being written as its body comes, its room taken (Store.begin): write() each piece,
    then commit(); abort() when it is not to be kept. DiskError when its file cannot be written."""

    def __init__(self, store, path, length, provider, headers, seq, head, base, old):
        self.store, self.path, self.provider, self.headers, self.seq = store, path, provider, headers, seq
        self.length = length  # of the whole object (an append's with what it is appended to)
        self.base = base  # the Entry appended to, when it is an append (None for an object begun so)
        self.size = len(head) + length
        self.got = 0
        self.h = hashlib.sha256()
        self.new = self.f = None
        self.held = True  # its room, until it is kept or given up
        try:
            self.new, self.f = store.disk.create()
            self.f.write(head)
            if old is not None:
                old.readline(HEAD_MOST)
                while True:
                    piece = old.read(PIECE)
                    if not piece:
                        break
                    self.write(piece)
        except OSError as e:
            self.abort()
            raise DiskError(e) from None
        except BaseException:
            self.abort()
            raise

    def write(self, data):
        if self.got + len(data) > self.length:
            raise DiskError(OSError(errno.EFBIG, "more than the %d bytes announced" % self.length))
        try:
            self.f.write(data)
        except OSError as e:
            raise DiskError(e) from None
        self.h.update(data)
        self.got += len(data)

    def commit(self):
        """Keeps the object, the newest, once its file is on the disk: False when it was an append
        and the object changed meanwhile (the upload is then given up)."""
        disk = self.store.disk
        if self.got != self.length:
            raise DiskError(OSError(errno.EIO, "%d of %d bytes written" % (self.got, self.length)))
        try:
            self.f.flush()
            os.pwrite(self.f.fileno(), self.h.hexdigest().encode(), SHA_AT)
            Disk.sync(self.f)
            self.f.close()
            with self.store.lock:
                # An append whose object changed meanwhile (another append, a drop) is given up.
                moved = self.base is not None and getattr(disk.index.get(self.path), "seq", None) != self.base.seq
                if not moved:
                    disk.add(self.path, self.new, Entry(file_name(self.path), self.length, self.provider,
                                                        self.h.hexdigest(), self.seq, self.size))
                    self.new = None
                    disk.release(self.size)
                    self.held = False
            if moved:
                self.abort()
                return False
            disk.sync_folder()
        except OSError as e:
            self.abort()
            raise DiskError(e) from None
        return True

    def abort(self):
        if self.f is not None and not self.f.closed:
            try:
                self.f.close()
            except OSError:
                pass
        if self.new:
            self.store.disk.unlink(self.new)
            self.new = None
        if self.held:
            with self.store.lock:
                self.store.disk.release(self.size)
            self.held = False


class Store:
    def __init__(self, keys, folder, most_bytes=MOST_BYTES, most_objects=MOST_OBJECTS, say=_say):
        """keys: the "ak", "sk" and "token" it takes (the cloud hands them to activated devices);
        folder: the double's folder, where the objects live (store/ in it)."""
        self.lock = threading.Lock()
        self.creds = dict(keys, provider="s3", bucket="bucket", endpoint="store.test", region="us-east-1")
        self.log = bounded.Kept("store: /store/log", LOG, LOG_SIZE, "/store/log")  # {"path", "status", "why"}
        self.next_status = []  # statuses to answer instead, in order (fault injection)
        self.presigned_get = None  # (target, headers) -> (status, body bytes or Opened): GETs of presigned URLs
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
    def begin(self, path, length, headers, provider, append_at=None):
        """An Upload of an object of length bytes, the room for its file taken (Refused when there
        is none; DiskError when its file cannot be made). With append_at, of length bytes appended
        to the object, which must end there (None when it ends elsewhere): its file is written anew,
        what it holds copied a piece at a time."""
        base = old = None
        with self.lock:
            if append_at is not None:
                base = self.disk.index.get(path)
                if append_at != (base.length if base else 0):
                    return None
                base = base or Entry(None, 0, provider, None, None, 0)
            total = length + base.length if base else length
            seq = self.disk.next_seq()
            head = Disk.head_of(path, total, provider, headers, SHA_BLANK, seq)
            dropped = self.disk.reserve(len(head) + total, keep=(path,) if base else ())
            try:
                old = self.disk.open(base.name) if base and base.name else None  # read after a drop too
            except OSError as e:
                self.disk.release(len(head) + total)
                raise DiskError(e) from None
        try:
            up = Upload(self, path, total, provider, headers, seq, head, base, old)
        finally:
            if old is not None:
                old.close()
            self._dropped(dropped)
        return up

    def open_object(self, path):
        """An object's body open for reading (Opened, its owner closes it), or None when there is none."""
        with self.lock:
            e = self.disk.index.get(path)
            f = self.disk.open(e.name) if e else None  # open: a drop meanwhile leaves it readable
        if f is None:
            return None
        where = "%s/%s" % (self.where, e.name)
        try:
            head = json.loads(f.readline(HEAD_MOST))
            return Opened(f, e.length, head["headers"], head["provider"], where, self.say)
        except (ValueError, KeyError, TypeError) as why:  # changed on disk since it was written
            f.close()
            self.say("store: %s does not read (%s): taken as gone" % (where, why))
            return None

    def get(self, path):
        """{"body", "headers", "provider"} of an object, read whole from its file now; None when
        there is none (for the owner's tools and the double's views: a GET of the store reads it
        a piece at a time)."""
        o = self.open_object(path)
        if o is None:
            return None
        with o:
            try:
                return {"body": o.read_all(), "headers": o.headers, "provider": o.provider}
            except OSError:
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
                    "most_objects": d.most_objects, "dropped": d.dropped, "folder": self.where,
                    "uploads": d.uploads, "reserved": d.reserved, "others": d.foreign}

    # ---- small files of the double's sides kept beside the objects ----
    def side_write(self, name, data):
        """Writes a file of the folder whole (synced, renamed into place); its name ends in SIDE."""
        assert name.endswith(SIDE) and "/" not in name
        new, f = self.disk.create()
        try:
            with f:
                f.write(data)
                Disk.sync(f)
            os.rename(new, name, src_dir_fd=self.disk.fd, dst_dir_fd=self.disk.fd)
        except BaseException:
            self.disk.unlink(new)
            raise
        self.disk.sync_folder()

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


def make_handler(store):
    class Handler(bounded.Handler):
        protocol_version = "HTTP/1.1"

        def receive(self, method, begin):
            """An upload begun (begin(): Store.begin's Upload, None for an append at another place)
            and its body written as it comes: (status, why). A body that stops before its end, or
            comes too slowly, leaves nothing and no answer (its OSError goes on)."""
            where = urllib.parse.urlsplit(self.path).path[:80]
            try:
                up = begin()
            except Refused as e:
                self.server.refused("room", "store: %s %s refused (%d, %s)" % (method, where, e.status, e.why))
                return e.status, e.why
            except DiskError as e:
                self.server.refused("disk", "store: %s %s not kept: %s" % (method, where, e.error.strerror or e))
                return 500, "disk"
            if up is None:
                return 409, "position"
            try:
                for piece in self.body_pieces(PIECE):
                    up.write(piece)
                kept = up.commit()
            except DiskError as e:  # what is left of the body is let go as it comes (bounded.Handler)
                up.abort()
                self.server.refused("disk", "store: %s %s not kept: %s" % (method, where, e.error.strerror or e))
                return 500, "disk"
            except BaseException:
                up.abort()
                raise
            return (200, "ok") if kept else (409, "position")

        def answer(self, status, why, provider):
            with store.lock:
                store.log.append({"path": self.path, "status": status, "why": why, "provider": provider,
                                  "time": time.time()})
            self.send_response(status)
            if status == 503:
                self.send_header("Retry-After", "5")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_PUT(self):
            hdrs = {k: v for k, v in self.headers.items()}
            with store.lock:
                forced = store.next_status.pop(0) if store.next_status else None
                provider = store.creds["provider"]
            status, why = (forced, "fault") if forced else store.check_head("PUT", self.path, hdrs)
            say_refused(self.server, "PUT", self.path, status, why)
            if status in (200, 201):
                got, why = self.receive("PUT", lambda: store.begin(self.path, self.body_length, hdrs, provider))
                status = status if got == 200 else got
            self.answer(status, why, provider)

        def do_POST(self):
            hdrs = {k: v for k, v in self.headers.items()}
            status, why = store.check_head("POST", self.path, hdrs)
            say_refused(self.server, "POST", self.path, status, why)
            u = urllib.parse.urlsplit(self.path)
            q = urllib.parse.parse_qs(u.query, keep_blank_values=True)
            at = q.get("position", [""])[0]
            at = int(at) if at.isascii() and at.isdigit() else None
            if status == 200 and at is not None and at + self.body_length > MAX_BODY:
                # An object grows by appends no larger than one upload may be: the store's cap
                # would otherwise be the only bound of one object.
                status, why = 413, "too large"
            elif status == 200 and at is None:
                status, why = 409, "position"
            elif status == 200:
                # The store appends only at the object's end.
                status, why = self.receive("POST", lambda: store.begin(u.path, self.body_length, hdrs, "oss",
                                                                       append_at=at))
            with store.lock:
                provider = store.creds["provider"]
            self.answer(status, why, provider)

        def do_GET(self):
            get = store.presigned_get
            status, body = get(self.path, {k: v for k, v in self.headers.items()}) if get else (405, b"")
            try:
                say_refused(self.server, "GET", self.path, status, "presigned URL")
                self.send_response(status)
                self.send_header("Content-Length", str(len(body) if isinstance(body, bytes) else body.length))
                self.end_headers()
                # An object is read from its file a piece at a time as its reader takes it.
                for piece in [body] if isinstance(body, bytes) else body.pieces():
                    self.wfile.write(piece)
            finally:
                if not isinstance(body, bytes):
                    body.close()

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
                                  "disk": "could not be written to %s" % store.where,
                                  "room": "no room in the store for its announced length"},
                         kept=lambda method, target, fields: store.signed(method, target, _Fields(fields)),
                         stream_kept=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv
