#!/usr/bin/python3
"""The network lab's forwarder of the cloud's ports (sim/net/netlab.py up --forward) carries a
connection as a real network between its ends would: a FIN from one end leaves the other way open
(a half-close: the gateway that gives up its MQTT link still reads the broker's last answers), a
reset from one end resets the other, and a port nobody takes on the host is refused with a reset.
So is a port another local user (nobody) took on the host, as while the double is gone: their
listener gets no byte, whoever in the lab sends what; one of theirs that never takes a connection
holds no more of the router than its bound of connections a port, a thousand at once from the lab
are refused by count, and the port is carried again once they let go. Each connection runs from
the lab's phone, over the router, to a server of this test on the host's loopback; a session of
scripts/phone in the lab, whose double goes away, shows it end to end. Needs root (network
namespaces, another user); skipped without."""
import errno
import gc
import json
import os
import queue
import re
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
from unittest import mock

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
NETLAB = os.path.join(TOP, "sim", "net", "netlab.py")
sys.path.insert(0, os.path.join(TOP, "sim", "net"))
sys.path.insert(0, os.path.join(TOP, "tests"))

import gateway_e2e as fixture  # noqa: E402
import netlab  # noqa: E402

NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
HELD = "127.0.0.1:%d is held by user nobody (uid 65534), not by you or root"


# A listener that never takes a connection: the kernel queues one, and drops the others' SYNs.
STALLED = r"""
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(0)
print("listening %d" % s.getsockname()[1], flush=True)
sys.stdin.read()
"""


class Holder:
    """A listener of nobody's on port (fixture.CATCHER, or script): .port once it listens, .got a
    queue of its "got N" lines."""

    def __init__(self, port=0, script=fixture.CATCHER):
        self.p = subprocess.Popen(NOBODY + ["/usr/bin/python3", "-c", script, str(port)], stdout=subprocess.PIPE,
                                  stdin=subprocess.PIPE, text=True, cwd="/")
        said = self.p.stdout.readline().split() if select.select([self.p.stdout], [], [], 60)[0] else []
        if said[:1] != ["listening"]:
            self.stop()
            raise RuntimeError("nobody could not take port %d" % port)
        self.port = int(said[1])
        self.got = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        with self.p.stdout:
            for line in self.p.stdout:
                self.got.put(line.strip())

    def stop(self):
        self.p.kill()
        self.p.wait()
        self.p.stdin.close()


def read_file(path):
    with open(path, errors="replace") as f:
        return f.read()


def read_to_end(s):
    """Everything until the peer's FIN."""
    got = b""
    while True:
        data = s.recv(65536)
        if not data:
            return got
        got += data


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


class Forwarder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the network lab needs root")
        cls.tmp = tempfile.mkdtemp(prefix="gw_lab_fwd_")
        cls.name = "nf%d" % (os.getpid() % 100000)
        # The cloud's side: one server; and a port held without a listener, which refuses.
        cls.server = socket.socket()
        cls.server.bind(("127.0.0.1", 0))
        cls.server.listen(8)
        cls.server.settimeout(10)
        cls.port = cls.server.getsockname()[1]
        cls.closed = socket.socket()
        cls.closed.bind(("127.0.0.1", 0))
        cls.closed_port = cls.closed.getsockname()[1]
        # And one another local user holds, and one they hold and never take a connection on.
        cls.theirs = Holder()
        cls.stalled = Holder(script=STALLED)
        cls.log = open(os.path.join(cls.tmp, "lab.log"), "w")
        forwards = sum([["--forward", str(p)] for p in (cls.port, cls.closed_port, cls.theirs.port,
                                                         cls.stalled.port)], [])
        cls.lab = subprocess.Popen(["/usr/bin/python3", NETLAB, "up", cls.name, "--dir", os.path.join(cls.tmp, "lab")] +
                                   forwards,
                                   stdout=cls.log, stderr=subprocess.STDOUT)
        ready = os.path.join(cls.tmp, "lab", "lab.json")
        end = time.monotonic() + 60
        while not os.path.exists(ready) and cls.lab.poll() is None and time.monotonic() < end:
            time.sleep(0.1)
        if not os.path.exists(ready):
            cls.tearDownClass()
            with open(os.path.join(cls.tmp, "lab.log")) as f:
                raise RuntimeError("the lab did not come up: " + f.read())

    @classmethod
    def tearDownClass(cls):
        if cls.lab.poll() is None:
            cls.lab.terminate()
            try:
                cls.lab.wait(30)
            except subprocess.TimeoutExpired:
                cls.lab.kill()
                cls.lab.wait()
        subprocess.run(["/usr/bin/python3", NETLAB, "down", cls.name], capture_output=True)
        cls.log.close()
        cls.server.close()
        cls.closed.close()
        cls.theirs.stop()
        cls.stalled.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def connect(self, port):
        """A connection from the lab's phone to the cloud's address on port."""
        def make():
            s = socket.create_connection((netlab.CLOUD_IP, port), 10)
            s.settimeout(10)
            return s
        c = netlab.socket_in(netlab.ns(self.name, "ph"), make)
        self.addCleanup(c.close)
        return c

    def pair(self):
        """(the phone's end, the host server's end) of one forwarded connection."""
        c = self.connect(self.port)
        h, _ = self.server.accept()
        h.settimeout(10)
        self.addCleanup(h.close)
        return c, h

    def router_holds(self):
        """The router's connections on the forwarded port that are not over yet."""
        out = subprocess.run(["ip", "netns", "exec", netlab.ns(self.name, "rt"), "ss", "-Htan"],
                             capture_output=True, text=True).stdout
        return [line for line in out.splitlines()
                if ":%d " % self.port in line and not line.startswith(("LISTEN", "TIME-WAIT"))]

    def test_fin_from_the_phone_leaves_the_way_back_open(self):
        # As an MQTT client giving up its link: its last packet, then its FIN; the broker reads
        # both, and its answer still reaches the client, then its own FIN.
        c, h = self.pair()
        c.sendall(b"PUBLISH")
        c.shutdown(socket.SHUT_WR)
        self.assertEqual(read_to_end(h), b"PUBLISH")
        time.sleep(0.3)  # answered a while after the FIN, as a broker that was stalled
        h.sendall(b"PUBACK")
        h.close()
        self.assertEqual(read_to_end(c), b"PUBACK")
        c.close()
        # Both ways ended: the router lets the connection go.
        end = time.monotonic() + 10
        while self.router_holds() and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual(self.router_holds(), [])

    def test_fin_from_the_host_leaves_the_way_there_open(self):
        c, h = self.pair()
        h.sendall(b"last words")
        h.shutdown(socket.SHUT_WR)
        self.assertEqual(read_to_end(c), b"last words")
        c.sendall(b"the answer")
        c.close()
        self.assertEqual(read_to_end(h), b"the answer")

    def test_reset_goes_on_as_a_reset(self):
        for who in ("phone", "host"):
            with self.subTest(reset_by=who):
                c, h = self.pair()
                c.sendall(b"x")
                self.assertEqual(h.recv(1), b"x")
                resetter, other = (c, h) if who == "phone" else (h, c)
                reset(resetter)
                with self.assertRaises(ConnectionResetError):
                    other.recv(1)

    def test_port_nobody_takes_is_refused_with_a_reset(self):
        # The reset may come before the connect has returned: it fails then, as over a real link.
        with self.assertRaises(ConnectionResetError):
            self.connect(self.closed_port).recv(1)

    def test_port_another_user_holds_is_refused_and_gets_nothing(self):
        # As the phone's broker login while the double is gone, a few at once: the forwarder only
        # connects to look at who listens there, sends nothing, and resets the phone's connection.
        port, n = self.theirs.port, 5

        def connections():
            # The reset may come before a connect has returned: it fails then (None here).
            made = []
            for _ in range(n):
                try:
                    made.append(socket.create_connection((netlab.CLOUD_IP, port), 10))
                except ConnectionResetError:
                    made.append(None)
            return made
        conns = netlab.socket_in(netlab.ns(self.name, "ph"), connections)
        for c in filter(None, conns):
            self.addCleanup(c.close)
            c.settimeout(10)
            with self.assertRaises((ConnectionResetError, BrokenPipeError)):
                c.sendall(b"CONNECT cloud secret")
                c.recv(1)
        self.assertEqual([self.theirs.got.get(timeout=30) for _ in range(n)], ["got 0"] * n)
        # Each refusal is said in the lab's log, once at first, the others counted.
        log = os.path.join(self.tmp, "lab.log")
        first = "netlab: a connection to port %d refused: %s" % (port, HELD % port)
        more = re.compile(r"netlab: (\d+) more connections? to port %d refused in the last \d+ s \(%s\)$"
                          % (port, re.escape(HELD % port)))

        def said():
            lines = [line for line in read_file(log).splitlines() if ":%d " % port in line]
            return lines, sum(1 if line == first else int(more.match(line)[1]) if more.match(line) else 0
                              for line in lines)
        self.assertTrue(fixture.wait_for(lambda: said()[1] >= n, 30), read_file(log))
        lines, told = said()
        self.assertEqual((lines[0], told), (first, n))
        self.assertTrue(all(line == first or more.match(line) for line in lines), lines)


    def test_a_listener_that_takes_nothing_holds_few_relays(self):
        # Nobody's listener that never takes a connection: the kernel queues one for it, and each
        # further connect of the forwarder waits for its time-out. A thousand connections at once
        # from the lab: the router holds no more than the port's bound of them, refuses the others
        # at once, and says each by count; the other ports are carried meanwhile.
        port, n = self.stalled.port, 1000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * n)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        base = figures(self.lab.pid)
        peak = list(base)
        sampled = threading.Event()

        def sample():
            while not sampled.is_set():
                peak[:] = map(max, peak, figures(self.lab.pid))
                time.sleep(0.005)
        sampler = threading.Thread(target=sample)
        sampler.start()
        self.addCleanup(lambda: (sampled.set(), sampler.join()))

        def burst():
            made = []
            for _ in range(n):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex((netlab.CLOUD_IP, port))
                made.append(s)
            return made
        for s in netlab.socket_in(netlab.ns(self.name, "ph"), burst):
            self.addCleanup(s.close)
        c, h = self.pair()
        c.sendall(b"carried")
        self.assertEqual(h.recv(7), b"carried")
        c.close()
        h.close()

        # A relay is a thread with its two sockets, and a third for the look at the host's end; a
        # few more: the connection carried meanwhile, threads ending as others start.
        most = {"threads": netlab.RELAYS + 4, "fds": 3 * netlab.RELAYS + 8}

        def grown():
            return dict(zip(("threads", "fds", "rss_kib"), (p - b for p, b in zip(peak, base))))
        # Until each is said refused (at once, or when its connect gave up), or a bound is passed.
        log = os.path.join(self.tmp, "lab.log")
        fixture.wait_for(lambda: sum(refusals_said(read_file(log), port).values()) >= n or
                         any(grown()[k] > most[k] for k in most), 120)
        sampled.set()
        sampler.join()
        for k in most:
            self.assertLessEqual(grown()[k], most[k], grown())
        self.assertTrue(fixture.wait_for(lambda: figures(self.lab.pid)[0] <= base[0], 30), grown())
        told = refusals_said(read_file(log), port)
        bound = "%d connections to it carried or waiting already" % netlab.RELAYS
        stalled = "127.0.0.1:%d took no connection within %g s" % (port, netlab.CONNECT_TIMEOUT)
        self.assertEqual(sum(told.values()), n, told)
        self.assertLessEqual(set(told), {bound, stalled, HELD % port}, told)
        self.assertGreaterEqual(told.get(bound, 0), n - 2 * netlab.RELAYS, told)

        # Once they let go, the run's owner takes the port (root here): carried at once.
        self.stalled.stop()
        own = socket.socket()
        own.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        own.bind(("127.0.0.1", port))
        own.listen(8)
        own.settimeout(30)
        self.addCleanup(own.close)
        c = self.connect(port)
        h, _ = own.accept()
        self.addCleanup(h.close)
        c.sendall(b"owner")
        self.assertEqual(h.recv(5), b"owner")


def figures(pid):
    """(threads, open descriptors, resident KiB) of a process."""
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f)
    return int(status["Threads"]), len(os.listdir("/proc/%d/fd" % pid)), int(status["VmRSS"].split()[0])


def refusals_said(text, port):
    """{reason: connections} the lab's refusal lines of port count."""
    first = re.compile(r"netlab: a connection to port %d refused: (.*)$" % port)
    more = re.compile(r"netlab: (\d+) more connections? to port %d refused in the last \d+ s \((.*)\)$" % port)
    told = {}
    for line in text.splitlines():
        m = first.match(line)
        if m:
            told[m[1]] = told.get(m[1], 0) + 1
        m = more.match(line)
        if m:
            told[m[2]] = told.get(m[2], 0) + int(m[1])
    return told


class RefusalLines(unittest.TestCase):
    """The forwarder's refusals are said at most once a second per port and reason: a client that
    retries each second against another user's listener leaves a line a second, not one per retry,
    and a refusal of another kind on that port is not hidden in its count."""

    def test_first_at_once_then_by_count(self):
        now, lines = [100.0], []
        r = netlab.Refusals(lines.append, lambda: now[0])
        steps = [  # (seconds on, port refused or None for a flush, the lines said by then)
            (0, 7, ["netlab: a connection to port 7 refused: held"]),
            (0.2, 7, []), (0.3, 7, []), (0.1, None, []),
            (0.1, 8, ["netlab: a connection to port 8 refused: held"]),  # each port apart
            (0, (7, "full"), ["netlab: a connection to port 7 refused: full"]),  # each reason apart
            (0.4, None, ["netlab: 2 more connections to port 7 refused in the last 1 s (held)"]),
            (0.5, 7, []),  # within a second of the last line: counted
            (0.9, None, ["netlab: 1 more connection to port 7 refused in the last 1 s (held)"]),
            (5, None, []),
            (0, 7, ["netlab: a connection to port 7 refused: held"]),  # after a quiet spell: at once
        ]
        for i, (later, port, said) in enumerate(steps):
            now[0] += later
            del lines[:]
            if port is None:
                r.flush()
            else:
                r.count(*(port if isinstance(port, tuple) else (port, "held")))
            self.assertEqual(lines, said, "step %d" % i)


class LookFails(unittest.TestCase):
    """A look at the host's end that fails with another error than another user's listener (the
    host's end reset before it, which the look cannot name): the forwarder closes its host-side
    socket itself and resets the lab's connection, with nothing sent either way."""

    def test_host_side_closed(self):
        host = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(host.close)
        lab = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(lab.close)
        phone = socket.create_connection(lab.getsockname(), 10)
        self.addCleanup(phone.close)
        c, _ = lab.accept()
        gone = OSError(errno.ENOTCONN, "Transport endpoint is not connected")
        with warnings.catch_warnings(record=True) as seen, \
                mock.patch.object(netlab.control, "owners_end", side_effect=gone):
            warnings.simplefilter("always")
            netlab.carry(c, host.getsockname()[1], netlab.Refusals(lambda line: None))
            gc.collect()
        self.assertEqual([str(w.message) for w in seen if w.category is ResourceWarning], [])
        phone.settimeout(10)
        with self.assertRaises(ConnectionResetError):
            phone.recv(1)
        h, _ = host.accept()
        h.settimeout(10)
        self.addCleanup(h.close)
        self.assertEqual(h.recv(1), b"")


class DoubleGoneMidSession(unittest.TestCase):
    """scripts/phone live in the lab, as scripts/run has it, when the run's double goes away and
    another local user (nobody) takes its broker's port on the host: the phone keeps logging in
    again (after 1, 2, 4, 8 s ...), with the double's secret as its password, through the router's
    forwarder; nothing of it reaches that user's listener. Once the double is back, the phone's
    login reaches its broker again. No gateway is needed: the phone waits for one."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the network lab and another local user need root")
        try:
            self.run_ = fixture.GatewayRun("/nonexistent", "gw_lab_theirs_", lab="nt%d" % (os.getpid() % 100000))
        except fixture.NoLab as e:
            self.skipTest("no network lab here: %s" % e)
        self.addCleanup(self.run_.close)
        # A device the double activated once, whose keys the phone takes from it.
        self.run_.stop_double()
        with open(os.path.join(self.run_.cloud, "state.json"), "w") as f:
            json.dump({"activated": {"vdevtheirs": {"uuid": "u", "secKey": "k" * 16, "localKey": "0123456789abcdef",
                                                    "p2pPassword": "ad000000"}}}, f)
        self.run_.start_double()

    def phone_logins(self):
        """The phone's connections to the broker's port as the router sees them (the phone runs in
        the router's namespace)."""
        out = subprocess.run(["ip", "netns", "exec", netlab.ns(self.run_.lab_name, "rt"), "ss", "-Htn",
                              "state", "established", "dst", "%s:%d" % (netlab.CLOUD_IP, self.port)],
                             capture_output=True, text=True).stdout
        return out.strip()

    def test_nothing_reaches_their_listener(self):
        self.port = self.run_.info["mqtt_port"]
        env = dict(os.environ, GW_ROOT=os.path.join(self.run_.top, "root"), GW_RUN_STATE=self.run_.cloud,
                   GW_RUN_LAB=self.run_.lab_dir)
        for k in ("GW_PHONE_DEBUG", "GW_LAN_TCP_PORT", "GW_RUN_PHONE"):
            env.pop(k, None)
        phone = subprocess.Popen([os.path.join(TOP, "scripts", "phone"), "live", "--timeout", "600"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.addCleanup(lambda: (phone.kill(), phone.communicate()))
        self.assertTrue(fixture.wait_for(lambda: self.phone_logins() or phone.poll() is not None, 120),
                        "the phone never logged in")
        self.assertIsNone(phone.poll())

        self.run_.stop_double()
        theirs = Holder(self.port)
        self.addCleanup(theirs.stop)
        for _ in range(2):
            self.assertEqual(theirs.got.get(timeout=120), "got 0")
        log = os.path.join(self.run_.top, "lab.log")
        self.assertTrue(fixture.wait_for(lambda: HELD % self.port in read_file(log), 30), read_file(log))
        self.assertIsNone(phone.poll())

        # The owner's broker again (root's): the phone's next login gets through.
        theirs.stop()
        broker_log = os.path.join(self.run_.cloud, "mqtt", "mosquitto.log")
        at = os.path.getsize(broker_log)  # the broker appends to it
        self.run_.start_double()
        self.assertTrue(fixture.wait_for(lambda: " as phone-" in read_file(broker_log)[at:], 180),
                        read_file(broker_log)[-2000:])
        self.assertIsNone(phone.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
