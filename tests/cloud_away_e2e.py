#!/usr/bin/python3
"""The cloud goes away and comes back: a data-point command sent over the LAN while the double is
stopped is reported to the cloud once the double is back (the data-point sync pass resends it),
and the gateway lives on through the reconnect and through a 17 KB message on its topic.

Usage: cloud_away_e2e.py <gateway executable>
"""
import os
import sys
import threading
import unittest

from gateway_e2e import FAULTS, TOP, GatewayRun, wait_for

sys.path.insert(0, os.path.join(TOP, "sim", "phone"))

import cloud_link  # noqa: E402
import lan_client  # noqa: E402

GATEWAY = None
DP = "134"  # a bool setting that reports its new value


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

        # The cloud goes: the double and its broker end.
        run.stop_double()
        self.assertTrue(wait_for(lambda: '"cloud_link":"offline"' in run.board("query cloud"), 90),
                        run.log()[-3000:])

        # The phone on the LAN turns the setting over.
        lan = lan_client.LanClient("127.0.0.1", run.lan_port, rec["localKey"].encode(), dev_id=dev_id)
        try:
            value = True
            reply = lan.dp({DP: value})
            self.assertEqual(reply.get("ret"), 0, reply)
            reports = [r for r in lan.reports(5)]
        finally:
            lan.close()
        self.assertTrue(any(r.get("report", {}).get("dps", {}).get(DP) == value for r in reports), reports)

        # The cloud comes back, with its CA, on its ports; what the LAN changed reaches it.
        run.start_double()
        seen = []
        lock = threading.Lock()

        def keep(item):
            with lock:
                seen.append(item)
        self.link = cloud_link.Link(run.info["ctl_port"], run.info["mqtt_port"], dev_id, rec["localKey"])
        self.link.watch(keep)
        self.assertTrue(wait_for(lambda: '"cloud_link":"online"' in run.board("query cloud"), 120),
                        run.log()[-3000:])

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


if __name__ == "__main__":
    GATEWAY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
