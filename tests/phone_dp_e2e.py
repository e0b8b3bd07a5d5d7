#!/usr/bin/python3
"""The gateway binary driven the way the phone drives it: data-point commands and queries through
the cloud double over MQTT in the payload envelope (sim/phone/cloud_link.py, the module of
scripts/phone), the reports read back at the broker with the types of the device's model, the
board's outputs read on its control socket; scripts/phone dp and query failing in one line when no
report comes (the gateway frozen, gone, no longer activated); then a factory reset from the cloud.

Usage: phone_dp_e2e.py <gateway executable>
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

from gateway_e2e import FAULTS, TOP, GatewayRun, wait_for

sys.path.insert(0, os.path.join(TOP, "sim", "phone"))

import cloud_link  # noqa: E402
import device_model  # noqa: E402

GATEWAY = None
PHONE = os.path.join(TOP, "scripts", "phone")
INITIAL = ["231", "239", "240", "241", "242", "134", "150", "106", "170", "168", "110", "151"]


class PhoneDataPoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = GatewayRun(GATEWAY, "gw_phone_e2e_")
        try:
            cls.run_.start_gateway()
            cls.run_.provision()
        except Exception:
            cls.run_.close()
            raise
        cls.root = cls.run_.root
        dev_id, d = cls.run_.device()
        cls.link = cloud_link.Link(cls.run_.info, dev_id, d["localKey"])
        cls.seen = []
        cls.lock = threading.Lock()

        def keep(item):
            with cls.lock:
                cls.seen.append(item)
        cls.link.watch(keep)

    @classmethod
    def tearDownClass(cls):
        cls.link.stop()
        cls.run_.close()

    @classmethod
    def log(cls):
        return cls.run_.log()

    @classmethod
    def board(cls, command):
        return cls.run_.board(command)

    def reports(self, since=0):
        """(time, id, value) of every data point reported after index `since` of what was seen."""
        with self.lock:
            items = self.seen[since:]
        out = []
        for it in items:
            for k, v in cloud_link.reported_dps(it).items():
                out.append((it["time"], k, v))
        return out

    def mark(self):
        with self.lock:
            return len(self.seen)

    def command(self, dps, want, seconds=10):
        """Sends the command; waits until the wanted (id, value) reports arrived; returns them all."""
        at = self.mark()
        self.link.command(dps)
        got = wait_for(lambda: (lambda r: r if all((k, v) in [(x[1], x[2]) for x in r] for k, v in want)
                                else None)(self.reports(at)), seconds)
        self.assertTrue(got, "%s: wanted %s, saw %s" % (dps, want, self.reports(at)))
        return got

    def outputs(self):
        return json.loads(self.board("outputs"))

    def test_1_initial_reports_in_order_with_the_models_types(self):
        every = set(INITIAL) | {"104"}  # the watermark comes last
        got = wait_for(lambda: (lambda r: r if every <= {k for k, _ in r} else None)(self.link_reports_at_double()), 20)
        self.assertTrue(got, self.link_reports_at_double())
        # The sync pass two seconds after connecting sends again a trigger point whose report
        # still waits for its acknowledgement (a loaded machine repeated 240 and 241): a repeat
        # carries the value first reported, and the first reports come in order.
        first = {}
        for k, v in got:
            self.assertEqual(first.setdefault(k, v), v, "%s reported again with another value: %s" % (k, got))
        self.assertEqual(list(first)[:len(INITIAL)], INITIAL, got)
        for k, v in got:
            t = device_model.prop_type(k)
            want = {"bool": bool, "value": int, "string": str, "enum": str}[t]
            self.assertIsInstance(v, want, "%s reported as %r, declared %s" % (k, v, t))

    def link_reports_at_double(self):
        """The reports the double itself kept, in arrival order."""
        out = []
        for r in self.link._post("/mqtt/reports", {})["received"]:
            m = r.get("msg") or {}
            if m.get("protocol") == 4:
                out.extend(m["data"]["dps"].items())
        return out

    def test_2_settings_change_and_report_back(self):
        cases = [
            ({"134": True}, [("134", True)]),
            ({"106": "2"}, [("106", "2")]),
            ({"151": "1"}, [("151", "1")]),
            ({"105": True, "101": True}, [("105", True), ("101", True)]),
            ({"119": "3"}, [("119", "4")]),
            ({"136": "x"}, [("136", "-1")]),
            ({"147": 42}, [("147", 42)]),
        ]
        for dps, want in cases:
            with self.subTest(dps=dps):
                self.command(dps, want)
        files = os.path.join(self.root, "DeviceInfo", "vexo.cfgs")
        with open(os.path.join(files, "vexo_alarm_on_off")) as f:
            self.assertEqual(f.read().strip("\0\n "), "1")

    def test_3_unlock_pulses_the_door_lock(self):
        self.command({"148": True}, [("241", True), ("148", True)])
        self.assertEqual(self.outputs()["lock1"], 1)
        # The 5 s pulse counts timer ticks, which a loaded machine stretches (it took over 8 s at
        # the start of a sanitizer run); the bound only catches a lock left on.
        self.assertTrue(wait_for(lambda: self.outputs()["lock1"] == 0, 20))
        self.command({"241": True}, [("241", True)])

    def test_4_gate_reports_one_then_zero_a_second_later(self):
        got = self.command({"232": True}, [("232", True), ("232", False)])
        t = {v: ts for ts, k, v in got if k == "232"}
        self.assertGreaterEqual(t[False] - t[True], 0.8)
        self.assertIn("gpio 78 1", self.board("events"))

    def test_5_channel_change(self):
        at = self.mark()
        self.link.command({"231": json.dumps({"cmd": 1, "cc": 2})})
        got = wait_for(lambda: [v for _, k, v in self.reports(at) if k == "231" and '\\"cc\\":1' in v], 10)
        self.assertTrue(got)
        self.assertEqual(json.loads(self.board("state"))["SystemMainState"], "0x202")

    def test_6_queries_only_report(self):
        before = self.board("events")
        at = self.mark()
        self.link.query([148, 232, 111, 241, 134])
        self.assertTrue(wait_for(lambda: any(k == "134" for _, k, _ in self.reports(at)), 10))
        time.sleep(1.5)
        ids = {k for _, k, _ in self.reports(at)}
        self.assertFalse(ids & {"148", "232", "111", "241"}, ids)
        self.assertEqual(self.outputs()["lock1"], 0)
        after = self.board("events")
        self.assertEqual(after.count("gpio 78 1"), before.count("gpio 78 1"))

    def phone(self, *args, input=None):
        """scripts/phone with this run's double: (status, standard output, its error lines)."""
        r = subprocess.run([PHONE] + list(args), capture_output=True, text=True, timeout=120,
                           env=self.run_.phone_env(), input=input)
        self.assertNotIn("Traceback", r.stdout + r.stderr)
        return r.returncode, r.stdout, r.stderr.strip().splitlines()

    def assert_unanswered(self, args, words):
        """The command ends with status 1 and one line naming what did not come and why."""
        code, out, err = self.phone(*args)
        self.assertEqual((code, len(err)), (1, 1), (args, out, err))
        self.assertIn("no report of", err[0])
        self.assertIn(words, err[0])
        return out, err[0]

    def test_7_phone_commands_fail_when_no_report_comes(self):
        # Every report came: status 0, the reports printed, nothing on standard error.
        for args in (["dp", "134", "true"], ["query", "134", "150"]):
            with self.subTest(args=args):
                code, out, err = self.phone(*args, "--wait", "30")
                self.assertEqual((code, err), (0, []), out)
                self.assertIn("134=", out)
        # A reader that went (| head -1) is no peer closing: the command ends quietly.
        reader, writer = os.pipe()
        os.close(reader)
        try:
            r = subprocess.run([PHONE, "query", "134", "150", "110", "--wait", "30"], stdout=writer,
                               stderr=subprocess.PIPE, text=True, timeout=120, env=self.run_.phone_env())
        finally:
            os.close(writer)
        self.assertEqual((r.returncode, r.stderr), (141, ""))
        # The LAN's answers read under the device's key from a file, or from standard input.
        key = os.path.join(self.run_.top, "local-key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(self.link.local_key + "\n")
        lan = ["lan", "--host", "127.0.0.1:%d" % self.run_.lan_port]
        for given, typed in ((["--local-key-file", key], None), (["--local-key-stdin"], self.link.local_key + "\n")):
            with self.subTest(key=given[0]):
                code, out, err = self.phone(*lan, *given, "query", input=typed)
                self.assertEqual(err, [], out)
                reply = json.loads(out.splitlines()[0])
                self.assertEqual(reply["key"], "local", reply)  # it decrypts under the key given
        lan += ["--local-key-file", key]
        # Part of it: 148 is not reported on a query.
        out, line = self.assert_unanswered(["query", "134", "148", "--wait", "6"], "did not answer")
        self.assertIn("134=", out)
        self.assertIn("no report of 148 within 6 s", line)
        # A frozen gateway: the broker still holds its connection, nothing answers. A command was
        # sent all the same, and its line says so; a question only asked.
        silent = "device %s did not answer, though the double's broker still holds its connection" % self.link.dev_id
        unanswered = "the gateway's LAN control (127.0.0.1:%d) did not answer within 5 s" % self.run_.lan_port
        at = self.mark()
        os.kill(self.run_.gateway.pid, signal.SIGSTOP)
        try:
            rows = [(["dp", "148", "true", "--wait", "1"], "no report of 148 within 1 s: " + silent, True),
                    (["query", "134", "--wait", "1"], "no report of 134 within 1 s: " + silent, False),
                    (lan + ["dp", "148=true"], unanswered, True),
                    (lan + ["query-dp", "134"], unanswered, False)]
            for args, words, sent in rows:
                with self.subTest(frozen=args):
                    code, out, err = self.phone(*args)
                    self.assertEqual((code, len(err)), (1, 1), (out, err))
                    self.assertIn(words, err[0])
                    self.assertEqual(err[0].endswith("; the command was sent and may still be carried out when the "
                                                     "gateway answers"), sent, err[0])
            with self.subTest(frozen="--wait 0"):
                code, out, err = self.phone("dp", "134", "true", "--wait", "0")
                self.assertEqual((code, out, err), (0, 'sent {"134": true}\n', []))
        finally:
            os.kill(self.run_.gateway.pid, signal.SIGCONT)
        # Going on, the gateway carries out what it was sent: the current door opens.
        self.assertTrue(wait_for(lambda: ("148", True) in [(k, v) for _, k, v in self.reports(at)], 30),
                        self.reports(at))
        self.assertTrue(wait_for(lambda: 1 in (self.outputs()["lock1"], self.outputs()["lock2"]), 10), self.outputs())
        code, out, err = self.phone("dp", "134", "true", "--wait", "30")
        self.assertEqual((code, err), (0, []), out)

    def test_9_reset_from_the_cloud_reboots_unactivated(self):
        cfgs = os.path.join(self.root, "DeviceInfo", "vexo.cfgs")
        self.assertTrue(os.listdir(cfgs))
        self.link._post("/mqtt/cmd", {"devId": self.link.dev_id, "protocol": 11,
                                      "data": {"type": "reset_factory"}})
        self.assertEqual(wait_for(lambda: self.run_.gateway.poll(), 30), 42, self.log()[-3000:])
        # The gateway is gone: once the broker saw it leave, the phone's command says it is offline.
        self.assertTrue(wait_for(lambda: not self.link.device_state()["connected"], 30))
        # The broker keeps nothing for a device that left, and its log counts whole seconds: a
        # command sent a second after the device left is lost, and said to be.
        time.sleep(1.1)
        _, line = self.assert_unanswered(["dp", "148", "true", "--wait", "1"],
                                         "device %s is offline: " % self.link.dev_id)
        self.assertTrue(line.endswith("; the command was sent, but the double's broker keeps none for a device that is "
                                      "not on it: it will not be carried out"), line)
        self.assertFalse(os.path.exists(cfgs) and os.listdir(cfgs))
        self.assertFalse(os.path.exists(os.path.join(self.root, "DeviceInfo", "vexo", "vexo_user.db")))
        self.run_.start_gateway()
        self.assertTrue(wait_for(lambda: '"active_stat":0' in self.board("query cloud"), 30),
                        self.board("query cloud"))
        # Back, but no longer activated: still offline.
        self.assert_unanswered(["query", "134", "--wait", "1"], "device %s is offline: " % self.link.dev_id)
        for fault in FAULTS:
            self.assertNotIn(fault, self.log())


if __name__ == "__main__":
    GATEWAY = sys.argv.pop(1)
    unittest.main(verbosity=2)
