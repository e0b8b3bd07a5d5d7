"""Who may script the cloud double: a caller who can read the double's secret.

The control port (plain HTTP on 127.0.0.1) hands out device keys and drives the device, and every
local user can reach a loopback port; the broker's "cloud" user reads and writes every device's
topics. Both take one secret, made at random for a folder that has none and kept over restarts of
its double, like its CA: <dir>/control.header, of the owner's alone (0600), holds the one header the
control port asks for,

    Authorization: Bearer <32 hex digits>

and the hex digits are the broker's password for "cloud". The owner's tools read the file
(`curl -H @<dir>/control.header ...`); a request without it is refused (401) and changes nothing.
"""
import errno
import hmac
import json
import os
import secrets
import stat
import string
import urllib.request

FILE = "control.header"
HEADER = "Authorization"
SCHEME = "Bearer "


def random_text(n, alphabet=string.ascii_letters + string.digits):
    """n characters drawn from alphabet by the kernel's random source (tokens, keys)."""
    return "".join(secrets.choice(alphabet) for _ in range(n))


def write_file(path, data, mode):
    """Writes a file whole (text or bytes), created with its final mode: a new file renamed into
    place, never written through one that is there (others may hold that open); a stale temporary
    file of a wider mode, or of another owner, is removed first."""
    tmp = path + ".tmp"
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.replace(tmp, path)


def write_private(path, data):
    """Writes a file of the owner's alone (0600), replaced whole (write_file)."""
    write_file(path, data, 0o600)


def private_folder(path):
    """Makes a folder of the owner's alone (0700) where none is (its parents as usual). For one that
    was there and others may enter, the words that say so (the caller says them once), else None."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    try:
        os.mkdir(path, 0o700)
        return None
    except FileExistsError:
        pass
    mode = os.stat(path).st_mode & 0o777
    if mode & 0o077:
        return "other users may enter %s (mode %04o): chmod 700 it to keep what is saved there yours" % (path, mode)
    return None


def own_folder(path):
    """The folder of a double: made the owner's alone (0700) when missing. One of another user, or
    one others may write (they could put files of their choosing there, a double.json that names
    their own ports), raises ValueError, in one line; for one others may enter, the words that say
    so, else None."""
    said = private_folder(path)
    st = os.stat(path)
    if not stat.S_ISDIR(st.st_mode):
        raise ValueError("%s is not a folder" % path)
    if st.st_uid != os.getuid():
        raise ValueError("%s belongs to user %d, not to this user (%d): give a folder of your own"
                         % (path, st.st_uid, os.getuid()))
    if st.st_mode & 0o022:
        raise ValueError("other users may write %s (mode %04o): chmod go-w it, or give a folder only you can "
                         "write" % (path, st.st_mode & 0o777))
    return said


def open_kept(path, say=None, new="a new one"):
    """A kept file of secrets, opened for reading (binary) when it is the owner's alone: this user's,
    of mode 0600 or narrower, and not a link. Else None: one that is there but is not used is
    replaced by its caller, and `say` (a function of one line) is told that `new` replaces it."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    except OSError as e:
        why = "is a link" if e.errno == errno.ELOOP else "cannot be read (%s)" % (e.strerror or e)
        if say:
            say("%s %s: %s replaces it" % (path, why, new))
        return None
    st = os.fstat(fd)
    if st.st_uid != os.getuid() or st.st_mode & 0o077 or not stat.S_ISREG(st.st_mode):
        os.close(fd)
        if say:
            say("%s is not this user's alone (owner %d, mode %04o): %s replaces it"
                % (path, st.st_uid, st.st_mode & 0o7777, new))
        return None
    return os.fdopen(fd, "rb")


def _parse(text):
    name, _, value = text.strip().partition(":")
    value = value.strip()
    if name.strip() != HEADER or not value.startswith(SCHEME) or len(value) <= len(SCHEME):
        raise ValueError("not an %s: %s... header" % (HEADER, SCHEME.strip()))
    return value[len(SCHEME):]


def path_in(folder):
    return os.path.join(folder, FILE)


def read_secret(folder):
    """The secret of the double of a folder; OSError when it cannot be read, ValueError when the
    file holds something else."""
    with open(path_in(folder)) as f:
        return _parse(f.read())


def make_secret(folder, say=None):
    """The folder's secret: the one kept there when it is the owner's alone (0600) and well formed,
    else a new one. A kept file others could read may have been read: it is replaced, and `say`
    (a function of one line) is told so."""
    path = path_in(folder)
    try:
        with open(path, opener=lambda p, flags: os.open(p, flags | os.O_NOFOLLOW)) as f:
            st = os.fstat(f.fileno())
            if st.st_uid == os.getuid() and not st.st_mode & 0o077:
                return _parse(f.read())
            if say:
                say("%s was open to other users (mode %04o, owner %d): a new secret replaces it"
                    % (path, st.st_mode & 0o777, st.st_uid))
    except (OSError, ValueError):
        pass
    secret = secrets.token_hex(16)
    write_private(path, "%s: %s%s\n" % (HEADER, SCHEME, secret))
    return secret


def allowed(value, secret):
    """True when an Authorization header's value carries the secret (compared in constant time)."""
    if not value or not value.startswith(SCHEME):
        return False
    return hmac.compare_digest(value[len(SCHEME):].strip().encode(), secret.encode())


class Client:
    """The control port of a double, as its owner reaches it: info is its double.json (ports and
    "dir"). The secret is read at each request, so a client outlives a restart of the double."""

    def __init__(self, info, host="127.0.0.1"):
        self.port = int(info["ctl_port"])
        self.folder = info.get("dir") or ""
        self.host = host

    def headers(self):
        return {HEADER: SCHEME + read_secret(self.folder)}

    def request(self, path, body=None, timeout=30, auth=None):
        """GET (body None) or POST of a JSON body, with the secret's header (auth: the one
        headers() gave, else read now); the JSON reply. urllib's HTTPError on a status other than
        2xx, OSError when the port or the secret cannot be reached."""
        data = None if body is None else json.dumps(body).encode()
        headers = dict(auth or self.headers(), **({"Content-Type": "application/json"} if data else {}))
        req = urllib.request.Request("http://%s:%d%s" % (self.host, self.port, path), data=data,
                                     headers=headers, method="GET" if data is None else "POST")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"{}")

    def get(self, path, timeout=30):
        return self.request(path, None, timeout)

    def post(self, path, body=None, timeout=30):
        return self.request(path, {} if body is None else body, timeout)
