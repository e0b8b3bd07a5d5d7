#!/usr/bin/python3
"""The network lab's forwarder of the cloud's ports (sim/net/netlab.py up --forward) carries a
connection as a real network between its ends would: a FIN from one end leaves the other way open
(a half-close: the gateway that gives up its MQTT link still reads the broker's last answers), a
reset from one end resets the other, and a port nobody takes on the host is refused with a reset.
Each connection runs from the lab's phone, over the router, to a server of this test on the host's
loopback. Needs root (network namespaces); skipped without."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
NETLAB = os.path.join(TOP, "sim", "net", "netlab.py")
sys.path.insert(0, os.path.join(TOP, "sim", "net"))

import netlab  # noqa: E402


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
        cls.log = open(os.path.join(cls.tmp, "lab.log"), "w")
        cls.lab = subprocess.Popen(["/usr/bin/python3", NETLAB, "up", cls.name, "--dir", os.path.join(cls.tmp, "lab"),
                                    "--forward", str(cls.port), "--forward", str(cls.closed_port)],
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
