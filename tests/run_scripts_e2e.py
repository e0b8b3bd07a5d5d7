#!/usr/bin/python3
"""scripts/ and sim/ where real use leaves the happy path: --help of every script without side
effects, the double's CA kept over a restart and new after a rotation, a second scripts/run on the
same root refused while the first runs on, a gateway killed by a signal reported and started
again, and one SIGINT ending each phone command at once, without a traceback, keeping what it
received.

    run_scripts_e2e.py GATEWAY [unittest arguments, e.g. RunScripts or PhoneInterrupt]"""
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

GATEWAY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests"))

import gateway_e2e as fixture  # noqa: E402

PY = "/usr/bin/python3"


def wait_for(cond, seconds, step=0.1):
    return fixture.wait_for(cond, seconds, step)


def read(path):
    with open(path) as f:
        return f.read()


class Help(unittest.TestCase):
    """Every script and phone command answers --help, starting nothing: the tools a script would
    run (cmake, apt, ip, ...) are stand-ins here that note any call, and the copy of the tree
    they run in must stay without a build folder."""

    COMMANDS = [["run"], ["setup"], ["test"], ["bench"], ["fuzz"], ["double"], ["board"], ["phone"]] + \
        [["phone", c] for c in ("view", "browser", "live", "talk", "playback", "download", "provision",
                                "lan", "dp", "notifications", "cloud-record")]

    def test_help_without_side_effects(self):
        tmp = tempfile.mkdtemp(prefix="gw_help_")
        try:
            top = os.path.join(tmp, "tree")
            for d in ("scripts", "sim"):
                shutil.copytree(os.path.join(TOP, d), os.path.join(top, d),
                                ignore=shutil.ignore_patterns("__pycache__"))
            shims = os.path.join(tmp, "bin")
            os.makedirs(shims)
            calls = os.path.join(tmp, "calls")
            for tool in ("cmake", "ninja", "apt-get", "dpkg-query", "sudo", "ip", "mosquitto", "chromium",
                         "unshare", "ctest", "clang", "clang++"):
                path = os.path.join(shims, tool)
                with open(path, "w") as f:
                    f.write('#!/bin/sh\necho "%s $*" >>%s\nexit 1\n' % (tool, calls))
                os.chmod(path, 0o755)
            env = dict(os.environ, PATH=shims + ":" + os.environ["PATH"])
            for k in ("GW_ROOT", "GW_RUN_DIR", "GW_RUN_STATE", "GW_RUN_LAB"):
                env.pop(k, None)
            for cmd in self.COMMANDS:
                with self.subTest(cmd=" ".join(cmd)):
                    r = subprocess.run([os.path.join(top, "scripts", cmd[0])] + cmd[1:] + ["--help"],
                                       capture_output=True, text=True, env=env, cwd=tmp, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stdout[-1000:] + r.stderr[-2000:])
                    self.assertTrue(r.stdout.strip(), "no help")
                    self.assertNotIn("Traceback", r.stderr)
                    self.assertFalse(os.path.exists(calls), open(calls).read() if os.path.exists(calls) else "")
                    self.assertFalse(os.path.exists(os.path.join(top, "build")), "a build folder was made")
            # The viewers' options that scripts/phone fills are not required in their help.
            r = subprocess.run([os.path.join(top, "scripts", "phone"), "view", "--help"], capture_output=True,
                               text=True, env=env, timeout=60)
            self.assertNotIn("required", r.stdout)
            self.assertIn("[--dev DEV]", r.stdout)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class DoubleCa(unittest.TestCase):
    """A restarted double keeps its CA (a client that trusted it before connects without trusting
    anything new); --rotate-ca makes a new one (that client is refused)."""

    def start(self, d, *extra):
        info = os.path.join(d, "double.json")
        if os.path.exists(info):
            os.remove(info)
        port = fixture.free_port()
        p = subprocess.Popen([PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", d, "--no-plugins",
                              "--port", str(port)] + list(extra),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_for(lambda: os.path.exists(info) and os.path.getsize(info) or p.poll() is not None, 60))
        self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
        return p, port

    def stop(self, p):
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(10), 0)
        self.assertNotIn("Traceback", p.stderr.read())

    def handshake(self, port, cafile):
        ctx = ssl.create_default_context(cafile=cafile)
        with socket.create_connection(("127.0.0.1", port), 5) as s:
            with ctx.wrap_socket(s, server_hostname="localhost"):
                return True

    def test_restart_keeps_the_ca_and_rotation_makes_a_new_one(self):
        d = tempfile.mkdtemp(prefix="gw_double_ca_")
        trusted = os.path.join(d, "trusted_ca.pem")
        try:
            p, port = self.start(d)
            shutil.copy(os.path.join(d, "pki", "ca.pem"), trusted)
            self.assertTrue(self.handshake(port, trusted))
            # A second double on the same folder is refused in one line and leaves the first alone.
            r = subprocess.run([PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", d, "--no-plugins"],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 2)
            self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
            self.assertIn("another double", r.stderr)
            self.assertIsNone(p.poll())
            self.stop(p)

            p, port = self.start(d)
            self.assertTrue(self.handshake(port, trusted))
            self.stop(p)

            p, port = self.start(d, "--rotate-ca")
            with self.assertRaises(ssl.SSLCertVerificationError):
                self.handshake(port, trusted)
            self.assertTrue(self.handshake(port, os.path.join(d, "pki", "ca.pem")))
            self.stop(p)
        finally:
            shutil.rmtree(d, ignore_errors=True)


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class RunScripts(unittest.TestCase):
    """scripts/run with a built gateway (GW_GATEWAY_EXE), off the lab, on a root of its own."""

    def test_second_run_refused_and_crash_restarted(self):
        tmp = tempfile.mkdtemp(prefix="gw_run_")
        root = os.path.join(tmp, "root")
        env = dict(os.environ, GW_ROOT=root, GW_GATEWAY_EXE=GATEWAY, GW_NO_LAB="1",
                   ASAN_OPTIONS="detect_leaks=0")
        out_path = os.path.join(tmp, "run.out")
        out = open(out_path, "w")
        first = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=out, stderr=subprocess.STDOUT,
                                 env=env, cwd=tmp, start_new_session=True)
        text = lambda: read(out_path)
        pid_file = root + ".run/gateway.pid"
        try:
            self.assertTrue(wait_for(lambda: "gateway starting" in text() or first.poll() is not None, 120),
                            text())
            self.assertIsNone(first.poll(), text())
            gw = int(read(pid_file))

            r = subprocess.run([os.path.join(TOP, "scripts", "run")], capture_output=True, text=True,
                               env=env, cwd=tmp, timeout=30)
            self.assertEqual(r.returncode, 1)
            lines = (r.stdout + r.stderr).strip().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("refused", lines[0])
            self.assertIn(str(first.pid), lines[0])
            time.sleep(1)
            self.assertIsNone(first.poll(), text())
            os.kill(gw, 0)  # the first run's gateway is untouched

            os.kill(gw, signal.SIGABRT)
            self.assertTrue(wait_for(lambda: "killed by signal 6 (SIGABRT)" in text(), 30), text()[-3000:])
            self.assertIn("core", text().split("killed by signal 6", 1)[1].splitlines()[0])
            self.assertTrue(wait_for(lambda: int(read(pid_file) or 0) not in (0, gw) and
                                     text().count("gateway starting") >= 2, 60), text()[-3000:])
            self.assertIsNone(first.poll())
        finally:
            if first.poll() is None:
                first.send_signal(signal.SIGTERM)
            try:
                first.wait(40)
            except subprocess.TimeoutExpired:
                os.killpg(first.pid, signal.SIGKILL)  # nothing of it outlives the test
                first.wait()
            finally:
                out.close()
        log = text()
        self.assertEqual(first.returncode, 128 + signal.SIGTERM, "scripts/run did not end on SIGTERM:\n" + log[-3000:])
        self.assertNotIn("did not stop within", log)
        left = subprocess.run(["pgrep", "-f", root], capture_output=True, text=True).stdout.split()
        self.assertEqual(left, [], "processes left: %s" % left)
        shutil.rmtree(tmp, ignore_errors=True)


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class PhoneInterrupt(unittest.TestCase):
    """One SIGINT, as a Ctrl-C at the terminal, ends each phone command promptly."""

    @classmethod
    def setUpClass(cls):
        cls.run_ = fixture.GatewayRun(GATEWAY, "gw_phone_int_")
        cls.run_.start_online(p2p=True)

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()

    def interrupt(self, args, ready, tmp):
        """Starts a phone command, sends SIGINT once `ready(output)` holds; (rc, out, err, seconds)."""
        env = self.run_.phone_env()
        out_path, err_path = os.path.join(tmp, "out"), os.path.join(tmp, "err")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            p = subprocess.Popen([os.path.join(TOP, "scripts", "phone")] + args, stdout=out, stderr=err,
                                 env=env, cwd=tmp)
            try:
                self.assertTrue(wait_for(lambda: ready(read(out_path)) or p.poll() is not None, 90),
                                read(err_path)[-3000:])
                self.assertIsNone(p.poll(), read(out_path)[-2000:] + read(err_path)[-3000:])
                t0 = time.monotonic()
                p.send_signal(signal.SIGINT)
                rc = p.wait(20)
                took = time.monotonic() - t0
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        return rc, read(out_path), read(err_path), took

    def test_live_keeps_what_it_received(self):
        tmp = tempfile.mkdtemp(prefix="gw_int_live_", dir=self.run_.top)
        video = os.path.join(tmp, "door.h264")
        # The session is up and media flows well within 15 s, also on a loaded machine.
        start = time.monotonic()
        rc, out, err, took = self.interrupt(
            ["live", "--secs", "120", "--out", video, "--timeout", "40"],
            lambda _o: time.monotonic() - start > 15, tmp)
        self.assertEqual(rc, 130, err[-3000:])
        self.assertLess(took, 10)
        self.assertNotIn("Traceback", err)
        summary = json.loads([l for l in out.splitlines() if l.startswith("{")][-1])
        self.assertGreater(summary.get("frames", 0), 0, summary)
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json", video],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["streams"][0]["codec_name"], "h264")

    def test_view_and_browser(self):
        kinds = ["view"] + (["browser"] if os.access("/usr/bin/chromium", os.X_OK) else [])
        for kind in kinds:
            with self.subTest(kind=kind):
                tmp = tempfile.mkdtemp(prefix="gw_int_%s_" % kind, dir=self.run_.top)
                rc, out, err, took = self.interrupt(
                    [kind, "--frames", "100000", "--timeout", "120"],
                    lambda o: '"answer"' in o and time.sleep(3) is None, tmp)
                self.assertEqual(rc, 130, err[-3000:])
                self.assertLess(took, 10)
                self.assertNotIn("Traceback", err)
                done = [json.loads(l) for l in out.splitlines() if '"done"' in l]
                self.assertTrue(done, out[-2000:])


if __name__ == "__main__":
    unittest.main()
