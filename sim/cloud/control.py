"""Who may script the cloud double: a caller who can read the double's secret.

The control port (plain HTTP on 127.0.0.1) hands out device keys and drives the device, and every
local user can reach a loopback port; the broker's "cloud" user reads and writes every device's
topics. Both take one secret, made at random for a folder that has none and kept over restarts of
its double, like its CA: <dir>/control.header, of the owner's alone (0600), holds the one header the
control port asks for,

    Authorization: Bearer <32 hex digits>

and the hex digits are the broker's password for "cloud". The owner's tools read the file
(`curl -H @<dir>/control.header ...`); a request without it is refused (401) and changes nothing.

The folder that keeps it is the owner's, and so is the way to it: sim/files/owner_saves.py looks at
every link and folder on the way, and writes the file, as it does for scripts/run's folders
(`control.py own-folder DIR GIVE`).
"""
import errno
import hmac
import http.client
import io
import ipaddress
import json
import os
import secrets
import socket
import string
import struct
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files"))
import owner_saves  # noqa: E402

FILE = "control.header"
HEADER = "Authorization"
SCHEME = "Bearer "
CLONE_NEWNET = 0x40000000


def random_text(n, alphabet=string.ascii_letters + string.digits):
    """n characters drawn from alphabet by the kernel's random source (tokens, keys)."""
    return "".join(secrets.choice(alphabet) for _ in range(n))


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
        with open(path, opener=lambda p, flags: os.open(p, flags | os.O_NOFOLLOW | os.O_NONBLOCK)) as f:
            st = os.fstat(f.fileno())
            if st.st_uid == os.getuid() and not st.st_mode & 0o077:
                return _parse(f.read())
            if say:
                say("%s was open to other users (mode %04o, owner %d): a new secret replaces it"
                    % (path, st.st_mode & 0o777, st.st_uid))
            owner_saves.drop_theirs(path)
    except (OSError, ValueError):
        pass
    secret = secrets.token_hex(16)
    owner_saves.write_private(path, "%s: %s%s\n" % (HEADER, SCHEME, secret))
    return secret


def allowed(value, secret):
    """True when an Authorization header's value carries the secret (compared in constant time)."""
    if not value or not value.startswith(SCHEME):
        return False
    return hmac.compare_digest(value[len(SCHEME):].strip().encode(), secret.encode())


def holds_secret(secret):
    """The check a control port's server (bounded.Server's kept) makes of a request's head: whether
    it carries the secret, so that the owner's requests take the turns kept from strangers."""
    return lambda method, target, headers: allowed(headers.get(HEADER.lower()), secret)


# The kernel's socket look-up (sock_diag, as ss asks it): one socket by its addresses and ports.
NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 1
DIAG_ALL_STATES = 0xFFFFFFFF
DIAG_NO_COOKIE = 0xFFFFFFFF
DIAG_STATE_AT = 16 + 1  # struct nlmsghdr, then struct inet_diag_msg's idiag_state
DIAG_UID_AT = 16 + 64  # and its idiag_uid
DIAG_INODE_AT = 16 + 68  # and its idiag_inode
TCP_SYN_RECV = 3  # a connection the listener's side has not made a socket of yet: it shows no owner
# How long the far end may take to become a socket of its own (the handshake's last step).
FAR_END_WAIT_S = 2


def on_this_host(ip):
    """True for an address of this host (in this network namespace): loopback, or one it can bind."""
    if ipaddress.ip_address(ip.split("%")[0]).is_loopback:
        return True
    s = socket.socket(socket.AF_INET6 if ":" in ip else socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((ip, 0))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _diag_owner(sock, reverse=False):
    """The uid the kernel's socket look-up shows at the far end of a connected socket (as
    far_end_owner says; reverse: the look-up turned round, which for UDP finds sock itself), None
    when it shows no such socket; OSError when the look-up cannot be made."""
    found = _diag(sock, reverse)
    return found and found[0]


def _diag(sock, reverse=False):
    """(uid, inode) of the socket _diag_owner looks up, None when the kernel shows none; OSError
    when the look-up cannot be made."""
    family = sock.family
    me, far = sock.getsockname()[:2], sock.getpeername()[:2]
    udp = sock.type == socket.SOCK_DGRAM

    def address(ip):
        return socket.inet_pton(family, ip.split("%")[0]).ljust(16, b"\0")
    # struct inet_diag_req_v2 with a struct inet_diag_sockid: for TCP the far end's side of the
    # connection; for UDP a datagram's way from here to there, which the kernel looks up as it
    # delivers one.
    src, dst = (me, far) if udp != reverse else (far, me)
    req = (struct.pack("=BBBBI", family, socket.IPPROTO_UDP if udp else socket.IPPROTO_TCP, 0, 0, DIAG_ALL_STATES) +
           struct.pack("!HH", src[1], dst[1]) + address(src[0]) + address(dst[0]) +
           struct.pack("=III", 0, DIAG_NO_COOKIE, DIAG_NO_COOKIE))
    end = time.monotonic() + FAR_END_WAIT_S
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as nl:
            nl.settimeout(FAR_END_WAIT_S)
            while True:
                nl.sendall(struct.pack("=IHHII", 16 + len(req), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 1, 0) + req)
                reply = nl.recv(65536)
                length, kind = struct.unpack_from("=IH", reply)
                if kind != SOCK_DIAG_BY_FAMILY or length < DIAG_INODE_AT + 4:  # an error: no such socket
                    return None
                # A request socket's owner reads as 0, root: only a socket of its own is looked at.
                if reply[DIAG_STATE_AT] != TCP_SYN_RECV:
                    return struct.unpack_from("=II", reply, DIAG_UID_AT)
                if time.monotonic() >= end:
                    return None
                time.sleep(0.001)
    except struct.error as e:
        raise OSError(errno.EPROTO, "the kernel's reply is cut short (%s)" % e) from None


def far_end_owner(sock):
    """The uid of the socket at the far end of a connected TCP socket on this host (an accepted
    connection, also one still waiting to be accepted, has its listener's owner), or of the socket
    a connected UDP socket's datagrams reach now; None when the kernel shows none."""
    try:
        return _diag_owner(sock)
    except OSError:
        return None


class NotOwners(ConnectionRefusedError):
    """The socket at the far end is another user's: while a server of the owner's is down, another
    local user may hold its port, and would read the secret sent next. Nothing is sent."""

    def __init__(self, where, uid):
        import pwd
        if uid is None:
            who = "a socket whose owner this host does not show"
        else:
            try:
                who = "user %s (uid %d)" % (pwd.getpwuid(uid).pw_name, uid)
            except KeyError:
                who = "uid %d" % uid
        self.held = "%s is held by %s, not by you or root" % (where, who)
        super().__init__(errno.ECONNREFUSED, self.held + ": nothing was sent to it")


def owners_end(sock):
    """NotOwners (the socket closed) unless the far end of a connected socket is this user's or
    root's, or not on this host (its owner cannot be looked at here). Called before a secret goes."""
    host, port = sock.getpeername()[:2]
    if not on_this_host(host):
        return sock
    uid = far_end_owner(sock)
    if uid not in (os.getuid(), 0):
        sock.close()
        raise NotOwners("%s:%d" % (host, port), uid)
    return sock


class OwnerUnknown(ConnectionRefusedError):
    """The owner of the socket at the far end cannot be looked at (this host's socket look-up
    cannot be made, or does not find the sender's own socket): nothing is sent."""

    def __init__(self, where, why):
        self.held = "who holds %s cannot be looked at here (%s)" % (where, why)
        super().__init__(errno.ECONNREFUSED, self.held + ": nothing was sent to it")


def owners_port(sock):
    """The look before each datagram of a connected UDP socket that carries a secret: returns when
    the socket it reaches now on this host is this user's or root's, or when the address is not on
    this host (its owner cannot be looked at here). Fails closed: ConnectionRefusedError when the
    kernel shows no socket there (nothing is sent to a port nothing holds: another user may take
    it before the datagram goes), NotOwners for another user's, OwnerUnknown when the look-up
    cannot be made or does not find the sender's own socket (it would find no other either)."""
    host, port = sock.getpeername()[:2]
    if not on_this_host(host):
        return
    where = "%s:%d" % (host, port)
    try:
        mine, uid = _diag_owner(sock, reverse=True), _diag_owner(sock)
    except OSError as e:
        raise OwnerUnknown(where, "the socket look-up fails: %s" % (e.strerror or str(e)).lower()) from None
    if mine != os.getuid():
        raise OwnerUnknown(where, "the look-up does not find this socket")
    if uid is None:
        raise ConnectionRefusedError(errno.ECONNREFUSED, "nothing on this host holds %s: nothing was sent to it"
                                     % where)
    if uid not in (os.getuid(), 0):
        raise NotOwners(where, uid)


def datagram_socket(sock):
    """The inode of the socket on this host a connected UDP socket's datagram reaches now (the
    number in a process's /proc/PID/fd link "socket:[N]"), None when the kernel shows none; OSError
    when the look-up cannot be made. A look after owners_port: whose process that socket is."""
    found = _diag(sock)
    return found and found[1]


def holds_socket(pid, inode):
    """Whether the process pid holds the socket inode open; OSError when its descriptors cannot be
    looked at (another user's process, or one that ended)."""
    link = "socket:[%d]" % inode
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, fd)) == link:
                return True
        except FileNotFoundError:  # closed meanwhile
            continue
    return False


def socket_holders(inode):
    """The pids of this user's processes (all, for root) that hold the socket inode open, as their
    /proc/PID/fd shows it; [] when none that can be looked at does."""
    link = "socket:[%d]" % inode
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:  # another user's, or gone
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == link:
                    found.append(int(pid))
                    break
            except OSError:
                continue
    return found


def in_network(ns_path, make):
    """make() on a thread of its own that entered the network namespace the file ns_path names (one
    of /run/netns, or a process's /proc/PID/ns/net), so the rest of the process stays where it is;
    the sockets it makes stay in that namespace. Its result, or whatever it raised, raised here (an
    OSError where entering needs the right to, root's; a reply that does not read)."""
    import ctypes
    import threading
    out = {}

    def enter_and_make():
        try:
            fd = os.open(ns_path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
                    e = ctypes.get_errno()
                    raise OSError(e, "cannot enter the network of %s: %s" % (ns_path, os.strerror(e)))
                out["made"] = make()
            finally:
                os.close(fd)
        except BaseException as e:  # noqa: BLE001 - the caller's to handle, on its own thread
            out["error"] = e

    t = threading.Thread(target=enter_and_make)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["made"]


def owners_mqtt(client):
    """A paho client whose every connection is looked at with owners_end before its CONNECT, which
    carries the password, is sent (a refused one fails as a connection that was not made)."""
    make = client._create_socket_connection

    def checked():
        return owners_end(make())
    client._create_socket_connection = checked
    return client


class Client:
    """The control port of a double, as its owner reaches it: info is its double.json (ports and
    "dir"). The secret is read at each request, so a client outlives a restart of the double, and
    goes only to a socket of this user's or root's (owners_end)."""

    def __init__(self, info, host="127.0.0.1"):
        self.port = int(info["ctl_port"])
        self.folder = info.get("dir") or ""
        self.host = host

    def headers(self):
        return {HEADER: SCHEME + read_secret(self.folder)}

    def request(self, path, body=None, timeout=30, auth=None):
        """GET (body None) or POST of a JSON body, with the secret's header (auth: the one
        headers() gave, else read now); the JSON reply. urllib's HTTPError on a status other than
        200 (the doubles answer 200 alone for what they did: any other is not their answer), OSError
        when the port or the secret cannot be reached."""
        data = None if body is None else json.dumps(body).encode()
        headers = dict(auth or self.headers(), **({"Content-Type": "application/json"} if data else {}))
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.connect()
            owners_end(conn.sock)
            conn.request("GET" if data is None else "POST", path, body=data, headers=headers)
            r = conn.getresponse()
            reply = r.read()
            if r.status != 200:
                raise urllib.error.HTTPError("http://%s:%d%s" % (self.host, self.port, path), r.status, r.reason,
                                             r.headers, io.BytesIO(reply))
            return json.loads(reply or b"{}")
        finally:
            conn.close()

    def get(self, path, timeout=30):
        return self.request(path, None, timeout)

    def post(self, path, body=None, timeout=30):
        return self.request(path, {} if body is None else body, timeout)


def run_folder(path, give):
    """scripts/run's check of one of its folders (control.py own-folder DIR GIVE): DIR checked as the
    double's folder is (owner_saves.own_folder), made the owner's alone when missing. Prints "made" for one it
    made, the mode of one others may enter ("755"), else nothing; for one it refuses, one line on
    standard error that says why and to give GIVE instead, and status 1."""
    try:
        _, st, made = owner_saves._own_folder(path)
    except owner_saves.FolderError as e:
        return _run_refused(e, give)
    if made:
        return _answer("made\n")
    if st.st_mode & 0o077:
        return _answer("%o\n" % (st.st_mode & 0o777))
    return 0


def run_way(path, give, who="run"):
    """The scripts' look at the way to a root they are given (control.py way PATH GIVE [WHO]):
    prints the path this walk resolved it to (no newline), which the script then uses as it is:
    resolved again, a link made meanwhile would be followed. Refused as by run_folder, in WHO's
    name, when another user's link or folder is on the way; PATH itself may be missing. Nothing is
    made."""
    try:
        real = owner_saves.checked_file(path)
    except owner_saves.FolderError as e:
        return _run_refused(e, give, who)
    return _answer(real)


def _answer(text):
    """The script's answer on standard output: 0 once written. A script stopped meanwhile (a
    Ctrl-C that reached it the moment it started the look) has closed its end: nobody is left to
    answer, so the look ends quietly (1), never in a traceback."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())  # the flush at exit finds no pipe
        return 1
    return 0


def _run_refused(e, give, who="run"):
    print("%s: refused: %s; %sgive %s" % (who, e.why, "%s, or " % e.fix if e.fix else "", give), file=sys.stderr)
    return 1


if __name__ == "__main__":
    commands = {"own-folder": run_folder, "way": run_way}
    if not 4 <= len(sys.argv) <= 4 + (sys.argv[1:2] == ["way"]) or sys.argv[1] not in commands:
        print("usage: control.py own-folder DIR GIVE | way PATH GIVE [WHO]", file=sys.stderr)
        sys.exit(2)
    sys.exit(commands[sys.argv[1]](*sys.argv[2:]))
