#!/usr/bin/python3
"""The cloud goes away and comes back: a data-point command sent over the LAN while the double is
stopped is reported to the cloud once the double is back (the data-point sync pass resends it),
and the gateway lives on through the reconnect and through a 17 KB message on its topic. While it
is away its front end still takes connections and resets them (as a load balancer whose servers
are gone, or the lab's router): the calls that keep being retried fail at their handshake, and
none of them fetches a CA for that. The cloud also stalls: the double and its broker freeze with
the connection open while reports wait for their acknowledgement, and the gateway must come back
online by itself once they run again. In the network lab (root) the same stall goes through the
lab's router, which must carry the link the gateway gives up as a real network does.

Only the double's process stalls too, with its broker running on: what the broker took for it
reaches its record once it runs again.

Usage: cloud_away_e2e.py <gateway executable> [CloudAway | CloudFrozen | CloudFrozenInLab |
                                                DoubleFrozenAlone]
"""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from gateway_e2e import FAULTS, TOP, GatewayRun, NoLab, wait_for

sys.path.insert(0, os.path.join(TOP, "sim", "phone"))
sys.path.insert(0, os.path.join(TOP, "sim", "net"))

import cloud_link  # noqa: E402
import lan_client  # noqa: E402
import netlab  # noqa: E402

GATEWAY = None
DP = "134"  # a bool setting that reports its new value


class ResettingFrontEnd:
    """Listens on the cloud's ports while the double is away and resets every connection it takes."""

    def __init__(self, ports):
        self.socks = []
        for port in ports:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            # The double's broker may still be letting go of its port.
            if not wait_for(lambda: self.bound(s, port), 10, 0.1):
                s.bind(("127.0.0.1", port))
            s.listen(16)
            s.settimeout(0.1)
            self.socks.append(s)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @staticmethod
    def bound(s, port):
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False

    def serve(self):
        while not self.stop.is_set():
            for s in self.socks:
                try:
                    c, _ = s.accept()
                except OSError:
                    continue
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


class CloudAway(unittest.TestCase):
    def setUp(self):
        self.run_ = GatewayRun(GATEWAY, "gw_cloud_away_")
        self.link = None
        self.run_.start_online()

    def tearDown(self):
        if self.link:
            self.link.stop()
        self.run_.close()

    def alive(self):
        log = self.run_.log()
        self.assertIsNone(self.run_.gateway.poll(), log[-3000:])
        self.assertNotIn("free(): invalid pointer", log)
        self.assertNotIn("Aborted", log)
        for fault in FAULTS:
            self.assertNotIn(fault, log, log[-3000:])

    def test_lan_command_while_the_cloud_is_away_reaches_it_when_back(self):
        run = self.run_
        dev_id, rec = run.device()

        # Coming online the gateway fetches its cloud store's CA (a first fetch, not one for a
        # failed handshake), then starts cloud recording with its start notice: the cloud goes
        # after that, so that a fetch it cuts short is not counted below.
        self.assertTrue(wait_for(lambda: "vexo.device.ipc.media.storage.notify.upload.start" in
                                 [r["api"] for r in run.ctl("/requests", timeout=10)], 60, 0.2), run.log()[-3000:])
        # The cloud goes: the double and its broker end; its front end resets what reaches it.
        since = len(run.log())
        run.stop_double()
        front = ResettingFrontEnd([run.info["https_port"], run.info["mqtts_port"]])
        self.addCleanup(front.close)
        self.assertTrue(wait_for(lambda: '"cloud_link":"offline"' in run.board("query cloud"), 90),
                        run.log()[-3000:])

        # The phone on the LAN turns the setting over.
        lan = lan_client.LanClient("127.0.0.1", run.lan_port, rec["localKey"].encode(), dev_id=dev_id)
        try:
            value = True
            reply = lan.dp({DP: value})
            self.assertEqual(reply.get("ret"), 0, reply)
            # Up to 30 s for its report: a loaded machine has taken more than 5.
            reports = []
            for r in lan.reports(30):
                reports.append(r)
                if r.get("report", {}).get("dps", {}).get(DP) == value:
                    break
        finally:
            lan.close()
        self.assertTrue(any(r.get("report", {}).get("dps", {}).get(DP) == value for r in reports), reports)

        # Meanwhile the broker link, cloud recording (its group's start notice or its order) and,
        # this soon after start-up, the peer-to-peer configuration keep calling again; each call
        # fails at its handshake, which no new CA would mend: no certificate is fetched for it.
        self.assertTrue(wait_for(lambda: run.log()[since:].count("mbedtls_ssl_handshake returned") >= 6, 60),
                        run.log()[-3000:])
        away = run.log()[since:]
        self.assertEqual(0, away.count("certificate get failed"), "\n".join(
            l for l in away.splitlines() if any(w in l for w in ("certificate", "CA", "handshake", "Open session",
                                                                  "upload", "refused")))[-6000:])

        # The cloud comes back, with its CA, on its ports; what the LAN changed reaches it.
        front.close()
        answered = run.start_double()
        seen = []
        lock = threading.Lock()

        def keep(item):
            with lock:
                seen.append(item)
        self.link = cloud_link.Link(run.info, dev_id, rec["localKey"])
        self.link.watch(keep)
        self.assertTrue(wait_for(lambda: '"cloud_link":"online"' in run.board("query cloud"), 120, 0.1),
                        run.log()[-3000:])
        print("online %.1f s after the cloud answered again" % (time.monotonic() - answered), flush=True)

        def reported():
            with lock:
                return any(cloud_link.reported_dps(it).get(DP) == value for it in seen)
        self.assertTrue(wait_for(reported, 60), run.log()[-3000:])

        # A message over the client's 16 KiB limit on the device's topic costs only itself.
        self.link.client.publish("smart/device/in/" + dev_id, b"x" * (17 * 1024), qos=1).wait_for_publish(10)
        at = len(seen)
        self.link.command({DP: not value})

        def reported_back():
            with lock:
                return any(cloud_link.reported_dps(it).get(DP) == (not value) for it in seen[at:])
        self.assertTrue(wait_for(reported_back, 30), run.log()[-3000:])
        self.alive()


class CloudFrozen(unittest.TestCase):
    # Three settings that report their new value; one LAN command each, so that three reports
    # wait for their acknowledgement at once.
    CHANGES = (("134", False), ("104", True), ("101", False))

    def setUp(self):
        self.run_ = GatewayRun(GATEWAY, "gw_cloud_frozen_")
        self.run_.start_online()

    def tearDown(self):
        self.run_.close()

    def lan(self, rec, dev_id):
        """The phone's LAN control link to the gateway."""
        return lan_client.LanClient("127.0.0.1", self.run_.lan_port, rec["localKey"].encode(), dev_id=dev_id)

    def reported(self, since):
        """{dp: value} of every report the double's cloud client received since that count."""
        got = {}
        received = self.run_.ctl("/mqtt/reports", {})["received"]
        for item in received[since:]:
            got.update(cloud_link.reported_dps(item))
        return got, len(received)

    def test_reports_pending_on_a_frozen_cloud_reach_it_when_it_runs_again(self):
        run = self.run_
        dev_id, rec = run.device()
        _, before = self.reported(0)
        run.freeze_double()
        lan = self.lan(rec, dev_id)
        try:
            for dp, value in self.CHANGES:
                self.assertEqual(lan.dp({dp: value}).get("ret"), 0)
                time.sleep(0.5)
        finally:
            lan.close()
        # Each report waits 15 s for its acknowledgement; the third time-out in a row ends the link.
        self.assertTrue(wait_for(lambda: run.log().count("qos1 package timeout") >= 3, 90), run.log()[-3000:])
        self.assertTrue(wait_for(lambda: "MQ_EXIT_ERR : mqtt close" in run.log(), 30), run.log()[-3000:])
        resumed_at = len(run.log())
        run.thaw_double()
        start = time.monotonic()
        self.assertTrue(wait_for(lambda: '"cloud_link":"online"' in run.board("query cloud"), 120),
                        run.log()[-3000:])
        print("online %.1f s after the cloud ran again" % (time.monotonic() - start), flush=True)
        want = dict(self.CHANGES)
        self.assertTrue(wait_for(lambda: all(self.reported(before)[0].get(k) == v for k, v in want.items()), 60),
                        (self.reported(before)[0], run.log()[resumed_at:][-3000:]))
        # The link works both ways again: a command from the cloud is carried out and reported.
        _, at = self.reported(0)
        cloud_link.Link(run.info, dev_id, rec["localKey"]).command({"134": True})
        self.assertTrue(wait_for(lambda: self.reported(at)[0].get("134") is True, 30), run.log()[-3000:])
        log = run.log()
        self.assertIsNone(run.gateway.poll(), log[-3000:])
        for fault in FAULTS:
            self.assertNotIn(fault, log, log[-3000:])
        # The broker, running again, read whole packets and could answer them on the link given up
        # (closed at once, the failed PUBACK shows as "out of memory").
        with open(os.path.join(run.cloud, "mqtt", "mosquitto.log"), errors="replace") as f:
            broker_log = f.read()
        for fault in ("out of memory", "protocol error", "malformed"):
            self.assertNotIn(fault, broker_log, broker_log[-3000:])


class CloudFrozenInLab(CloudFrozen):
    """The same in the network lab, as scripts/run runs it as root: the gateway's link to the
    double goes through the lab's router, whose forwarder must carry the given-up link's FIN and
    the broker's late answers as a real network does, not tear the link down."""

    def setUp(self):
        try:
            self.run_ = GatewayRun(GATEWAY, "gw_cloud_frozen_lab_", lab="cf%d" % (os.getpid() % 100000))
        except NoLab as e:
            self.skipTest("no network lab here: %s" % e)
        self.run_.start_online()

    def lan(self, rec, dev_id):
        """From the lab's phone on the home network, over the router, to the wired gateway."""
        lab = self.run_.lab_name
        out = subprocess.run(["ip", "-n", netlab.ns(lab, "gw"), "-4", "-o", "addr", "show", "dev", "eth0"],
                             capture_output=True, text=True).stdout
        address = re.search(r"inet (198\.18\.0\.\d+)/", out)
        self.assertTrue(address, out)
        return netlab.socket_in(netlab.ns(lab, "ph"), lambda: lan_client.LanClient(
            address.group(1), self.run_.lan_port, rec["localKey"].encode(), dev_id=dev_id))


class DoubleFrozenAlone(unittest.TestCase):
    """Only the double's process stalls, its broker runs on: the broker acknowledges the gateway's
    reports and drops the double's client when it misses its keep-alive (5 s here, dropped after
    7.5 s). Every report the broker took, the one in flight to the stalled client and the one that
    came while it was away, reaches the double's record once it runs again, and once each."""
    # Each away from its default, and neither calls the cloud's HTTPS side (frozen too): the
    # picture flipped, the watermark off.
    CHANGES = (("103", True), ("104", False))
    DROPPED = "Client cloud-double has exceeded timeout"

    def setUp(self):
        self.run_ = GatewayRun(GATEWAY, "gw_double_frozen_", double_options=["--cloud-keepalive", "5"])
        self.run_.start_online()

    def tearDown(self):
        if self.run_.double:
            try:
                os.kill(self.run_.double.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.run_.close()

    def received(self):
        return self.run_.ctl("/mqtt/reports", {})["received"]

    def broker_log(self):
        with open(os.path.join(self.run_.cloud, "mqtt", "mosquitto.log"), errors="replace") as f:
            return f.read()

    def requests(self):
        return [r["api"] for r in self.run_.ctl("/requests", timeout=10)]

    def settled(self):
        """Once the gateway's calls and reports of coming online are all done, the last call its
        timer check (a frozen double would hold back a report behind a call to its HTTPS side),
        and nothing new for 3 s: (record count, broker log length)."""
        self.assertTrue(wait_for(lambda: "vexo.device.timer.count" in self.requests(), 90, 0.5))
        last = [None, 0]

        def still():
            now = (len(self.received()), len(self.requests()))
            if now != last[0]:
                last[:] = [now, time.monotonic()]
            return time.monotonic() - last[1] > 3
        self.assertTrue(wait_for(still, 60, 0.2))
        return len(self.received()), len(self.broker_log())

    def test_reports_the_broker_took_reach_the_record(self):
        run = self.run_
        dev_id, rec = run.device()
        before, log_at = self.settled()
        os.kill(run.double.pid, signal.SIGSTOP)
        lan = lan_client.LanClient("127.0.0.1", run.lan_port, rec["localKey"].encode(), dev_id=dev_id)
        try:
            (dp, value), (dp2, value2) = self.CHANGES
            self.assertEqual(lan.dp({dp: value}).get("ret"), 0)
            self.assertTrue(wait_for(lambda: self.DROPPED in self.broker_log()[log_at:], 60),
                            self.broker_log()[-2000:])
            away = self.broker_log().index(self.DROPPED, log_at)
            self.assertEqual(lan.dp({dp2: value2}).get("ret"), 0)
            # Taken by the broker while the client is away.
            self.assertTrue(wait_for(lambda: "Received PUBLISH from %s (d0, q1," % dev_id in self.broker_log()[away:],
                                     30), self.broker_log()[log_at:] + run.log()[-3000:])
        finally:
            lan.close()
            os.kill(run.double.pid, signal.SIGCONT)
        want = dict(self.CHANGES)

        def reported():
            got = {}
            for item in self.received()[before:]:
                got.update(cloud_link.reported_dps(item))
            return all(got.get(k) == v for k, v in want.items())
        self.assertTrue(wait_for(reported, 30), (self.received()[before:], self.broker_log()[-2000:]))
        # Every QoS 1 publication of the device the broker took since is in the record, once: one
        # taken before the drop and sent again on the new connection is not kept twice.
        def took():
            return len(re.findall(r"Received PUBLISH from %s \(d\d, q1," % dev_id, self.broker_log()[log_at:]))

        def kept():
            return [i for i in self.received()[before:] if i["qos"] == 1]

        def all_kept_once():
            n = took()
            k = kept()
            return len(k) == n == took() and len({i["seq"] for i in k}) == n
        self.assertTrue(wait_for(all_kept_once, 15, 0.5), (took(), kept(), self.broker_log()[log_at:][-3000:]))
        self.assertIsNone(run.gateway.poll(), run.log()[-3000:])


if __name__ == "__main__":
    GATEWAY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
