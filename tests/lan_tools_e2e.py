#!/usr/bin/python3
"""The phone's LAN tools and the board's provisioning where they used to fail a person: `lan bind`
takes the binding token as provisioning does (the run's file, a file named, standard input) and
never as a word another local user reads in /proc; `scripts/board provision` waits for a gateway
that scripts/run is starting again after a reset, and so does `lan bind`, each saying so once;
`lan` without --host reaches a frozen gateway, which sends no broadcast, at the address scripts/run
gave it or the one the phone last heard; a reply under another key than the phone's is one line
naming the gateway that answered; in scripts/run's network lab, watch under a local key of a
gateway not activated is one line at once, and `lan bind` right after a reset began goes to the
gateway where the lab's router put it and waits for it, as off the lab, but on Wi-Fi, where the
gateway back from the reset is on its own access point, says so in one line; and as another local user
meets them (nobody): a port of the gateway that user holds gets nothing from `lan` (--host too) or
`provision ap`, and a token file that user picked is refused.

    lan_tools_e2e.py [GATEWAY] [unittest arguments, e.g. BindToken BoardThroughReboot LanInTheRunsLab]"""
import contextlib
import io
import json
import os
import pwd
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# Taken before phone_tools_e2e is imported: it takes a gateway argument of its own the same way.
GATEWAY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") and \
    os.path.isfile(sys.argv[1]) else None
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.join(TOP, "sim", "phone"))

import gateway_e2e as fixture  # noqa: E402
import run_ports  # noqa: E402  (sim/cloud, on the path gateway_e2e gives)
import lan_frame as lf  # noqa: E402
import phone_tools_e2e as tools  # noqa: E402

PHONE, BOARD = tools.PHONE, tools.BOARD
NOBODY = pwd.getpwnam("nobody").pw_uid
MAY_STILL = "the command was sent and may still be carried out when the gateway answers"

# Reads every process's command line, as any local user may, until killed: "uid N" first, then
# "seen PID" once for each scripts/phone lan bind it saw, "held LINE" for each line holding the
# secret (its first line of standard input, never a word of its own command line).
POLLER = r"""
import os, sys, time
secret = sys.stdin.readline().strip().encode()
print("uid %d" % os.getuid(), flush=True)
seen = set()
while True:
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % d, "rb") as f:
                line = f.read()
        except OSError:
            continue
        if secret in line:
            print("held " + line.replace(b"\0", b" ").decode(errors="replace"), flush=True)
        if b"lan_client.py\0" in line and b"\0bind" in line and d not in seen:
            seen.add(d)
            print("seen " + d, flush=True)
    time.sleep(0.002)
"""


class Poller:
    """POLLER as nobody (as this user when it cannot switch users), from /, for one secret."""

    def __init__(self, test, secret):
        argv = ["/usr/bin/python3", "-c", POLLER]
        if os.getuid() == 0:
            argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + argv
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        test.addCleanup(self.stop)
        self.p.stdin.write(secret + "\n")
        self.p.stdin.flush()
        self.uid = self.p.stdout.readline().split()
        self.lines = []
        self.seen = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.p.stdout:
            self.lines.append(line.rstrip("\n"))
            if line.startswith("seen "):
                self.seen.set()

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()

    def held(self):
        return [line for line in self.lines if line.startswith("held ")]


class LanStandIn:
    """A listener in the gateway's LAN control port's place: it reads each command under the
    default LAN key (a gateway not activated yet), and answers once `ready` holds (up to 30 s):
    ok, or what answer(payload) gives, (ret, text) or (0, None) for ok. got: the JSON of each
    command answered ok."""

    def __init__(self, test, ready, answer=None):
        self.answer = answer
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.ready, self.got = ready, []
        test.addCleanup(self.server.close)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn = self.server.accept()[0]
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                data = b""
                try:
                    while True:  # its commands, one after another, until the phone closes
                        while len(data) < 16 or len(data) < 16 + struct.unpack(">I", data[12:16])[0]:
                            chunk = conn.recv(4096)
                            if not chunk:
                                raise EOFError
                            data += chunk
                        fr_num, fr_type, length = struct.unpack(">III", data[4:16])
                        payload, data = data[16:8 + length], data[16 + length:]
                        ret, text = self.answer(payload) if self.answer else (0, None)
                        if text is None:
                            self.got.append(json.loads(lf.decrypt(lf.key("lan_default"), payload)))
                        self.ready()
                        conn.sendall(lf.device_frame(fr_num, fr_type, ret, lf.encrypt(lf.key("lan_default"),
                                                                                      text.encode())
                                                     if text else b""))
                except (OSError, ValueError, struct.error, EOFError):
                    continue


class BindToken(unittest.TestCase):
    """`scripts/phone lan bind` hands the gateway the run's binding token, one from a file or one
    typed, while another local user polls every command line for it and never sees it; a token
    given as a word is refused in one line, without it, and nothing is sent."""

    def setUp(self):
        import secrets
        self.tmp = tempfile.mkdtemp(prefix="gw_lan_bind_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = tools.base_env(self.tmp)
        self.env["GW_RUN_STATE"] = state = os.path.join(self.tmp, "double")
        os.makedirs(state)
        # Tokens of this test alone: another test's run may show the usual one on a command line.
        self.tokens = {"run": "AY" + secrets.token_hex(6), "file": "AZ" + secrets.token_hex(6),
                       "typed": "BY" + secrets.token_hex(6)}
        self.token_file = os.path.join(self.tmp, "token-file")
        for path, token in ((os.path.join(state, "token"), self.tokens["run"]), (self.token_file, self.tokens["file"])):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(token + "\n")

    def bind(self, words, typed, token):
        """scripts/phone lan bind with words, polled by another user; (the result, the poller, what
        reached the stand-in)."""
        poller = Poller(self, token)
        if os.getuid() == 0:
            self.assertEqual(poller.uid, ["uid", str(NOBODY)])
        # The stand-in answers once the poller has seen the command: it ran while it was looked at.
        stand_in = LanStandIn(self, lambda: poller.seen.wait(30))
        argv = [PHONE, "lan", "--host", "127.0.0.1:%d" % stand_in.port, "bind"] + words
        tools.progress(argv)
        r = subprocess.run(argv, input=typed, capture_output=True, text=True, env=self.env, cwd=self.tmp, timeout=90)
        time.sleep(0.1)  # the poller's last round
        poller.stop()
        return r, poller, stand_in.got

    def test_each_way_and_no_word(self):
        ways = [("the run's file", [], "", self.tokens["run"]),
                ("a file", ["--token-file", self.token_file], "", self.tokens["file"]),
                ("standard input", ["--token-stdin"], self.tokens["typed"] + "\n", self.tokens["typed"])]
        for way, words, typed, token in ways:
            with self.subTest(way=way):
                r, poller, got = self.bind(words, typed, token)
                self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
                self.assertEqual(json.loads(r.stdout)["ret"], 0, r.stdout)
                self.assertEqual(got, [{"token": token}])
                self.assertTrue(poller.seen.is_set(), "the poller never saw the command: %s" % poller.lines)
                self.assertEqual(poller.held(), [])
        # A gateway just reset reads only the default key: what the phone sent under the local key
        # it had is noise there, which may read as JSON without a token ("data format error"),
        # not only as nothing ("parse data error"). Either way the token goes again under the
        # default key.
        key_file = os.path.join(self.tmp, "local-key")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("0123456789abcdef\n")

        def reset_gateway(payload):
            try:
                obj = json.loads(lf.decrypt(lf.key("lan_default"), payload))
            except ValueError:
                obj = None
            return (0, None) if isinstance(obj, dict) and "token" in obj else (1, noise)

        for noise in ("parse data error", "data format error"):
            with self.subTest(noise=noise):
                stand_in = LanStandIn(self, lambda: True, reset_gateway)
                argv = [PHONE, "lan", "--host", "127.0.0.1:%d" % stand_in.port, "--local-key-file", key_file, "bind"]
                r = subprocess.run(argv, capture_output=True, text=True, env=self.env, cwd=self.tmp, timeout=90)
                self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
                self.assertEqual(json.loads(r.stdout)["ret"], 0, r.stdout)
                self.assertEqual(stand_in.got, [{"token": self.tokens["run"]}])
        # The word forms: refused before anything is sent, the word not echoed.
        token = self.tokens["run"]
        for words in ([token], ["--token", token], ["--token=" + token], ["--token-file", self.token_file, token]):
            with self.subTest(word=words[:-1]):
                r, _, got = self.bind(words, "", token)
                self.assertNotIn(token, tools.one_line(self, r, 2, "never a word of the command line"))
                self.assertEqual((r.stdout, got), ("", []))
        # One reader of standard input at a time.
        with self.subTest(both="--token-stdin --local-key-stdin"):
            argv = [PHONE, "lan", "--host", "127.0.0.1:%d" % tools.closed_port(), "--local-key-stdin", "bind",
                    "--token-stdin"]
            r = subprocess.run(argv, input=token + "\n", capture_output=True, text=True, env=self.env, timeout=60)
            tools.one_line(self, r, 2, "read standard input")


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
def listens(port):
    """True when something takes a TCP connection on 127.0.0.1:port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


class RunOfTheRoot(unittest.TestCase):
    """A real scripts/run of a root of the test's own, off the lab, or in its network lab with
    lab = True; the tools beside it, and a key held until the reset."""
    lab = False

    def setUp(self):
        if self.lab and os.geteuid() != 0:
            self.skipTest("the network lab needs root")
        self.tmp = tempfile.mkdtemp(prefix="gw_lan_reboot_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "root")
        self.env = dict(os.environ, GW_ROOT=self.root, GW_GATEWAY_EXE=GATEWAY, ASAN_OPTIONS="detect_leaks=0")
        for k in ("GW_RUN_STATE", "GW_RUN_LAB", "GW_RUN_PHONE", "GW_RUN_DIR", "GW_LAN_TCP_PORT", "GW_LAN_AP_PORT",
                  "GW_LAN_DISC_PORT", "GW_PHONE_DEBUG", "GW_BOARD_DEBUG", "GW_NO_CLOUD", "GW_CLOUD_TOKEN",
                  "GW_NO_LAB", "GW_LAB_NAME", "GW_NO_CABLE"):
            self.env.pop(k, None)
        if not self.lab:
            # LAN ports of its own kept for the root, as a run that found the host's taken keeps
            # them: the host's 6668 is every other run's first choice here, also while this gateway
            # reboots. (In its lab the gateway has the lab's network to itself.)
            self.env["GW_NO_LAB"] = "1"
            sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
            import run_ports
            os.mkdir(self.root + ".run", 0o700)
            run_ports.keep(self.root + ".run", run_ports.lan_choose(avoid=(6667, 6668, 6669)), "lan-ports")
        self.out_path = os.path.join(self.tmp, "run.out")
        with open(self.out_path, "w") as out:
            self.run_ = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=out, stderr=subprocess.STDOUT,
                                         env=self.env, cwd=self.tmp, start_new_session=True)
        self.addCleanup(self.stop_run)
        self.frozen = []
        self.addCleanup(self.thaw)

    def stop_run(self):
        self.thaw()
        if self.run_.poll() is None:
            os.kill(self.run_.pid, signal.SIGCONT)
            self.run_.send_signal(signal.SIGTERM)
            try:
                self.run_.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.run_.pid, signal.SIGKILL)
                self.run_.wait()

    def stop(self, pid):
        os.kill(pid, signal.SIGSTOP)
        self.frozen.append(pid)

    def thaw(self):
        while self.frozen:
            try:
                os.kill(self.frozen.pop(), signal.SIGCONT)
            except ProcessLookupError:
                pass

    def text(self):
        return tools.read(self.out_path)

    def ended(self, pid):
        """True once the gateway pid has ended (a zombie while its run is stopped) and its board
        answers no more."""
        try:
            with open("/proc/%d/stat" % pid) as f:
                alive = f.read().rpartition(")")[2].split()[0] != "Z"
        except OSError:
            alive = False
        return not alive and self.board("outputs") == ""

    def board(self, command):
        return fixture.board(self.root, command)

    def tool(self, argv, **kw):
        tools.progress(argv)
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env,
                                cwd=self.tmp, stdin=subprocess.DEVNULL, **kw)

    def reset_then(self, argv, waits):
        """scripts/board press key 10000, then argv at once: the press returns after 3 s, once the
        reset has begun, and says so; argv returns (its standard output) once a gateway started
        again has taken it, and that gateway comes online with it. Meanwhile argv says at most one
        line, starting with waits, that it waits."""
        gw = int(tools.read(self.root + ".run/gateway.pid"))
        start = time.monotonic()
        # Held longer than a person does: a loaded machine spreads the key's 30 polls over more
        # than 3.6 s, and the press is over at the reset's start all the same.
        r = subprocess.run([BOARD, "press", "key", "10000"], capture_output=True, text=True, env=self.env, timeout=60)
        took = time.monotonic() - start
        self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)
        self.assertEqual(r.stderr, "scripts/board press: the key started the gateway's factory reset: it reboots "
                                   "now, and scripts/run (pid %d) starts it again; a provisioning or lan bind given "
                                   "meanwhile waits for it\n" % self.run_.pid)
        # Not before the 3 s hold; how long after is the machine's pace (the message says the reset began).
        self.assertGreaterEqual(took, 2.9)
        p = self.tool(argv)
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 0, out + err + self.text()[-3000:])
        # Whether it meets the gateway away, and so says that it waits (for what depends on how
        # far the reset is), or meets the one started again at once, is the machine's pace: a
        # tool slower to start than the reboot says nothing.
        self.assertLessEqual(len(err.splitlines()), 1, err)
        self.assertTrue(not err or err.startswith(waits) and "; waiting up to 60 s for " in err, err)
        # The reset wiped the activation and the gateway that resets refuses what it would wipe:
        # the gateway started again comes online only with what argv handed over.
        self.assertNotEqual(int(tools.read(self.root + ".run/gateway.pid")), gw,
                            "taken by the gateway the reset then wiped")
        online = lambda: '"active_stat":2,"mqtt_online":1' in self.board("query cloud")
        self.assertTrue(fixture.wait_for(online, 120, 0.2), self.board("query cloud") + self.text()[-3000:])
        return out

    def started(self):
        """Once the run's gateway has started (its first start, in the lab too)."""
        self.assertTrue(fixture.wait_for(lambda: "start-up done" in self.text() or self.run_.poll() is not None,
                                         600, 0.2), self.text()[-3000:])
        self.assertIsNone(self.run_.poll(), self.text()[-3000:])

    def provisioned(self):
        """scripts/board provision home -, and once the gateway is online."""
        r = subprocess.run([BOARD, "provision", "home", "-"], capture_output=True, text=True, env=self.env, timeout=120)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "ok\n", ""))
        online = lambda: '"active_stat":2,"mqtt_online":1' in self.board("query cloud")
        self.assertTrue(fixture.wait_for(online, 120, 0.2), self.text()[-3000:])


class BoardThroughReboot(RunOfTheRoot):
    """A real scripts/run (off the lab): `scripts/board provision home -` given while the gateway
    reboots after a reset waits for its board, says so once, and the gateway activates with it;
    the same while the run stops ends in one line; with no run, at once. Then the gateway frozen:
    `scripts/phone lan dp 148=true`, without --host and never having heard it, goes to the address
    the run gave it and ends as dp does, and the door opens once the gateway goes on."""

    def provision_waiting(self):
        """scripts/board provision home - started while the board is gone; returned once it said
        that it waits: (the process, its first line)."""
        p = self.tool([BOARD, "provision", "home", "-"])
        self.addCleanup(lambda: p.poll() is None and p.kill())
        first = []
        t = threading.Thread(target=lambda: first.append(p.stderr.readline()), daemon=True)
        t.start()
        t.join(60)
        self.assertTrue(first and first[0], "it never said it waits: %s" % self.text()[-2000:])
        return p, first[0].strip()

    def test_provision_after_a_reset_and_lan_to_a_frozen_gateway(self):
        self.started()
        self.provisioned()
        online = lambda: '"active_stat":2,"mqtt_online":1' in self.board("query cloud")

        # The key held, and at once, as a person types the two lines, a provisioning, then a
        # binding on the LAN: each press returns once the reset has begun, and what follows waits
        # for the gateway to be back, so the reset wipes none of it.
        self.reset_then([BOARD, "provision", "home", "-"], "scripts/board provision: ")
        out = self.reset_then([PHONE, "lan", "bind"], "scripts/phone lan: ")
        self.assertEqual(json.loads(out)["ret"], 0, out)

        # The reset: held 3.6 s, the gateway resets and reboots. Its run is held meanwhile, so that
        # the reboot lasts until the provisioning below is waiting for it.
        gw = int(tools.read(self.root + ".run/gateway.pid"))
        self.assertEqual(self.board("press key 3600"), "ok\n")
        self.stop(self.run_.pid)
        self.assertTrue(fixture.wait_for(lambda: self.ended(gw), 60, 0.1), "the gateway did not reset")
        waiting, line = self.provision_waiting()
        self.assertEqual(line, "scripts/board provision: the gateway under %s is starting again (scripts/run pid %d); "
                               "waiting up to 60 s for its board" % (self.root, self.run_.pid))
        self.thaw()
        out, err = waiting.communicate(timeout=120)
        self.assertEqual((waiting.returncode, out, err), (0, "ok\n", ""), self.text()[-3000:])
        self.assertIn("run: the gateway rebooted; starting it again", self.text())
        self.assertTrue(fixture.wait_for(online, 120, 0.2), self.board("query cloud") + self.text()[-3000:])

        # Frozen, it sends no broadcast; the run gave it 127.0.0.1 and the port in lan-ports.
        port = int(tools.read(self.root + ".run/lan-ports").split()[0])
        gw = int(tools.read(self.root + ".run/gateway.pid"))
        # Its LAN control may start listening only after it is online: frozen before, nothing would.
        self.assertTrue(fixture.wait_for(lambda: listens(port), 60, 0.2), self.text()[-3000:])
        self.stop(gw)
        p = self.tool([PHONE, "lan", "dp", "148=true"])
        out, err = p.communicate(timeout=120)
        listening = subprocess.run(["ss", "-Hltnp", "sport = :%d" % port], capture_output=True, text=True).stdout
        self.thaw()
        self.assertEqual((p.returncode, err.count("\n")), (1, 2), out + err)
        said, failed = err.splitlines()
        self.assertEqual(said, "scripts/phone lan: no broadcast from this root's gateway within 12 s; trying the "
                               "address scripts/run (pid %d) gave it, 127.0.0.1:%d" % (self.run_.pid, port))
        self.assertTrue(failed.endswith("did not answer within 5 s; " + MAY_STILL),
                        "%s\nlistening on %d (gateway pid %d): %s\n%s" % (failed, port, gw, listening, self.text()[-4000:]))
        self.assertTrue(fixture.wait_for(lambda: '"lock1":1' in self.board("outputs"), 30), self.board("outputs"))

        # The run stopping while provisioning waits for its gateway; then no run at all.
        self.stop(self.run_.pid)
        os.kill(gw, signal.SIGKILL)
        self.assertTrue(fixture.wait_for(lambda: self.ended(gw), 30, 0.1))
        waiting, line = self.provision_waiting()
        self.assertIn("is starting again", line)
        self.run_.send_signal(signal.SIGTERM)
        self.thaw()
        out, err = waiting.communicate(timeout=120)
        self.assertEqual((waiting.returncode, out), (1, ""))
        self.assertIn("scripts/run (pid %d) ended before the gateway under %s was back: nothing was sent"
                      % (self.run_.pid, self.root), err)
        self.assertEqual(self.run_.wait(60), 128 + signal.SIGTERM, self.text()[-3000:])
        r = subprocess.run([BOARD, "provision", "home", "-"], capture_output=True, text=True, env=self.env,
                           timeout=30, stdin=subprocess.DEVNULL)
        tools.one_line(self, r, 1, "the gateway is not running under %s" % self.root)


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class LanInTheRunsLab(RunOfTheRoot):
    """scripts/run in its network lab, where the phone finds the gateway by its broadcast: watch
    under a local key the gateway, not activated, cannot read is one line at once, as query is;
    `lan bind` right after the key's reset began goes to the gateway where the lab's router put it,
    waits for it to be back, says so once, and binds, though the gateway sends no broadcast while
    it resets and reboots."""
    lab = True

    def test_watch_not_activated_then_bind_through_a_reset(self):
        self.started()
        # Heard once, as a phone at home has it (its address kept): bind below goes to the gateway
        # where it is all the same, never to the address last heard after 12 s without a broadcast.
        p = self.tool([PHONE, "lan", "discover", "--seconds", "120"])
        out, err = p.communicate(timeout=180)
        self.assertEqual((p.returncode, err), (0, ""), out)
        at = json.loads(out.splitlines()[-1])["discovery"]["ip"]
        wrong = os.path.join(self.tmp, "wrong-key")
        with open(os.open(wrong, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("0123456789abcdef\n")
        p = self.tool([PHONE, "lan", "--host", at, "--local-key-file", wrong, "watch", "--seconds", "1"])
        out, err = p.communicate(timeout=120)
        self.assertEqual((p.returncode, out, err.count("\n")), (1, "", 1), err)
        # What it made of the noise ("parse data error", or "data format error" where the noise
        # reads as JSON) is said, whatever it was.
        port = tools.read(self.root + ".run/lan-ports").split()[0]
        self.assertIn("the gateway at %s:%s is not activated: it answered under the default LAN key (\"" % (at, port),
                      err)
        self.provisioned()
        out = self.reset_then([PHONE, "lan", "bind"], "scripts/phone lan: ")
        self.assertEqual(json.loads(out)["ret"], 0, out)

    def test_bind_after_a_reset_on_wifi(self):
        """On Wi-Fi the gateway back from a reset is on its own access point, off the home network:
        `lan bind` given right after the reset began says so (after at most its line that it waits,
        while the gateway starts again) as soon as the access point is open, and one given then says
        it at once, each one line, status 1, nothing bound; they waited 60 s, then said the gateway
        was not back."""
        self.started()
        passphrase = "secret-pass-1"
        ap_open = lambda: '"access_point":true' in self.board("wifi state")
        # docs/household.md, step 1: the cable pulled, the router in reach; provisioned once the
        # gateway's access point is open.
        self.assertEqual(self.board("eth unplug"), "ok\n")
        for argv in (["wifi", "ap", "add", "office", "--password-stdin", "channel", "11"],
                     ["provision", "office", "--password-stdin"]):
            if argv[0] == "provision":
                self.assertTrue(fixture.wait_for(ap_open, 120, 0.2), self.board("wifi state") + self.text()[-3000:])
            r = subprocess.run([BOARD] + argv, input=passphrase + "\n", capture_output=True, text=True, env=self.env,
                               timeout=120)
            self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)
        online = lambda: '"active_stat":2,"mqtt_online":1' in self.board("query cloud")
        self.assertTrue(fixture.wait_for(online, 120, 0.2), self.board("query cloud") + self.text()[-3000:])
        self.assertIn('"station_ssid":"office"', self.board("wifi state"))

        token = tools.read(self.root + ".run/double/token")
        refused = ("scripts/phone lan: this root's gateway is not on the home network: on Wi-Fi, after a reset (or "
                   "before it was ever provisioned), it waits for the phone on its own access point (\"%s\"), where "
                   "it takes the router and the token together; nothing was bound: provision it through its access "
                   "point instead: scripts/phone provision ap (docs/household.md)\n")
        r = subprocess.run([BOARD, "press", "key", "10000"], capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)
        for moment in ("starting again", "access point open"):
            with self.subTest(moment=moment):
                p = self.tool([PHONE, "lan", "bind"])
                out, err = p.communicate(timeout=120)
                self.assertTrue(ap_open(), err)
                ssid = re.search(r'"access_point_ssid":"([^"]*)"', self.board("wifi state")).group(1)
                self.assertEqual((p.returncode, out), (1, ""), err + self.text()[-3000:])
                said = err.splitlines(True)
                self.assertEqual(said[-1], refused % ssid, err)
                if moment == "starting again":  # at most: it waits for the gateway to start again
                    self.assertLessEqual(len(said), 2, err)
                    self.assertTrue(len(said) == 1 or "; waiting up to 60 s for it to be back" in said[0], err)
                else:
                    self.assertEqual(len(said), 1, err)
        # Nothing bound: the gateway is not activated, and the double's token is unused.
        self.assertIn('"active_stat":0', self.board("query cloud"))
        self.assertEqual(tools.read(self.root + ".run/double/token"), token)


class FixedDiscoveryPort(fixture.GatewayRun):
    """A gateway off the lab that broadcasts to a port of its own, which only this test hears."""

    def __init__(self, *args, **kw):
        self.disc_port = tools.closed_udp_port()
        super().__init__(*args, **kw)

    def env(self):
        return dict(super().env(), GW_LAN_DISC_PORT=str(self.disc_port))


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class LanPortTakenBeforeTheGateway(unittest.TestCase):
    """Another run at once takes the LAN port the test chose before its gateway binds it: the
    gateway starts again on another, and the port the tests talk to is its own."""

    def test_the_gateway_moves_off_a_taken_lan_port(self):
        run = fixture.GatewayRun(GATEWAY, "gw_lan_taken_")
        self.addCleanup(run.close)
        taker = socket.socket()
        self.addCleanup(taker.close)
        taker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taker.bind(("", run.lan_port))
        taker.listen()
        chosen = run.lan_port
        run.start_gateway()
        self.assertNotEqual(run.lan_port, chosen)
        self.assertTrue(fixture.wait_for(lambda: run_ports.listener(run.lan_port), 300), run.log()[-2000:])
        self.assertIn("pid %d" % run.gateway.pid, run_ports.listener(run.lan_port))


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class LanToGateway(unittest.TestCase):
    """scripts/phone lan with a real, activated gateway off the lab (no scripts/run)."""

    @classmethod
    def setUpClass(cls):
        cls.run_ = FixedDiscoveryPort(GATEWAY, "gw_lan_tools_")
        cls.run_.start_online()
        cls.dev, rec = cls.run_.device()
        cls.key = rec["localKey"]
        cls.phone_dir = os.path.join(cls.run_.top, "phone")
        cls.env = dict(os.environ, GW_ROOT=cls.run_.root, GW_RUN_STATE=cls.run_.cloud,
                       GW_RUN_LAB=os.path.join(cls.run_.top, "no-lab"), GW_RUN_PHONE=cls.phone_dir,
                       GW_LAN_TCP_PORT=str(cls.run_.lan_port), GW_LAN_DISC_PORT=str(cls.run_.disc_port))
        for k in ("GW_PHONE_DEBUG", "GW_LAN_AP_PORT"):
            cls.env.pop(k, None)

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()

    def phone(self, *args, input=None, env=None):
        argv = [PHONE, "lan"] + list(args)
        tools.progress(argv)
        r = subprocess.run(argv, capture_output=True, text=True, env=env or self.env, timeout=120, input=input,
                           stdin=None if input is not None else subprocess.DEVNULL)
        self.assertNotIn("Traceback", r.stdout + r.stderr)
        return r

    @contextlib.contextmanager
    def frozen(self):
        """The gateway stopped (SIGSTOP) inside the block, going on after it."""
        os.kill(self.run_.gateway.pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(self.run_.gateway.pid, signal.SIGCONT)

    def test_reply_under_another_key_is_one_line(self):
        wrong = os.path.join(self.run_.top, "wrong-key")
        with open(os.open(wrong, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("0123456789abcdef\n")
        host = ["--host", "127.0.0.1"]
        at = "the gateway at 127.0.0.1:%d" % self.run_.lan_port
        given = "answered under another key: the local key given is not its local key"
        # (signal is not among them: a command 32 the gateway reads as text under its own key, as it
        # does about one time in sixteen under a wrong one, goes to its peer-to-peer side, which
        # answers nothing.)
        rows = [(host + ["--local-key-file", wrong, "query"], at + " " + given),
                (host + ["--local-key-file", wrong, "dp", "148=true"], at + " " + given),
                (host + ["--local-key-file", wrong, "query-dp", "134"], at + " " + given),
                (host + ["--local-key-file", wrong, "router", "home"], at + " " + given),
                (host + ["--local-key-file", wrong, "bind", "--token-file", self.run_.token_file], at + " " + given),
                # No report comes meanwhile: the key is looked at before the watch begins.
                (host + ["--local-key-file", wrong, "watch", "--seconds", "1"], at + " " + given),
                # Found by its broadcast: named by its device id too.
                (["--local-key-file", wrong, "dp", "148=true"], "%s (device %s) %s" % (at, self.dev, given))]
        for args, words in rows:
            with self.subTest(args=args[-3:]):
                r = self.phone(*args)
                tools.one_line(self, r, 1, words)
                self.assertEqual(r.stdout, "")
        # No key at all where the double knows none for this root: the gateway's key is one the phone lacks.
        with self.subTest(args="no key"):
            empty = os.path.join(self.run_.top, "empty-double")
            os.makedirs(empty, exist_ok=True)
            r = self.phone(*host, "query-dp", "134", env=dict(self.env, GW_RUN_STATE=empty))
            tools.one_line(self, r, 1, at + " answered under its local key, which the phone does not have")
            self.assertEqual(r.stdout, "")
        # Reports under the gateway's key, watched under it (the double's for this root).
        with self.subTest(args="watch"):
            w = subprocess.Popen([PHONE, "lan"] + host + ["watch", "--seconds", "8"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=self.env, stdin=subprocess.DEVNULL)
            self.addCleanup(lambda: w.poll() is None and w.kill())
            self.assertIn("watching the data-point reports", w.stderr.readline())
            self.assertEqual(self.phone(*host, "dp", "134=true").returncode, 0)  # the root's key: a report
            out, err = w.communicate(timeout=60)
            self.assertEqual((w.returncode, err), (0, ""), out)
            self.assertIn({"134": True}, [json.loads(line)["report"].get("dps") for line in out.splitlines()], out)

    def test_frozen_gateway_at_the_address_last_heard(self):
        heard = os.path.join(self.phone_dir, "lan-gateway.json")
        shutil.rmtree(self.phone_dir, ignore_errors=True)
        # Never heard, and no scripts/run to say where it is: discovery fails, as it always has.
        with self.frozen():
            r = self.phone("dp", "148=true")
        # Named by its device id and its uuid, which it goes by again after a reset.
        line = tools.one_line(self, r, 1, " was not heard here on UDP %d within 12 s" % self.run_.disc_port)
        self.assertRegex(line, r"this root's gateway \(([^)]*, )?%s(, [^)]*)?\)" % self.dev)
        # Heard: where it was kept, the owner's alone.
        r = self.phone("query-dp", "134")
        self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
        self.assertEqual(json.loads(tools.read(heard)), {"ip": "127.0.0.1", "gwId": self.dev})
        self.assertEqual((os.stat(self.phone_dir).st_mode & 0o777, os.stat(heard).st_mode & 0o777), (0o700, 0o600))
        # Frozen: no broadcast, so the address last heard; the command may still be carried out.
        self.assertTrue(fixture.wait_for(lambda: '"lock1":0' in self.run_.board("outputs"), 30))
        with self.frozen():
            r = self.phone("dp", "148=true")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stderr.splitlines(), [
            "scripts/phone lan: no broadcast from this root's gateway within 12 s; trying the address last heard, "
            "127.0.0.1:%d" % self.run_.lan_port,
            "scripts/phone lan: the gateway's LAN control (127.0.0.1:%d) did not answer within 5 s; %s"
            % (self.run_.lan_port, MAY_STILL)])
        self.assertTrue(fixture.wait_for(lambda: '"lock1":1' in self.run_.board("outputs"), 30),
                        self.run_.board("outputs"))


def hold_run_lock(test, run_dir):
    """An flock on run_dir/run.lock naming this process, as scripts/run holds it, until the test ends."""
    import fcntl
    lock = open(os.path.join(run_dir, "run.lock"), "w")
    test.addCleanup(lock.close)
    lock.write("%d\n" % os.getpid())
    lock.flush()
    fcntl.flock(lock, fcntl.LOCK_EX)


class ProvisionWhileTheBoardGoes(unittest.TestCase):
    """A gateway that reboots (a reset) with a provisioning on its board socket ends without an
    answer: the connection closes, or is reset when the command was not read yet. Under a running
    scripts/run, `scripts/board provision` takes either for the gateway gone, says once that it
    waits, and asks the gateway started again: never an "ok" for what no gateway took."""

    def test_asked_again(self):
        tmp = tempfile.mkdtemp(prefix="gw_lan_goes_")
        self.addCleanup(shutil.rmtree, tmp, True)
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "run"))
        os.makedirs(os.path.join(root + ".run", "double"))
        with open(os.open(os.path.join(root + ".run", "double", "token"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("AYgoes12345678\n")
        hold_run_lock(self, root + ".run")
        env = dict(os.environ, GW_ROOT=root)
        for k in ("GW_RUN_STATE", "GW_RUN_LAB", "GW_BOARD_DEBUG"):
            env.pop(k, None)
        for way in ("closed unanswered", "reset unread"):
            with self.subTest(way=way):
                server = socket.socket(socket.AF_UNIX)
                server.bind(os.path.join(root, "run", "board.sock"))
                server.listen(4)
                got = []

                def board():
                    with server.accept()[0] as conn:  # the gateway that ends
                        if way == "closed unanswered":
                            got.append(conn.recv(1024))
                    with server.accept()[0] as conn:  # the one started again
                        got.append(conn.recv(1024))
                        conn.sendall(b"ok\n")
                t = threading.Thread(target=board, daemon=True)
                t.start()
                argv = [BOARD, "provision", "home", "-"]
                tools.progress(argv)
                r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=60, stdin=subprocess.DEVNULL)
                t.join(10)
                server.close()
                os.unlink(os.path.join(root, "run", "board.sock"))
                self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)
                self.assertEqual(r.stderr, "scripts/board provision: the gateway under %s is starting again "
                                           "(scripts/run pid %d); waiting up to 60 s for its board\n"
                                 % (root, os.getpid()))
                self.assertEqual(got[-1], b"provision home - AYgoes12345678\n")




@unittest.skipUnless(os.getuid() == 0, "trying as another user needs root")
class FallBackHeldByAnotherUser(unittest.TestCase):
    """While this root's gateway is down (no broadcast), scripts/run's address for it is
    127.0.0.1 and its LAN port; another local user holds that port meanwhile. `lan bind`, `lan dp`
    and `lan watch` see who holds it and refuse in one line, whether they found the address
    themselves or were given it (--host, as docs/netcfg.md's own commands give it): that user's
    listener gets no byte, neither the token (made under the default LAN key, which anyone has)
    nor a command under the local key."""

    def test_refused_and_nothing_sent(self):
        tmp = tempfile.mkdtemp(prefix="gw_lan_held_")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(tmp, 0o755)  # nobody runs from / and reaches nothing here but the port
        run_dir = os.path.join(tmp, "root.run")
        state = os.path.join(run_dir, "double")
        os.makedirs(state, 0o700)
        with open(os.path.join(state, "state.json"), "w") as f:
            json.dump({"activated": {"vdevheld": {"localKey": "0123456789abcdef", "uuid": "vexoheld"}}}, f)
        with open(os.open(os.path.join(state, "token"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("AYheld12345678\n")
        # A run holds the root, as scripts/run does while its gateway reboots.
        hold_run_lock(self, run_dir)
        # Nobody holds the port scripts/run gave the gateway, while it is down.
        catcher = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    "/usr/bin/python3", "-c", fixture.CATCHER], stdout=subprocess.PIPE, text=True, cwd="/")
        self.addCleanup(lambda: (catcher.kill(), catcher.wait()))
        said = catcher.stdout.readline().split()
        self.assertEqual(said[:1], ["listening"])
        port = int(said[1])
        env = dict(os.environ, GW_ROOT=os.path.join(tmp, "root"), GW_RUN_STATE=state,
                   GW_RUN_LAB=os.path.join(tmp, "no-lab"), GW_RUN_PHONE=os.path.join(run_dir, "phone"),
                   GW_LAN_TCP_PORT=str(port), GW_LAN_DISC_PORT=str(tools.closed_udp_port()))
        for k in ("GW_PHONE_DEBUG", "GW_LAN_AP_PORT"):
            env.pop(k, None)
        held = "scripts/phone lan: 127.0.0.1:%d is held by user nobody (uid %d), not by you or root: " % (port, NOBODY)
        found = held + ("it is not this root's gateway (is the gateway down? scripts/run's output says), and nothing "
                        "was sent to it; --host names the gateway's address")
        given = held + ("it is not a gateway of yours (is the gateway down? another user may hold its port meanwhile), "
                        "and nothing was sent to it")
        trying = ("scripts/phone lan: no broadcast from this root's gateway within 12 s; trying the address scripts/run "
                  "(pid %d) gave it, 127.0.0.1:%d" % (os.getpid(), port))
        host = ["--host", "127.0.0.1:%d" % port]
        # bind goes to the run's address at once: it waits for no broadcast while a run holds the root.
        rows = [(["bind"], [found]), (["dp", "148=true"], [trying, found]),
                (host + ["bind"], [given]), (host + ["dp", "148=true"], [given]), (host + ["watch"], [given])]
        for words, lines in rows:
            with self.subTest(command=words[-2:]):
                argv = [PHONE, "lan"] + words
                tools.progress(argv)
                r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=120,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual((r.returncode, r.stdout, r.stderr.splitlines()), (1, "", lines))
                self.assertEqual(catcher.stdout.readline(), "got 0\n")


# Takes UDP datagrams on a loopback port, until one reads "end": "listening PORT" first, then "got
# N", the datagrams before it.
UDP_CATCHER = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print("listening %d" % s.getsockname()[1], flush=True)
n = 0
while s.recv(4096) != b"end":
    n += 1
print("got %d" % n, flush=True)
"""


@unittest.skipUnless(os.getuid() == 0, "trying as another user needs root")
class AccessPointHeldByAnotherUser(unittest.TestCase):
    """While the gateway's access point is closed its provisioning port is free, and another local
    user may hold it: `provision ap` refuses in one line, and that user's socket gets no datagram
    (each spells the binding token and the router's password under a published key)."""

    def test_refused_and_nothing_sent(self):
        tmp = tempfile.mkdtemp(prefix="gw_lan_ap_held_")
        self.addCleanup(shutil.rmtree, tmp, True)
        catcher = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    "/usr/bin/python3", "-c", UDP_CATCHER], stdout=subprocess.PIPE, text=True, cwd="/")
        self.addCleanup(lambda: (catcher.kill(), catcher.wait()))
        said = catcher.stdout.readline().split()
        self.assertEqual(said[:1], ["listening"])
        port = int(said[1])
        argv = [PHONE, "provision", "ap", "--ssid", "home", "--password-stdin", "--token-file",
                tools.token_file(tmp), "--port", str(port), "--wait", "0"]
        tools.progress(argv)
        r = subprocess.run(argv, input="router-pass-1\n", capture_output=True, text=True, env=tools.base_env(tmp),
                           timeout=60)
        tools.one_line(self, r, 1, "127.0.0.1:%d is held by user nobody (uid %d), not by you or root: nothing was "
                                   "sent to it" % (port, NOBODY))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"end", ("127.0.0.1", port))
        self.assertEqual(catcher.stdout.readline(), "got 0\n")


@unittest.skipUnless(os.getuid() == 0, "trying as another user needs root")
class TokenFileOfAnotherUser(unittest.TestCase):
    """A --token-file that another local user picked (nobody's file, or nobody's link in /tmp to
    it) would bind the owner's gateway to that user's account: `lan bind` and `scripts/board
    provision` refuse it in one line, as --out does, and nothing goes to the gateway."""

    def test_refused_and_nothing_sent(self):
        tmp = tempfile.mkdtemp(prefix="gw_lan_theirs_")
        self.addCleanup(shutil.rmtree, tmp, True)
        env = tools.base_env(tmp)
        theirs = tempfile.mkdtemp(prefix="gw_lan_nobodys_")
        self.addCleanup(shutil.rmtree, theirs, True)
        link = theirs + ".link"
        self.addCleanup(lambda: os.path.lexists(link) and os.unlink(link))
        os.chown(theirs, NOBODY, -1)
        nobodys = os.path.join(theirs, "token")
        subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c",
                        "echo AYnobody123456 > %s && ln -s %s %s" % (nobodys, nobodys, link)], check=True, cwd="/")
        # The board's socket and the gateway's LAN port, each answering what reaches it.
        server, board_got = tools.recording_board(env["GW_ROOT"])
        self.addCleanup(server.close)
        lan = LanStandIn(self, lambda: None)
        rows = [(link, "%s is a link of user %d, not of this user (0) or root" % (link, NOBODY)),
                (nobodys, "%s (above %s) belongs to user %d, not to this user (0) or root" % (theirs, nobodys, NOBODY))]
        for path, why in rows:
            for argv in ([PHONE, "lan", "--host", "127.0.0.1:%d" % lan.port, "bind", "--token-file", path],
                         [BOARD, "provision", "home", "-", "--token-file", path]):
                with self.subTest(tool=argv[0], path=path):
                    tools.progress(argv)
                    r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=60,
                                       stdin=subprocess.DEVNULL)
                    line = tools.one_line(self, r, 2, "--token-file %s: %s: nothing was read from it" % (path, why))
                    self.assertNotIn("AYnobody123456", line)
                    self.assertEqual((r.stdout, lan.got, board_got), ("", [], []))


class HeardAddress(unittest.TestCase):
    """The address the phone kept is read back only from a file of this user's, in a folder of
    this user's, through no link: one another user put there, a link, or what is no record is
    said in a line and not used."""

    def test_cases(self):
        import lan_client
        tmp = tempfile.mkdtemp(prefix="gw_lan_heard_")
        self.addCleanup(shutil.rmtree, tmp, True)
        folder = os.path.join(tmp, "phone")
        os.makedirs(folder, 0o700)
        record = json.dumps({"ip": "127.0.0.1", "gwId": "vdevmine"})
        elsewhere = os.path.join(tmp, "elsewhere.json")
        with open(elsewhere, "w") as f:
            f.write(record)
        cases = [("ok", record), ("garbage", "{not json"), ("no address", '{"gwId": "vdevmine"}'),
                 ("a name", '{"ip": "gateway.example", "gwId": "vdevmine"}'), ("link", None)]
        if os.getuid() == 0:
            cases.append(("another user's", record))
        for name, text in cases:
            with self.subTest(case=name):
                path = os.path.join(folder, name.replace(" ", "_").replace("'", ""))
                if text is None:
                    os.symlink(elsewhere, path)
                else:
                    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                        f.write(text)
                if name == "another user's":
                    os.chown(path, NOBODY, -1)
                said = io.StringIO()
                with contextlib.redirect_stderr(said):
                    got = lan_client.read_heard(path)
                if name == "ok":
                    self.assertEqual((got, said.getvalue()), (("127.0.0.1", "vdevmine"), ""))
                else:
                    self.assertIsNone(got)
                    self.assertEqual(said.getvalue().count("\n"), 1, said.getvalue())
                    self.assertIn("left %s alone" % path, said.getvalue())


if __name__ == "__main__":
    unittest.main(testRunner=unittest.TextTestRunner(resultclass=tools.Progress, verbosity=2))
