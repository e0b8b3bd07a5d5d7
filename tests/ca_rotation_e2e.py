#!/usr/bin/python3
"""The cloud's CA changes under a running, online gateway: the double is stopped and started again
on the same folder and ports with a new CA (--rotate-ca). The gateway, which trusted the old CA,
fetches the new one through the cloud's certificate API and is online again by itself, without a
restart; the time from the double's new start to the gateway online is printed.

Usage: ca_rotation_e2e.py <gateway executable>
"""
import os
import sys
import time
import unittest

from gateway_e2e import FAULTS, GatewayRun, wait_for

GATEWAY = None
# The broker link's back-off after a failure is at most 6 s plus 1 s per earlier failure; a few
# rounds of it are plenty.
RECOVERY_S = 120


class CaRotation(unittest.TestCase):
    def setUp(self):
        self.run_ = GatewayRun(GATEWAY, "gw_ca_rotation_")
        self.addCleanup(self.run_.close)
        self.run_.start_gateway()
        self.run_.provision()

    def online(self):
        # The link's own state ("mqtt_online" stays 1 once the link has come up).
        return '"cloud_link":"online"' in self.run_.board("query cloud")

    def certificate_requests(self):
        recs = self.run_.ctl("/requests", timeout=10)
        recs = recs.get("requests", recs) if isinstance(recs, dict) else recs
        return [x for x in recs if x.get("api") == "vexo.device.domain.certificate.get"]

    def test_online_again_after_the_cloud_changed_its_ca(self):
        pid = self.run_.gateway_pid()
        with open(self.run_.info["ca_der"], "rb") as f:
            old_ca = f.read()
        for step in ("same CA", "new CA"):
            self.run_.stop_double()
            self.assertTrue(wait_for(lambda: not self.online(), 20, 0.1), step + ": still online")
            ready = self.run_.start_double(rotate_ca=step == "new CA")
            with open(self.run_.info["ca_der"], "rb") as f:
                self.assertEqual(step == "same CA", f.read() == old_ca, step)
            back = wait_for(self.online, RECOVERY_S, 0.1)
            took = time.monotonic() - ready
            self.assertTrue(back, "%s: not online again within %d s:\n%s" % (step, RECOVERY_S, self.run_.log()[-4000:]))
            print("ca_rotation_e2e: %s: online again %.1f s after the double's start" % (step, took), flush=True)
            # Only the new CA is fetched, through the signed certificate API.
            fetched = [r for r in self.certificate_requests()
                       if r.get("ok") and (r.get("body") or {}).get("domain") == "localhost"]
            self.assertEqual(step == "new CA", bool(fetched), fetched)
        self.assertEqual(pid, self.run_.gateway_pid(), "the gateway was restarted")
        log = self.run_.log()
        for f in FAULTS:
            self.assertNotIn(f, log)


if __name__ == "__main__":
    GATEWAY = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
