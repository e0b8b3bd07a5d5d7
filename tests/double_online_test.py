#!/usr/bin/python3
"""Whether a device is on the double's broker, as the phone is told when its command got no report
(sim/cloud/mqtt/connections.py): a real mosquitto of the double, a device logging in over a socket
as MQTT 3.1.1 does, and each way it leaves read back from the broker's own log (a goodbye told from a
drop, as the phone's reset needs); a failed socket in
the words of the installed mosquitto; a long log read a piece at a time; who is on known across
the double's renaming of the log; which link each of the double's messages went to."""
import os
import secrets
import shutil
import socket
import struct
import sys
import tempfile
import time
import tracemalloc
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "sim", "cloud", "mqtt"))

import broker as broker_mod  # noqa: E402
import broker_log  # noqa: E402
import connections  # noqa: E402

DEV = "vdev0123456789abcdef"
SEC_KEY = "0123456789abcdef"


def wait_for(cond, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    return cond()


def recv_upto(s, n):
    """n bytes from the socket s, or fewer when it closed first."""
    got = b""
    while len(got) < n:
        b = s.recv(n - len(got))
        if not b:
            break
        got += b
    return got


def login(port, password, keepalive=60):
    """A socket logged in as the device (CONNECT, clean session): (socket, CONNACK return code)."""
    def text(s):
        return struct.pack(">H", len(s)) + s.encode()
    body = text("MQTT") + bytes([4, 0xC2]) + struct.pack(">H", keepalive) + text(DEV) + text(DEV) + text(password)
    s = socket.create_connection(("127.0.0.1", port), 10)
    s.sendall(bytes([0x10, len(body)]) + body)
    ack = recv_upto(s, 4)
    return s, (ack[3] if len(ack) == 4 else None)


class DeviceOnBroker(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="double_online_")
        self.addCleanup(shutil.rmtree, self.dir, True)  # also when the broker does not start
        if self._testMethodName == "test_a_long_log_read_a_piece_at_a_time":
            self.long_log()
        self.broker = broker_mod.Broker(self.dir, cloud_password=secrets.token_hex(16))
        self.broker.add_device(DEV, SEC_KEY)
        self.broker.start()
        self.conns = connections.Connections(os.path.join(self.dir, "mosquitto.log"))
        self.password = broker_mod.device_password(SEC_KEY)

    def tearDown(self):
        self.broker.stop()

    def log(self):
        with open(os.path.join(self.dir, "mosquitto.log")) as f:
            return f.read()

    def becomes(self, connected, why=None):
        """The device's state once the broker logged the change: connected, or gone with `why`."""
        got = wait_for(lambda: (lambda s: s if s["connected"] == connected and
                                (why is None or why in (s["why"] or "")) else None)(self.conns.state(DEV)))
        self.assertTrue(got, "wanted connected=%s (%s), have %s" % (connected, why, self.conns.state(DEV)))
        self.assertIsInstance(got["since"], int)
        return got

    def test_each_way_in_and_out(self):
        started = self.becomes(False)
        self.assertIsNone(started["why"])  # not seen since the broker started
        # Only a goodbye (DISCONNECT) is one: a gateway says it as it takes a reset.
        ways = [
            ("a clean logout", lambda s: s.sendall(b"\xe0\x00"), "it disconnected", True),
            ("a connection that drops", lambda s: None, "its connection to the double's broker closed", False),
        ]
        for what, leave, why, bye in ways:
            with self.subTest(what):
                s, rc = login(self.broker.port, self.password)
                self.assertEqual(rc, 0)
                self.becomes(True)
                # Logging in again takes over: still on once the broker let the first one go.
                logins = self.log().count("as %s (" % DEV)
                s2, rc = login(self.broker.port, self.password)
                self.assertEqual(rc, 0)
                self.assertTrue(wait_for(lambda: self.log().count("as %s (" % DEV) > logins))
                self.assertTrue(self.conns.state(DEV)["connected"], self.log())
                s.close()
                leave(s2)
                s2.close()
                self.assertIs(self.becomes(False, why)["bye"], bye)
        with self.subTest("silent past its keep-alive"):
            s, rc = login(self.broker.port, self.password, keepalive=1)
            self.assertEqual(rc, 0)
            self.becomes(True)
            self.assertIs(self.becomes(False, "keep-alive timeout")["bye"], False)
            s.close()
        with self.subTest("the broker stops and starts again"):
            s, rc = login(self.broker.port, self.password)
            self.becomes(True)
            self.broker.stop()
            s.close()
            self.assertIs(self.becomes(False, "the double's broker stopped")["bye"], False)
            self.broker.start()
            self.assertFalse(self.conns.state(DEV)["connected"])
            s, rc = login(self.broker.port, self.password)
            self.becomes(True)
            s.close()

    def test_a_failed_socket_is_the_device_leaving(self):
        # mosquitto says so where a read or a write on the client's socket fails (a TLS error among
        # others), in the words of the installed broker.
        s, rc = login(self.broker.port, self.password)
        self.addCleanup(s.close)
        self.becomes(True)
        with open(shutil.which("mosquitto"), "rb") as f:
            words = [w for w in f.read().split(b"\0") if w.startswith(b"Bad socket read/write on client ")]
        self.assertEqual(words, [b"Bad socket read/write on client %s: %s"])
        with open(os.path.join(self.dir, "mosquitto.log"), "a") as f:
            f.write("%d: %s\n" % (time.time(), words[0].decode() % (DEV, "A TLS error occurred.")))
        self.assertEqual(self.becomes(False)["why"], "its connection to the double's broker failed")

    def test_who_is_on_is_known_across_the_logs_renaming(self):
        # Renamed twice, the log holds the device's login no more: still on, and its leaving is
        # seen in the new one.
        keeper = broker_log.Keeper(self.broker, most=1, before=self.conns.take_in)
        path = os.path.join(self.dir, "mosquitto.log")
        s, rc = login(self.broker.port, self.password)
        self.addCleanup(s.close)
        self.becomes(True)
        def written_again():
            login(self.broker.port, "wrong")[0].close()  # lines in the log, the new one once opened
            return os.path.exists(path) and os.path.getsize(path) > 0
        for _ in range(2):
            self.assertTrue(keeper.turn())
            self.assertTrue(wait_for(written_again))  # mosquitto opens a new one at the SIGHUP
            self.assertTrue(self.conns.state(DEV)["connected"])
        with open(path + ".1") as f:
            self.assertNotIn("as %s (" % DEV, f.read())
        s.close()
        self.becomes(False, "its connection to the double's broker closed")

    FILLER = 200000  # lines of relayed messages, some 25 MB, before the broker starts

    def long_log(self):
        line = ("%d: Received PUBLISH from cloud-double (d0, q1, r0, m1, 'smart/device/in/%s', ... (111 bytes))\n"
                % (time.time(), DEV)).encode()
        with open(os.path.join(self.dir, "mosquitto.log"), "wb") as f:
            for _ in range(self.FILLER // 1000):
                f.write(line * 1000)

    def test_a_long_log_read_a_piece_at_a_time(self):
        # The broker's log grows with every message it relays: its first reading keeps no more of
        # it than a piece at a time.
        s, rc = login(self.broker.port, self.password)
        self.addCleanup(s.close)
        path = os.path.join(self.dir, "mosquitto.log")

        def logged_in():
            with open(path, "rb") as f:
                f.seek(max(0, os.path.getsize(path) - 4096))
                return ("as %s (" % DEV).encode() in f.read()
        self.assertTrue(wait_for(logged_in))
        size = os.path.getsize(path)
        self.assertGreater(size, 20 << 20)
        tracemalloc.start()
        try:
            state = self.conns.state(DEV)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        self.assertTrue(state["connected"], state)
        self.assertLess(peak, 4 << 20, "%d bytes held to read a log of %d" % (peak, size))


class WayOfTheDoublesMessages(unittest.TestCase):
    """Which link of the device the broker sent each of the double's messages on to, read off the
    log's lines as mosquitto writes them (the held resets follow their orders so)."""

    def test_each_way(self):
        d = tempfile.mkdtemp(prefix="double_routes_")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "mosquitto.log")
        conns = connections.Connections(path, relayer="cloud-double")
        t = int(time.time())

        def log(*lines):
            with open(path, "a") as f:
                f.write("".join("%d: %s\n" % (t, line) for line in lines))

        def relayed(mid, dup=0, dev=DEV, by="cloud-double"):
            return "Received PUBLISH from %s (d%d, q1, r0, m%d, 'smart/device/in/%s', ... (79 bytes))" % (
                by, dup, mid, dev)

        def sent_on(to=DEV, dev=DEV):
            return "Sending PUBLISH to %s (d0, q0, r0, m0, 'smart/device/in/%s', ... (79 bytes))" % (to, dev)

        def logged_in():
            return "New client connected from 127.0.0.1:40000 as %s (p2, c1, k60, u'%s')." % (DEV, DEV)

        log(logged_in())
        first = conns.link(DEV)
        self.assertIsNotNone(first)
        rows = [
            ("sent on to the device", [relayed(2), sent_on(), "Sending PUBACK to cloud-double (m2, rc0)"], 2, [first]),
            ("taken, sent to no link", [relayed(3), "Sending PUBACK to cloud-double (m3, rc0)"], 3, []),
            ("sent on to another client alone", [relayed(4), sent_on(to="phone-1")], 4, []),
            ("a line between is not its way", [relayed(5), "Received PINGREQ from %s" % DEV, sent_on()], 5, []),
            ("another client's message is not followed", [relayed(6, by="phone-1"), sent_on()], 6, None),
            ("never seen", [], 99, None),
        ]
        for what, lines, mid, ways in rows:
            with self.subTest(what):
                log(*lines)
                self.assertEqual(conns.routed(mid), ways)
        with self.subTest("sent again after the device came back by another link: both ways"):
            log(relayed(7), sent_on(), "Client %s closed its connection." % DEV, logged_in())
            second = conns.link(DEV)
            self.assertNotIn(second, (None, first))
            log(relayed(7, dup=1), sent_on())
            self.assertEqual(conns.routed(7), [first, second])
        with self.subTest("a new message under an id used before starts its way anew"):
            log(relayed(2))
            self.assertEqual(conns.routed(2), [])
        with self.subTest("a broker started again forgets them"):
            log("mosquitto version 2.0.11 starting")
            self.assertEqual([conns.routed(m) for m in (2, 3, 7)], [None] * 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
