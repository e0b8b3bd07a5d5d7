#!/usr/bin/python3
"""Door rings under LeakSanitizer: the AddressSanitizer gateway, online at the cloud double, rings
at door 1, is pressed again while the call rings (the chime again), then once the push is 10 s old
(a second push), and at door 2 during the call, while the phone lists
the cloud recordings and unlocks the door (`dp 148 true`); once the pushes' pictures are stored
and the call is over it is stopped with SIGTERM and checks itself for leaks as it ends
(GW_LEAK_CHECK=1). The check must have run (LeakSanitizer names the threads it scanned) and found
nothing, and the gateway end with status 0.

Usage: ring_leaks_e2e.py <gateway executable> [--skip REASON]
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))

from gateway_e2e import FAULTS, GatewayRun, wait_for  # noqa: E402

GATEWAY = None
PHONE = os.path.join(TOP, "scripts", "phone")
PATIENCE = 120  # a bound for a hang only; a loaded machine's ASan gateway is slow


class RingLeaks(unittest.TestCase):
    def setUp(self):
        # Leak detection on for the gateway alone, whatever the caller's ASAN_OPTIONS: a report
        # ends it with the sanitizer's own status, not abort(), so its whole report is in the log.
        self.saved = {k: os.environ.get(k) for k in ("ASAN_OPTIONS", "LSAN_OPTIONS", "GW_LEAK_CHECK")}
        os.environ.update(ASAN_OPTIONS="detect_leaks=1:abort_on_error=0", LSAN_OPTIONS="log_threads=1",
                          GW_LEAK_CHECK="1")
        self.run_ = GatewayRun(GATEWAY, "gw_ring_leaks_")
        self.addCleanup(self.run_.close)
        self.run_.start_online()

    def tearDown(self):
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    def pushes(self, since):
        return [e for e in self.run_.ctl("/notify/events", {"since": since})["events"]
                if e["kind"] == "dp" and str(e.get("dp")) == "154"]

    def phone(self, *argv):
        r = subprocess.run([PHONE] + list(argv), env=self.run_.phone_env(), capture_output=True, text=True,
                           timeout=PATIENCE)
        self.assertEqual(r.returncode, 0, "%s: %s" % (argv, r.stderr[-2000:]))

    def press(self, button):
        """A press of a second, answered at its release: the next press is another one (both
        buttons share one ADC reading), and a busy machine's button thread has its time to see it."""
        self.assertEqual(self.run_.board("press %s 1000 wait" % button), "ok\n")

    def wait_log(self, what, since, count=1):
        self.assertTrue(wait_for(lambda: self.run_.log()[since:].count(what) >= count, PATIENCE, 0.2),
                        "no %r (%d times) in the gateway's log:\n%s" % (what, count, self.run_.log()[-3000:]))

    def state(self):
        return json.loads(self.run_.board("state") or "{}")

    def test_rings_leak_nothing(self):
        run = self.run_
        t0 = time.time()
        at = len(run.log())
        self.press("door1")
        self.wait_log("[PushMsgTrigger]", at)
        # Into the call, the push still held: the chime again, no push.
        self.press("door1")
        self.assertTrue(wait_for(lambda: self.pushes(t0), PATIENCE, 0.2), run.log()[-3000:])
        # The push 10 s old: another push at door 1, still ringing; door 2 pressed during the call.
        self.assertTrue(wait_for(lambda: self.state().get("timers", {}).get("PushHoldTimer") == 65535,
                                 PATIENCE, 0.2), run.board("state"))
        self.press("door1")
        self.wait_log("[PushMsgTrigger]", at, 2)
        self.press("door2")
        self.phone("cloud-record", "list")
        self.phone("dp", "148", "true")
        self.assertTrue(wait_for(lambda: len(self.pushes(t0)) >= 2, PATIENCE, 0.2), run.log()[-3000:])
        self.wait_log("SendImageThread End", at, 2)
        # The call over (its time-out run), so that nothing of a ring is on its way.
        self.assertTrue(wait_for(lambda: (lambda s: s.get("state") not in (None, 1) and
                                          s["timers"]["StateTimer"] == 65535)(self.state()), PATIENCE, 0.5),
                        run.board("state"))
        end = len(run.log())
        run.gateway.send_signal(signal.SIGTERM)
        try:
            status = run.gateway.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.fail("the gateway did not end:\n" + run.log()[-3000:])
        tail = run.log()[end:]
        self.assertIn("[main] stopping", tail)
        self.assertIn("Processing thread", tail, "the leak check did not run:\n" + tail[-3000:])
        self.assertNotIn("LeakSanitizer: detected memory leaks", tail, tail[:20000])
        self.assertFalse([f for f in FAULTS if f in run.log()], run.log()[-3000:])
        self.assertEqual(status, 0, tail[-3000:])


if __name__ == "__main__":
    GATEWAY = os.path.realpath(sys.argv.pop(1))
    if "--skip" in sys.argv:
        print("ring_leaks_e2e skipped: %s" % sys.argv[sys.argv.index("--skip") + 1])
        sys.exit(77)
    unittest.main(verbosity=2)
