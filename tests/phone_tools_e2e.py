#!/usr/bin/python3
"""scripts/phone and scripts/board as a person meets them off the happy path: a missing double or
gateway, a closed, unreachable or silent address and a bad argument each answered with one line
on standard error and a non-zero exit, never a traceback; every help page in the user's words; the
discovery of a gateway among others; and LAN control from the phone of the network lab, with the
gateway wired and on Wi-Fi.

    phone_tools_e2e.py [GATEWAY] [unittest arguments, e.g. Mistakes HelpPages Discovery LanInLab]"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

GATEWAY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") and \
    os.path.isfile(sys.argv[1]) else None
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PHONE = os.path.join(TOP, "scripts", "phone")
BOARD = os.path.join(TOP, "scripts", "board")
KEY = "0123456789abcdef"
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.join(TOP, "sim", "phone"))

import gateway_e2e as fixture  # noqa: E402
import lan_frame as lf  # noqa: E402


def closed_port():
    """A loopback port nothing listens on (a free one, given up again)."""
    return fixture.free_port()


def base_env(tmp):
    """No scripts/run of this machine is reached: another root, no lab."""
    env = dict(os.environ, GW_ROOT=os.path.join(tmp, "root"), GW_RUN_STATE=os.path.join(tmp, "no-double"),
               GW_RUN_LAB=os.path.join(tmp, "no-lab"))
    for k in ("GW_PHONE_DEBUG", "GW_BOARD_DEBUG", "GW_LAN_TCP_PORT", "GW_LAN_DISC_PORT"):
        env.pop(k, None)
    return env


def unshare_prefix():
    """A command prefix that runs in a network namespace of its own with no route anywhere."""
    for prefix in (["unshare", "-n"], ["unshare", "-rn"]):
        try:
            if subprocess.run(prefix + ["true"], capture_output=True, timeout=10).returncode == 0:
                return prefix
        except (OSError, subprocess.TimeoutExpired):
            pass
    return None


class Mistakes(unittest.TestCase):
    """Each row: a command, what it meets, its exit status and a word of its one line."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="gw_tools_")
        tmp = cls.tmp
        # A double that ran once: its files are there, nothing listens on its ports.
        stale = os.path.join(tmp, "stale")
        os.makedirs(stale)
        with open(os.path.join(stale, "double.json"), "w") as f:
            json.dump({"ctl_port": closed_port(), "mqtt_port": closed_port(), "ca_pem": "/nonexistent"}, f)
        with open(os.path.join(stale, "state.json"), "w") as f:
            json.dump({"activated": {"vdev0": {"localKey": KEY, "p2pPassword": "ad000000", "uuid": "u"}}}, f)
        cls.stale = stale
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
        # A LAN control port that takes the connection and never answers.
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
        r = subprocess.run(list(prefix) + argv, capture_output=True, text=True, env=env, cwd=self.tmp,
                           timeout=60, stdin=subprocess.DEVNULL)
        said = r.stdout + r.stderr
        self.assertNotIn("Traceback", said)
        self.assertEqual(r.returncode, status, said[-2000:])
        lines = r.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, r.stderr[-2000:])
        self.assertIn(words, lines[0])
        return lines[0]

    def test_the_cases(self):
        stale = {"GW_RUN_STATE": self.stale}
        given = ["--dev", "vdev0", "--local-key", KEY, "--p2p-password", "ad000000"]
        closed = str(closed_port())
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
            ([PHONE, "live", "--mqtt-port", closed, "--lan", "127.0.0.1:" + closed] + given, 1,
             "refused the connection", None),
            ([PHONE, "lan", "--host", "127.0.0.1", "--port", closed, "heartbeat"], 1, "refused the connection", None),
            ([PHONE, "lan", "--host", "127.0.0.1", "--port", str(self.silent_tcp.getsockname()[1]), "heartbeat"],
             1, "did not answer", None),
            ([PHONE, "lan", "--disc-port", closed, "discover", "--seconds", "1"], 1, "has never started", None),
            ([PHONE, "lan", "--disc-port", closed, "discover", "--seconds", "1"], 1, "was not heard", stale),
            ([PHONE, "lan", "heartbeat"], 1, "has never started", None),
            ([BOARD, "outputs"], 1, "not running", None),
            ([BOARD, "--root", self.dead_root, "outputs"], 1, "not running", None),
            ([BOARD, "--root", self.silent_root, "outputs"], 1, "did not answer", None),
            # Bad arguments.
            ([PHONE, "playback", "--date", "YYYY-MM-DD"], 2, "YYYY-MM-DD", None),
            ([PHONE, "download", "--date", "2024-13-01"], 2, "is not a day", None),
            ([PHONE, "dp", "148", "maybe"], 2, "true or false", None),
            ([PHONE, "dp", "door", "true"], 2, "not a data point", None),
            ([PHONE, "dp", "148"], 2, "pairs", None),
            ([PHONE, "query", "x"], 2, "invalid int", None),
            ([PHONE, "live", "--local-key", "short"], 2, "16 characters", None),
            ([PHONE, "live", "--lan", "127.0.0.1:port"] + given + ["--mqtt-port", closed], 2, "HOST[:PORT]", None),
            ([PHONE, "talk", "missing.wav", "--mqtt-port", closed] + given, 1, "missing.wav", None),
            ([PHONE, "talk", "/etc/hostname", "--mqtt-port", closed] + given, 2, "not a WAV file", None),
            ([PHONE, "lan", "--host", "127.0.0.1", "dp", "148"], 2, "ID=VALUE", None),
            ([PHONE, "lan", "--port", "99999", "heartbeat"], 2, "not a port", None),
            ([PHONE, "lan", "frob"], 2, "invalid choice", None),
            ([PHONE, "provision", "ap", "--ssid", "home"], 2, "--token", None),
            ([PHONE, "provision", "frob"], 2, "ap or smart", None),
            ([PHONE, "cloud-record", "fetch", "--start", "x"], 2, "invalid int", None),
            ([PHONE, "frob"], 2, "no command", None),
            ([BOARD, "--root"], 2, "--root", None),
            ([BOARD, "scene", "people", "soon"], 2, "SECONDS", None),
        ]
        for argv, status, words, env in rows:
            with self.subTest(cmd=" ".join(os.path.basename(a) if a in (PHONE, BOARD) else a for a in argv[:6])):
                self.check(argv, status, words, env)

    def test_no_route(self):
        prefix = unshare_prefix()
        if not prefix:
            self.skipTest("no network namespace can be made here")
        for argv in ([PHONE, "lan", "--host", "198.51.100.1", "heartbeat"],
                     [PHONE, "provision", "ap", "--host", "198.51.100.1", "--ssid", "home", "--token", "AYdoorbell1234"]):
            with self.subTest(cmd=argv[1]):
                self.check(argv, 1, "unreachable", prefix=prefix)

    def test_unexpected_error_is_a_line_and_its_traceback_on_request(self):
        code = ("import sys; sys.path.insert(0, %r); import phone_cli; phone_cli.run(lambda: {}['x'], 'scripts/phone x')"
                % os.path.join(TOP, "sim", "phone"))
        line = self.check(["/usr/bin/python3", "-c", code], 1, "unexpected KeyError")
        self.assertIn("GW_PHONE_DEBUG=1", line)
        r = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True,
                           env=dict(base_env(self.tmp), GW_PHONE_DEBUG="1"), timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Traceback", r.stderr)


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

    def broadcast(self, port, ids, stop):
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
            r = subprocess.run([BOARD, "provision", "home", "-", "AYdoorbell1234"], capture_output=True,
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


if __name__ == "__main__":
    unittest.main()
