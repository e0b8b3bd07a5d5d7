#!/usr/bin/python3
"""scripts/phone and scripts/board as a person meets them off the happy path: a missing double or
gateway, a closed, unreachable or silent address and a bad argument each answered with one line on
standard error and a non-zero exit, never a traceback; a value a command cannot use refused before
anything is sent; a word no tool under sim/ or bench/ knows (one that begins an option among them)
refused in one line, naming it; Ctrl-C, and scripts/run's lab going away under a running command;
every help page in the user's words; the discovery of a gateway among others; keys and router
passwords kept off every command line; viewers that no other local user can reach; files written at
a path the user names into no folder, link or file of another user's; and LAN control from the phone
of the network lab, with the gateway wired and on Wi-Fi.

    phone_tools_e2e.py [GATEWAY] [unittest arguments, e.g. Mistakes BadValues Stops LanInLab]"""
import base64
import contextlib
import http.server
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

GATEWAY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") and \
    os.path.isfile(sys.argv[1]) else None
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PHONE = os.path.join(TOP, "scripts", "phone")
BOARD = os.path.join(TOP, "scripts", "board")
KEY = "0123456789abcdef"
PY = "/usr/bin/python3"
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.join(TOP, "sim", "phone"))

import gateway_e2e as fixture  # noqa: E402
import lan_frame as lf  # noqa: E402
import control  # noqa: E402  (sim/cloud, on the path gateway_e2e set)


def read(path):
    with open(path) as f:
        return f.read()


def mode(path):
    return os.stat(path).st_mode & 0o777


def closed_port():
    """A loopback port nothing listens on (a free one, given up again)."""
    return fixture.free_port()


def closed_udp_port():
    """A loopback UDP port nothing listens on (a free one, given up again)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def base_env(tmp):
    """No scripts/run of this machine is reached: another root, no lab."""
    env = dict(os.environ, GW_ROOT=os.path.join(tmp, "root"), GW_RUN_STATE=os.path.join(tmp, "no-double"),
               GW_RUN_LAB=os.path.join(tmp, "no-lab"))
    for k in ("GW_PHONE_DEBUG", "GW_BOARD_DEBUG", "GW_LAN_TCP_PORT", "GW_LAN_DISC_PORT", "GW_RUN_PHONE"):
        env.pop(k, None)
    return env


def token_file(folder, token=None):
    """A binding token (fixture.TOKEN by default) in a file of the owner's alone in folder: the way
    a token is given by hand, never as a word."""
    path = os.path.join(folder, "token-file")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write((token or fixture.TOKEN) + "\n")
    return path


def stale_double(tmp):
    """A double that ran once: its files are there, nothing listens on its ports."""
    stale = os.path.join(tmp, "stale")
    os.makedirs(stale)
    with open(os.path.join(stale, "double.json"), "w") as f:
        json.dump({"ctl_port": closed_port(), "mqtt_port": closed_port(), "ca_pem": "/nonexistent"}, f)
    with open(os.path.join(stale, "state.json"), "w") as f:
        json.dump({"activated": {"vdev0": {"localKey": KEY, "p2pPassword": "ad000000", "uuid": "u"}}}, f)
    fixture.control.make_secret(stale)
    return stale


def progress(argv):
    """The command about to run, on a line of its own: a run stopped at its time limit shows where
    it was."""
    print("    $ " + " ".join(os.path.relpath(a, TOP) if a.startswith(TOP) else a for a in argv)[:160],
          file=sys.stderr, flush=True)


def first_line(stream, seconds=60):
    """The first line of a command's pipe, or "" when nothing comes within seconds (a line it says
    elsewhere, or not at all)."""
    import select
    return stream.readline() if select.select([stream], [], [], seconds)[0] else ""


def wait_for_group_member(p, words):
    """True once a process of p's group has every one of words in its command line and has taken
    Ctrl-C, or leaves it to its script (a Python program past its start, or a helper of a script's,
    scripts/lib/helper.sh); False when p ended first."""
    while p.poll() is None:
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    group = int(f.read().rpartition(")")[2].split()[2])
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().decode(errors="replace").split("\0")
                with open("/proc/%s/status" % pid) as f:
                    taken = [int(line.split()[1], 16) for line in f if line.startswith(("SigCgt:", "SigIgn:"))]
            except (OSError, ValueError, IndexError):
                continue
            if group == p.pid and all(any(w in a for a in argv) for w in words) and \
                    any(t & (1 << (signal.SIGINT - 1)) for t in taken):
                return True
    return False


def one_line(test, r, status, words):
    """r (a finished command) ended with status and one line on standard error holding words."""
    said = r.stdout + r.stderr
    test.assertNotIn("Traceback", said)
    test.assertEqual(r.returncode, status, said[-2000:])
    lines = r.stderr.strip().splitlines()
    test.assertEqual(len(lines), 1, r.stderr[-2000:])
    test.assertIn(words, lines[0])
    return lines[0]


def recording_board(root):
    """A board socket under root that answers "ok" and records each command that reaches it:
    (the listening socket, to close; the list of commands)."""
    os.makedirs(os.path.join(root, "run"))
    server = socket.socket(socket.AF_UNIX)
    server.bind(os.path.join(root, "run", "board.sock"))
    server.listen(4)
    received = []

    def board():
        while True:
            try:
                conn = server.accept()[0]
            except OSError:
                return
            with conn:
                received.append(conn.recv(1024).decode())
                conn.sendall(b"ok\n")
    threading.Thread(target=board, daemon=True).start()
    return server, received


def hold_root(test, root):
    """The test's own process as the gateway of root, as the phone tells a root's gateway: it holds
    the record lock a gateway holds on root/run/gateway.lock, until the test ends."""
    import fcntl
    os.makedirs(os.path.join(root, "run"), exist_ok=True)
    fd = os.open(os.path.join(root, "run", "gateway.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    test.addCleanup(os.close, fd)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)


def board_and_access_point(test, root):
    """A recording board under root and a UDP socket on loopback to take the access point's
    datagram, both closed when the test ends, in the test's process, which holds the root as its
    gateway does: (the board's list of commands, the socket)."""
    server, got = recording_board(root)
    test.addCleanup(server.close)
    hold_root(test, root)
    ap = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ap.bind(("127.0.0.1", 0))
    ap.settimeout(10)
    test.addCleanup(ap.close)
    return got, ap


def activated_once(run, dev):
    """The double of run started again with a device it activated once in its record, as scripts/run's
    double has it (no gateway)."""
    run.stop_double()
    with open(os.path.join(run.cloud, "state.json"), "w") as f:
        json.dump({"activated": {dev: {"uuid": "u", "secKey": KEY, "localKey": KEY, "p2pPassword": "ad000000"}}}, f)
    run.start_double()


def unshare_prefix():
    """A command prefix that runs in a network namespace of its own with no route anywhere."""
    for prefix in (["unshare", "-n"], ["unshare", "-rn"]):
        try:
            if subprocess.run(prefix + ["true"], capture_output=True, timeout=10).returncode == 0:
                return prefix
        except (OSError, subprocess.TimeoutExpired):
            pass
    return None


# A gateway's stand-in: holds the root argv[1] as a gateway does (a record lock on its
# run/gateway.lock) and, with argv[2] "1", a UDP port on loopback; prints the port (0 for none),
# then, once "end" comes, how many datagrams came before it.
STAND_IN = r"""
import fcntl, os, socket, sys, time
os.makedirs(os.path.join(sys.argv[1], "run"), exist_ok=True)
fd = os.open(os.path.join(sys.argv[1], "run", "gateway.lock"), os.O_RDWR | os.O_CREAT, 0o600)
fcntl.lockf(fd, fcntl.LOCK_EX)
if sys.argv[2] != "1":
    print(0, flush=True)
    time.sleep(600)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
n = 0
while s.recv(4096) != b"end":
    n += 1
print("got %d" % n, flush=True)
"""


PROBE_DEVTOOLS = r"""
import sys, urllib.request
try:
    with urllib.request.urlopen("http://127.0.0.1:%s/json/version" % sys.argv[1], timeout=20) as r:
        print(r.read().decode(errors="replace")[:300])
except Exception as e:
    print("%s: %s" % (type(e).__name__, e))
"""


class ListenerPoller:
    """Polls, while a command runs, for TCP ports its processes listen on (their sockets' inodes in
    the tcp and tcp6 tables of their network namespaces) and for the modes of the folders it makes in `scratch`; each port found
    is asked for /json/version by another local user (nobody, when this runs as root), as one who
    read the port in /proc/net/tcp would. listeners: {port: process}, answers: {port: reply}."""

    def __init__(self, pid, scratch):
        self.pid, self.scratch = pid, scratch
        self.listeners, self.answers, self.folders = {}, {}, {}
        self.rounds = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sockets(self):
        """{socket inode: process name} of the command's processes, and one of them in each of
        their network namespaces (whose tables /proc/PID/net shows)."""
        inodes, spaces = {}, {}
        for pid in fixture.descendants(self.pid):
            try:
                with open("/proc/%d/comm" % pid) as f:
                    comm = f.read().strip()
                spaces.setdefault(os.readlink("/proc/%d/ns/net" % pid), pid)
                for fd in os.listdir("/proc/%d/fd" % pid):
                    link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                    if link.startswith("socket:["):
                        inodes[link[8:-1]] = comm
            except OSError:
                pass
        return inodes, spaces.values()

    def round(self):
        inodes, spaces = self.sockets()
        for pid in spaces:
            for table in ("tcp", "tcp6"):
                try:
                    with open("/proc/%d/net/%s" % (pid, table)) as f:
                        rows = f.read().splitlines()[1:]
                except OSError:  # gone meanwhile
                    continue
                for cols in (row.split() for row in rows):
                    if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                        port = int(cols[1].rsplit(":", 1)[1], 16)
                        if port not in self.listeners:
                            self.listeners[port] = inodes[cols[9]]
                            self.answers[port] = self.ask(port)
        for name in os.listdir(self.scratch):
            try:
                self.folders.setdefault(name, os.stat(os.path.join(self.scratch, name)).st_mode & 0o777)
            except OSError:
                pass

    def ask(self, port):
        prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []
        r = subprocess.run(prefix + ["/usr/bin/python3", "-c", PROBE_DEVTOOLS, str(port)], capture_output=True,
                           text=True, timeout=60, cwd="/")
        return (r.stdout + r.stderr).strip()

    def run(self):
        while not self.done.is_set():
            try:
                self.round()
            except Exception as e:  # noqa: BLE001 - said by the test that reads listeners
                self.listeners["poller failed"] = repr(e)
                return
            self.rounds += 1
            time.sleep(0.05)

    def wait_rounds(self, n):
        """Returns once n more rounds have been made."""
        until = self.rounds + n
        fixture.wait_for(lambda: self.rounds >= until or not self.thread.is_alive(), 120)

    def stop(self):
        self.done.set()
        self.thread.join(120)


class Mistakes(unittest.TestCase):
    """Each row: a command, what it meets, its exit status and a word of its one line."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="gw_tools_")
        tmp = cls.tmp
        cls.stale = stale_double(tmp)
        cls.token = token_file(tmp)
        # A board socket nobody serves any more, and one whose gateway never answers.
        cls.dead_root = os.path.join(tmp, "dead")
        os.makedirs(os.path.join(cls.dead_root, "run"))
        s = socket.socket(socket.AF_UNIX)
        s.bind(os.path.join(cls.dead_root, "run", "board.sock"))
        s.close()
        cls.silent_root = os.path.join(tmp, "silent")
        os.makedirs(os.path.join(cls.silent_root, "run"))
        cls.silent_unix = socket.socket(socket.AF_UNIX)
        cls.silent_unix.bind(os.path.join(cls.silent_root, "run", "board.sock"))
        cls.silent_unix.listen(4)
        # A LAN control port (or a broker) that takes the connection and never answers.
        cls.silent_tcp = socket.socket()
        cls.silent_tcp.bind(("127.0.0.1", 0))
        cls.silent_tcp.listen(4)
        cls.held = []

        def hold(server):
            while True:
                try:
                    cls.held.append(server.accept()[0])
                except OSError:
                    return
        for server in (cls.silent_unix, cls.silent_tcp):
            threading.Thread(target=hold, args=(server,), daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        for s in cls.held + [cls.silent_unix, cls.silent_tcp]:
            s.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check(self, argv, status, words, extra_env=None, prefix=()):
        env = dict(base_env(self.tmp), **(extra_env or {}))
        progress(list(prefix) + argv)
        r = subprocess.run(list(prefix) + argv, capture_output=True, text=True, env=env, cwd=self.tmp,
                           timeout=60, stdin=subprocess.DEVNULL)
        return one_line(self, r, status, words)

    def test_the_cases(self):
        stale = {"GW_RUN_STATE": self.stale}
        given = ["--dev", "vdev0", "--local-key", KEY, "--p2p-password", "ad000000"]
        closed = str(closed_port())
        silent = str(self.silent_tcp.getsockname()[1])
        rows = [
            # No double at all, and a double whose files outlived it.
            ([PHONE, "dp", "148", "true"], 1, "start scripts/run first", None),
            ([PHONE, "dp", "148", "true"], 1, "refused the connection", stale),
            ([PHONE, "query", "110"], 1, "refused the connection", stale),
            ([PHONE, "watch"], 1, "refused the connection", stale),
            ([PHONE, "reset"], 1, "refused the connection", stale),
            ([PHONE, "live", "--secs", "1"], 1, "start scripts/run first", None),
            ([PHONE, "live", "--secs", "1"], 1, "start scripts/run first", stale),
            ([PHONE, "view"], 1, "start scripts/run first", None),
            ([PHONE, "notifications", "--timeout", "1"], 1, "start scripts/run first", None),
            ([PHONE, "cloud-record", "list"], 1, "start scripts/run first", None),
            ([PHONE, "cloud-record", "list"], 1, "refused the connection", stale),
            # Addresses given on the command line that refuse or never answer.
            ([PHONE, "live", "--mqtt-port", closed] + given, 1, "refused the connection", None),
            ([PHONE, "view", "--mqtt-port", closed] + given, 1, "refused the connection", None),
            # A door that never answers is no view, as it is no live session.
            ([PHONE, "view", "--lines", "--timeout", "2"] + given, 1, "did not answer the offer", None),
            # A broker that takes the connection and never answers it: no offer reached the door.
            ([PHONE, "view", "--mqtt-port", silent, "--timeout", "2"] + given, 1,
             "broker (127.0.0.1:%s) did not answer: the offer (sent" % silent, None),
            ([PHONE, "live", "--mqtt-port", silent, "--timeout", "2"] + given, 1,
             "broker (127.0.0.1:%s) did not answer: the offer (sent" % silent, None),
            ([PHONE, "live", "--mqtt-port", closed, "--lan", "127.0.0.1:" + closed] + given, 1,
             "refused the connection", None),
            ([PHONE, "lan", "--host", "127.0.0.1", "--port", closed, "heartbeat"], 1, "refused the connection", None),
            ([PHONE, "lan", "--host", "127.0.0.1:" + closed, "heartbeat"], 1, "refused the connection", None),
            ([PHONE, "lan", "--host", "127.0.0.1", "--port", str(self.silent_tcp.getsockname()[1]), "heartbeat"],
             1, "did not answer", None),
            # Said at once: there is nothing to know this root's gateway by, so nothing to listen for.
            ([PHONE, "lan", "--disc-port", closed, "discover", "--seconds", "600"], 1, "has never started", None),
            ([PHONE, "lan", "--disc-port", closed, "discover", "--seconds", "1"], 1, "was not heard", stale),
            ([PHONE, "lan", "heartbeat"], 1, "has never started", None),
            # UDP has no answer, but a port nothing listens on refuses the first datagram.
            ([PHONE, "provision", "ap", "--ssid", "home", "--token-file", self.token, "--port",
              str(closed_udp_port()), "--wait", "0"], 1, "refused the connection", None),
            # Nothing could tell whether it took: said before anything is sent.
            ([PHONE, "provision", "ap", "--ssid", "home", "--token-file", self.token], 1,
             "no cloud double runs for this root to tell whether the gateway takes the provisioning (start "
             "scripts/run first (with the same GW_ROOT)): nothing was sent", None),
            ([BOARD, "outputs"], 1, "not running", None),
            ([BOARD, "--root", self.dead_root, "outputs"], 1, "not running", None),
            ([BOARD, "--root", self.silent_root, "outputs"], 1, "did not answer", None),
            # Bad arguments.
            ([PHONE, "playback", "--date", "YYYY-MM-DD"], 2, "YYYY-MM-DD", None),
            ([PHONE, "download", "--date", "2024-13-01"], 2, "is not a day", None),
            ([PHONE, "dp", "148", "maybe"], 2, "true or false", None),
            ([PHONE, "dp", "door", "true"], 2, "not a data point", None),
            ([PHONE, "dp", "148"], 2, "pairs", None),
            ([PHONE, "query", "x"], 2, "is not a data point", None),
            ([PHONE, "live", "--local-key", "short"], 2, "16 characters", None),
            ([PHONE, "live", "--lan", "127.0.0.1:port"] + given + ["--mqtt-port", closed], 2, "HOST[:PORT]", None),
            ([PHONE, "talk", "missing.wav", "--mqtt-port", closed] + given, 2, "missing.wav: no such file", None),
            ([PHONE, "talk", "/etc/hostname", "--mqtt-port", closed] + given, 2, "not a WAV file", None),
            ([PHONE, "lan", "--host", "127.0.0.1", "dp", "148"], 2, "ID=VALUE", None),
            ([PHONE, "lan", "--port", "99999", "heartbeat"], 2, "not a port", None),
            ([PHONE, "lan", "frob"], 2, "invalid choice", None),
            ([PHONE, "provision", "ap", "--ssid", "home"], 2, "no binding token at", None),
            ([PHONE, "provision", "frob"], 2, "ap or smart", None),
            ([PHONE, "cloud-record", "fetch", "--start", "x"], 2, "is not a start time", None),
            ([PHONE, "frob"], 2, "no command", None),
            # A word no command takes is refused by the command it follows, which the line names.
            ([PHONE, "reset", "--bogus"], 2, "scripts/phone reset: unrecognized arguments: --bogus", None),
            ([PHONE, "live", "--bogus"], 2, "scripts/phone live: unrecognized arguments: --bogus", None),
            ([PHONE, "cloud-record", "list", "--bogus"], 2, "scripts/phone cloud-record list: unrecognized", None),
            ([PHONE, "view", "--bogus"], 2, "scripts/phone view: unrecognized arguments: --bogus", None),
            ([BOARD, "--root"], 2, "--root", None),
            ([BOARD, "scene", "people", "soon"], 2, "SECONDS", None),
        ]
        for argv, status, words, env in rows:
            with self.subTest(cmd=" ".join(os.path.basename(a) if a in (PHONE, BOARD) else a for a in argv[:6])):
                self.check(argv, status, words, env)

    def test_an_unanswered_lan_command_leaves_standard_output_empty(self):
        # Standard output is what the gateway answered: a command it did not answer says so on
        # standard error alone, so that a pipe reads no answer where there was none.
        key = os.path.join(self.tmp, "key")
        with open(key, "w") as f:
            f.write(KEY + "\n")
        silent = "127.0.0.1:%d" % self.silent_tcp.getsockname()[1]
        for cmd, words in ((["dp", "148=true"], "may still be carried out"), (["heartbeat"], "did not answer")):
            with self.subTest(cmd=cmd[0]):
                argv = [PHONE, "lan", "--host", silent, "--local-key-file", key] + cmd
                progress(argv)
                r = subprocess.run(argv, capture_output=True, text=True, env=base_env(self.tmp), cwd=self.tmp,
                                   timeout=60, stdin=subprocess.DEVNULL)
                one_line(self, r, 1, words)
                self.assertEqual(r.stdout, "")

    def test_access_point_provisioning_goes_only_to_this_roots_gateway(self):
        # Off the lab the access point's port is one of this machine's, where a gateway of another
        # root of the same user (or any other socket of the user's) may listen: the datagram goes
        # only to the socket of the gateway that holds this root. Stand-ins hold a root as a gateway
        # does (its run/gateway.lock) and count what reaches their port.
        root, other = os.path.join(self.tmp, "root"), os.path.join(self.tmp, "other-root")

        def stand_in(holds, port=True):
            p = subprocess.Popen([PY, "-c", STAND_IN, holds, "1" if port else "0"], stdout=subprocess.PIPE,
                                 text=True)
            self.addCleanup(lambda: (p.kill(), p.wait(), p.stdout.close()))
            return p, int(p.stdout.readline())

        def got(p, port):
            if port:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.sendto(b"end", ("127.0.0.1", port))
                return int(p.stdout.readline().split()[1])
            return 0
        closed = closed_udp_port()
        wait0 = ["--wait", "0"]
        # (what, this root's stand-in: None, "lock" or "port"; another root's on the port; extra words;
        #  status, words of its line; datagrams to this root's stand-in)
        rows = [
            ("no gateway on this root, another root's on the port", None, True, wait0, 1,
             "no gateway holds this root (%s) now: what listens at 127.0.0.1:{theirs} is not its; nothing was sent; "
             "start scripts/run first" % root, 0),
            ("this root's gateway runs, another root's holds the port", "lock", True, wait0, 1,
             "127.0.0.1:{theirs} is held by pid {their_pid} (python3 -c", 0),
            ("this root's gateway, its port closed", "lock", False, wait0, 1,
             "refused the connection", 0),
            ("this root's gateway's own port, not waited for", "port", False, wait0, 0, None, 3),
            ("this root's gateway's own port, no double to tell", "port", False, [], 1,
             "no cloud double runs for this root", 0),
        ]
        for what, ours, theirs, extra, status, words, copies in rows:
            with self.subTest(what):
                mine = stand_in(root, ours == "port") if ours else (None, 0)
                them = stand_in(other) if theirs else (None, 0)
                try:
                    port = mine[1] or them[1] or closed
                    argv = [PHONE, "provision", "ap", "--ssid", "home", "--token-file", self.token, "--port",
                            str(port)] + extra
                    progress(argv)
                    r = subprocess.run(argv, capture_output=True, text=True, env=base_env(self.tmp), timeout=60,
                                       stdin=subprocess.DEVNULL)
                    self.assertEqual(got(*mine), copies, r.stdout + r.stderr)
                    self.assertEqual(got(*them), 0, r.stdout + r.stderr)
                    if status:
                        one_line(self, r, status, words.format(theirs=them[1], their_pid=them[0] and them[0].pid))
                    else:
                        self.assertEqual((r.returncode, r.stderr), (0, ""))
                        self.assertEqual(json.loads(r.stdout)["took"], None)
                finally:  # the roots are held by the next row's stand-ins
                    for p, _ in (mine, them):
                        if p:
                            p.kill()
                            p.wait()

    def test_no_route(self):
        prefix = unshare_prefix()
        if not prefix:
            self.skipTest("no network namespace can be made here")
        for argv in ([PHONE, "lan", "--host", "198.51.100.1", "heartbeat"],
                     [PHONE, "provision", "ap", "--host", "198.51.100.1", "--ssid", "home", "--token-file",
                      self.token, "--wait", "0"]):
            with self.subTest(cmd=argv[1]):
                self.check(argv, 1, "unreachable", prefix=prefix)

    def test_access_point_provisioning_goes_only_to_an_open_one_the_phone_is_on(self):
        # The lab's shape: the phone's Wi-Fi "wlan" on the gateway's access point 198.18.2.1 (a
        # carrier only while it is open), and its home link through a router. A datagram the phone
        # could only hand to a network it is not on is no provisioning: nothing goes, status 1.
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        ph, gw_ns = "apph%d" % os.getpid(), "apgw%d" % os.getpid()
        for n in (ph, gw_ns):
            subprocess.run(["ip", "netns", "add", n], check=True)
            self.addCleanup(subprocess.run, ["ip", "netns", "del", n])
        for cmd in (["-n", ph, "link", "add", "wlan", "type", "veth", "peer", "name", "ap", "netns", gw_ns],
                    ["-n", ph, "link", "add", "home", "type", "veth", "peer", "name", "router"],
                    ["-n", ph, "addr", "add", "198.18.3.2/24", "dev", "home"],
                    ["-n", ph, "link", "set", "home", "up"], ["-n", ph, "link", "set", "router", "up"],
                    ["-n", ph, "link", "set", "wlan", "up"],
                    ["-n", ph, "route", "add", "198.18.0.0/16", "via", "198.18.3.1", "dev", "home"],
                    ["-n", gw_ns, "addr", "add", "198.18.2.1/24", "dev", "ap"]):
            subprocess.run(["ip"] + cmd, check=True)
        ap = control.in_network("/run/netns/" + gw_ns, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.addCleanup(ap.close)
        ap.bind(("198.18.2.1", 0))
        ap.settimeout(0.5)
        hold_root(self, os.path.join(self.tmp, "root"))  # the test as the root's gateway
        argv = ["ip", "netns", "exec", ph, PHONE, "provision", "ap", "--host", "198.18.2.1", "--port",
                str(ap.getsockname()[1]), "--ssid", "home", "--token-file", self.token, "--wait", "0"]
        rows = [
            ("not joined", [], 1, "198.18.2.1 is reached through the router 198.18.3.1 (by the link home): the phone "
                                  "is not on the gateway's access point; nothing was sent"),
            ("joined, the access point closed", [["-n", ph, "addr", "add", "198.18.2.10/24", "dev", "wlan"]], 1,
             "the phone's link wlan, where 198.18.2.1 would be, has no carrier: the gateway's access point is not open; "
             "nothing was sent"),
            ("joined, the access point open", [["-n", gw_ns, "link", "set", "ap", "up"]], 0, None),
        ]
        for what, steps, status, words in rows:
            with self.subTest(what):
                for cmd in steps:
                    subprocess.run(["ip"] + cmd, check=True)
                progress(argv)
                r = subprocess.run(argv, capture_output=True, text=True, env=base_env(self.tmp), cwd=self.tmp,
                                   timeout=60, stdin=subprocess.DEVNULL)
                got = []
                with contextlib.suppress(socket.timeout):
                    while True:
                        got.append(ap.recv(4096))
                if status:
                    one_line(self, r, status, words)
                    self.assertEqual(got, [])
                else:
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    self.assertEqual(len(got), 3)

    def test_a_refused_viewer_says_so(self):
        # The door's answer to an offer while its session table is full, as the signaling brings it,
        # once the viewer is up (the browser's page loaded). Meanwhile another local user looks for
        # a TCP port of the viewer's processes and asks it what a DevTools port answers.
        refusal = json.dumps({"header": {"type": "disconnect"}, "msg": {"close_reason_local": 0, "close_reason": 12}})
        kinds = ["view"] + (["browser"] if os.access("/usr/bin/chromium", os.X_OK) else [])
        for kind in kinds:
            with self.subTest(cmd=kind):
                # The browser's profile lives in the temporary folder and leaves with the viewer;
                # nothing of it (its crash reporter's database, dconf's files) lands in the user's
                # home, where the XDG folders default to.
                scratch = tempfile.mkdtemp(dir=self.tmp)
                home = tempfile.mkdtemp(dir=self.tmp)
                env = dict(base_env(self.tmp), TMPDIR=scratch, HOME=home)
                for k in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
                    env.pop(k, None)
                err_path = os.path.join(self.tmp, "stderr-" + kind)
                with open(err_path, "w") as err:
                    p = subprocess.Popen([PHONE, kind, "--lines", "--timeout", "30", "--dev", "vdev0", "--local-key",
                                          KEY, "--p2p-password", "ad000000"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=err, text=True, env=env, cwd=self.tmp)
                self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                poller = ListenerPoller(p.pid, scratch)
                self.addCleanup(poller.stop)
                out = []
                reader = threading.Thread(target=lambda: out.extend(p.stdout), daemon=True)
                reader.start()
                fixture.wait_for(lambda: '"offer"' in "".join(out) or p.poll() is not None, 120)
                self.assertIn('"offer"', "".join(out), read(err_path)[-2000:])
                poller.wait_rounds(2)
                p.stdin.write(refusal + "\n")
                p.stdin.close()
                p.wait(120)
                reader.join(60)
                poller.stop()
                r = subprocess.CompletedProcess(p.args, p.returncode, "".join(out), read(err_path))
                line = one_line(self, r, 1, "refused: close_reason 12")
                self.assertIn("session table is full", line)
                self.assertIn('"event": "done"', r.stdout)  # the summary still comes
                self.assertEqual(os.listdir(scratch), [])
                self.assertEqual(os.listdir(home), [])
                self.assertEqual(poller.listeners, {}, poller.answers)
                if kind == "browser":  # its profile folder was its owner's alone
                    self.assertTrue(poller.folders, "the poller saw no profile folder")
                    self.assertEqual(set(poller.folders.values()), {0o700}, poller.folders)

    def test_ctrl_c_while_the_browser_comes_up(self):
        # A browser that never answers on its DevTools pipe: the viewer waits for it until Ctrl-C, which
        # cuts the view short (130, a summary without an error) and ends the browser's session.
        scratch = tempfile.mkdtemp(dir=self.tmp)
        mark = os.path.join(self.tmp, "browser-started")
        browser = os.path.join(self.tmp, "slow-browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\necho $$ > %s\nexec sleep 600\n' % mark)
        os.chmod(browser, 0o755)
        p = subprocess.Popen([PHONE, "browser", "--lines", "--chromium", browser, "--dev", "vdev0", "--local-key", KEY,
                              "--p2p-password", "ad000000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(base_env(self.tmp), TMPDIR=scratch),
                             cwd=self.tmp, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(p.kill)
        self.assertTrue(fixture.wait_for(lambda: os.path.exists(mark), 60))
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, err), (130, ""), out)
        summary = json.loads(out.splitlines()[-1])
        self.assertEqual((summary["event"], summary["frames"]), ("done", 0))
        self.assertNotIn("error", summary)
        with open(mark) as f:
            self.assertFalse(os.path.exists("/proc/%s" % f.read().strip()))  # the browser is gone
        self.assertEqual(os.listdir(scratch), [])

    def test_the_browser_profile_goes_on_every_way_out(self):
        # The viewer's ends that skip its orderly close: a second Ctrl-C while that close waits for
        # a browser that does not end on SIGTERM, the terminal hung up, and a browser log that
        # cannot be opened (a device of the test's own that opens to no device: root only). A
        # helper of the browser writes into the profile, making it again if it is gone, as
        # Chromium's do while they live. Nothing is left in the temporary folder, and nothing of
        # the browser runs on.
        browser = os.path.join(self.tmp, "stubborn-browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\ntrap "" TERM\nfor a; do case $a in --user-data-dir=*) dir=${a#*=};; esac; done\n'
                    'echo $$ > "$MARK"\n'
                    '(while :; do mkdir -p "$dir" && touch "$dir/helper"; sleep 0.02; done) &\n'
                    'exec sleep 600\n')
        os.chmod(browser, 0o755)
        argv = [PHONE, "browser", "--lines", "--chromium", browser, "--dev", "vdev0", "--local-key", KEY,
                "--p2p-password", "ad000000"]
        ways = [("second Ctrl-C", [signal.SIGINT, signal.SIGINT], []), ("hang-up", [signal.SIGHUP], [])]
        if os.geteuid() == 0:
            no_device = os.path.join(self.tmp, "chromium.log")
            os.mknod(no_device, 0o600 | stat.S_IFCHR, os.makedev(0, 0))
            ways.append(("log", [], ["--browser-log", no_device]))
        for name, signals, extra in ways:
            with self.subTest(way=name):
                scratch = tempfile.mkdtemp(dir=self.tmp)
                mark = os.path.join(self.tmp, "browser-pid")
                if os.path.exists(mark):
                    os.remove(mark)
                p = subprocess.Popen(argv + extra, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, cwd=self.tmp,
                                     env=dict(base_env(self.tmp), TMPDIR=scratch, MARK=mark),
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                if signals:
                    self.assertTrue(fixture.wait_for(lambda: os.path.exists(mark) and os.path.getsize(mark), 60))
                    with open(mark) as f:
                        group = int(f.read())
                    self.addCleanup(lambda g=group: subprocess.run(["pkill", "-KILL", "-g", str(g)]))
                    for n, sig in enumerate(signals):
                        p.send_signal(sig)
                        if n == 0 and len(signals) > 1:
                            # The view's summary: the viewer now closes, waiting on the browser.
                            self.assertTrue(any('"done"' in line for line in iter(p.stdout.readline, "")))
                out, err = p.communicate(timeout=60)
                if signals:
                    self.assertEqual((p.returncode, err), (130, ""), out)
                    self.assertTrue(fixture.wait_for(lambda: subprocess.run(["pgrep", "-g", str(group)],
                                                                            capture_output=True).returncode, 10),
                                    "the browser's session runs on")
                else:
                    one_line(self, subprocess.CompletedProcess(argv, p.returncode, out, err), 1,
                             "chromium.log: no such device or address")
                time.sleep(0.2)  # a helper left would make the profile again meanwhile
                self.assertEqual(os.listdir(scratch), [])

    def test_ctrl_c_while_the_command_loads(self):
        # A Ctrl-C while Python loads the command's modules (a few hundred milliseconds) ends it as
        # one later does: no traceback. An early one ends the shell before Python starts, a late one
        # Python's own exit (killed by SIGINT); without a double the command ends by itself (1).
        for delay in (0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5):
            with self.subTest(delay=delay):
                p = subprocess.Popen([PHONE, "live", "--secs", "5"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=base_env(self.tmp), cwd=self.tmp,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                time.sleep(delay)
                p.send_signal(signal.SIGINT)
                out, err = p.communicate(timeout=60)
                self.assertNotIn("Traceback", err)
                self.assertIn(p.returncode, (130, 1, -signal.SIGINT), err)

    def test_a_live_view_without_a_picture_fails_and_saves_nothing(self):
        """A door that takes the live start and sends no picture (as one did once right after its
        double restarted with a new CA): live ends with status 1 and one line, its summary says 0
        frames, and --out and --audio in a folder others may write (as /tmp), whose missing names
        the look held with empty files of the owner's, are left as they were: nothing there."""
        door = ("import sys, types\nsys.path.insert(0, %r)\nimport p2p_phone, phone_cli\n"
                "class Door:\n"
                "    def __init__(self, args):\n"
                "        self.link = types.SimpleNamespace(streams={1: bytearray(), 2: bytearray()}, times={},\n"
                "                                          closed=None, bad_datagrams=0)\n"
                "    async def open(self):\n        pass\n"
                "    async def command(self, cmd, words=(), op=0, wait=None, answers=1):\n"
                "        return 1, [({'reqId': 1}, [0, 3])]\n"
                "    async def close(self):\n        pass\n"
                "p2p_phone.Session = Door\nphone_cli.run(p2p_phone.main, 'scripts/phone live')\n"
                % os.path.join(TOP, "sim", "phone"))
        sticky = tempfile.mkdtemp(dir=self.tmp)
        os.chmod(sticky, 0o1777)
        argv = ["-c", door, "live", "--secs", "0.5", "--count-only", "--out", os.path.join(sticky, "door.h264"),
                "--audio", os.path.join(sticky, "door.pcm"), "--dev", "vdev0", "--local-key", KEY, "--p2p-password",
                "ad000000", "--mqtt-port", "1", "--stun", "127.0.0.1:3478"]
        self.check(argv, 1, "scripts/phone live: the door sent no picture in 0.5 s after it took the live start: "
                            "nothing was saved", prefix=[PY])
        self.assertEqual(os.listdir(sticky), [])

    def test_a_hang_up_or_sigterm_before_the_session_lets_go_of_its_names(self):
        """SIGTERM or SIGHUP while live still asks a double that does not answer, its --out looked
        at and held in a folder others may write (as /tmp): it ends as a Ctrl-C does (130), and
        the empty file that held the name goes with it."""
        state = os.path.join(self.tmp, "silent-double")
        os.makedirs(state, exist_ok=True)
        with open(os.path.join(state, "double.json"), "w") as f:
            json.dump({"ctl_port": self.silent_tcp.getsockname()[1], "mqtt_port": closed_port()}, f)
        fixture.control.make_secret(state)
        sticky = tempfile.mkdtemp(dir=self.tmp)
        os.chmod(sticky, 0o1777)
        out = os.path.join(sticky, "door.h264")
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                p = subprocess.Popen([PHONE, "live", "--out", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=dict(base_env(self.tmp), GW_RUN_STATE=state), cwd=self.tmp)
                self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                # The name is held from the look on, and the double is asked after it.
                self.assertTrue(fixture.wait_for(lambda: os.path.exists(out) or p.poll() is not None, 60, 0.01))
                self.assertIsNone(p.poll())
                p.send_signal(sig)
                _, err = p.communicate(timeout=60)
                self.assertEqual((p.returncode, err), (130, ""))
                self.assertEqual(os.listdir(sticky), [])

    def test_unexpected_error_is_a_line_and_its_traceback_on_request(self):
        code = ("import sys; sys.path.insert(0, %r); import phone_cli; phone_cli.run(lambda: {}['x'], 'scripts/phone x')"
                % os.path.join(TOP, "sim", "phone"))
        line = self.check(["/usr/bin/python3", "-c", code], 1, "unexpected KeyError")
        self.assertIn("GW_PHONE_DEBUG=1", line)
        r = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True,
                           env=dict(base_env(self.tmp), GW_PHONE_DEBUG="1"), timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Traceback", r.stderr)


class BadValues(unittest.TestCase):
    """Every board and phone command refuses a value it cannot use: one line naming it, exit 2,
    before anything is sent. The phone's rows run beside a double whose ports refuse (a command that
    went out first would end with 1); the board's beside a socket that records what reaches it."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="gw_values_")
        cls.stale = stale_double(cls.tmp)
        cls.token = token_file(cls.tmp)
        cls.server, cls.received = recording_board(os.path.join(cls.tmp, "root"))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def refused(self, argv, words, secret=None, settings=None):
        env = dict(base_env(self.tmp), GW_RUN_STATE=self.stale, **(settings or {}))
        progress(argv)
        r = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=self.tmp, timeout=60,
                           stdin=subprocess.DEVNULL)
        line = one_line(self, r, 2, words)
        if secret:
            self.assertNotIn(secret, line)

    def test_board(self):
        token = ["--token-file", self.token]
        rows = [
            # A press whose time did not read held the button until the next release.
            (["press", "door1", "abc"], "'abc' is not a time held in ms"),
            (["press", "door1", "-1"], "'-1' is not a time held in ms"),
            (["press", "key", "600001"], "'600001'"),
            (["press", "door3"], "'door3' is not door1, door2 or key"),
            (["press"], "door1, door2 or key is missing"),
            (["release", "door1", "300"], "'300' is not a word this command takes"),
            (["outputs", "now"], "'now'"),
            (["state", "now"], "'now'"),
            (["events", "now"], "'now'"),
            (["adc", "1024"], "'1024' is not an ADC reading"),
            (["bus", "send", "02", "1"], "is not bytes in hex"),
            (["bus", "frob"], "'frob' is not send, sent or clear"),
            (["rx", "lock", "abc"], "'abc' is not 0 or 1"),
            (["rx", "format", "4"], "'4' is not a resolution"),
            (["rx", "format", "2", "24"], "'24' is not a frame rate"),
            (["rx", "format", "2", "30", "7"], "'7' is not a sub-format"),
            (["query", "frob"], "'frob' is not cloud"),
            (["sd", "insert", "foo"], "'foo' is not \"ro\""),
            (["sd", "free", "12abc"], "'12abc' is not a free space"),
            (["sd", "days", "202613"], "'202613' is not a month (YYYYMM)"),
            (["sd", "files", "20260230"], "'20260230' is not a day (YYYYMMDD)"),
            (["sd", "play", "20261399", "120000"], "'20261399' is not a day (YYYYMMDD)"),
            (["sd", "play", "20261214", "126000"], "'126000' is not a time of day (HHMMSS)"),
            (["sd", "play", "20261214", "120000", "soon"], "'soon' is not seconds into the recording"),
            (["sd", "stop", "now"], "'now'"),
            (["sd", "frob"], "'frob' is not an sd command"),
            (["provision", "home", "-"], "no binding token at"),
            (["provision", "home", "-", "AY12"], "a binding token is 14 letters and digits and never a word"),
            (["provision", "x" * 33, "-"] + token, "is not an SSID (1 to 32 bytes)"),
            (["scene", "people", "0"], "'0' is not a length in seconds"),
            (["scene", "people", "8", "1281x720"], "'1281x720' is not a picture size"),
            (["scene", "people", "8", "1280x720", "0"], "'0' is not a frame rate"),
            (["scene", "frob"], "'frob' is not people or empty"),
            (["scene", "empty", "now"], "'now'"),
            (["wifi", "ap", "add", "office", "-", "channel", "20"], "'20' is not a channel (1-14 or 36-165)"),
            (["wifi", "ap", "add", "office", "-", "quality", "5/3"], "'5/3' is not a quality"),
            (["wifi", "ap", "add", "office", "-", "bssid", "1:2"], "'1:2' is not a BSSID"),
            (["wifi", "ap", "del"], "an SSID is missing"),
            (["wifi", "module", "12345"], "'12345' is not a USB id"),
            (["wifi", "frob"], "'frob' is not state, ap or module"),
            (["eth", "yank"], "'yank' is not unplug or plug: eth unplug|plug"),
            (["frobnicate"], "no command 'frobnicate'"),
        ]
        for args, words in rows:
            with self.subTest(cmd=" ".join(args)[:60]):
                self.refused([BOARD] + args, words)
        # Secrets are counted, never echoed.
        self.refused([BOARD, "provision", "home", "p" * 65] + token, "at most 64", secret="p" * 65)
        self.refused([BOARD, "wifi", "ap", "add", "office", "short-1"], "8 to 63", secret="short-1")
        # The unknown command's list has every command, the one the tool does itself among them;
        # the cable's usage is its own.
        r = subprocess.run([BOARD, "frobnicate"], capture_output=True, text=True, env=base_env(self.tmp))
        self.assertIn("scene", r.stderr)
        r = subprocess.run([BOARD, "eth", "yank"], capture_output=True, text=True, env=base_env(self.tmp))
        self.assertNotIn("wifi", r.stderr)
        self.assertEqual(self.received, [])
        # What it can use goes out as it was given (a press with a time asks to be answered at its end).
        r = subprocess.run([BOARD, "press", "door1", "300"], capture_output=True, text=True, env=base_env(self.tmp))
        self.assertEqual((r.returncode, r.stdout, self.received), (0, "ok\n", ["press door1 300 wait\n"]))

    def test_phone(self):
        token, n33, p65 = ["--token-file", self.token], "x" * 33, "p" * 65
        rows = [
            (["notifications", "--count", "-1"], "'-1' is not a count"),
            (["notifications", "--count", "x"], "'x' is not a count"),
            (["notifications", "--timeout", "-5"], "'-5' is not a time in seconds"),
            (["dp", "106", "7"], "data point 106 is one of 0, 1, 2, not '7'"),
            (["dp", "147", "-5"], "data point 147 is a number from 0 to 1000000"),
            (["dp", "999", "true"], "'999' is not a data point"),
            (["dp", "148", "true", "--wait", "-1"], "'-1' is not a time in seconds"),
            (["query", "0"], "'0' is not a data point"),
            (["query", "256"], "'256' is not a data point"),
            (["live", "--secs", "0"], "'0' is not a time in seconds (more than 0)"),
            (["live", "--secs", "nan"], "'nan' is not a time in seconds"),
            (["live", "--timeout", "-1"], "'-1' is not a time in seconds"),
            (["live", "--zone-offset", "99999"], "'99999' is not a zone offset"),
            (["live", "--stun", "localhost:3478"], "is not a numeric IP:PORT"),
            (["live", "--lan", ":6668"], "is not HOST[:PORT]"),
            (["talk", "tone.wav", "--secs", "-1"], "'-1' is not a time in seconds (0 or more)"),
            (["talk", "tone.wav", "--hold", "-1"], "'-1' is not a time in seconds (0 or more)"),
            (["playback", "--secs", "0"], "'0' is not a time in seconds"),
            (["playback", "--date", "2026-02-30"], "'2026-02-30' is not a day"),
            (["download", "--secs", "-1"], "'-1' is not a time in seconds"),
            (["view", "--frames", "0"], "'0' is not a frame count"),
            (["view", "--timeout", "0"], "'0' is not a time in seconds"),
            (["view", "--tone-hz", "0"], "'0' is not a tone"),
            (["view", "--stun", "stun.example:3478"], "is not a numeric IP:PORT"),
            (["view", "--turn", "127.0.0.1:3478"], "a TURN server is IP:PORT:USER:PASSWORD"),
            # A view of the picture alone has no sound to wait for.
            (["view", "--hear-seconds", "2"], "--hear-seconds waits for the door's sound"),
            (["view", "--audio-out", "x.wav"], "--audio-out saves the door's sound, which it sends only to a view "
                                               "that asks for it: add --av"),
            (["browser", "--frames", "-1"], "'-1' is not a frame count"),
            (["lan", "--port", "0", "heartbeat"], "'0' is not a port"),
            (["lan", "--host", "127.0.0.1:port", "heartbeat"], "is not HOST[:PORT]"),
            (["lan", "--local-key", "short", "heartbeat"], "16 characters"),
            (["lan", "discover", "--seconds", "0"], "'0' is not a time in seconds"),
            (["lan", "--host", "127.0.0.1", "dp", "abc=true"], "'abc' is not a data point"),
            (["lan", "--host", "127.0.0.1", "dp", "106=9"], "data point 106 is one of 0, 1, 2, not '9'"),
            (["lan", "--host", "127.0.0.1", "query-dp", "0"], "'0' is not a data point"),
            (["lan", "--host", "127.0.0.1", "bind", "short"], "a binding token is 14 letters and digits"),
            (["lan", "--host", "127.0.0.1", "router", n33], "is not a network name (1 to 32 bytes)"),
            (["lan", "--host", "127.0.0.1", "watch", "--seconds", "-1"], "'-1' is not a time in seconds"),
            (["lan", "--host", "127.0.0.1", "signal", "{}", "--seconds", "0"], "'0' is not a time in seconds"),
            (["provision", "ap", "--ssid", ""] + token, "'' is not a network name"),
            (["provision", "ap", "--ssid", "home", "--token", "AY12"], "a binding token is 14 letters and digits"),
            (["provision", "ap", "--ssid", "home", "--port", "0"] + token, "'0' is not a port"),
            (["provision", "ap", "--ssid", "home", "--wait", "-1"] + token, "'-1' is not a time in seconds"),
            (["provision", "ap", "--ssid", "home", "--wait", "inf"] + token, "'inf' is not a time in seconds"),
            (["provision", "smart", "ez", "--ssid", "home", "--channel", "15", "-o", "x.pcap"],
             "'15' is not a 2.4 GHz channel"),
            (["provision", "smart", "ez", "--ssid", "home", "--loss", "1.5", "-o", "x.pcap"], "'1.5' is not a share"),
            (["provision", "smart", "ez", "--ssid", "home", "--rounds", "0", "-o", "x.pcap"], "'0' is not a count"),
            (["provision", "smart", "airkiss", "--ssid", "home", "--random-byte", "256", "-o", "x.pcap"],
             "'256' is not a byte"),
            (["cloud-record", "fetch", "--start", "-5"], "'-5' is not a start time"),
        ]
        for args, words in rows:
            with self.subTest(cmd=" ".join(args)[:60]):
                self.refused([PHONE] + args, words)
        # A password is counted, never echoed.
        self.refused([PHONE, "provision", "ap", "--ssid", "home", "--password", p65] + token, "at most 64",
                     secret=p65)
        self.refused([PHONE, "lan", "--host", "127.0.0.1", "router", "home", p65], "at most 64", secret=p65)
        for name in ("x.pcap", "x.wav"):
            self.assertFalse(os.path.exists(os.path.join(self.tmp, name)), name)
        # A sound talk cannot read, and the device's keys from a file or standard input that hold
        # none (a short key counted, not echoed) or two readers of standard input, are refused before
        # the double is asked (it would refuse the connection: status 1).
        short, empty = os.path.join(self.tmp, "short-key"), os.path.join(self.tmp, "empty")
        for path, text in ((short, "k3y-5\n"), (empty, "\n")):
            with open(path, "w") as f:
                f.write(text)
        rows = [
            (["talk", "/nonexistent.wav"], "/nonexistent.wav: no such file", None),
            (["live", "--local-key-file", "/nonexistent"], "no local key at /nonexistent: no such file", None),
            (["lan", "--host", "127.0.0.1", "--local-key-file", short, "heartbeat"],
             "%s: a local key has 16 characters, this one has 5" % short, "k3y-5"),
            (["view", "--p2p-password-file", empty], "holds no P2P password on its first line", None),
            (["playback", "--local-key-stdin"], "no local key on standard input", None),
            (["live", "--local-key-stdin", "--p2p-password-stdin"],
             "--local-key-stdin and --p2p-password-stdin read standard input", None),
            (["lan", "--host", "127.0.0.1", "--local-key-stdin", "router", "home", "--password-stdin"],
             "--local-key-stdin and --password-stdin read standard input", None),
            (["live", "--local-key", "k3y-5"], "a local key has 16 characters, this one has 5", "k3y-5"),
        ]
        for args, words, secret in rows:
            with self.subTest(cmd=" ".join(args)[:60]):
                self.refused([PHONE] + args, words, secret=secret)
        # A port setting that is not a port is named as a bad value, whatever command meets it.
        given = ["--dev", "vdev0", "--local-key", KEY, "--p2p-password", "ad000000", "--mqtt-port", "1"]
        for name, args in (("GW_LAN_TCP_PORT", ["lan", "--host", "127.0.0.1", "heartbeat"]),
                           ("GW_LAN_DISC_PORT", ["lan", "discover"]),
                           ("GW_LAN_AP_PORT", ["provision", "ap", "--ssid", "home"] + token),
                           ("GW_LAN_TCP_PORT", ["live", "--lan", "127.0.0.1"] + given)):
            with self.subTest(setting=name, cmd=args[0]):
                self.refused([PHONE] + args, name + "='x1' is not a port", settings={name: "x1"})

    def test_words_and_places_no_command_takes(self):
        """An option is taken only as it is spelled: a word that begins one (view's --audio, once
        taken for --audio-out) is unknown, in a command or a subcommand. The gateway's LAN control
        is IPv4 alone: an IPv6 address is refused at once. A folder to save in that is a file, a
        fifo or a device is no folder, whatever its mode: no advice about the mode."""
        plain, fifo = os.path.join(self.tmp, "plain"), os.path.join(self.tmp, "fifo")
        with open(plain, "w"):
            pass
        os.mkfifo(fifo)
        token, key = ["--token-file", self.token], ["--local-key-file", self.token]
        rows = [
            (["view", "--audio", "x.wav"], "unrecognized arguments: --audio x.wav"),
            (["live", "--sec", "3"], "unrecognized arguments: --sec 3"),
            (["dp", "148", "true", "--wai", "1"], "unrecognized arguments: --wai"),
            (["notifications", "--cou", "1"], "unrecognized arguments: --cou 1"),
            (["cloud-record", "fetch", "--st", "5"], "unrecognized arguments: --st 5"),
            (["provision", "ap", "--ssid", "home", "--pl"] + token, "unrecognized arguments: --pl"),
            (["lan", "--host", "127.0.0.1", "--local-key-f=" + self.token, "heartbeat"],
             "unrecognized arguments: --local-key-f="),
            (["lan", "--host", "127.0.0.1", "watch", "--sec", "1"], "lan watch: unrecognized arguments: --sec 1"),
            # The word it does not know, not the address after it taken for the command.
            (["lan", "--ho", "127.0.0.1", "discover"], "lan: unrecognized arguments: --ho ("),
            (["lan", "--host", "::1", "heartbeat"], "'::1' is an IPv6 address: the gateway's LAN control takes IPv4"),
            (["lan", "--host", "[::1]:6668"] + key + ["bind"] + token, "'[::1]:6668' is an IPv6 address"),
            (["lan", "--host", "[gateway]:6668", "heartbeat"], "is not HOST[:PORT]"),
            (["live", "--lan", "[::1]:6668"], "'[::1]:6668' is an IPv6 address"),
            (["cloud-record", "fetch", "--out", plain], "--out %s is a regular file, not a folder" % plain),
            (["cloud-record", "fetch", "--out", fifo], "--out %s is a fifo, not a folder" % fifo),
            (["cloud-record", "fetch", "--out", os.devnull], "--out /dev/null is a character device, not a folder"),
            (["cloud-record", "fetch", "--out", plain + "/in"], "%s (above %s/in) is not a folder" % (plain, plain)),
            (["notifications", "--out", plain], "--out %s is a regular file, not a folder" % plain),
        ]
        for args, words in rows:
            with self.subTest(cmd=" ".join(args)[:60]):
                self.refused([PHONE] + args, words, secret="chmod")

    def test_tools_under_sim_and_bench(self):
        """Every tool under sim/ and bench/ takes an option only as it is spelled, and refuses a
        word it does not know, or a command line it cannot use, in one line with status 2 (before
        anything starts): a word that begins an option, also where argparse would blame what
        follows it (a value taken for a positional, a required option)."""
        d = os.path.join(self.tmp, "nothing-here")
        rows = [
            ("sim/bus/bus_peer.py", ["listen", "--ro", d], "bus_peer.py listen: unrecognized arguments: --ro"),
            ("sim/bus/bus_peer.py", ["--ro", d, "listen"], "bus_peer.py: unrecognized arguments: --ro ("),
            ("sim/net/netlab.py", ["up", "x", "--di", d], "netlab.py up: unrecognized arguments: --di ("),
            ("sim/wifi/air.py", ["make", "--beac", "x", d], "air.py make: unrecognized arguments: --beac"),
            ("sim/media_gw/media_gw.py", ["--di", d], "media_gw.py: unrecognized arguments: --di ("),
            ("sim/relay/relay.py", ["serve", "--cred", "u:p"], "relay.py serve: unrecognized arguments: --cred ("),
            ("sim/media_slice/slice_reader.py", ["--ke", "00", "summary", d],
             "slice_reader.py: unrecognized arguments: --ke ("),
            ("sim/media_slice/cloud_group.py", ["--vid", d, "00", d], "cloud_group.py: unrecognized arguments: --vid ("),
            ("sim/cloud/mqtt/mqtt_double.py", ["--di", d], "mqtt_double.py: unrecognized arguments: --di ("),
            ("sim/cloud/visitor/message.py", ["--vid", d, "m", "00"], "message.py: unrecognized arguments: --vid"),
            ("sim/cloud/device_conf.py", [d, "--mak"], "device_conf.py: unrecognized arguments: --mak ("),
            ("sim/cloud/run_ports.py", [d, "--la"], "run_ports.py: unrecognized arguments: --la ("),
            ("sim/cloud/double.py", ["--di", d], "double.py: unrecognized arguments: --di ("),
            ("sim/cloud/double.py", ["--dir", d, "--port", "x"], "double.py: argument --port: invalid int value: 'x'"),
            ("sim/cloud/control.py", ["own-fold", d, "x"], "usage: control.py own-folder DIR GIVE"),
            ("sim/cloud/binding_tokens.py", ["--region"], "binding_tokens.py: takes no argument, not '--region'"),
            ("sim/kvs/kvs_file.py", ["read", d, "--ke", "00"], "kvs_file.py: usage: kvs_file.py read DIR"),
            ("sim/kvs/kvs_file.py", ["read", d, "--key", "zz"], "kvs_file.py: 'zz' is not a key in hex"),
            ("sim/phone/p2p_transfer.py", ["vid", d, d], "p2p_transfer.py: usage: p2p_transfer.py video|audio"),
            ("bench/door_press.py", ["--ga=x"], "door_press.py: unrecognized arguments: --ga=x ("),
            ("bench/door_press.py", ["--ga", "x"], "door_press.py: unrecognized arguments: --ga ("),
            ("bench/figures.py", [d, "--ru", "x"], "figures.py: unrecognized arguments: --ru x ("),
            ("bench/lab_start.py", ["--ru", "x"], "lab_start.py: unrecognized arguments: --ru x ("),
            ("bench/phone_viewers.py", [d, "--view", "x"], "phone_viewers.py: unrecognized arguments: --view x ("),
            ("bench/soak_sessions.py", [d, "--pho", "x"], "soak_sessions.py: unrecognized arguments: --pho x ("),
            ("bench/talk_gaps.py", [d, "--ru", "x"], "talk_gaps.py: unrecognized arguments: --ru x ("),
            ("bench/ring_soak.py", [d, "--ring", "x"], "ring_soak.py: unrecognized arguments: --ring x ("),
        ] + [("bench/%s.py" % b, [d], "%s.py: %s is not an executable file" % (b, d))
             for b in ("figures", "phone_viewers", "soak_sessions", "talk_gaps", "ring_soak")]
        for tool, args, words in rows:
            with self.subTest(cmd=" ".join([tool] + args)[:80]):
                self.refused([PY, os.path.join(TOP, tool)] + args, words)
        self.assertFalse(os.path.exists(d))


class Stops(unittest.TestCase):
    """Ctrl-C ends a waiting command with 130 and nothing on standard error, and so does a reader
    that went with 141, against the real double (a device of the test's own in its record, no
    gateway); what the phone saves stays with the device root."""

    def phone_env(self):
        """The environment of a phone whose double is a real one, with the device vdevstops."""
        run = fixture.GatewayRun("/nonexistent", "gw_stops_")
        self.addCleanup(run.close)
        state = os.path.join(run.top, "phone-state")
        os.makedirs(state)
        shutil.copy(os.path.join(run.cloud, "double.json"), state)
        with open(os.path.join(state, "state.json"), "w") as f:
            json.dump({"activated": {"vdevstops": {"localKey": KEY, "p2pPassword": "ad000000"}}}, f)
        return dict(base_env(run.top), GW_RUN_STATE=state)

    def test_a_reader_that_goes_ends_watch(self):
        # No report comes (there is no gateway): watch ends on its reader alone, at once or once it
        # watches (`| head -1`), not at a report that may be hours away.
        env = self.phone_env()
        banner = "watching vdevstops (Ctrl-C ends)\n"
        for watching in (False, True):
            with self.subTest(watching=watching):
                p = subprocess.Popen([PHONE, "watch"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env, stdin=subprocess.DEVNULL)
                self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                said = first_line(p.stderr) if watching else ""
                p.stdout.close()
                gone = time.monotonic()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    self.fail("watch still runs 30 s after its reader went")
                self.assertEqual(p.returncode, 141)
                self.assertIn(said + p.stderr.read(), ("", banner))
                if watching:  # it was waiting for a report: within about a second (room for a loaded machine)
                    self.assertLess(time.monotonic() - gone, 10)

    def test_ctrl_c_is_130(self):
        # Their banner is on standard error: standard output is what they watch for alone.
        env = self.phone_env()
        for argv, ready in (([PHONE, "watch"], "watching vdevstops"),
                            ([PHONE, "notifications"], "watching notifications")):
            with self.subTest(cmd=argv[1]):
                p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                first = first_line(p.stderr)
                self.assertIn(ready, first)
                p.send_signal(signal.SIGINT)
                out, err = p.communicate(timeout=30)
                self.assertEqual((p.returncode, out, err), (130, "", ""), first)

    def test_ctrl_c_while_the_root_is_looked_at(self):
        # The first thing each command does is look at the way to its root (a Python program): a
        # Ctrl-C then, as in every other moment, ends it with the signal's status and no traceback.
        env = self.phone_env()
        for argv in ([PHONE, "query", "148"], [BOARD, "outputs"]):
            with self.subTest(cmd=argv[1]):
                for _ in range(20):  # until the Ctrl-C came while the look ran
                    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                         stdin=subprocess.DEVNULL, start_new_session=True,
                                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                    looking = wait_for_group_member(p, ("control.py", "way"))
                    if looking:
                        os.killpg(p.pid, signal.SIGINT)
                    out, err = p.communicate(timeout=30)
                    if looking:
                        break
                else:
                    self.fail("never saw the look at the root run")
                self.assertNotIn("Traceback", out + err)
                self.assertIn(p.returncode, (130, -signal.SIGINT), err)
        # A Ctrl-C that reached the script only, the moment it started the look, ended it before it
        # read the answer (about 1 in 50 under load): the look, finding nobody to answer, ends quietly.
        tmp = tempfile.mkdtemp(prefix="gw_gone_")
        self.addCleanup(shutil.rmtree, tmp, True)
        for argv in (["way", os.path.join(tmp, "root"), "another GW_ROOT"],
                     ["own-folder", os.path.join(tmp, "made"), "another GW_ROOT"]):
            with self.subTest(gone=argv[0]):
                read_end, write_end = os.pipe()
                os.close(read_end)
                r = subprocess.run([PY, os.path.join(TOP, "sim", "cloud", "control.py")] + argv,
                                   stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60)
                os.close(write_end)
                self.assertEqual((r.returncode, r.stderr), (1, ""))

    def test_pictures_stay_with_the_root(self):
        tmp = tempfile.mkdtemp(prefix="gw_pictures_")
        self.addCleanup(shutil.rmtree, tmp, True)
        picture = b"\xff\xd8picture\xff\xd9"
        env = dict(base_env(tmp), GW_RUN_STATE=alarm_double(self, tmp, picture))  # GW_ROOT is tmp/root
        r = subprocess.run([PHONE, "notifications", "--count", "1", "--timeout", "30"], capture_output=True,
                           text=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        saved = os.path.join(tmp, "root.run", "phone", "alarm1.jpeg")
        # The notification is the first line (`notifications | head -1`), the banner off standard output.
        self.assertIn(saved, r.stdout.splitlines()[0])
        self.assertIn("watching notifications", r.stderr)
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), picture)


def alarm_double(test, tmp, picture):
    """The double's control port as the phone reads notifications, on a loopback port of the test's
    own: one alarm, its picture. Its folder (GW_RUN_STATE), in tmp."""

    class Double(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers["Content-Length"]))
            if self.path == "/notify/events":
                body = {"events": [{"kind": "dp", "dp": 115, "time": time.time() + 60,
                                    "message": {"cmd": "ipc_motion", "files": [["/detect/alarm1.jpeg", ""]]}}]}
            else:
                body = {"found": True, "b64": base64.b64encode(picture).decode()}
            data = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass
    server = http.server.HTTPServer(("127.0.0.1", 0), Double)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    state = os.path.join(tmp, "double")
    os.makedirs(state)
    with open(os.path.join(state, "double.json"), "w") as f:
        json.dump({"ctl_port": server.server_address[1], "ca_pem": "/etc/ssl/certs/ca-certificates.crt"}, f)
    fixture.control.make_secret(state)
    return state


class DoubleAlone(unittest.TestCase):
    """While scripts/run goes on (its run.lock held here, as the run holds it), only its double
    stopped or ended: the phone's line says what to do about the double, not to start scripts/run;
    a command the stopped double took in is said to be sent. The double is one scripts/double
    started again, which the line names by its pid alone. A double with no recorded group says
    so on cloud-record list, as its answer. The real double, a device in its record, no gateway."""

    def setUp(self):
        self.run_ = fixture.GatewayRun("/nonexistent", "gw_double_alone_")
        self.addCleanup(self.run_.close)
        activated_once(self.run_, "vdevalone")
        self.again_with_scripts_double()
        # scripts/run's lock beside its double's folder, held as the run holds it: taken by flock(1),
        # which ends at once, on the run's descriptor; the file names the run.
        lock = open(os.path.join(self.run_.top, "run.lock"), "w")
        self.addCleanup(lock.close)
        subprocess.run(["flock", "-n", str(lock.fileno())], pass_fds=(lock.fileno(),), check=True)
        lock.write("%d\n" % os.getpid())
        lock.flush()
        self.env = dict(base_env(self.run_.top), GW_RUN_STATE=self.run_.cloud)

    def again_with_scripts_double(self):
        """The run's double ended and started again by scripts/double, with the run's options as
        scripts/run keeps them (<run folder>/double/double.args; its --dir is the fixture's folder),
        ending with this test."""
        run = self.run_
        run.stop_double()
        os.makedirs(os.path.join(run.top, "double"))
        fixture.saves.write_private(os.path.join(run.top, "double", "double.args"),
                                      "\0".join(run.double_argv[2:] + ["--exit-with-parent"]) + "\0")
        info = os.path.join(run.cloud, "double.json")
        os.remove(info)
        with open(os.path.join(run.top, "double.err"), "a") as err:
            run.double = subprocess.Popen([os.path.join(TOP, "scripts", "double")], stdout=subprocess.DEVNULL,
                                          stderr=err, env=dict(os.environ, GW_RUN_DIR=run.top),
                                          start_new_session=True)
        self.assertTrue(fixture.wait_for(lambda: os.path.exists(info) and os.path.getsize(info) or
                                         run.double.poll() is not None, 60))
        self.assertIsNone(run.double.poll(), read(os.path.join(run.top, "double.err"))[-2000:])
        with open(info) as f:
            run.info = json.load(f)

    def phone(self, *args):
        progress([PHONE] + list(args))
        return subprocess.run([PHONE] + list(args), capture_output=True, text=True, env=self.env, timeout=120,
                              stdin=subprocess.DEVNULL)

    def test_stopped_then_gone(self):
        r = self.phone("cloud-record", "list")
        self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
        self.assertEqual(len(r.stdout.splitlines()), 1, r.stdout)
        self.assertIn("the double keeps no recorded group yet", r.stdout)
        pid = self.run_.double.pid
        os.kill(pid, signal.SIGSTOP)  # the double alone: its broker goes on
        try:
            for args in (["dp", "148", "true"], ["reset"]):
                with self.subTest(stopped=args[0]):
                    line = one_line(self, self.phone(*args), 1,
                                    "the cloud double (127.0.0.1:%d) did not answer in time: the cloud "
                                    "double (pid %d) is stopped: kill -CONT %d continues it"
                                    % (self.run_.info["ctl_port"], pid, pid))
                    self.assertNotIn("scripts/run's", line)
                    self.assertTrue(line.endswith("; the command was sent to the double and may still be carried "
                                                  "out when the double answers"), line)
        finally:
            os.kill(pid, signal.SIGCONT)
        os.kill(pid, signal.SIGKILL)  # its broker ends with it
        self.run_.double.wait()

        def broker_gone():
            try:
                socket.create_connection(("127.0.0.1", self.run_.info["mqtt_port"]), 5).close()
                return False
            except ConnectionRefusedError:
                return True
        self.assertTrue(fixture.wait_for(broker_gone, 30))
        gone = "scripts/run (pid %d) is running, but its cloud double ended: start it again with scripts/double" % (
            os.getpid())
        for args, peer in ((["dp", "148", "true"], "broker"), (["query", "134", "--wait", "0"], "(127.0.0.1"),
                           (["live", "--secs", "1"], "(127.0.0.1"), (["cloud-record", "list"], "(127.0.0.1")):
            with self.subTest(gone=args[0]):
                line = one_line(self, self.phone(*args), 1, gone)
                self.assertIn("the cloud double%s" % (" " if peer.startswith("(") else "'s ") + peer, line)
                self.assertNotIn("start scripts/run first", line)


class LabGoesAway(unittest.TestCase):
    """scripts/run stopped with a command running in its network lab: the lab's end (a SIGTERM to
    everything in it) is said in one line with exit status 1, as a lost peer; Ctrl-C while the lab
    is up stays 130. The lab and the double as scripts/run has them; no gateway is needed, the
    commands wait for one."""

    def setUp(self):
        try:
            self.run_ = fixture.GatewayRun("/nonexistent", "gw_lab_gone_", lab="pg%d" % (os.getpid() % 100000))
        except fixture.NoLab as e:
            self.skipTest("no network lab here: %s" % e)
        self.addCleanup(self.run_.close)
        # The phone takes the device's keys from the double and enters the lab.
        activated_once(self.run_, "vdevlab")
        self.env = dict(base_env(self.run_.top), GW_RUN_STATE=self.run_.cloud, GW_RUN_LAB=self.run_.lab_dir)

    def start_in(self, role, argv):
        """The command, once it runs in the lab's namespace `role` (scripts/phone enters it itself)."""
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(lambda: p.poll() is None and p.kill())
        ns = "%s-%s" % (self.run_.lab_name, role)
        inside = lambda: str(p.pid) in subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                                                      text=True).stdout.split()
        self.assertTrue(fixture.wait_for(inside, 30), p.poll())
        time.sleep(1.5)  # its session or its listener is up
        return p

    def test_lab_gone_is_a_lost_peer(self):
        live = [PHONE, "live", "--timeout", "60"]
        p = self.start_in("rt", live)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, err), (130, ""), out)

        running = [self.start_in("rt", live), self.start_in("ph", [PHONE, "lan", "discover", "--seconds", "60"])]
        self.run_.lab.send_signal(signal.SIGTERM)  # as scripts/run ends its lab
        for p in running:
            out, err = p.communicate(timeout=30)
            with self.subTest(cmd=p.args[1]):
                one_line(self, subprocess.CompletedProcess(p.args, p.returncode, out, err), 1,
                         "the network lab of scripts/run went away")


    def test_keys_stay_off_the_command_line(self):
        # Entering the lab the phone runs itself again; the keys and the broker's password it took
        # from the double go along, but not where anyone's ps reads them.
        broker_password = fixture.control.read_secret(self.run_.cloud)
        for argv in ([PHONE, "live", "--timeout", "60"], [PHONE, "view", "--timeout", "60"]):
            with self.subTest(cmd=argv[1]):
                p = self.start_in("rt", argv)
                for what in ("cmdline", "environ"):
                    with open("/proc/%d/%s" % (p.pid, what), "rb") as f:
                        shown = f.read()
                    for secret in (KEY, "ad000000", broker_password):
                        self.assertFalse(secret.encode() in shown, "%s in its %s" % (secret, what))
                # Still waiting for the door: inside the lab, without the keys it would have ended at
                # once, the double being out of its reach.
                self.assertIsNone(p.poll())
                p.send_signal(signal.SIGINT)
                out, err = p.communicate(timeout=30)
                self.assertEqual((p.returncode, err), (130, ""), out)


class PasswordOffTheCommandLine(unittest.TestCase):
    """A router password goes to the board and the phone on standard input or at a prompt, never as
    a word that anyone's ps shows: it reaches the gateway as it was typed, is not echoed, and
    nothing typed is no password (exit 2, nothing sent)."""

    PASSWORD = "secret-pass-1"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_password_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = base_env(self.tmp)
        self.token = ["--token-file", token_file(self.tmp)]
        self.board_got, self.ap = board_and_access_point(self, os.path.join(self.tmp, "root"))

    def on_terminal(self, argv):
        """Runs argv on a terminal of its own, types the password at its prompt; (status, what the
        terminal showed)."""
        import fcntl
        import pty
        import select
        import termios
        master, slave = pty.openpty()
        # Its own session, with the terminal as its controlling one: where a prompt is read from.
        p = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=self.env, start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        shown, typed = b"", False
        try:
            while True:
                if not select.select([master], [], [], 60)[0]:
                    self.fail("no prompt: %r" % shown)
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's last user closed it
                    break
                if not chunk:
                    break
                shown += chunk
                if not typed and shown.endswith(b": "):  # its prompt
                    os.write(master, self.PASSWORD.encode() + b"\n")
                    typed = True
            return p.wait(timeout=60), shown.decode(errors="replace")
        finally:
            os.close(master)
            if p.poll() is None:
                p.kill()
                p.wait()

    def provisioned(self):
        """The password of the access-point datagram the phone sent (plain JSON)."""
        frame = self.ap.recv(2048)
        return json.loads(frame[16:-8]).get("passwd")

    def test_piped_in(self):
        provision = [PHONE, "provision", "ap", "--ssid", "office", "--password-stdin", "--plain", "--port",
                     str(self.ap.getsockname()[1]), "--wait", "0"] + self.token
        r = subprocess.run(provision, input=self.PASSWORD + "\n", capture_output=True, text=True, env=self.env,
                           timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.provisioned(), self.PASSWORD)
        r = subprocess.run([BOARD, "provision", "office", "--password-stdin"] + self.token,
                           input=self.PASSWORD + "\n", capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.board_got, ["provision office %s %s\n" % (self.PASSWORD, fixture.TOKEN)])

    def test_asked_for_on_a_terminal(self):
        status, shown = self.on_terminal([PHONE, "provision", "ap", "--ssid", "office", "--password-stdin",
                                          "--plain", "--port", str(self.ap.getsockname()[1]), "--wait", "0"] +
                                         self.token)
        self.assertEqual(status, 0, shown)
        self.assertIn("Router password: ", shown)
        self.assertEqual(self.provisioned(), self.PASSWORD)
        status, shown2 = self.on_terminal([BOARD, "wifi", "ap", "add", "office", "--password-stdin", "channel", "11"])
        self.assertEqual(status, 0, shown2)
        self.assertIn("Passphrase: ", shown2)
        self.assertEqual(self.board_got, ["wifi ap add office %s channel 11\n" % self.PASSWORD])
        self.assertNotIn(self.PASSWORD, shown + shown2)  # not echoed

    def test_nothing_typed_is_no_password(self):
        for argv, words in (([PHONE, "provision", "ap", "--ssid", "office", "--password-stdin", "--port",
                              str(self.ap.getsockname()[1])] + self.token, "no router password"),
                            ([PHONE, "lan", "--host", "127.0.0.1:%d" % closed_port(), "router", "office",
                              "--password-stdin"], "no router password"),
                            ([BOARD, "provision", "office", "--password-stdin"] + self.token, "no password")):
            with self.subTest(cmd=" ".join(argv[1:3])):
                r = subprocess.run(argv, input="\n", capture_output=True, text=True, env=self.env, timeout=60)
                one_line(self, r, 2, words)
        self.assertEqual(self.board_got, [])
        self.ap.settimeout(0.5)
        self.assertRaises(socket.timeout, self.ap.recv, 2048)


class CommandLines:
    """Polls every process's command line (/proc/*/cmdline, what ps shows) while it runs: which
    held the secret, and whether the process pid was seen once it ran Python (its last exec)."""

    def __init__(self, secret, pid):
        self.secret, self.pid = secret.encode(), pid
        self.held, self.seen = [], threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def poll(self):
        while not self.stop.is_set():
            for d in os.listdir("/proc"):
                if not d.isdigit():
                    continue
                try:
                    with open("/proc/%s/cmdline" % d, "rb") as f:
                        line = f.read()
                    if int(d) == self.pid and b".py\0" in line:
                        with open("/proc/%s/environ" % d, "rb") as f:
                            line += b" environ: " + f.read()
                        self.seen.set()
                except OSError:
                    continue
                if self.secret in line:
                    self.held.append(line.replace(b"\0", b" ").decode(errors="replace"))
            self.stop.wait(0.002)

    def done(self):
        self.stop.set()
        self.thread.join()
        return self.held


class TokenOffTheCommandLine(unittest.TestCase):
    """The binding token goes to the board and to the phone's access-point and smart provisioning
    from scripts/run's double's file, from a file named or from standard input, never as a word
    that anyone's ps shows: polled while each command runs (held at its read of standard input
    until its command line has been seen), no process's command line holds it, and the gateway's
    socket, the access point's datagram and the capture each get it. One given as a word is
    refused, unseen, and nothing is sent."""

    PASSWORD = "secret-pass-1"

    def setUp(self):
        import secrets
        self.tmp = tempfile.mkdtemp(prefix="gw_token_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # As scripts/run leaves it for the root tmp/root: the double's folder is tmp/root.run/double.
        self.env = base_env(self.tmp)
        del self.env["GW_RUN_STATE"]
        # Tokens of this test alone: another test's run may show the usual one on a command line.
        self.run_token = "AY" + secrets.token_hex(6)
        self.file_token = "AZ" + secrets.token_hex(6)
        self.typed_token = "BY" + secrets.token_hex(6)
        double = os.path.join(self.tmp, "root.run", "double")
        os.makedirs(double)
        self.token_file = os.path.join(self.tmp, "token-file")
        for path, token in ((os.path.join(double, "token"), self.run_token), (self.token_file, self.file_token)):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(token + "\n")
        self.board_got, self.ap = board_and_access_point(self, os.path.join(self.tmp, "root"))

    def watched(self, argv, typed, token):
        """Runs argv, types `typed` once its command line has been seen, and checks that no command
        line held the token meanwhile; its standard output."""
        progress(argv)
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=self.env, cwd=self.tmp)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        watch = CommandLines(token, p.pid)
        seen = fixture.wait_for(lambda: watch.seen.is_set() or p.poll() is not None, 60, 0.01)
        out, err = p.communicate(typed + "\n", timeout=60)
        self.assertEqual(watch.done(), [])
        self.assertTrue(seen and watch.seen.is_set(), "its command line was never seen: %s" % err[-2000:])
        self.assertEqual((p.returncode, err), (0, ""), out)
        return out

    @staticmethod
    def ez_token(pcap):
        """The binding token of an EZ capture: its item 1's bytes, two in each group address."""
        from scapy.layers.dot11 import Dot11
        from scapy.utils import rdpcap
        size, pairs = None, {}
        for pkt in rdpcap(pcap):
            b1, b2, b3 = (int(x, 16) for x in pkt[Dot11].addr3.split(":")[3:])
            if b1 == 32:
                size = b2
            elif 35 <= b1 < 64:
                pairs[b1 - 35] = bytes([b3, b2])
        return b"".join(pairs[i] for i in sorted(pairs))[:size].decode()

    def test_each_road_and_each_way(self):
        ap_port = str(self.ap.getsockname()[1])
        pcap = os.path.join(self.tmp, "ez.pcap")
        # Where the token comes from: (extra words, what is typed: the router password where the token
        # comes from a file, else the token; the token).
        ways = [("the run's double", [], self.run_token),
                ("a file", ["--token-file", self.token_file], self.file_token),
                ("standard input", ["--token-stdin"], self.typed_token)]
        for way, words, token in ways:
            stdin = "--token-stdin" in words
            typed = token if stdin else self.PASSWORD
            password = "-" if stdin else self.PASSWORD
            with self.subTest(road="scripts/board provision", way=way):
                del self.board_got[:]
                out = self.watched([BOARD, "provision", "office", "-" if stdin else "--password-stdin"] + words,
                                   typed, token)
                self.assertEqual((out, self.board_got), ("ok\n", ["provision office %s %s\n" % (password, token)]))
            with self.subTest(road="scripts/phone provision ap", way=way):
                self.watched([PHONE, "provision", "ap", "--ssid", "office", "--plain", "--port", ap_port, "--wait",
                              "0"] + ([] if stdin else ["--password-stdin"]) + words, typed, token)
                sent = json.loads(self.ap.recv(2048)[16:-8])
                self.assertEqual(sent, dict(ssid="office", token=token, **({} if stdin else {"passwd": password})))
                for _ in range(2):
                    self.ap.recv(2048)
            with self.subTest(road="scripts/phone provision smart", way=way):
                self.watched([PHONE, "provision", "smart", "ez", "--ssid", "office", "-o", pcap] +
                             ([] if stdin else ["--password-stdin"]) + words, typed, token)
                self.assertEqual(self.ez_token(pcap), token)

    def test_no_token_no_provisioning(self):
        # No scripts/run double for this root, nothing named: one line, status 2, nothing sent or written.
        env = dict(self.env, GW_ROOT=os.path.join(self.tmp, "other"))
        pcap = os.path.join(self.tmp, "none.pcap")
        bad = os.path.join(self.tmp, "bad-token")
        with open(bad, "w") as f:
            f.write(self.run_token + "5\n")
        ap = ["--port", str(self.ap.getsockname()[1])]
        rows = [
            ([BOARD, "provision", "office", "-"], "no binding token at %s.run/double/token" % env["GW_ROOT"]),
            ([PHONE, "provision", "ap", "--ssid", "office"] + ap, "GW_NO_CLOUD=1"),
            ([PHONE, "provision", "smart", "plen", "--ssid", "office", "-o", pcap], "start scripts/run first"),
            ([BOARD, "provision", "office", "-", "--token-file", bad], "14 letters and digits"),
            ([PHONE, "provision", "ap", "--ssid", "office", "--token-file", bad] + ap, "this one has 15 characters"),
            ([BOARD, "provision", "office", "-", "--token-file"], "a token file is missing"),
            ([BOARD, "provision", "office", "--password-stdin", "--token-stdin"], "both read standard input"),
            ([PHONE, "provision", "ap", "--ssid", "office", "--password-stdin", "--token-stdin"] + ap,
             "both read standard input"),
            # A token given as a word has shown in anyone's ps: refused on every road, and not echoed.
            ([BOARD, "provision", "office", "-", self.run_token], "never a word of the command line"),
            ([PHONE, "provision", "ap", "--ssid", "office", "--token", self.run_token] + ap, "never a word"),
            ([PHONE, "provision", "ap", "--ssid", "office", self.run_token] + ap, "never a word"),
            ([PHONE, "provision", "smart", "airkiss", "--ssid", "office", "--token", self.run_token, "-o", pcap],
             "never a word"),
            ([PHONE, "provision", "smart", "ez", "--ssid", "office", "-o", pcap, self.run_token], "never a word"),
            # A word past the token, or an option the board does not take, is refused without the token.
            ([BOARD, "provision", "office", "-", "--token-file", self.token_file, "now"], "words past the last one"),
            ([BOARD, "provision", "office", "-", "--token", self.run_token], "'--token' is not --token-file"),
        ]
        for argv, words in rows:
            with self.subTest(cmd=" ".join(argv[1:5])):
                progress(argv)
                r = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=self.tmp, timeout=60,
                                   input="x\n")
                self.assertNotIn(self.run_token, one_line(self, r, 2, words))
        self.assertEqual(self.board_got, [])
        self.assertFalse(os.path.exists(pcap))
        self.ap.settimeout(0.5)
        self.assertRaises(socket.timeout, self.ap.recv, 2048)


class HelpAndNoCommand(unittest.TestCase):
    """scripts/board and scripts/phone keep one convention: COMMAND --help (or -h) shows that command
    with exit status 0 and does nothing else; the tool alone is a bad command line: its usage on
    standard error, exit status 2."""

    def test_both_tools(self):
        tmp = tempfile.mkdtemp(prefix="gw_help_")
        self.addCleanup(shutil.rmtree, tmp, True)
        server, got = recording_board(os.path.join(tmp, "root"))
        self.addCleanup(server.close)
        env = base_env(tmp)
        # (argv, status, what standard output starts with, what standard error holds)
        rows = [([BOARD], 2, "", "scripts/board press door1|door2|key"),
                ([PHONE], 2, "", "scripts/phone live"),
                ([BOARD, "--root", os.path.join(tmp, "root")], 2, "", "scripts/board press"),
                ([BOARD, "--help"], 0, "Control of the emulated board", ""),
                ([BOARD, "-h"], 0, "Control of the emulated board", ""),
                ([PHONE, "--help"], 0, "The phone app's stand-in", ""),
                ([PHONE, "-h"], 0, "The phone app's stand-in", ""),
                ([PHONE, "provision", "--help"], 0, "Provisioning as the phone does it", ""),
                ([PHONE, "provision", "ap", "-h"], 0, "usage: scripts/phone provision ap", ""),
                ([PHONE, "dp", "--help"], 0, "usage: scripts/phone dp", ""),
                ([BOARD, "--root", os.path.join(tmp, "root"), "press", "--help"], 0, "usage: scripts/board press", ""),
                ([BOARD, "press", "door1", "-h"], 0, "usage: scripts/board press door1|door2|key [MS]", ""),
                ([BOARD, "wifi", "ap", "add", "--help"], 0, "usage: scripts/board wifi state", ""),
                ([BOARD, "sd", "play", "-h"], 0, "usage: scripts/board sd", ""),
                # Asks for no password and reads no token: nothing is done.
                ([BOARD, "provision", "office", "--password-stdin", "--help"], 0, "usage: scripts/board provision", "")]
        rows += [([BOARD, cmd, "--help"], 0, "usage: scripts/board " + cmd, "")
                 for cmd in ("release", "outputs", "state", "adc", "bus", "rx", "events", "query", "provision",
                             "scene", "eth")]
        for argv, status, out, err in rows:
            with self.subTest(cmd=" ".join(os.path.basename(a) for a in argv[:5])):
                r = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=tmp, timeout=60,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, status, r.stdout[-1000:] + r.stderr[-1000:])
                self.assertTrue(r.stdout.startswith(out), r.stdout[:300])
                if out:
                    self.assertEqual(r.stderr, "")
                    if "usage: scripts/board" in out:  # the command's own lines, not every command's
                        self.assertNotIn("scripts/board eth" if "eth" not in argv else "scripts/board press",
                                         r.stdout)
                else:
                    self.assertIn(err, r.stderr)
        self.assertEqual(got, [])


class TalkGapsBench(unittest.TestCase):
    """The talk-back load driver leaves nothing behind in the temporary folder, even when its
    gateway never starts."""

    def test_nothing_left(self):
        tmp = tempfile.mkdtemp(prefix="gw_talk_gaps_")
        self.addCleanup(shutil.rmtree, tmp, True)
        r = subprocess.run(["/usr/bin/python3", os.path.join(TOP, "bench", "talk_gaps.py"), "/bin/false",
                            "--runs", "0"], capture_output=True, text=True, env=dict(base_env(tmp), TMPDIR=tmp),
                           timeout=120)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual([os.path.relpath(os.path.join(d, f), tmp) for d, _, fs in os.walk(tmp) for f in fs], [],
                         r.stderr[-2000:])


class HelpPages(unittest.TestCase):
    """Every command's help names it as a person types it and says what each option is."""

    PHONE_PAGES = [["view"], ["browser"], ["live"], ["talk"], ["playback"], ["download"], ["provision", "ap"],
                   ["provision", "smart"], ["lan"], ["dp"], ["query"], ["watch"], ["reset"], ["notifications"],
                   ["cloud-record"], ["cloud-record", "fetch"]] + \
        [["lan", c] for c in ("discover", "heartbeat", "query", "dp", "query-dp", "bind", "router", "watch", "signal")]

    @staticmethod
    def undescribed(text):
        """Options and arguments of an argparse page that have no description."""
        lines = text.splitlines()
        missing = []
        section = None
        for i, line in enumerate(lines):
            if re.match(r"^\S.*:$", line):
                section = line
                continue
            m = re.match(r"^  (\S.*?)(?: {2,}(\S.*))?$", line)
            if not m or section not in ("options:", "positional arguments:") or m.group(2):
                continue
            following = lines[i + 1] if i + 1 < len(lines) else ""
            if not re.match(r"^ {4,}\S", following) and m.group(1) not in ("-h, --help",):
                missing.append(m.group(1))
        return missing

    def test_pages(self):
        tmp = tempfile.mkdtemp(prefix="gw_help_pages_")
        try:
            for page in self.PHONE_PAGES:
                with self.subTest(page=" ".join(page)):
                    progress([PHONE] + page + ["--help"])
                    r = subprocess.run([PHONE] + page + ["--help"], capture_output=True, text=True,
                                       env=base_env(tmp), timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    usage = r.stdout.split("\n\n", 1)[0]
                    self.assertTrue(usage.startswith("usage: scripts/phone %s " % " ".join(page)), usage)
                    self.assertNotIn(".py", usage)
                    self.assertEqual(self.undescribed(r.stdout), [], r.stdout)
            for tool, page in ((PHONE, ["provision"]), (BOARD, [])):
                r = subprocess.run([tool] + page + ["--help"], capture_output=True, text=True, env=base_env(tmp),
                                   timeout=60)
                self.assertEqual(r.returncode, 0)
                self.assertIn(os.path.join("scripts", os.path.basename(tool)) + " " + " ".join(page), r.stdout)
                self.assertNotRegex(r.stdout, r"\w+\.py [a-z\[]")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class Discovery(unittest.TestCase):
    """Off the lab the phone hears every gateway of the machine: it names each by its device id and
    marks the one that is not this root's."""

    @staticmethod
    def bound(port):
        """True once a UDP socket is bound at port: datagrams sent from then on all reach it, in order."""
        with open("/proc/net/udp") as f:
            return any(line.split()[1].endswith(":%04X" % port) for line in list(f)[1:])

    def broadcast(self, port, ids, stop):
        # From the discoverer's bind on: discover ends at the root's own gateway, and one bound
        # between the other's datagram and it would hear the root's first and never the other.
        while not self.bound(port) and not stop.wait(0.01):
            pass
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        while not stop.is_set():
            for gw in ids:
                text = json.dumps({"ip": "127.0.0.1", "gwId": gw, "active": 2}).encode()
                s.sendto(lf.device_frame(0, lf.DISCOVERY, 0, lf.encrypt(lf.key("discovery"), text)),
                         ("127.0.0.1", port))
            stop.wait(0.2)
        s.close()

    def discover(self, ids):
        tmp = tempfile.mkdtemp(prefix="gw_disc_")
        state = os.path.join(tmp, "double")
        os.makedirs(state)
        with open(os.path.join(state, "state.json"), "w") as f:
            json.dump({"activated": {"vdevmine": {"localKey": KEY}}}, f)
        port = closed_port()
        stop = threading.Event()
        t = threading.Thread(target=self.broadcast, args=(port, ids, stop))
        t.start()
        try:
            return subprocess.run([PHONE, "lan", "--disc-port", str(port), "discover", "--seconds", "3"],
                                  capture_output=True, text=True, env=dict(base_env(tmp), GW_RUN_STATE=state),
                                  timeout=60)
        finally:
            stop.set()
            t.join()
            shutil.rmtree(tmp, ignore_errors=True)

    def test_other_gateways_are_marked(self):
        r = self.discover(["vdevother", "vdevmine"])
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = {j["gwId"]: j for j in map(json.loads, r.stdout.splitlines())}
        self.assertIs(seen["vdevmine"]["this_root"], True)
        self.assertIs(seen["vdevother"]["this_root"], False)
        self.assertIn("another gateway", seen["vdevother"]["note"])

        r = self.discover(["vdevother"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        self.assertIn("vdevmine", r.stderr)
        self.assertIn('"this_root": false', r.stdout)


class ProvisionWhileStarting(unittest.TestCase):
    """scripts/run's hint comes before the gateway's cloud side has started: provisioning asked
    that early is asked again until the gateway takes it, as the phone app would keep trying."""

    def test_asked_again_until_taken(self):
        tmp = tempfile.mkdtemp(prefix="gw_prov_")
        os.makedirs(os.path.join(tmp, "root", "run"))
        server = socket.socket(socket.AF_UNIX)
        server.bind(os.path.join(tmp, "root", "run", "board.sock"))
        server.listen(4)
        asked = []

        def gateway():
            # Two answers while the cloud side starts, then the provisioning is taken.
            for reply in (b"error: the cloud side is still starting\n",) * 2 + (b"ok\n",):
                conn = server.accept()[0]
                asked.append(conn.recv(1024))
                conn.sendall(reply)
                conn.close()
        t = threading.Thread(target=gateway, daemon=True)
        t.start()
        try:
            r = subprocess.run([BOARD, "provision", "home", "-", "--token-file", token_file(tmp)], capture_output=True,
                               text=True, env=base_env(tmp), timeout=60)
        finally:
            server.close()
            shutil.rmtree(tmp, ignore_errors=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "ok\n", ""))
        self.assertEqual(len(asked), 3)


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class LanInLab(unittest.TestCase):
    """scripts/phone lan from the lab's phone, as scripts/run's lab has it, reaches the gateway by its
    broadcast, wired and on Wi-Fi: the phone's lease is the router's either way."""

    def setUp(self):
        try:
            self.run_ = fixture.GatewayRun(GATEWAY, "gw_phone_lab_", lab="pl%d" % (os.getpid() % 100000))
        except fixture.NoLab as e:
            self.skipTest("no network lab here: %s" % e)
        self.addCleanup(self.run_.close)
        self.env = dict(os.environ, GW_ROOT=self.run_.root, GW_RUN_STATE=self.run_.cloud,
                        GW_RUN_LAB=self.run_.lab_dir, GW_LAN_TCP_PORT=str(self.run_.lan_port))

    def phone(self, *args):
        r = subprocess.run([PHONE, "lan"] + list(args), capture_output=True, text=True, env=self.env, timeout=90)
        self.assertNotIn("Traceback", r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:] + self.run_.log()[-2000:])
        return [json.loads(line) for line in r.stdout.splitlines()]

    def opens_the_door(self, network):
        found = self.phone("discover", "--seconds", "20")
        mine = [f for f in found if f["this_root"]]
        self.assertTrue(mine, found)
        self.assertTrue(mine[0]["discovery"]["ip"].startswith(network), mine)
        self.assertEqual(self.phone("dp", "148=true")[0].get("ret"), 0)
        self.assertTrue(fixture.wait_for(lambda: '"lock1":1' in self.run_.board("outputs"), 10),
                        self.run_.board("outputs"))

    def test_wired_then_on_wifi(self):
        self.run_.start_online()
        self.opens_the_door("198.18.0.")
        # The same gateway powered up without its cable joins the router's Wi-Fi ("home", open).
        self.run_.stop_gateway()
        scene_path = os.path.join(self.run_.root, "run", "radio_scene.json")
        with open(scene_path) as f:
            scene = json.load(f)
        scene["cable"] = False
        with open(scene_path, "w") as f:
            json.dump(scene, f)
        self.run_.start_gateway()
        self.assertTrue(fixture.wait_for(lambda: '"mqtt_online":1' in self.run_.board("query cloud"), 120),
                        self.run_.board("wifi state") + self.run_.log()[-3000:])
        self.opens_the_door("198.18.1.")


NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
# Another local user reading every file that appears in a folder, as long as its standard input is open.
READ_ALL = r"""
import os, select, sys
folder, got = sys.argv[1], {}
while not select.select([sys.stdin], [], [], 0.005)[0]:
    for name in os.listdir(folder):
        try:
            with open(os.path.join(folder, name), "rb") as f:
                got.setdefault(name, len(f.read(64)))
        except OSError:
            pass
print(sorted(got))
"""


def holds_a_socket(pid):
    """True when the process holds a socket."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                return True
        except OSError:
            pass
    return False


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class SavedFiles(unittest.TestCase):
    """What live and view save of the door (--out, --audio, --audio-out) is the owner's alone from
    its first byte, whatever the umask and the folder: another local user (nobody) reading every
    file that appears in it reads none. A link that user planted in /tmp, leading to a file of the
    owner's, is refused by live, playback, download and view before their session, and that file
    stays as it was; a device or fifo of the owner's is written into, never replaced. Against the
    gateway binary, online."""

    @classmethod
    def setUpClass(cls):
        cls.run_ = fixture.GatewayRun(GATEWAY, "gw_saves_")
        cls.run_.start_online(p2p=True)

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("another local user (nobody) needs root here")
        # A folder others may enter, as a user's own may be: the files in it must keep them out.
        self.tmp = tempfile.mkdtemp(prefix="gw_saves_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)

    def phone(self, argv, **kw):
        progress([PHONE] + argv)
        return subprocess.run([PHONE] + argv, capture_output=True, text=True, env=self.run_.phone_env(),
                              cwd=self.tmp, timeout=180, stdin=subprocess.DEVNULL,
                              preexec_fn=lambda: os.umask(0o022), **kw)

    def test_the_owners_alone_and_never_through_a_planted_link(self):
        mine = os.path.join(self.tmp, "mine")
        with open(os.open(mine, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("the owner's")
        planted = "/tmp/gw_saves_%d_%s.h264" % (os.getpid(), os.path.basename(self.tmp))
        subprocess.run(NOBODY + ["ln", "-s", mine, planted], check=True, cwd="/")
        self.addCleanup(os.unlink, planted)
        slack = ["--timeout", "40"]
        rows = [(["live", "--secs", "1", "--out", planted], "--out"),
                (["live", "--secs", "1", "--out", os.path.join(self.tmp, "x.h264"), "--audio", planted], "--audio"),
                (["playback", "--out", planted], "--out"),
                (["download", "--out", planted], "--out"),
                (["view", "--av", "--frames", "5", "--audio-out", planted], "--audio-out")]
        for argv, option in rows:
            with self.subTest(cmd=argv[0], option=option):
                line = one_line(self, self.phone(argv + slack), 2, "%s %s: %s is a link of user" % (option, planted,
                                                                                                    planted))
                self.assertIn("give a path of your own", line)
                self.assertEqual(read(mine), "the owner's")
        self.assertEqual(os.listdir(self.tmp), ["mine"])
        # Saved for real with another user watching the folder.
        reader = subprocess.Popen(NOBODY + ["/usr/bin/python3", "-c", READ_ALL, self.tmp], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, cwd="/")
        self.addCleanup(lambda: reader.poll() is None and reader.kill())
        saved = {"door.h264": ["live", "--secs", "3", "--out", "door.h264", "--audio", "door.pcm"] + slack,
                 "door.wav": ["view", "--av", "--frames", "20", "--audio-out", "door.wav", "--timeout", "60"]}
        for name, argv in saved.items():
            r = self.phone(argv)
            self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        read_by_nobody = reader.communicate("", timeout=60)[0]
        files = sorted(os.listdir(self.tmp))
        self.assertEqual(files, ["door.h264", "door.pcm", "door.wav", "mine"])
        for name in files:
            st = os.stat(os.path.join(self.tmp, name))
            self.assertEqual((name, st.st_mode & 0o777), (name, 0o600))
            self.assertGreater(st.st_size, 10, name)
        self.assertEqual(read_by_nobody.strip(), "[]")

    def test_a_link_made_during_the_session_changes_nothing(self):
        """live --out S/new/door.h264, S a folder all may write (sticky, as /tmp) and S/new missing:
        the look before the session makes S/new the owner's alone and holds it. Another user who,
        once the session runs, tries again and again to make S/new a link (to a folder of root's
        holding root's own door.h264, or to their own folder) cannot, and the recording is saved
        in the folder the look made; nothing goes where the link would lead."""
        sticky = os.path.join(self.tmp, "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        roots = os.path.join(sticky, "roots")
        os.mkdir(roots, 0o700)
        kept = os.path.join(roots, "door.h264")
        theirs = os.path.join(sticky, "theirs")
        subprocess.run(NOBODY + ["mkdir", theirs], check=True, cwd="/")
        linker = ("import os, select, sys\n"
                  "while not select.select([sys.stdin], [], [], 0.001)[0]:\n"
                  "    try:\n        os.symlink(sys.argv[1], sys.argv[2])\n    except OSError:\n        pass\n")
        for n, target in enumerate((roots, theirs)):
            with self.subTest(link_to=os.path.basename(target)):
                with open(os.open(kept, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
                    f.write(b"root's own")
                new = os.path.join(sticky, "new%d" % n)
                argv = [PHONE, "live", "--secs", "2", "--out", os.path.join(new, "door.h264"), "--timeout", "40"]
                progress(argv)
                p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=self.run_.phone_env(), cwd=self.tmp, stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda: os.umask(0o022))
                self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                # Its first socket comes after the look at --out: the session is on its way.
                self.assertTrue(fixture.wait_for(lambda: p.poll() is not None or holds_a_socket(p.pid), 60, 0.01))
                other = subprocess.Popen(NOBODY + ["/usr/bin/python3", "-c", linker, target, new],
                                         stdin=subprocess.PIPE, cwd="/")
                self.addCleanup(lambda other=other: other.poll() is None and (other.kill(), other.wait()))
                out, err = p.communicate(timeout=180)
                other.communicate("", timeout=30)
                self.assertEqual(p.returncode, 0, out[-2000:] + err[-2000:])
                with open(kept, "rb") as f:
                    self.assertEqual((os.listdir(roots), f.read()), (["door.h264"], b"root's own"))
                self.assertEqual(os.listdir(theirs), [])
                st = os.lstat(new)
                self.assertTrue(stat.S_ISDIR(st.st_mode))
                self.assertEqual((st.st_uid, st.st_mode & 0o777, os.listdir(new)), (0, 0o700, ["door.h264"]))
                self.assertGreater(os.path.getsize(os.path.join(new, "door.h264")), 10)

    def test_what_is_there_is_written_into_or_refused(self):
        """--out onto a null device of the test's own (char 1,3, as /dev/null is, which a save as
        root once replaced with a file of its own) discards: live writes into it, and it stays the
        device; a fifo of the owner's given to --audio is written into too, and its reader gets the
        sound. A socket, or another user's file, is refused in one line before the session, and is
        left as it was."""
        null, fifo, sock, theirs = fixture.what_a_save_keeps(self, self.tmp)

        def what(path):
            st = os.lstat(path)
            return st.st_ino, stat.S_IFMT(st.st_mode), st.st_rdev
        before = {path: what(path) for path in (null, fifo, sock, theirs)}
        slack = ["--timeout", "40"]
        for path, words in ((sock, "a socket of this user's is there, which a save never replaces"),
                            (theirs, "%s belongs to user 65534" % theirs)):
            with self.subTest(out=os.path.basename(path)):
                line = one_line(self, self.phone(["live", "--secs", "1", "--out", path] + slack), 2,
                                "--out %s: %s" % (path, words))
                self.assertIn("give a path of your own", line)
        got = []

        def drain():
            with open(fifo, "rb") as f:
                got.append(f.read())
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        r = self.phone(["live", "--secs", "3", "--out", null, "--audio", fifo] + slack)
        if reader.is_alive():  # the phone never opened the fifo: its reader is let go
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        reader.join(30)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertEqual({path: what(path) for path in before}, before)
        self.assertEqual(read(theirs), "theirs")
        self.assertGreater(len(got[0]) if got else 0, 10)
        self.assertEqual(json.loads(r.stdout.splitlines()[-1])["audio_bytes"], len(got[0]))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["fifo", "null", "sock", "theirs"])


@unittest.skipUnless(os.geteuid() == 0, "another local user (nobody) needs root here")
class OthersFoldersAndLinks(unittest.TestCase):
    """What the phone writes at a path the user names goes through the one writer's rules, as live's
    --out does: notifications' pictures (--out DIR) and the smart-provisioning capture (-o F, whose
    frame lengths spell the router's password and the binding token) never into a folder of
    another user's, one reached through their link, or one others may write that is not sticky
    (they could remove or swap what is saved there); Chromium's log (--browser-log) never appended
    through another user's link nor into their file, and a new one the owner's alone. Each refusal
    is one line, status 2, and leaves what is there as it was. No gateway: a stand-in double, and a
    stand-in browser that writes a line and ends."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_others_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)
        # A stand-in for /tmp of the test's own, and what nobody makes there.
        sticky = os.path.join(self.tmp, "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        self.mine = os.path.join(self.tmp, "mine")
        with open(os.open(self.mine, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("the owner's\n")
        self.my_folder = os.path.join(self.tmp, "pictures")
        os.mkdir(self.my_folder, 0o700)
        self.open_folder = os.path.join(self.tmp, "open")
        os.mkdir(self.open_folder)
        os.chmod(self.open_folder, 0o777)
        self.their_folder, self.theirs = os.path.join(sticky, "theirs.d"), os.path.join(sticky, "theirs")
        self.link, self.folder_link, self.their_link = (os.path.join(sticky, n) for n in ("link", "folder", "their"))
        subprocess.run(NOBODY + ["sh", "-c", "mkdir %s && echo theirs > %s && ln -s %s %s && ln -s %s %s && "
                                 "ln -s %s %s" % (self.their_folder, self.theirs, self.mine, self.link,
                                                  self.my_folder, self.folder_link, self.theirs, self.their_link)],
                       check=True, cwd="/")

    def phone(self, argv, env=None, stdin=""):
        progress([PHONE] + argv)
        return subprocess.run([PHONE] + argv, capture_output=True, text=True, env=env or base_env(self.tmp),
                              cwd=self.tmp, timeout=120, input=stdin, preexec_fn=lambda: os.umask(0o022))

    def assert_left_alone(self):
        self.assertEqual(read(self.mine), "the owner's\n")
        self.assertEqual(read(self.theirs), "theirs\n")
        for folder in (self.their_folder, self.my_folder, self.open_folder):
            self.assertEqual(os.listdir(folder), [], folder)

    def test_notifications_and_cloud_record_out(self):
        env = dict(base_env(self.tmp), GW_RUN_STATE=alarm_double(self, self.tmp, b"\xff\xd8picture\xff\xd9"))
        rows = [(self.their_folder, "%s belongs to user 65534, not to this user (0) or root" % self.their_folder),
                (self.open_folder, "other users may write %s (mode 0777)" % self.open_folder),
                (self.folder_link, "%s is a link of user 65534, not of this user (0) or root" % self.folder_link)]
        for command in (["notifications", "--count", "1", "--timeout", "30"], ["cloud-record", "fetch"]):
            for out, words in rows:
                with self.subTest(command=command[0], out=os.path.basename(out)):
                    line = one_line(self, self.phone(command + ["--out", out], env), 2, "--out %s: %s" % (out, words))
                    self.assertIn("the phone saves nothing there; give a folder of your own", line)
                    self.assert_left_alone()

    def test_smart_capture(self):
        token = token_file(self.tmp)
        for out, words in ((os.path.join(self.open_folder, "ez.pcap"), "other users may write %s" % self.open_folder),
                           (os.path.join(self.their_folder, "ez.pcap"), "%s (above" % self.their_folder)):
            with self.subTest(out=os.path.basename(os.path.dirname(out))):
                one_line(self, self.phone(["provision", "smart", "ez", "--ssid", "home", "--password-stdin",
                                           "--token-file", token, "-o", out], stdin="router-pass-1\n"), 2,
                         "-o %s: %s" % (out, words))
                self.assert_left_alone()

    def test_browser_log(self):
        fake = os.path.join(self.tmp, "chromium")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho the browser said this\n")
        os.chmod(fake, 0o755)
        secrets = token_file(self.tmp, KEY)
        argv = ["browser", "--lines", "--dev", "vdev0", "--local-key-file", secrets, "--p2p-password-file", secrets,
                "--chromium", fake, "--start-timeout", "60", "--browser-log"]
        for log, words in ((self.link, "%s is a link of user 65534" % self.link),
                           (self.theirs, "%s belongs to user 65534" % self.theirs),
                           (self.their_link, "%s is a link of user 65534" % self.their_link)):
            with self.subTest(log=os.path.basename(log)):
                one_line(self, self.phone(argv + [log]), 2, "--browser-log %s: %s" % (log, words))
                self.assert_left_alone()
        log = os.path.join(self.my_folder, "browser.log")
        one_line(self, self.phone(argv + [log]), 1, "chromium")  # the stand-in ended at once
        self.assertEqual((read(log), mode(log)), ("the browser said this\n", 0o600))


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class ViewHears(unittest.TestCase):
    """`view --av` without --talk receives the door's sound as well as its picture, and with
    --hear-seconds stays until that much of it was heard, not only its --frames pictures. Against
    the gateway binary, online."""

    def test_sound_asked_for_is_heard(self):
        run = fixture.GatewayRun(GATEWAY, "gw_view_hears_")
        self.addCleanup(run.close)
        run.start_online(p2p=True)
        tmp = tempfile.mkdtemp(prefix="gw_view_hears_")
        self.addCleanup(shutil.rmtree, tmp, True)
        argv = [PHONE, "view", "--av", "--frames", "2", "--hear-seconds", "3", "--audio-out", "door.wav",
                "--timeout", "60"]
        progress(argv)
        r = subprocess.run(argv, capture_output=True, text=True, env=run.phone_env(), cwd=tmp, timeout=180,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        done = [e for e in map(json.loads, r.stdout.splitlines()) if e.get("event") == "done"]
        self.assertEqual(len(done), 1, r.stdout[-2000:])
        self.assertGreaterEqual(done[0]["frames"], 2)
        import wave
        with wave.open(os.path.join(tmp, "door.wav")) as w:
            self.assertGreaterEqual(w.getnframes(), 3 * 8000, done[0])


class Progress(unittest.TextTestResult):
    """Each test's name on a line as it starts (CTest shows whole lines only)."""

    def startTest(self, test):
        super().startTest(test)
        self.stream.writeln()
        self.stream.flush()


if __name__ == "__main__":
    unittest.main(testRunner=unittest.TextTestRunner(resultclass=Progress, verbosity=2))
