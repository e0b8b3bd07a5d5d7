#!/usr/bin/python3
"""scripts/ and sim/ where real use leaves the happy path: --help of every script without side
effects (a bad argument to scripts/bench, any to scripts/test and scripts/setup, refused before anything), two scripts/fuzz long at once each with its own logs (bad values refused in one line before
a build, a signal ending its targets and leaving no temporary file, old logs pruned), scripts/run
with another root on a fresh clone, a Ctrl-C while it builds said in its one line alone, an argument to it refused before anything is made, the board
and the phone saying that it builds (the board's provisioning waiting for the build), the root as
the look at its way found it
(scripts/phone, scripts/double and scripts/board too), the folder runs take turns on being
something else, an activated gateway's cloud name from the other side of the network lab said,
the double's CA kept over a restart and new after a rotation, scripts/double taking a Ctrl-C while
it loads, its broker ending with it, its
device identity kept off its command line, a second scripts/run on the same root refused while
the first runs on, a gateway on a held device root refused, a gateway killed by a signal reported
and started again, taken LAN ports moved off the lab and found by the phone (given ones refused),
one Ctrl-C ending scripts/run in the network lab cleanly at any moment (also at many moments of
its start, while its helpers load, in the lab and off it), the lab's wrapper, its
init or the gateway killed leaving one gateway on the root, each root's own identity (a device.conf
made as a factory would, also after a reset, which the double is told, or the one factory data
gives; the run's live token with the built-in identity refused as nobody, and left to the owner,
also on a root activated with it; a reset under the run giving each shape of that shared identity
one of its own, the old file kept aside, the run going on and the provisioning given meanwhile
taken), a view and a live view at once the moment the query first says online, after each of four
provisionings, one SIGINT ending each phone command at once, without a traceback, keeping
what it received, and the phone's reset answered once the gateway took it, the double's broker
paused, so that the provisioning typed after it is kept, and one given while the cloud still holds
the reset waits for it and is kept too.

    run_scripts_e2e.py GATEWAY [unittest arguments, e.g. RunScripts or PhoneInterrupt]"""
import contextlib
import fcntl
import glob
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

GATEWAY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests"))

import gateway_e2e as fixture  # noqa: E402

sys.path.insert(0, os.path.join(TOP, "sim", "kvs"))
import kvs_file  # noqa: E402
import cloud_probe as probe  # noqa: E402

sys.path.insert(0, os.path.join(TOP, "sim", "cloud", "mqtt"))
import broker as broker_mod  # noqa: E402

PY = "/usr/bin/python3"

# The lines of a run that waits while other runs choose their ports, and goes on without its turn.
WAITS_ITS_TURN = re.compile(r"run: (another run is choosing its ports \(.*\): waiting for its turn|"
                            r"other runs have held the turn for the double's ports .* choosing without it)")


def wait_for(cond, seconds, step=0.1):
    return fixture.wait_for(cond, seconds, step)


def read(path):
    with open(path) as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def tree_without_build(tmp):
    """A copy of scripts/ and sim/ in tmp/tree, with no build folder, and an empty tmp/bin for
    stand-ins of the programs the scripts call; returns both paths."""
    top = os.path.join(tmp, "tree")
    for d in ("scripts", "sim"):
        shutil.copytree(os.path.join(TOP, d), os.path.join(top, d), ignore=shutil.ignore_patterns("__pycache__"))
    shims = os.path.join(tmp, "bin")
    os.makedirs(shims)
    return top, shims


BUILT_IN = tuple(fixture.DEVICE.split(":"))  # every unit's identity without factory data


def conf_identity(root):
    """(UUID, AUTHKEY) of the device.conf scripts/run writes into a root, checked for the file's mode,
    its folder's and its shape: the built-in identity's, "vexo" and 16 hex digits, 32 letters and
    digits."""
    conf = os.path.join(root, "DeviceInfo", "device.conf")
    modes = (os.stat(conf).st_mode & 0o777, os.stat(os.path.dirname(conf)).st_mode & 0o777)
    if modes != (0o600, 0o700):
        raise AssertionError("%s: mode %o, its folder's %o" % ((conf,) + modes))
    m = re.fullmatch(r"\[Vexo\]\nUUID=(vexo[0-9a-f]{16})\nAUTHKEY=([A-Za-z0-9]{32})\n", read(conf))
    if not m:
        raise AssertionError("%s is not a factory's device.conf" % conf)
    return m.groups()


def stand_in_gateway(path):
    """A gateway stand-in at path: says it started, with its arguments, and runs until stopped."""
    with open(path, "w") as f:
        f.write('#!/bin/sh\necho "stand-in gateway $*"\ntrap "exit 0" INT TERM\nwhile :; do sleep 0.1; done\n')
    os.chmod(path, 0o755)


@contextlib.contextmanager
def group_ends(p, then=None):
    """p's process group (start_new_session) ends with the block: what is left of it is killed,
    and then() cleans up after it, whatever became of the block; p's pipes are closed."""
    try:
        yield p
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            if then:
                then()
        for f in (p.stdin, p.stdout, p.stderr):
            if f:
                f.close()


def lab_down(name):
    """Takes down a network lab a killed run left."""
    subprocess.run([PY, os.path.join(TOP, "sim", "net", "netlab.py"), "down", name], capture_output=True)


def run_to_stand_in(test, run, env, cwd):
    """Starts scripts/run (the one at path run) until its stand-in gateway says it started, then
    stops it with SIGTERM, which it must end on; its output."""
    out_path = os.path.join(cwd, "run.out")
    with open(out_path, "w") as out:
        p = subprocess.Popen([run], stdout=out, stderr=subprocess.STDOUT, env=env, cwd=cwd, start_new_session=True)
    with group_ends(p):
        # A bound for a hang: a run on a loaded machine may wait 30 s for its turn on choosing ports.
        test.assertTrue(wait_for(lambda: "stand-in gateway" in read(out_path) or p.poll() is not None, 180),
                        "the run did not get to its gateway:\n" + read(out_path))
        test.assertIsNone(p.poll(), read(out_path))
        p.send_signal(signal.SIGTERM)
        test.assertEqual(p.wait(120), 128 + signal.SIGTERM, read(out_path))
    return read(out_path)


def alive(pid):
    """Whether a process runs: exists and has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class Terminal:
    """A pseudo-terminal for a command to run in: read() takes what it showed so far, close()
    closes it as a terminal window closes (the kernel hangs it up)."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.shown = bytearray()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.started()
        self.close()

    def started(self):
        """The command has the terminal's other side: the test keeps none of it."""
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def read(self):
        while self.master is not None and select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: no process holds the other side any more
                chunk = b""
            if not chunk:
                break
            self.shown += chunk
        return self.shown.decode(errors="replace")

    def close(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None


class Help(unittest.TestCase):
    """Every script and phone command answers --help, starting nothing: the tools a script would
    run (cmake, apt, ip, ...) are stand-ins here that note any call, and the copy of the tree
    they run in must stay without a build folder."""

    COMMANDS = [["run"], ["setup"], ["test"], ["bench"], ["fuzz"], ["double"], ["board"], ["phone"]] + \
        [["phone", c] for c in ("view", "browser", "live", "talk", "playback", "download", "provision",
                                "lan", "dp", "notifications", "cloud-record")]

    @staticmethod
    def noting_tree(tmp):
        """A tree without a build folder whose tools (cmake, apt-get, ...) are stand-ins that note
        each call in tmp/calls and fail; (top, env, calls)."""
        top, shims = tree_without_build(tmp)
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
        return top, env, calls

    def test_help_without_side_effects(self):
        tmp = tempfile.mkdtemp(prefix="gw_help_")
        try:
            top, env, calls = self.noting_tree(tmp)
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

    def test_bench_refuses_a_bad_argument_before_anything(self):
        """scripts/bench takes one part of a benchmark's name: anything else is refused in one line,
        status 2, before a package is looked at or a build made; a name some benchmark has goes on
        to the setup."""
        tmp = tempfile.mkdtemp(prefix="gw_bench_args_")
        self.addCleanup(shutil.rmtree, tmp, True)
        top, env, calls = self.noting_tree(tmp)
        shutil.copytree(os.path.join(TOP, "bench"), os.path.join(top, "bench"))
        tail = ": scripts/bench takes at most one NAME, part of a benchmark's name (scripts/bench --help)\n"
        for argv, said in [(["--frob"], "unknown argument --frob"),
                           (["--frob", "--help"], "too many arguments: --frob --help"),
                           (["-j4"], "unknown argument -j4"),
                           (["kvs", "mqtt"], "too many arguments: kvs mqtt"),
                           (["a b\nc"], "$'a b\\nc' is not part of a benchmark's name (letters, digits and _)"),
                           (["nosuchbench"], "no benchmark's name has nosuchbench in it (bench/*.cpp)")]:
            with self.subTest(argv=argv):
                r = subprocess.run([os.path.join(top, "scripts", "bench")] + argv, capture_output=True, text=True,
                                   env=env, cwd=tmp, timeout=60)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", "bench: refused: " + said + tail))
                self.assertFalse(os.path.exists(calls), read(calls) if os.path.exists(calls) else "")
                self.assertFalse(os.path.exists(os.path.join(top, "build")), "a build folder was made")
        # A name some benchmark has passes the check: the setup's package look (a stand-in that
        # fails) is what stops it.
        r = subprocess.run([os.path.join(top, "scripts", "bench"), "kvs"], capture_output=True, text=True,
                           env=env, cwd=tmp, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn("refused", r.stderr)
        self.assertTrue(os.path.exists(calls), r.stderr[-2000:])

    def test_test_and_setup_refuse_any_argument_before_anything(self):
        """scripts/test and scripts/setup take no arguments: one is refused in one line, status 2,
        before a package is looked at or a build made (scripts/test went on to a full build and
        every test, scripts/setup to its install, as if none had been given)."""
        tmp = tempfile.mkdtemp(prefix="gw_test_args_")
        self.addCleanup(shutil.rmtree, tmp, True)
        top, env, calls = self.noting_tree(tmp)
        for script in ("test", "setup"):
            line = "%s: refused: unknown argument %%s: scripts/%s takes no arguments (scripts/%s --help)\n" % (
                (script,) * 3)
            for argv, shown in [(["--frob"], "--frob"), (["--frob", "--help"], "--frob"), (["asan"], "asan"),
                                (["a b\nc"], "$'a b\\nc'"), ([""], "''")]:
                with self.subTest(script=script, argv=argv):
                    r = subprocess.run([os.path.join(top, "scripts", script)] + argv, capture_output=True,
                                       text=True, env=env, cwd=tmp, timeout=60)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", line % shown))
                    self.assertFalse(os.path.exists(calls), read(calls) if os.path.exists(calls) else "")
                    self.assertFalse(os.path.exists(os.path.join(top, "build")), "a build folder was made")


class FreshClone(unittest.TestCase):
    """scripts/run with another root on a fresh clone, where no build folder exists yet: it builds
    (cmake here a stand-in that makes a stand-in gateway) and starts the gateway."""

    def test_another_root_without_a_build_folder(self):
        tmp = tempfile.mkdtemp(prefix="gw_fresh_")
        try:
            top, shims = tree_without_build(tmp)
            fake = os.path.join(tmp, "fake_gateway")
            scripts = {
                # Every package present.
                "dpkg-query": 'for p in "$@"; do case $p in -*) ;; *) echo "$p install ok installed" ;; esac; done',
                "cmake": 'case " $* " in *" --build "*) mkdir -p build/run/app && cp %s build/run/app/gateway ;; esac' % fake,
            }
            for name, body in scripts.items():
                with open(os.path.join(shims, name), "w") as f:
                    f.write("#!/bin/sh\n%s\nexit 0\n" % body)
                os.chmod(os.path.join(shims, name), 0o755)
            stand_in_gateway(fake)
            root = os.path.join(tmp, "elsewhere", "root")
            env = dict(os.environ, PATH=shims + ":" + os.environ["PATH"], GW_ROOT=root, GW_NO_LAB="1",
                       GW_NO_CLOUD="1")
            for k in ("GW_GATEWAY_EXE", "GW_RUN_DIR"):
                env.pop(k, None)
            self.assertIn("--root " + root, run_to_stand_in(self, os.path.join(top, "scripts", "run"), env, tmp))
            self.assertTrue(os.path.exists(os.path.join(top, "build", ".run-build.lock")))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class RunBuildInterrupt(unittest.TestCase):
    """A Ctrl-C while scripts/run builds the gateway: the run's one line, not the build's own about
    its interruption (ninja's "build stopped: interrupted by user." and "error: rebuilding
    'build.ninja': interrupted by user" came before it), the build stopped; on a terminal the
    build's progress still shows as on one. A build that fails by itself says why in full. cmake
    is a stand-in that says it builds (a file), shows its progress and, stopped, says what ninja
    says."""

    CMAKE = r"""#!/bin/sh
case " $* " in *" --build "*) ;; *) exit 0 ;; esac
if [ -n "$STAND_IN_FAILS" ]; then
  echo "FAILED: app/gateway"; echo "app/main.cpp:1: error: the stand-in's own" >&2; exit 1
fi
trap 'echo "ninja: build stopped: interrupted by user."
  echo "ninja: error: rebuilding '"'build.ninja'"': interrupted by user" >&2; touch "$STAND_IN_MARK.stopped"; exit 130' INT TERM
if [ -t 1 ]; then printf '\r[1/2] Building CXX object gateway.o\033[K'; else echo "[1/2] Building CXX object gateway.o"; fi
touch "$STAND_IN_MARK"
while :; do sleep 0.1; done
"""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_run_build_int_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.top, shims = tree_without_build(self.tmp)
        for name, body in (("dpkg-query", '#!/bin/sh\nfor p in "$@"; do case $p in -*) ;; *) '
                                          'echo "$p install ok installed" ;; esac; done\n'),
                           ("cmake", self.CMAKE)):
            with open(os.path.join(shims, name), "w") as f:
                f.write(body)
            os.chmod(os.path.join(shims, name), 0o755)
        self.mark = os.path.join(self.tmp, "building")
        self.env = dict(os.environ, PATH=shims + ":" + os.environ["PATH"], GW_ROOT=os.path.join(self.tmp, "r", "root"),
                        GW_NO_LAB="1", GW_NO_CLOUD="1", STAND_IN_MARK=self.mark)
        for k in ("GW_GATEWAY_EXE", "GW_RUN_DIR", "STAND_IN_FAILS"):
            self.env.pop(k, None)

    def left(self):
        return subprocess.run(["pgrep", "-af", self.tmp], capture_output=True, text=True).stdout

    def stopped_alone(self, rc, out):
        """The run ended by the Ctrl-C in its one line, after the build stopped, nothing left."""
        self.assertEqual(rc, 128 + signal.SIGINT, out)
        self.assertNotIn("interrupted", out)
        self.assertEqual(out.splitlines()[-1], "run: INT: stopping", out)  # on a line of its own
        self.assertTrue(os.path.exists(self.mark + ".stopped"), "the build was not stopped:\n" + out)
        self.assertTrue(wait_for(lambda: not self.left(), 10), self.left())

    def test_ctrl_c_at_a_terminal(self):
        with Terminal() as tty:
            # The run leads a session whose controlling terminal is this one: the kernel sends
            # the Ctrl-C typed there to its foreground group.
            p = subprocess.Popen(["setsid", "-c", os.path.join(self.top, "scripts", "run")], stdin=tty.slave,
                                 stdout=tty.slave, stderr=tty.slave, env=self.env, cwd=self.tmp)
            tty.started()
            with group_ends(p):
                self.assertTrue(wait_for(lambda: os.path.exists(self.mark) or p.poll() is not None, 120),
                                tty.read())
                os.write(tty.master, b"\x03")
                rc = p.wait(60)
                self.assertTrue(wait_for(lambda: tty.read().endswith("\n"), 10), tty.read())
            out = tty.read().replace("\r\n", "\n")
        self.assertIn("[1/2] Building CXX object gateway.o\x1b[K", out)  # it had a terminal
        self.stopped_alone(rc, out)

    def test_sigint_to_its_group_and_a_failing_build(self):
        out_path, err_path = os.path.join(self.tmp, "out"), os.path.join(self.tmp, "err")
        for fails in (False, True):
            with self.subTest(fails=fails), open(out_path, "w") as out, open(err_path, "w") as err:
                env = dict(self.env, STAND_IN_FAILS="1") if fails else self.env
                p = subprocess.Popen([os.path.join(self.top, "scripts", "run")], stdout=out, stderr=err, env=env,
                                     cwd=self.tmp, start_new_session=True)
                with group_ends(p):
                    if not fails:
                        self.assertTrue(wait_for(lambda: os.path.exists(self.mark) or p.poll() is not None, 120),
                                        read(out_path) + read(err_path))
                        os.killpg(p.pid, signal.SIGINT)
                    rc = p.wait(60)
                said = read(out_path) + read(err_path)
                if fails:
                    self.assertEqual(rc, 1, said)
                    self.assertIn("FAILED: app/gateway\n", read(out_path))
                    self.assertIn("app/main.cpp:1: error: the stand-in's own\n", read(err_path))
                    self.assertNotIn("run: INT", said)
                else:
                    self.assertIn("[1/2] Building CXX object gateway.o\n", read(out_path))
                    self.stopped_alone(rc, read(err_path))
                    self.assertNotIn("interrupted", said)


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class RunArguments(unittest.TestCase):
    """An argument to scripts/run (the gateway's one option, its root, is GW_ROOT) is refused in one
    line, status 2, before anything is made: no root, run folder, identity, double or ports, and no
    gateway started on another root."""

    def test_refused_before_anything_is_made(self):
        tmp = tempfile.mkdtemp(prefix="gw_run_args_")
        self.addCleanup(shutil.rmtree, tmp, True)
        root, other = os.path.join(tmp, "root"), os.path.join(tmp, "other")
        env = dict(os.environ, GW_ROOT=root, GW_GATEWAY_EXE=GATEWAY, GW_NO_LAB="1", GW_LAN_TCP_PORT="0",
                   GW_LAN_AP_PORT="0", ASAN_OPTIONS="detect_leaks=0")
        for k in ("GW_RUN_DIR", "GW_NO_CLOUD", "GW_NO_CABLE", "GW_LAB_NAME"):
            env.pop(k, None)
        unknown = "run: refused: unknown argument %s: scripts/run takes no arguments; its settings are environment " \
                  "variables (scripts/run --help)"
        by_root = "run: refused: the device root is GW_ROOT (GW_ROOT=DIR scripts/run), not --root; scripts/run " \
                  "takes no arguments (scripts/run --help)"
        for argv, said in [(["--frob"], unknown % "--frob"),
                           (["--frob", "--help"], unknown % "--frob"),
                           (["start"], unknown % "start"),
                           (["a b\nc"], unknown % "$'a b\\nc'"),
                           (["--root", other], by_root),
                           (["--root=" + other], by_root)]:
            with self.subTest(argv=argv):
                p = subprocess.Popen([os.path.join(TOP, "scripts", "run")] + argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, cwd=tmp, start_new_session=True)
                with group_ends(p, then=lambda: shutil.rmtree(root + ".run", True)):
                    out, err = p.communicate(timeout=120)
                self.assertEqual((p.returncode, out, err), (2, "", said + "\n"))
                self.assertEqual(os.listdir(tmp), [])


class RunBuilding(unittest.TestCase):
    """While scripts/run builds the gateway (a first build takes some minutes), its run.state says
    so: scripts/board query cloud and provision wait for it in one line that says since when, and
    carry on once the gateway started (the binding token the run's double was given); scripts/phone
    dp says the run is building in its one line. A build that fails ends the waits in one line."""

    def test_the_tools_say_the_run_builds(self):
        tmp = tempfile.mkdtemp(prefix="gw_run_building_")
        self.addCleanup(shutil.rmtree, tmp, True)
        top, shims = tree_without_build(tmp)
        fake, release, building = (os.path.join(tmp, n) for n in ("fake_gateway", "release", "building"))
        scripts = {
            "dpkg-query": 'for p in "$@"; do case $p in -*) ;; *) echo "$p install ok installed" ;; esac; done',
            # The build goes on until the test says how it ends.
            "cmake": 'case " $* " in *" --build "*) touch %s; while [ ! -s %s ]; do sleep 0.05; done\n'
                     '  [ "$(cat %s)" = ok ] || exit 1; mkdir -p build/run/app && cp %s build/run/app/gateway ;; esac'
                     % (building, release, release, fake),
            # A run's stop takes its run.state away a moment before its lock: a second here, in
            # which a wait must see the run as ending, not as one that goes on without a gateway.
            "rm": 'case " $* " in *"/run.state "*) for a in "$@"; do case $a in -*) ;; *) /bin/rm -f -- "$a"\n'
                  '  case $a in */run.state) sleep 1 ;; esac ;; esac; done; exit 0 ;; esac; exec /bin/rm "$@"',
        }
        for name, body in scripts.items():
            with open(os.path.join(shims, name), "w") as f:
                f.write("#!/bin/sh\n%s\nexit 0\n" % body)
            os.chmod(os.path.join(shims, name), 0o755)
        # A gateway stand-in with a board that answers every command, noting what it was asked (its
        # socket there once it listens).
        with open(fake, "w") as f:
            f.write("#!%s\nimport os, socket, sys\nroot = sys.argv[sys.argv.index('--root') + 1]\n"
                    "os.makedirs(os.path.join(root, 'run'), exist_ok=True)\nat = os.path.join(root, 'run', 'board.sock')\n"
                    "s = socket.socket(socket.AF_UNIX)\ns.bind(at + '.new')\ns.listen()\nos.rename(at + '.new', at)\n"
                    "while True:\n    c = s.accept()[0]\n    line = c.makefile().readline()\n"
                    "    with open(root + '.asked', 'a') as f:\n        f.write(line)\n"
                    "    c.sendall(b'none\\n' if line == 'query reset\\n' else b'{\"active_stat\":0}\\n'"
                    " if line.startswith('query') else b'ok\\n')\n    c.close()\n" % PY)
        os.chmod(fake, 0o755)
        # A line, SINCE standing for a time of day.
        one_line = lambda text: "^%s\n$" % re.escape(text).replace("SINCE", r"\d\d:\d\d:\d\d")
        for ends in ("failed", "ok"):
            with self.subTest(build=ends):
                for path in (release, building):
                    if os.path.exists(path):
                        os.unlink(path)
                root = os.path.join(tmp, ends, "root")
                env = dict(os.environ, PATH=shims + ":" + os.environ["PATH"], GW_ROOT=root, GW_NO_LAB="1",
                           GW_LAN_TCP_PORT="0", GW_LAN_AP_PORT="0")
                for k in ("GW_GATEWAY_EXE", "GW_RUN_DIR", "GW_RUN_STATE", "GW_NO_CLOUD", "GW_NO_CABLE"):
                    env.pop(k, None)
                out_path = os.path.join(tmp, ends + ".out")
                with open(out_path, "w") as out:
                    run = subprocess.Popen([os.path.join(top, "scripts", "run")], stdout=out, stderr=subprocess.STDOUT,
                                           env=env, cwd=tmp, start_new_session=True)
                with group_ends(run):
                    self.assertTrue(wait_for(lambda: os.path.exists(building) or run.poll() is not None, 120),
                                    read(out_path))
                    building_line = "scripts/run (pid %d) is building the gateway (since SINCE; a first build takes " \
                                    "some minutes)" % run.pid
                    waits = {}
                    for cmd in (["query", "cloud"], ["provision", "home", "-"]):
                        err = os.path.join(tmp, "%s-%s.err" % (ends, cmd[0]))
                        with open(err, "w") as e:
                            p = subprocess.Popen([os.path.join(top, "scripts", "board")] + cmd, stdout=subprocess.PIPE,
                                                 stderr=e, stdin=subprocess.DEVNULL, text=True, env=env, cwd=tmp)
                        self.addCleanup(lambda p=p: p.poll() is not None or (p.kill(), p.communicate()))
                        waits[cmd[0]] = (p, err)
                    for cmd, (p, err) in waits.items():
                        self.assertTrue(wait_for(lambda: read(err).endswith("\n") or p.poll() is not None, 60), cmd)
                        self.assertRegex(read(err), one_line("scripts/board %s: %s; waiting for it to start the "
                                                             "gateway under %s" % (cmd, building_line, root)))
                        self.assertIsNone(p.poll(), cmd)
                    r = subprocess.run([os.path.join(top, "scripts", "phone"), "dp", "148", "true"], capture_output=True,
                                       text=True, env=env, cwd=tmp, timeout=60)
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                    self.assertRegex(r.stderr, one_line("scripts/phone dp: no cloud double in %s.run/double: %s; try "
                                                        "again once it says \"run: cloud double at ...\""
                                                        % (root, building_line)))
                    # Since when: the time in the run's state, a file of the owner's alone.
                    state = root + ".run/run.state"
                    self.assertEqual(os.stat(state).st_mode & 0o777, 0o600)
                    doing, pid, since = read(state).split()
                    self.assertEqual((doing, int(pid)), ("building", run.pid))
                    self.assertIn("(since %s;" % time.strftime("%H:%M:%S", time.localtime(int(since))), r.stderr)
                    with open(release, "w") as f:
                        f.write(ends)
                    for cmd, (p, err) in waits.items():
                        answer, _ = p.communicate(timeout=120)
                        lines = read(err).splitlines()
                        if ends == "ok":
                            self.assertEqual((p.returncode, answer, len(lines)), (0, "ok\n" if cmd == "provision" else
                                                                                   '{"active_stat":0}\n', 1), lines)
                        else:
                            self.assertEqual((p.returncode, answer, lines[1:]), (1, "", [
                                "scripts/board %s: scripts/run (pid %d) ended before it started the gateway under %s: "
                                "nothing was sent; its output says why" % (cmd, run.pid, root)]))
                    if ends == "ok":
                        # The token the run's double was given, read once the run had written it.
                        self.assertIn("provision home - %s\n" % read(root + ".run/double/token").strip(),
                                      read(root + ".asked"))
                        self.assertFalse(os.path.exists(state))
                        run.send_signal(signal.SIGTERM)
                        self.assertEqual(run.wait(120), 128 + signal.SIGTERM, read(out_path))
                    else:
                        self.assertEqual(run.wait(120), 1, read(out_path))
                        self.assertFalse(os.path.exists(root + ".run"), read(out_path))


class FuzzLogs(unittest.TestCase):
    """scripts/fuzz in a copy of the tree whose fuzz targets alpha and beta are stand-ins and whose
    cmake and package checks are stand-ins that note each call: two `scripts/fuzz long` at once
    each keep their own logs; bad values are refused in one line before anything is built; a
    signal stops the targets and leaves nothing behind; old runs' log folders are pruned."""

    # Prints libFuzzer's stat lines with a count of its run's own and waits until every target of
    # both runs has started.
    BARRIER = """#!/bin/sh
echo "#2 INITED cov: 10 ft: 10 corp: 1/1b"
echo "#$RUN_UNITS DONE cov: 42 ft: 50 corp: 3/9b"
echo "stat::number_of_executed_units: $RUN_UNITS"
touch "$BARRIER/$$"
i=0
while [ "$(ls "$BARRIER" | wc -l)" -lt 4 ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
case "$0" in *beta) exit 1 ;; esac
"""
    # Runs until a signal, which it ends on with libFuzzer's status for one; notes its process.
    ENDLESS = """#!/bin/sh
trap 'exit 72' INT TERM
touch "$STARTED/$$"
echo "#2 INITED cov: 10 ft: 10 corp: 1/1b"
while :; do sleep 0.05; done
"""
    QUICK = """#!/bin/sh
echo "args: $*"
echo "stat::number_of_executed_units: 5"
"""

    def tree(self, stand_in):
        """A copy of the tree with the stand-ins; its top and the environment to run it in."""
        tmp = tempfile.mkdtemp(prefix="gw_fuzz_")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.tmp = tmp
        top, shims = tree_without_build(tmp)
        self.calls = os.path.join(tmp, "calls")
        for name, body in {"dpkg-query": 'for p in "$@"; do case $p in -*) ;; *) echo "$p install ok installed" ;; '
                                         'esac; done', "cmake": ""}.items():
            with open(os.path.join(shims, name), "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >>%s\n%s\nexit 0\n' % (name, self.calls, body))
            os.chmod(os.path.join(shims, name), 0o755)
        targets = os.path.join(top, "build", "fuzz", "tests", "fuzz")
        os.makedirs(targets)
        os.makedirs(os.path.join(top, "tests", "fuzz"))
        for t in ("alpha", "beta"):
            open(os.path.join(top, "tests", "fuzz", t + ".cpp"), "w").close()
            with open(os.path.join(targets, "fuzz_" + t), "w") as f:
                f.write(stand_in)
            os.chmod(os.path.join(targets, "fuzz_" + t), 0o755)
        # Temporary files would land in a folder of the test's own.
        self.tmpdir = os.path.join(tmp, "tmpdir")
        os.mkdir(self.tmpdir)
        env = dict(os.environ, PATH=shims + ":" + os.environ["PATH"], GW_FUZZ_JOBS="2", TMPDIR=self.tmpdir)
        env.pop("GW_BUILD_JOBS", None)
        return top, env

    def test_two_runs_at_once(self):
        top, env = self.tree(self.BARRIER)
        barrier = os.path.join(self.tmp, "barrier")
        os.mkdir(barrier)
        env["BARRIER"] = barrier
        runs = []
        try:
            for units in ("111", "222"):
                out = open(os.path.join(self.tmp, "fuzz%s.out" % units), "w+")
                runs.append((units, out, subprocess.Popen([os.path.join(top, "scripts", "fuzz"), "long", "1"],
                                                          stdout=out, stderr=subprocess.STDOUT, cwd=top,
                                                          env=dict(env, RUN_UNITS=units))))
                # The second starts once the first one's targets are running, their logs open.
                self.assertTrue(wait_for(lambda: len(os.listdir(barrier)) >= 2 * len(runs), 60), read(out.name))
            folders = set()
            for units, out, p in runs:
                self.assertEqual(p.wait(120), 1, read(out.name))  # beta's finding
                text = read(out.name)
                rows = {line.split()[0]: line.split() for line in text.splitlines() if line.split()[:1] in
                        (["alpha"], ["beta"])}
                self.assertEqual((rows["alpha"][1], rows["alpha"][-1]), (units, "ok"), text)
                self.assertEqual(rows["beta"][1], units, text)
                logs = re.search(r"^logs in (\S+)$", text, re.M).group(1)
                self.assertIn("FINDING (see %s/beta.*.log" % logs, text)
                path = os.path.join(top, logs)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o700)
                self.assertIn("stat::number_of_executed_units: " + units, read(os.path.join(path, "beta.1.log")))
                folders.add(logs)
                out.close()
            self.assertEqual(len(folders), 2)
        finally:
            for _, _, p in runs:
                if p.poll() is None:
                    p.kill()
                    p.wait()

    BAD = [  # (arguments, environment, what the one line names)
        (["frob"], {}, "frob is not a number of seconds"),
        ([""], {}, "'' is not a number of seconds"),
        (["long", "abc", "base64"], {}, "abc is not a number of seconds"),
        (["0"], {}, "0 is not a number of seconds"),
        (["-5"], {}, "-5 is not a number of seconds"),
        (["1e3", "alpha"], {}, "1e3 is not a number of seconds"),
        (["9999999999"], {}, "9999999999 is not a number of seconds"),
        (["30", "gamma"], {}, "no fuzz target's name has gamma"),
        (["long", "30", "a*"], {}, "a\\* is not part of a target's name"),
        (["seeds", "gamma"], {}, "no fuzz target's name has gamma"),
        (["seeds", "alpha", "beta"], {}, "too many arguments"),
        (["30", "alpha", "beta"], {}, "too many arguments"),
        (["long", "5"], {"GW_FUZZ_JOBS": "many"}, "GW_FUZZ_JOBS=many is not a number of jobs"),
        (["5"], {"GW_BUILD_JOBS": "0"}, "GW_BUILD_JOBS=0 is not a number of jobs"),
    ]

    def test_bad_values_refused_before_anything_is_built(self):
        top, env = self.tree(self.QUICK)
        for args, more, words in self.BAD:
            with self.subTest(args=" ".join(args), env=more):
                r = subprocess.run([os.path.join(top, "scripts", "fuzz")] + args, capture_output=True, text=True,
                                   env=dict(env, **more), cwd=top, timeout=120)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stdout[-2000:] + r.stderr[-2000:])
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("fuzz: ") and words in lines[0], lines[0])
                self.assertFalse(os.path.exists(self.calls), read(self.calls) if os.path.exists(self.calls) else "")
                self.assertFalse(os.path.exists(os.path.join(top, "build", "fuzz", "logs")))

    def test_a_signal_stops_the_targets(self):
        """SIGTERM or SIGHUP to scripts/fuzz, or a terminal's Ctrl-C to its process group, while its
        targets run, one at a time or in long mode: each target ends, and the run ends with 128 + the
        signal's number, naming its logs, and leaves no temporary file."""
        top, env = self.tree(self.ENDLESS)
        started = os.path.join(self.tmp, "started")
        env["STARTED"] = started
        cases = [  # (mode's arguments, signal, to the whole process group as a terminal sends it)
            ([], signal.SIGTERM, False), ([], signal.SIGINT, True), ([], signal.SIGHUP, False),
            (["long"], signal.SIGTERM, False), (["long"], signal.SIGINT, True)]
        for mode, sig, group in cases:
            with self.subTest(mode=mode, signal=sig.name):
                os.mkdir(started)
                targets = 2 if mode else 1
                p = subprocess.Popen([os.path.join(top, "scripts", "fuzz")] + mode + ["600"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, cwd=top, env=env, start_new_session=True)
                try:
                    self.assertTrue(wait_for(lambda: len(os.listdir(started)) >= targets or p.poll() is not None,
                                             120), "scripts/fuzz ended: %s" % p.poll())
                    pids = [int(n) for n in os.listdir(started)]
                    (os.killpg if group else os.kill)(p.pid, sig)
                    out, err = p.communicate(timeout=120)
                    self.assertEqual(p.returncode, 128 + sig, out + err)
                    self.assertRegex(err, r"fuzz: stopped by %s; logs in build/fuzz/logs/run\.\w+\n" % sig.name)
                    self.assertEqual([pid for pid in pids if alive(pid)], [])
                    self.assertEqual(os.listdir(self.tmpdir), [])
                finally:
                    for pid in [int(n) for n in os.listdir(started)] + [p.pid]:
                        if alive(pid):
                            os.kill(pid, signal.SIGKILL)
                    if p.poll() is None:
                        p.wait()
                    shutil.rmtree(started)

    def test_old_logs_pruned(self):
        """A run keeps the newest 10 runs' log folders, its own among them, and one another run
        still holds (a lock on the folder), however old; leading zeros of the seconds count in base
        10. The run's own folder holds its logs and nothing else."""
        top, env = self.tree(self.QUICK)
        logs = os.path.join(top, "build", "fuzz", "logs")
        old = []
        for n in range(12):
            path = os.path.join(logs, "run.old%02d" % n)
            os.makedirs(path)
            os.utime(path, (time.time() - 86400 * (n + 1),) * 2)
            old.append(path)
        held = os.open(old[-1], os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = subprocess.run([os.path.join(top, "scripts", "fuzz"), "long", "08", "alpha"], capture_output=True,
                               text=True, env=env, cwd=top, timeout=120)
        finally:
            os.close(held)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        mine = re.search(r"^logs in (\S+)$", r.stdout, re.M).group(1)
        self.assertIn("-max_total_time=8 ", read(os.path.join(top, mine, "alpha.1.log")))
        self.assertEqual(sorted(os.listdir(os.path.join(top, mine))), ["alpha.1.log", "alpha.rc", "targets"])
        self.assertEqual(sorted(os.listdir(logs)),
                         sorted([os.path.basename(mine)] + [os.path.basename(d) for d in old[:9] + old[-1:]]))


class RunTurns(unittest.TestCase):
    """The folder on which runs of this host take turns choosing the double's ports
    (GW_DOUBLE_TURNS here, /tmp/gw-double-ports.d by default) may have been made by anyone: a run
    takes only a real folder, never blocks opening what is there, and otherwise says in one line
    what is there and goes on (a stand-in gateway, the real double)."""

    LINE = "where runs take turns choosing the double's ports"

    def run_with(self, tmp, turns):
        """scripts/run with the turns at that path, until its gateway starts; its output."""
        fake = os.path.join(tmp, "fake_gateway")
        stand_in_gateway(fake)
        env = dict(os.environ, GW_ROOT=os.path.join(tmp, "root"), GW_GATEWAY_EXE=fake, GW_NO_LAB="1",
                   GW_DOUBLE_TURNS=turns, GW_LAN_TCP_PORT="0", GW_LAN_AP_PORT="0")
        for k in ("GW_NO_CLOUD", "GW_RUN_DIR", "GW_DOUBLE_PORT", "GW_DOUBLE_MQTT_PORT", "GW_DOUBLE_MQTTS_PORT",
                  "GW_DOUBLE_STORE_PORT", "GW_DOUBLE_WG_PORT"):
            env.pop(k, None)
        return run_to_stand_in(self, os.path.join(TOP, "scripts", "run"), env, tmp)

    def test_only_a_real_folder_is_taken(self):
        tmp = tempfile.mkdtemp(prefix="gw_run_turns_")
        self.addCleanup(shutil.rmtree, tmp, True)
        folder = os.path.join(tmp, "a-folder")
        os.mkdir(folder)
        fifo = os.path.join(tmp, "a-fifo")
        os.mkfifo(fifo)
        plain = os.path.join(tmp, "a-file")
        open(plain, "w").close()

        def link(to):
            path = os.path.join(tmp, "link-%d" % len(os.listdir(tmp)))
            os.symlink(to, path)
            return path
        cases = [  # (what is at the path, the words the one line has, or None: taken)
            (folder, None),
            (os.path.join(tmp, "made-here"), None),
            (fifo, "is a fifo of "),
            (link(folder), "is a symbolic link of "),
            (link(fifo), "is a symbolic link of "),
            (plain, "is a regular empty file of "),
            (os.path.join(tmp, "no-such", "turns"), "is missing and cannot be made"),
        ]
        for path, words in cases:
            with self.subTest(turns=os.path.basename(path)):
                out = self.run_with(tmp, path)
                said = [line for line in out.splitlines() if self.LINE in line]
                if words is None:
                    self.assertEqual(said, [], out)
                    self.assertTrue(os.path.isdir(path) and not os.path.islink(path))
                else:
                    self.assertEqual(len(said), 1, out)
                    self.assertTrue(said[0].startswith("run: %s, %s, %s" % (path, self.LINE, words)), said[0])
        self.assertTrue(os.path.islink(cases[3][0]) and os.path.isdir(folder))  # left as they were


class DoublePortTaken(unittest.TestCase):
    """Ports scripts/run chose for its double, free when it looked, taken before the double listens
    (another run chose them at the same time): the run moves the double to others, says so in one
    line and goes on, also in the network lab, whose forwarders follow; taken every time, it stops
    after a few in one line, leaving nothing running. A copy of the tree whose sim/cloud/run_ports.py
    waits after each choice of the double's ports for this test to take one (a stand-in gateway,
    the real double)."""

    HOOK = ('''if __name__ == "__main__":
    if "--check" in sys.argv and "--lan" not in sys.argv:
        import io, time
        real, sys.stdout = sys.stdout, io.StringIO()
        rc = main()
        chosen, sys.stdout = sys.stdout.getvalue(), real
        n = len([f for f in os.listdir(%(d)r) if f.startswith("chosen-")]) + 1
        owner_saves.write_file(os.path.join(%(d)r, "chosen-%%d" %% n), chosen, 0o600)
        while not os.path.exists(os.path.join(%(d)r, "taken-%%d" %% n)):
            time.sleep(0.05)
        sys.stdout.write(chosen)
        sys.exit(rc)
''')

    def run_taking(self, lab, port_index, times):
        """scripts/run, this test taking the double's port port_index after each of its first
        `times` choices; (status or None while it runs, its output, [(chosen ports, taken port)],
        the root's run folder). A run still going is stopped at cleanup."""
        tmp = tempfile.mkdtemp(prefix="gw_port_taken_")
        self.addCleanup(shutil.rmtree, tmp, True)
        top, _ = tree_without_build(tmp)
        if lab:  # the lab's DHCP client script
            shutil.copytree(os.path.join(TOP, "platform", "board"), os.path.join(top, "platform", "board"),
                            ignore=shutil.ignore_patterns("__pycache__"))
        calls = os.path.join(tmp, "calls")
        os.mkdir(calls)
        run_ports = os.path.join(top, "sim", "cloud", "run_ports.py")
        code = read(run_ports)
        with open(run_ports, "w") as f:
            f.write(code.replace('if __name__ == "__main__":\n', self.HOOK % {"d": calls}, 1))
        fake = os.path.join(tmp, "fake_gateway")
        stand_in_gateway(fake)
        root = os.path.join(tmp, "root")
        env = dict(os.environ, GW_ROOT=root, GW_GATEWAY_EXE=fake, GW_DOUBLE_TURNS=os.path.join(tmp, "turns"))
        for k in list(env):
            if k.startswith(("GW_NO_", "GW_RUN_", "GW_DOUBLE_PORT", "GW_DOUBLE_M", "GW_DOUBLE_S", "GW_DOUBLE_W",
                             "GW_LAB_", "GW_LAN_", "GW_CLOUD_")):
                del env[k]
        if not lab:
            env.update(GW_NO_LAB="1", GW_LAN_TCP_PORT="0", GW_LAN_AP_PORT="0")
        out_path = os.path.join(tmp, "run.out")
        with open(out_path, "w") as out:
            p = subprocess.Popen([os.path.join(top, "scripts", "run")], stdout=out, stderr=subprocess.STDOUT, env=env,
                                 cwd=tmp, start_new_session=True)

        def stop():
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(60)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        self.addCleanup(stop)
        taken = []
        while True:
            n = len(taken) + 1
            chosen = os.path.join(calls, "chosen-%d" % n)
            self.assertTrue(wait_for(lambda: os.path.exists(chosen) or "stand-in gateway" in read(out_path)
                                     or p.poll() is not None, 120), read(out_path))
            if not os.path.exists(chosen):
                break
            ports = [int(x) for x in read(chosen).split()]
            port = None
            if n <= times:  # held by this test, as another run's double would hold it
                port = ports[port_index]
                s = socket.socket()
                self.addCleanup(s.close)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", port))
                s.listen()
            taken.append((ports, port))
            open(os.path.join(calls, "taken-%d" % n), "w").close()
        return p.poll(), read(out_path), taken, root + ".run"

    def test_moved_to_other_ports(self):
        cases = [(False, 0), (False, 1)]  # the double's HTTPS listener; its broker's MQTT port
        if os.geteuid() == 0:
            cases.append((True, 0))
        for lab, index in cases:
            with self.subTest(lab=lab, port=index):
                rc, out, taken, run_dir = self.run_taking(lab, index, 1)
                self.assertIsNone(rc, out)
                # Moved once, or again where another run (this test of another clone) took a port
                # of the next ones too.
                (old, port), (new, _) = taken[0], taken[-1]
                said = [l for l in out.splitlines() if "this root's double moves" in l]
                self.assertTrue(2 <= len(taken) <= 4 and len(said) == len(taken) - 1, out)
                who = "python3 (pid %d)" % os.getpid() if os.geteuid() == 0 else ""
                self.assertTrue(said[0].startswith("run: the double's port %d was taken by %s" % (port, who)), said)
                self.assertIn("as it started: this root's double moves from %s to %s and keeps them"
                              % (" ".join(map(str, old)), " ".join(map(str, taken[1][0]))), said[0])
                self.assertFalse(set(old) & set(taken[1][0]), taken)
                self.assertEqual([int(x) for x in read(os.path.join(run_dir, "ports")).split()], new)
                with open(os.path.join(run_dir, "double", "double.json")) as f:
                    d = json.load(f)
                self.assertEqual([d["https_port"], d["mqtt_port"]], new[:2])
                self.assertNotIn("did not start", out)
                if lab:
                    # The lab forwards the new ports: the phone's namespace reaches the double there.
                    self.assertEqual(out.count("run: network lab "), 1, out)
                    ns = "run%s-ph" % hashlib.md5(run_dir[:-4].encode()).hexdigest()[:6]
                    r = subprocess.run(["ip", "netns", "exec", ns, PY, "-c",
                                        "import socket, ssl, sys\nc = ssl.create_default_context()\n"
                                        "c.check_hostname = False\nc.verify_mode = ssl.CERT_NONE\n"
                                        "c.wrap_socket(socket.create_connection(('198.18.255.1', int(sys.argv[1])), 30))"
                                        ".close()\n", str(new[0])], capture_output=True, text=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)

    def test_taken_every_time(self):
        rc, out, taken, run_dir = self.run_taking(False, 0, 99)
        self.assertEqual(rc, 1, out)
        self.assertEqual(len(taken), 4, out)
        self.assertNotIn("stand-in gateway", out)
        last = [l for l in out.splitlines() if "not trying again" in l]
        self.assertEqual(len(last), 1, out)
        self.assertTrue(last[0].startswith("run: the cloud double found ports it was given taken as it started, "
                                           "4 times in a row (last: port %d is in use by " % taken[-1][1]), last)
        self.assertIn("give free ones in GW_DOUBLE_PORT", last[0])
        self.assertEqual(subprocess.run(["pgrep", "-af", run_dir], capture_output=True, text=True).stdout, "")


class KeptCloudName(unittest.TestCase):
    """An activated gateway keeps the cloud's name it was given: "cloud.test" in the network lab,
    "localhost" off it. scripts/run started the other way says in one line, before it starts the
    gateway, that it stays offline and what to do (a stand-in gateway on a store that says so, the
    real double); started the same way, it says nothing."""

    def kept_line(self, kept, lab):
        tmp = tempfile.mkdtemp(prefix="gw_kept_name_")
        self.addCleanup(shutil.rmtree, tmp, True)
        root = os.path.join(tmp, "root")
        records = [("gw_wsm", {"stat": 2}), ("gw_ai", {"mqs_url": kept, "mq_url": kept})]
        kvs_file.write_store(os.path.join(root, "DeviceInfo", "vexo"), {"records": [
            {"key": k, "value_hex": json.dumps(v).encode().hex()} for k, v in records]})
        fake = os.path.join(tmp, "fake_gateway")
        stand_in_gateway(fake)
        env = dict(os.environ, GW_ROOT=root, GW_GATEWAY_EXE=fake)
        for k in ("GW_NO_LAB", "GW_LAB_NAME", "GW_NO_CLOUD", "GW_RUN_DIR", "GW_NO_CABLE", "GW_DOUBLE_PORT",
                  "GW_DOUBLE_MQTT_PORT", "GW_DOUBLE_MQTTS_PORT", "GW_DOUBLE_STORE_PORT", "GW_DOUBLE_WG_PORT"):
            env.pop(k, None)
        if not lab:
            env.update(GW_NO_LAB="1", GW_LAN_TCP_PORT="0", GW_LAN_AP_PORT="0")
        out = run_to_stand_in(self, os.path.join(TOP, "scripts", "run"), env, tmp)
        if lab:
            self.assertIn("run: network lab", out)
        return [line for line in out.splitlines() if line.startswith("run: this root's gateway")]

    def test_said_before_the_gateway_starts(self):
        rows = [("cloud.test", False, 'was activated in the network lab: it keeps its cloud at "cloud.test", a '
                 'name only the lab resolves, and stays offline here ("resolve mqtt host Fail:cloud.test"); run it '
                 'in the lab (without GW_NO_LAB=1), or give this run its own GW_ROOT'),
                ("localhost", False, None)]
        if os.geteuid() == 0:
            rows.append(("localhost", True, 'was activated off the network lab: it keeps its cloud at "localhost", '
                         'in the lab its own namespace, and stays offline here ("mqtt socket connect fail"); run it '
                         'with GW_NO_LAB=1, or give this run its own GW_ROOT'))
        for kept, lab, words in rows:
            with self.subTest(kept=kept, lab=lab):
                said = self.kept_line(kept, lab)
                self.assertEqual(said, ["run: this root's gateway " + words] if words else [])


NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


@unittest.skipUnless(os.geteuid() == 0, "another user's links need root")
class RootWay(unittest.TestCase):
    """The way to GW_ROOT is looked at once, and the path that walk found is the root: a link
    another user makes in a sticky folder (as /tmp) just after scripts/run looked leads it nowhere,
    and the run is refused in one line with nothing made where the link leads. scripts/phone,
    scripts/double and scripts/board walk the way too: another user's link on it is refused in one
    line."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_root_way_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.sticky = tempfile.mkdtemp(prefix="gw_root_way_sticky_")
        self.addCleanup(shutil.rmtree, self.sticky, True)
        os.chmod(self.sticky, 0o1777)
        self.owners = os.path.join(self.tmp, "owners")  # a folder of the owner's another user names
        os.mkdir(self.owners, 0o700)

    def nobody_links(self, name):
        r = subprocess.run(NOBODY + ["ln", "-s", self.owners, os.path.join(self.sticky, name)], capture_output=True,
                           text=True, cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_link_made_after_the_look(self):
        top, _ = tree_without_build(self.tmp)
        fake = os.path.join(self.tmp, "fake_gateway")
        stand_in_gateway(fake)
        root = os.path.join(self.sticky, "root")
        # The link comes right after the run's look at the way (control.py way), every time.
        control_py = os.path.join(top, "sim", "cloud", "control.py")
        with open(control_py) as f:
            code = f.read()
        hook = ('if __name__ == "__main__":\n    if sys.argv[1:2] == ["way"]:\n        import atexit, subprocess\n'
                '        atexit.register(subprocess.run, %r, cwd="/")\n'
                % (NOBODY + ["ln", "-s", self.owners, root]))
        with open(control_py, "w") as f:
            f.write(code.replace('if __name__ == "__main__":\n', hook, 1))
        env = dict(os.environ, GW_ROOT=root, GW_GATEWAY_EXE=fake, GW_NO_LAB="1", GW_NO_CLOUD="1",
                   GW_LAN_TCP_PORT="0", GW_LAN_AP_PORT="0", GW_DOUBLE_TURNS=os.path.join(self.tmp, "turns"))
        env.pop("GW_RUN_DIR", None)
        p = subprocess.Popen([os.path.join(top, "scripts", "run")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, env=env, cwd=self.tmp, start_new_session=True)
        lines = []
        try:
            for line in p.stdout:  # a run not refused goes on to its gateway, stopped here
                lines.append(line.rstrip("\n"))
                if line.startswith("stand-in gateway"):
                    os.killpg(p.pid, signal.SIGTERM)
                    break
        finally:
            p.wait(60)
            p.stdout.close()
        self.assertTrue(os.path.islink(root))
        self.assertEqual(p.returncode, 1, lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("run: refused: %s is a link of user " % root), lines)
        self.assertEqual(os.listdir(self.owners), [])
        self.assertFalse(os.path.exists(self.owners + ".run"))

    def test_the_other_scripts_walk_the_way(self):
        self.nobody_links("linked")
        linked = os.path.join(self.sticky, "linked")
        env = dict(os.environ, GW_ROOT=linked)
        for k in ("GW_RUN_DIR", "GW_RUN_STATE", "GW_RUN_LAB", "GW_RUN_PHONE"):
            env.pop(k, None)
        cases = [(["phone", "notifications", "--count", "1", "--timeout", "1"], "scripts/phone", "GW_ROOT"),
                 (["double"], "double", "GW_ROOT"),
                 (["board", "query", "cloud"], "scripts/board", "GW_ROOT"),
                 (["board", "--root", linked, "query", "cloud"], "scripts/board", "--root")]
        for argv, who, give in cases:
            with self.subTest(" ".join(argv)):
                r = subprocess.run([os.path.join(TOP, "scripts", argv[0])] + argv[1:], capture_output=True, text=True,
                                   env=env, cwd=self.tmp, timeout=60)
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertRegex(r.stderr, r"^%s: refused: %s is a link of user \d+, not of this user .*; give another %s\n$"
                                 % (re.escape(who), re.escape(linked), give))
        # Help opens nothing of a root: it is shown whatever the root.
        for argv in (["phone", "--help"], ["phone", "live", "--help"], ["board", "--help"],
                     ["board", "--root", linked, "press", "-h"], ["double", "--help"]):
            with self.subTest(" ".join(argv)):
                r = subprocess.run([os.path.join(TOP, "scripts", argv[0])] + argv[1:], capture_output=True, text=True,
                                   env=env, cwd=self.tmp, timeout=60)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.strip())
        self.assertEqual(os.listdir(self.owners), [])


class DoubleCa(unittest.TestCase):
    """A restarted double keeps its CA (a client that trusted it before connects without trusting
    anything new); --rotate-ca makes a new one (that client is refused)."""

    def start(self, d, *extra):
        info = os.path.join(d, "double.json")
        if os.path.exists(info):
            os.remove(info)
        port = fixture.free_port()
        p = subprocess.Popen([PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", d, "--no-plugins",
                              "--port", str(port), "--exit-with-parent"] + list(extra),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_for(lambda: os.path.exists(info) and os.path.getsize(info) or p.poll() is not None, 180))
        self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
        return p, port

    def stop(self, p):
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(60), 128 + signal.SIGINT)
        self.assertNotIn("Traceback", p.stderr.read())

    def test_device_file_refused_in_one_line(self):
        """The device identities come in a file (a command line is anyone's to read); a file it
        cannot use stops it with one line that names the line but shows none of its text."""
        d = tempfile.mkdtemp(prefix="gw_double_dev_")
        try:
            path = os.path.join(d, "devices")
            cases = [(None, "No such file"),
                     ("vexo1\n", "line 1: not UUID:AUTHKEY"),
                     ("# the house\n\nvexo1:SecretKey1\nvexo2 SecretKey2\n", "line 4: not UUID:AUTHKEY"),
                     ("vexo1:Secret Key3\n", "line 1: not UUID:AUTHKEY")]
            for text, why in cases:
                with self.subTest(text=text):
                    if os.path.exists(path):
                        os.remove(path)
                    if text is not None:
                        with open(path, "w") as f:
                            f.write(text)
                    r = subprocess.run([PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", d,
                                        "--no-plugins", "--device-file", path, "--exit-with-parent"],
                                       capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                    self.assertIn(why, r.stderr)
                    self.assertNotIn("Secret", r.stderr)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_ctrl_c_on_scripts_double_removes_its_lock(self):
        """scripts/double (the double of a root started again alone, with its broker) ended by a
        Ctrl-C at its terminal: its lock file goes with it, and with its broker, and the next one
        starts at once on the same ports, also when the object store has just closed a
        connection (one that sent a body over its limit)."""
        tmp = tempfile.mkdtemp(prefix="gw_double_int_")
        try:
            root = os.path.join(tmp, "root")
            state = root + ".run/double"
            os.makedirs(state)
            def args(ports):
                with open(os.path.join(state, "double.args"), "w") as f:
                    f.write("\0".join(["--dir", state, "--port", str(ports[0]), "--mqtt-port", str(ports[1]),
                                       "--mqtts-port", str(ports[2]), "--store-port", str(ports[3])]) + "\0")
                return ports[:4]
            https, mqtt, mqtts, store = args(fixture.run_ports.choose())
            env = dict(os.environ, GW_ROOT=root)
            env.pop("GW_RUN_DIR", None)
            lock, info = os.path.join(state, "double.lock"), os.path.join(state, "double.json")
            for round_ in range(2):
                with self.subTest(round=round_):
                    if os.path.exists(info):
                        os.remove(info)
                    if any(fixture.run_ports.listener(p) for p in (https, mqtt, mqtts, store)):
                        # Another run chose one of them once the last double let go (checked below).
                        https, mqtt, mqtts, store = args(fixture.run_ports.choose())
                    # It ends with this test, whatever becomes of the test.
                    p = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--",
                                          os.path.join(TOP, "scripts", "double")], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
                    with group_ends(p):
                        self.assertTrue(wait_for(lambda: os.path.exists(info) and os.path.getsize(info) or
                                                 p.poll() is not None, 60))
                        self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
                        self.assertEqual(read(lock), str(p.pid))  # scripts/double execs the double
                        # The store answers 413 and closes first: the port keeps that connection
                        # a minute (TIME-WAIT).
                        c = ssl._create_unverified_context().wrap_socket(
                            socket.create_connection(("127.0.0.1", store), timeout=10))
                        c.sendall(b"PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (1 << 40))
                        self.assertIn(b" 413 ", c.recv(100))
                        self.assertEqual(c.recv(100), b"")
                        c.close()
                        os.killpg(p.pid, signal.SIGINT)
                        self.assertEqual(p.wait(20), 128 + signal.SIGINT)  # as the other tools
                        err = p.stderr.read()
                    self.assertNotIn("Traceback", err)
                    self.assertFalse(os.path.exists(lock))
                    left = subprocess.run(["pgrep", "-af", state], capture_output=True, text=True).stdout
                    self.assertEqual(left, "")
                    # Nor does scripts/run find them taken, and move this root's double elsewhere (by
                    # closed connections: another run may have chosen one since, and listens there).
                    self.assertEqual([p for p in (https, mqtt, mqtts, store) if fixture.run_ports.taken(p) and
                                      not fixture.run_ports.listener(p) and fixture.run_ports.taken(p)], [])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_ctrl_c_on_scripts_double_while_it_loads(self):
        """A Ctrl-C the moment scripts/double has become the double, while Python loads its
        modules: held until its handlers are set, then taken as at any other moment (status 130, no
        traceback, its lock and broker gone)."""
        tmp = tempfile.mkdtemp(prefix="gw_double_load_")
        self.addCleanup(shutil.rmtree, tmp, True)
        root = os.path.join(tmp, "root")
        state = root + ".run/double"
        os.makedirs(state)
        with open(os.path.join(state, "double.args"), "w") as f:
            f.write("\0".join(["--dir", state, "--port", "0", "--mqtt-port", "0", "--mqtts-port", "0",
                               "--store-port", "0", "--wg-port", "0"]) + "\0")
        env = dict(os.environ, GW_ROOT=root)
        env.pop("GW_RUN_DIR", None)
        for _ in range(3):
            p = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", os.path.join(TOP, "scripts", "double")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env,
                                 start_new_session=True)
            with group_ends(p):
                def loading():
                    try:
                        return read_bytes("/proc/%d/cmdline" % p.pid).startswith(b"/usr/bin/python3\0") or \
                            p.poll() is not None
                    except OSError:
                        return True
                self.assertTrue(wait_for(loading, 60, 0.002))
                self.assertIsNone(p.poll())
                os.killpg(p.pid, signal.SIGINT)
                rc = p.wait(60)
                err = p.stderr.read()
            self.assertEqual(rc, 128 + signal.SIGINT, err[-2000:])
            self.assertNotIn("Traceback", err)
            self.assertFalse(os.path.exists(os.path.join(state, "double.lock")))
            self.assertTrue(wait_for(lambda: not subprocess.run(["pgrep", "-af", state], capture_output=True,
                                                                text=True).stdout, 10))

    def test_a_double_that_cannot_start_leaves_nothing_running(self):
        """A listener of its own that cannot bind (its store port taken) ends the double with one
        line, and its broker, already started, goes with it: started again on the same ports, once
        the store port is free, the double runs."""
        d = tempfile.mkdtemp(prefix="gw_double_half_")
        held = socket.socket()
        try:
            held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            # Below the ephemeral range: let go of, it stays free for the double's start again (a
            # connection's own end may be given a port of that range).
            held.bind(("127.0.0.1", fixture.free_port()))
            held.listen(1)
            store = held.getsockname()[1]
            # The broker on a port of its own choosing: one chosen here is free only until another
            # run chooses it, which may be between this test's starts.
            argv = [PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", d, "--mqtt-port", "0",
                    "--store-port", str(store), "--exit-with-parent"]
            r = subprocess.run(argv, capture_output=True, text=True, timeout=180)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("port %d is in use by python3 (pid %d)" % (store, os.getpid()), r.stderr)
            left = subprocess.run(["pgrep", "-af", d], capture_output=True, text=True).stdout
            self.assertEqual(left, "")
            # A port held by no listener, but by connections a listener without SO_REUSEADDR closed
            # first: said so, with the port.
            other = socket.socket()
            other.bind(("127.0.0.1", 0))
            other.listen(1)
            closing = other.getsockname()[1]
            c = socket.create_connection(("127.0.0.1", closing), timeout=10)
            other.accept()[0].close()
            other.close()
            self.assertEqual(c.recv(1), b"")
            c.close()
            r = subprocess.run(argv[:-3] + ["--store-port", str(closing), "--exit-with-parent"], capture_output=True,
                               text=True, timeout=180)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertEqual(r.stderr.strip(), "double: cannot start: port %d is in use by connections closed less "
                                               "than a minute ago (TIME-WAIT)" % closing)
            held.close()
            info = os.path.join(d, "double.json")
            p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            self.assertTrue(wait_for(lambda: os.path.exists(info) and os.path.getsize(info) or p.poll() is not None,
                                     60))
            self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
            self.stop(p)
        finally:
            held.close()
            shutil.rmtree(d, ignore_errors=True)

    def test_broker_ends_with_the_double(self):
        """The double's broker ends with it, even when it is killed (SIGKILL), also when both were
        frozen (SIGSTOP) before, also a broker it
        started again on a request of its control port (a thread that ends with the request); a
        broker an earlier double of the folder left running (started here by hand, as an older
        double left one) is stopped by the next start on that folder, which says so in one line and
        runs on the same ports."""
        d = tempfile.mkdtemp(prefix="gw_double_broker_")
        self.addCleanup(shutil.rmtree, d, True)
        conf = os.path.join(d, "mqtt", "mosquitto.conf")
        https, mqtt, mqtts, store, _ = fixture.run_ports.choose()
        argv = [PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", d, "--port", str(https),
                "--mqtt-port", str(mqtt), "--mqtts-port", str(mqtts), "--store-port", str(store), "--exit-with-parent"]
        info = os.path.join(d, "double.json")

        def start():
            if os.path.exists(info):
                os.remove(info)
            p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True)
            self.addCleanup(p.stderr.close)
            self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
            self.assertTrue(wait_for(lambda: os.path.exists(info) and os.path.getsize(info) or p.poll() is not None,
                                     60))
            self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
            return p

        def brokers():
            return subprocess.run(["pgrep", "-f", "mosquitto -c " + conf], capture_output=True,
                                  text=True).stdout.split()

        def answers(port):
            try:
                socket.create_connection(("127.0.0.1", port), 2).close()
                return True
            except OSError:
                return False

        p = start()
        for action in ("stop", "start"):
            fixture.control.Client(json.loads(read(info))).post("/mqtt/broker", {"action": action})
        time.sleep(1)  # the request's thread has ended
        self.assertEqual(len(brokers()), 1)
        self.assertTrue(answers(mqtt))

        p.kill()
        p.wait()
        self.assertTrue(wait_for(lambda: not brokers() and not answers(mqtt), 10), brokers())

        # Frozen with its broker (SIGSTOP to the whole group, as Ctrl-Z does), then killed: the
        # stopped broker goes too, rather than hold the port with connections hanging in its backlog.
        p = start()
        self.addCleanup(lambda: [os.kill(int(b), signal.SIGKILL) for b in brokers()])
        os.killpg(p.pid, signal.SIGSTOP)
        p.kill()
        p.wait()
        self.assertTrue(wait_for(lambda: not brokers() and not answers(mqtt), 10), brokers())

        left = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.addCleanup(lambda: left.poll() is None and (left.kill(), left.wait()))
        self.assertTrue(wait_for(lambda: answers(mqtt) or left.poll() is not None, 10))
        p = start()
        self.assertIsNotNone(left.poll())
        self.assertEqual([b for b in brokers() if int(b) != left.pid], brokers())
        self.assertTrue(answers(mqtt))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(20), 128 + signal.SIGTERM)
        # Its other lines are the host's (a refused request of another process, say): not counted.
        self.assertIn("double: stopped the broker (pid %d) an earlier double of %s left running" % (left.pid, d),
                      p.stderr.read().splitlines())
        self.assertEqual(brokers(), [])

    def test_broker_passwords_stay_off_command_lines(self):
        """The broker's users (the cloud's, and an activated device's from the double's state) get
        their passwords through a file: mosquitto_passwd, here a stand-in that notes its arguments
        before it runs the real one, is never given one."""
        d = tempfile.mkdtemp(prefix="gw_double_pw_")
        self.addCleanup(shutil.rmtree, d, True)
        shims, calls = os.path.join(d, "bin"), os.path.join(d, "calls")
        os.makedirs(shims)
        with open(os.path.join(shims, "mosquitto_passwd"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >>%s\nexec /usr/bin/mosquitto_passwd "$@"\n' % calls)
        os.chmod(os.path.join(shims, "mosquitto_passwd"), 0o755)
        sec_key = "SecKey0123456789"
        state = os.path.join(d, "state.json")
        with open(state, "w") as f:
            json.dump({"activated": {"vdev1": {"secKey": sec_key, "localKey": "LocalKey01234567"}}}, f)
        info = os.path.join(d, "cloud", "double.json")
        p = subprocess.Popen([PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", os.path.join(d, "cloud"),
                              "--state", state, "--exit-with-parent"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PATH=shims + ":" + os.environ["PATH"]), start_new_session=True)
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(info) and os.path.getsize(info) or p.poll() is not None,
                                     60))
            self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
        finally:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(20)
            p.stderr.close()
        device_password = hashlib.md5(sec_key.encode()).hexdigest()[8:24]
        said = read(calls)
        self.assertTrue(said)
        cloud_password = fixture.control.read_secret(os.path.join(d, "cloud"))
        for secret in (cloud_password, device_password):
            self.assertNotIn(secret, said)
        pw = os.path.join(d, "cloud", "mqtt", "pw")
        self.assertEqual(os.stat(pw).st_mode & 0o777, 0o600)
        for secret in (cloud_password, device_password):
            self.assertNotIn(secret, read(pw))  # hashed

    def test_only_the_owner_scripts_the_double(self):
        """The control port and the broker's cloud user serve only whoever can read the double's
        secret (its 0600 control.header): another local user, as nobody, can neither read the
        keys (/state), nor add a binding token, nor send a command, nor log in to the broker as
        "cloud" (not with the old fixed password either); each refusal changes nothing. The owner's
        requests and login work, the secret is in no other file of the folder, and a restart of the
        double keeps it."""
        d = tempfile.mkdtemp(prefix="gw_double_auth_")
        self.addCleanup(shutil.rmtree, d, True)
        os.chmod(d, 0o755)  # a folder others may enter, as a checkout's build folder usually is
        cloud = os.path.join(d, "cloud")
        state = os.path.join(d, "state.json")
        with open(state, "w") as f:
            json.dump({"activated": {"vdev1": {"secKey": "SecKey0123456789", "localKey": "LocalKey01234567",
                                               "p2pPassword": "ad123456"}}}, f)
        info_path = os.path.join(cloud, "double.json")
        argv = [PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", cloud, "--state", state,
                "--exit-with-parent"]
        err_path = os.path.join(d, "double.err")

        def start():
            if os.path.exists(info_path):
                os.remove(info_path)
            with open(err_path, "a") as err:
                p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
            self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
            self.assertTrue(wait_for(lambda: os.path.exists(info_path) and os.path.getsize(info_path) or
                                     p.poll() is not None, 60))
            self.assertIsNone(p.poll(), read(err_path))
            return p, json.loads(read(info_path))

        p, info = start()
        os.chmod(cloud, 0o755)
        owner = fixture.control.Client(info)
        secret = fixture.control.read_secret(cloud)
        header = os.path.join(cloud, "control.header")
        self.assertEqual(os.stat(header).st_mode & 0o777, 0o600)
        self.assertRegex(secret, r"^[0-9a-f]{32}$")
        for name in os.listdir(cloud):
            if os.path.isfile(os.path.join(cloud, name)) and name != "control.header":
                self.assertNotIn(secret, read_bytes(os.path.join(cloud, name)).decode(errors="replace"), name)
        tokens_before = owner.get("/state")["tokens"]

        # What another user of this machine tries, each answer noted; run as nobody when this
        # test may, as this user otherwise (the requests carry no secret either way).
        probe = r"""
import json, sys, urllib.error, urllib.request
import paho.mqtt.client as mqtt
ctl, mqtt_port, header = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
out = {}
try:
    open(header).read()
    out["read_secret"] = True
except OSError:
    out["read_secret"] = False
for name, path, body, auth in (("state", "/state", None, None), ("token", "/token", {"token": "newtoken"}, None),
                               ("cmd", "/mqtt/cmd", {"devId": "vdev1", "protocol": 5,
                                                     "data": {"dps": {"148": True}}}, None),
                               ("wrong", "/state", None, "Bearer " + "0" * 32)):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (ctl, path), method="GET" if body is None else "POST",
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Authorization": auth} if auth else {})
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            out[name] = [r.status, r.read().decode()]
    except urllib.error.HTTPError as e:
        out[name] = [e.code, e.read().decode()]
for name, pw in (("cloudpw", "cloudpw"), ("no_password", None)):
    c = mqtt.Client(client_id="probe-%s" % name)
    c.username_pw_set("cloud", pw)
    got = []
    c.on_connect = lambda cl, u, f, rc: got.append(rc)
    c.connect("127.0.0.1", mqtt_port)
    c.loop_start()
    for _ in range(200):
        if got:
            break
        __import__("time").sleep(0.05)
    c.loop_stop()
    out["mqtt_" + name] = got[0] if got else None
print(json.dumps(out))
"""
        prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []
        r = subprocess.run(prefix + [PY, "-c", probe, str(info["ctl_port"]), str(info["mqtt_port"]), header],
                           capture_output=True, text=True, timeout=120, cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = json.loads(r.stdout)
        if prefix:
            self.assertFalse(seen["read_secret"])
        for name in ("state", "token", "cmd", "wrong"):
            self.assertEqual(seen[name][0], 401, (name, seen[name]))
            self.assertNotIn("LocalKey", seen[name][1])
        for name in ("cloudpw", "no_password"):
            self.assertIn(seen["mqtt_" + name], (4, 5), seen)  # bad user name or password; not authorised
        # Nothing changed, and the refusals were said.
        after = owner.get("/state")
        self.assertEqual(after["tokens"], tokens_before)
        self.assertNotIn("newtoken", json.dumps(after))
        self.assertEqual(after["activated"]["vdev1"]["localKey"], "LocalKey01234567")
        # Counted: the first said at once, the others in one line a second later.
        said = lambda: sum(int(n or 1) for n in re.findall(r"^double: control(?:: (\d+) more)? .*no valid secret",
                                                            read(err_path), re.M))
        self.assertTrue(wait_for(lambda: said() == 4, 5), read(err_path))
        self.assertNotIn(secret, read(err_path))

        # The owner logs in with the secret; a restarted double keeps it.
        import paho.mqtt.client as mqtt
        got = []
        c = mqtt.Client(client_id="owner-probe")
        c.username_pw_set("cloud", secret)
        c.on_connect = lambda cl, u, f, rc: got.append(rc)
        c.connect("127.0.0.1", info["mqtt_port"])
        c.loop_start()
        self.assertTrue(wait_for(lambda: got, 10))
        c.loop_stop()
        c.disconnect()
        self.assertEqual(got, [0])
        p.send_signal(signal.SIGTERM)
        p.wait(20)
        p, info = start()
        self.assertEqual(fixture.control.read_secret(cloud), secret)
        self.assertIn("vdev1", fixture.control.Client(info).get("/state")["activated"])
        p.send_signal(signal.SIGTERM)
        p.wait(20)

    def test_state_file_stays_private(self):
        """The record of activated devices (it holds their keys) is written whole and the owner's
        alone, also where a temporary file of a wider mode was left behind by a crash: a new file
        of a random name goes into place, never written through that one, and nothing is left."""
        d = tempfile.mkdtemp(prefix="gw_double_state_")
        self.addCleanup(shutil.rmtree, d, True)
        import importlib.util
        spec = importlib.util.spec_from_file_location("double_under_test", os.path.join(TOP, "sim", "cloud",
                                                                                        "double.py"))
        double = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(double)
        path = os.path.join(d, "state.json")
        with open(path + ".tmp", "w") as f:
            f.write("left by a crash")
        os.chmod(path + ".tmp", 0o644)

        class Api:
            lock = __import__("threading").Lock()
            activated = {}

            def api_vexo_device_active(self, q, body):
                self.activated["vdev2"] = {"secKey": "S" * 16, "localKey": "L" * 16}
                return {"devId": "vdev2"}

            def api_vexo_device_ipc_password_update(self, q, body):
                return {}

        class Double:
            state_file = path
            api = Api()
        double.keep_state(Double)
        Double.api.api_vexo_device_active({}, {})
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(json.loads(read(path))["activated"]["vdev2"]["localKey"], "L" * 16)
        self.assertEqual(read(path + ".tmp"), "left by a crash")
        self.assertEqual(sorted(os.listdir(d)), ["state.json", "state.json.tmp"])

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
            r = subprocess.run([PY, os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", d, "--no-plugins",
                                "--exit-with-parent"],
                               capture_output=True, text=True, timeout=120)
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


descendants = fixture.descendants


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class RunScripts(unittest.TestCase):
    """scripts/run with a built gateway (GW_GATEWAY_EXE), off the lab, on a root of its own."""

    def secrets_kept_close(self, run_pid, root):
        """No command line of what the run started holds the binding token or the device's key;
        every file of the run holding a token, key or password hash is the owner's alone, and no
        file of the run or the device root that others may read holds the token or the key. The
        token is the run's own, made at random: not the one every run used to take."""
        token = fixture.binding_token(root + ".run/double/token")
        self.assertRegex(token, r"^AY[A-Za-z0-9]{12}$")
        self.assertNotEqual(token, fixture.TOKEN)
        secrets = [token, conf_identity(root)[1]]
        procs = {}
        for pid in descendants(run_pid):
            try:
                procs[pid] = read("/proc/%d/cmdline" % pid).replace("\0", " ")
            except OSError:
                pass
        self.assertTrue([c for c in procs.values() if "double.py" in c], procs)
        self.assertTrue([c for c in procs.values() if "mosquitto" in c], procs)
        self.assertFalse([c for c in procs.values() if any(s in c for s in secrets)], procs)
        state = root + ".run/double"
        close = ["device", "token", "double.args", "mqtt/pw", "cloud_keys.json"] + \
            [os.path.relpath(k, state) for k in glob.glob(os.path.join(state, "pki", "*.key"))]
        self.assertIn("pki/ca.key", close)
        for name in close:
            with self.subTest(file=name):
                self.assertEqual(os.stat(os.path.join(state, name)).st_mode & 0o777, 0o600)
        for top in (root + ".run", root):
            for d, _, files in os.walk(top):
                for f in files:
                    path = os.path.join(d, f)
                    try:
                        if os.stat(path).st_mode & 0o044 == 0:
                            continue
                        with open(path, "rb") as fh:
                            data = fh.read()
                    except OSError:
                        continue
                    self.assertFalse([s for s in secrets if s.encode() in data], path)

    def test_second_run_refused_and_crash_restarted(self):
        """Also: the double's command line holds no device identity."""
        tmp = tempfile.mkdtemp(prefix="gw_run_")
        root = os.path.join(tmp, "root")
        env = dict(os.environ, GW_ROOT=root, GW_GATEWAY_EXE=GATEWAY, GW_NO_LAB="1",
                   ASAN_OPTIONS="detect_leaks=0", GW_LAN_TCP_PORT="0", GW_LAN_AP_PORT="0")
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

            self.secrets_kept_close(first.pid, root)
            # Its hint to provision shows no binding token: the phone reads it from the run's double.
            self.assertNotIn(fixture.binding_token(root + ".run/double/token"), text())
            self.assertIn("provision from the phone: GW_ROOT=%s scripts/phone provision ap --ssid home\n" % root,
                          text())

            r = subprocess.run([os.path.join(TOP, "scripts", "run")], capture_output=True, text=True,
                               env=env, cwd=tmp, timeout=30)
            self.assertEqual(r.returncode, 1)
            lines = (r.stdout + r.stderr).strip().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("refused", lines[0])
            self.assertIn(str(first.pid), lines[0])
            # The gateway itself, started by hand on that root, is refused and names the holder.
            r = subprocess.run([GATEWAY, "--root", root], capture_output=True, text=True, env=env, timeout=120)
            self.assertEqual(r.returncode, 1)
            self.assertEqual((r.stdout + r.stderr).strip().splitlines(),
                             ["gateway: refused: another gateway (pid %d) holds the device root %s; stop it "
                              "first, or give another --root" % (gw, root)])
            time.sleep(1)
            self.assertIsNone(first.poll(), text())
            os.kill(gw, 0)  # the first run's gateway is untouched
            self.assertIn("active_stat", fixture.board(root, "query cloud"))  # its board still answers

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

    def test_a_run_refused_on_the_folder_it_made_leaves_the_holders_files(self):
        """Two runs started at once on a new root: the one that made the run folder but finds the
        other holding its lock is refused, and leaves the holder's files (its kept ports) there."""
        tmp = tempfile.mkdtemp(prefix="gw_run_both_")
        self.addCleanup(shutil.rmtree, tmp, True)
        for attempt in range(5):  # until the other run took the lock first
            root = os.path.join(tmp, "root%d" % attempt)
            env = dict(os.environ, GW_ROOT=root, GW_GATEWAY_EXE=GATEWAY, GW_NO_LAB="1", GW_NO_CLOUD="1")
            env.pop("GW_RUN_DIR", None)
            p = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, env=env, cwd=tmp, start_new_session=True)
            with group_ends(p):
                # The other run: the lock taken, and its ports kept, as soon as the folder is there.
                self.assertTrue(wait_for(lambda: os.path.isdir(root + ".run") or p.poll() is not None, 60, 0.001))
                fd = os.open(root + ".run/run.lock", os.O_RDWR | os.O_CREAT, 0o600)
                self.addCleanup(os.close, fd)
                if flock_busy(fd):
                    continue
                for name in ("ports", "lan-ports"):
                    with open(os.path.join(root + ".run", name), "w") as f:
                        f.write("18443 18883 18884 18885 18886\n")
                out, _ = p.communicate(timeout=60)
            break
        else:
            self.fail("the run took its lock before the other run could, 5 times")
        self.assertEqual(p.returncode, 1, out)
        self.assertIn("run: refused: another scripts/run", out)
        self.assertEqual(sorted(os.listdir(root + ".run")), ["lan-ports", "ports", "run.lock"])


def flock_busy(fd):
    """Takes an flock on fd when it is free (False, held from then on); True while another holds it."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True


class LanPorts(unittest.TestCase):
    """Off the lab the gateway's LAN ports are the host's: where another process holds one, the run
    moves all three to free ones, says so in one line, keeps them in R.run/lan-ports, and
    scripts/phone on that root finds them there (a variable set for it still wins). Ports given
    in GW_LAN_* that are taken refuse the run in one line."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_lan_ports_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "root")
        self.kept = self.root + ".run/lan-ports"
        # Turns of their own: a stand-in gateway never listens, and its run holds the turn until it does.
        self.env = dict(os.environ, GW_ROOT=self.root, GW_NO_LAB="1", GW_NO_CLOUD="1",
                        GW_DOUBLE_TURNS=os.path.join(self.tmp, "turns"), ASAN_OPTIONS="detect_leaks=0")
        for k in list(self.env):
            if k.startswith(("GW_LAN_", "GW_RUN_", "GW_NO_CABLE", "GW_NO_RESTART")):
                del self.env[k]

    def hold(self, kind, port=0):
        """A socket of this process on the port (0: any), as another process holds it; None when
        it is held already."""
        s = socket.socket(type=kind)
        self.addCleanup(s.close)
        if kind == socket.SOCK_STREAM:  # as a gateway's listener: a closed connection's TIME_WAIT is no holder
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("", port))
        except OSError:
            return None
        if kind == socket.SOCK_STREAM:
            s.listen()
        return s.getsockname()[1]

    def moved(self, out):
        return [l for l in out.splitlines() if "moves its LAN control" in l]

    def phone(self, *args, **env):
        return subprocess.run([os.path.join(TOP, "scripts", "phone")] + list(args), capture_output=True, text=True,
                              env=dict(self.env, **env), timeout=120)

    def test_moved_kept_and_refused(self):
        """With a stand-in gateway that shows the ports it was given: the root's kept ports held
        by this process are moved; the next run keeps the new ones; the phone uses them; given
        ones held refuse the run."""
        fake = os.path.join(self.tmp, "fake_gateway")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\necho "stand-in gateway lan $GW_LAN_TCP_PORT $GW_LAN_AP_PORT $GW_LAN_DISC_PORT"\n'
                    'trap "exit 0" INT TERM\nwhile :; do sleep 0.1; done\n')
        os.chmod(fake, 0o755)
        self.env["GW_GATEWAY_EXE"] = fake
        tcp, udp = self.hold(socket.SOCK_STREAM), self.hold(socket.SOCK_DGRAM)
        os.makedirs(os.path.dirname(self.kept))
        with open(self.kept, "w") as f:
            f.write("%d %d %d\n" % (tcp, udp, fixture.free_port()))
        run = os.path.join(TOP, "scripts", "run")

        out = run_to_stand_in(self, run, self.env, self.tmp)
        said = self.moved(out)
        self.assertEqual(len(said), 1, out)
        kept = [int(p) for p in read(self.kept).split()]
        self.assertTrue(said[0].startswith("run: the LAN port TCP %d (LAN control) is taken by " % tcp), said)
        if os.geteuid() == 0:  # the holder's name needs the privilege to see others' sockets
            self.assertIn("by python3 (pid %d)" % os.getpid(), said[0])
        self.assertIn(" to %d %d %d and keeps them (%s)" % (tuple(kept) + (self.kept,)), said[0])
        self.assertFalse({tcp, udp} & set(kept), kept)
        self.assertIn("stand-in gateway lan %d %d %d" % tuple(kept), out)

        # Free now: kept over a restart, without a word.
        out = run_to_stand_in(self, run, self.env, self.tmp)
        self.assertEqual(self.moved(out), [], out)
        self.assertIn("stand-in gateway lan %d %d %d" % tuple(kept), out)
        self.assertEqual([int(p) for p in read(self.kept).split()], kept)

        # The phone on this root looks for the gateway there; a port set for it wins.
        closed = fixture.free_port()
        for env, port in (({}, kept[0]), ({"GW_LAN_TCP_PORT": str(closed)}, closed)):
            with self.subTest(phone=env):
                r = self.phone("lan", "--host", "127.0.0.1", "heartbeat", **env)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("the gateway's LAN control (127.0.0.1:%d) refused" % port, r.stderr)

        for given, what in (({"GW_LAN_TCP_PORT": tcp, "GW_LAN_AP_PORT": 0}, "TCP %d (LAN control)" % tcp),
                            ({"GW_LAN_TCP_PORT": 0, "GW_LAN_AP_PORT": udp},
                             "UDP %d (access-point provisioning)" % udp)):
            name = [k for k, v in given.items() if v][0]
            with self.subTest(given=name):
                r = subprocess.run([run], capture_output=True, text=True, cwd=self.tmp, timeout=180,
                                   env=dict(self.env, **{k: str(v) for k, v in given.items()}))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertNotIn("stand-in gateway", r.stdout)
                said = [l for l in r.stderr.splitlines() if l.startswith("run: ")]
                self.assertEqual(len(said), 1, r.stderr)
                self.assertTrue(said[0].startswith("run: refused: the LAN port %s is taken by " % what), said)
                self.assertIn("give a free one in %s" % name, said[0])

    def test_a_start_after_a_reboot_chooses_in_its_turn(self):
        """The gateway down for a reboot leaves its LAN ports free to another run's start: the run
        starts it again only once it holds the turn, so two runs never take the same ports. A
        stand-in gateway that listens on its LAN control port and reboots when told."""
        fake = os.path.join(self.tmp, "fake_gateway")
        with open(fake, "w") as f:
            f.write("#!/usr/bin/python3\nimport os, signal, socket, sys, time\n"
                    "signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))\n"
                    "s = socket.create_server(('127.0.0.1', int(os.environ['GW_LAN_TCP_PORT'])))\n"
                    "os.chdir(%r)\nagain = os.path.exists('started')\nopen('started', 'w').close()\n"
                    "print('stand-in gateway', 'again' if again else 'first', flush=True)\n"
                    "while again or not os.path.exists('reboot'):\n    time.sleep(0.1)\nsys.exit(42)\n" % self.tmp)
        os.chmod(fake, 0o755)
        self.env["GW_GATEWAY_EXE"] = fake
        # Ports of its own kept for the root: with turns of its own, another test's run would choose
        # the host's 6668 at the same time.
        os.makedirs(os.path.dirname(self.kept), 0o700)
        fixture.run_ports.keep(os.path.dirname(self.kept), fixture.run_ports.lan_choose(avoid=(6667, 6668, 6669)), "lan-ports")
        turns = self.env["GW_DOUBLE_TURNS"]
        out_path = os.path.join(self.tmp, "run.out")
        with open(out_path, "w") as out:
            run = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=out, stderr=subprocess.STDOUT,
                                   env=self.env, cwd=self.tmp, start_new_session=True)
        self.addCleanup(lambda: run.poll() is None and (os.killpg(run.pid, signal.SIGTERM), run.wait(60)))
        text = lambda: read(out_path)
        self.assertTrue(wait_for(lambda: "stand-in gateway first" in text() or run.poll() is not None, 60), text())
        # The turn, as another run starting takes it: free once the gateway listens.
        fd = os.open(turns, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        self.assertTrue(wait_for(lambda: not flock_busy(fd), 60), text())
        with open(os.path.join(self.tmp, "reboot"), "w"):
            pass
        self.assertTrue(wait_for(lambda: "the gateway rebooted" in text(), 30), text())
        time.sleep(2)
        self.assertNotIn("stand-in gateway again", text())
        fcntl.flock(fd, fcntl.LOCK_UN)
        self.assertTrue(wait_for(lambda: "stand-in gateway again" in text(), 30), text())

    @unittest.skipUnless(GATEWAY, "needs the gateway binary")
    def test_gateway_and_phone_on_moved_ports(self):
        """The LAN ports the run would start from held by this test for its whole length: the
        gateway listens on the ports its run moved to, and the phone on that root hears its
        broadcast and queries it. Those are the host's 6668 and 6669 on a new root; where another
        process holds one already (this test of another clone, say), whose letting go this test
        cannot know, ports of this test's own kept for the root."""
        tcp, udp, disc = self.hold(socket.SOCK_STREAM, 6668), self.hold(socket.SOCK_DGRAM, 6669), 6667
        if not (tcp and udp):
            tcp, udp = self.hold(socket.SOCK_STREAM), self.hold(socket.SOCK_DGRAM)
            disc = fixture.free_port(socket.SOCK_DGRAM)
            os.makedirs(os.path.dirname(self.kept), 0o700)
            fixture.run_ports.keep(os.path.dirname(self.kept), [tcp, udp, disc], "lan-ports")
        self.env["GW_GATEWAY_EXE"] = GATEWAY
        out_path = os.path.join(self.tmp, "run.out")
        with open(out_path, "w") as out:
            run = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=out, stderr=subprocess.STDOUT,
                                   env=self.env, cwd=self.tmp, start_new_session=True)
        text = lambda: read(out_path)

        self.addCleanup(fixture.stop_group, run, 120)
        self.assertTrue(wait_for(lambda: "start-up done" in text() or run.poll() is not None, 240, 0.2),
                        text()[-3000:])
        self.assertIsNone(run.poll(), text()[-3000:])
        said = self.moved(text())
        self.assertEqual(len(said), 1, text()[-3000:])
        kept = [int(p) for p in read(self.kept).split()]
        self.assertTrue(said[0].startswith("run: the LAN port TCP %d (LAN control) is taken by " % tcp), said)
        self.assertIn("from %d %d %d to %d %d %d" % ((tcp, udp, disc) + tuple(kept)), said[0])
        gw = int(read(self.root + ".run/gateway.pid"))
        listening = lambda: "pid=%d," % gw in subprocess.run(["ss", "-Hltnp", "sport = :%d" % kept[0]],
                                                              capture_output=True, text=True).stdout
        self.assertTrue(wait_for(listening, 60, 0.2), text()[-3000:])

        r = self.phone("lan", "discover", "--seconds", "60")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue([l for l in r.stdout.splitlines() if json.loads(l)["this_root"]], r.stdout)
        r = self.phone("lan", "--host", "127.0.0.1", "query")
        replies = [json.loads(l) for l in r.stdout.splitlines() if l.startswith("{")]
        self.assertEqual(len(replies), 1, r.stdout + r.stderr)
        self.assertIn("ret", replies[0], r.stdout + r.stderr)  # answered (not activated: "devid not found")

        fixture.stop_group(run, 120)
        self.assertEqual(run.returncode, 128 + signal.SIGTERM, text()[-3000:])
        for bad in ("crashed", "Traceback") + fixture.FAULTS:
            self.assertNotIn(bad, text())
        self.assertEqual(subprocess.run(["pgrep", "-af", self.root], capture_output=True, text=True).stdout, "")


def tree(root):
    """Every path under root with its kind, size, mode, modification time and contents' hash."""
    seen = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(d, name)
            st = os.lstat(path)
            digest = ""
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            seen[os.path.relpath(path, root)] = (st.st_mode, st.st_size, st.st_mtime_ns, digest)
    return seen


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class RootHeld(unittest.TestCase):
    """A gateway on a device root another process holds: refused in one line naming the holder,
    with a non-zero exit, before it touches the root's files or a port."""

    def test_refused_and_nothing_touched(self):
        tmp = tempfile.mkdtemp(prefix="gw_root_held_")
        self.addCleanup(shutil.rmtree, tmp, True)
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "DeviceInfo", "vexo"))
        os.makedirs(os.path.join(root, "run"))
        with open(os.path.join(root, "DeviceInfo", "vexo", "store"), "wb") as f:
            f.write(b"\x5a" * 4096)
        fd = os.open(os.path.join(root, "run", "gateway.lock"), os.O_RDWR | os.O_CREAT, 0o644)
        self.addCleanup(os.close, fd)
        before = tree(root)
        # Held as a gateway holds it: a record lock on the whole lock file, by this process (after
        # tree(), whose close of the file would end it).
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", GW_LAN_TCP_PORT="0", GW_LAN_AP_PORT="0")
        env.pop("GW_ROOT", None)
        try:
            # A bound for a gateway that runs: a loaded machine may take long to start one at all.
            r = subprocess.run([GATEWAY, "--root", root], capture_output=True, text=True, env=env, timeout=120)
        except subprocess.TimeoutExpired as e:
            self.fail("the gateway ran on a held root: %s" % (e.stdout or b"")[-1500:])
        self.assertEqual(r.returncode, 1, r.stdout[-1500:] + r.stderr[-1500:])
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.splitlines(), [
            "gateway: refused: another gateway (pid %d) holds the device root %s; stop it first, or give "
            "another --root" % (os.getpid(), root)])
        self.assertEqual(tree(root), before)


class RealRun(unittest.TestCase):
    """scripts/run with the built gateway on a root of its own (in the network lab or off it),
    provisioned as the README has it, and stopped with the test."""
    prefix = "gw_run_"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self.prefix)
        self.root = os.path.join(self.tmp, "root")
        self.env = dict(os.environ, GW_ROOT=self.root, GW_GATEWAY_EXE=GATEWAY, ASAN_OPTIONS="detect_leaks=0")
        for k in ("GW_NO_LAB", "GW_LAB_NAME", "GW_RUN_DIR", "GW_NO_CABLE", "GW_NO_CLOUD", "GW_NO_RESTART"):
            self.env.pop(k, None)
        self.out_path = os.path.join(self.tmp, "run.out")
        self.run = None
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def text(self):
        return read(self.out_path)

    def board(self, command):
        return fixture.board(self.root, command)

    def online(self):
        return '"active_stat":2,"mqtt_online":1,"cloud_link":"online"' in self.board("query cloud")

    def gateways(self):
        """The gateway processes on this root, as pids of this machine's outermost namespace. A
        program the gateway starts (posix_spawn: ip, busybox) has its executable and command line
        until it execs, which a loaded machine spreads over milliseconds: a process whose parent is
        one of them is that, not another gateway."""
        exe = os.path.realpath(GATEWAY)
        found = {}
        for d in os.listdir("/proc"):
            try:
                if d.isdigit() and os.readlink("/proc/%s/exe" % d) == exe and \
                        self.root.encode() in read_bytes("/proc/%s/cmdline" % d).split(b"\0"):
                    found[int(d)] = int(re.search(r"^PPid:\s*(\d+)", read("/proc/%s/status" % d), re.M).group(1))
            except OSError:
                continue
        return sorted(pid for pid, parent in found.items() if parent not in found)

    def gateway_pid(self):
        try:
            return int(read(self.root + ".run/gateway.pid").strip() or 0)
        except (OSError, ValueError):
            return 0

    def one_gateway(self):
        """The gateway, once it is alone on the root and gateway.pid names it; else 0."""
        pids = self.gateways()
        return pids[0] if len(pids) == 1 and pids == [self.gateway_pid()] else 0

    def start(self, lab):
        if not lab:  # off the lab on LAN ports of its own, not the host's 6668 and 6669
            self.env.update(GW_NO_LAB="1")
            for k in ("GW_LAN_TCP_PORT", "GW_LAN_AP_PORT"):
                self.env.setdefault(k, "0")
        self.out = open(self.out_path, "w")
        self.run = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=self.out, stderr=subprocess.STDOUT,
                                    env=self.env, cwd=self.tmp, start_new_session=True)
        self.addCleanup(self.stop)
        self.assertTrue(wait_for(lambda: "start-up done" in self.text() or self.run.poll() is not None, 240, 0.2),
                        self.text()[-3000:])
        self.assertIsNone(self.run.poll(), self.text()[-3000:])
        if lab:
            self.assertIn("run: network lab", self.text())

    def provision(self):
        # As scripts/run's hint has it: the board reads the binding token from the run's double (and
        # asks again while the gateway's cloud side starts).
        env = dict(self.env)
        env.pop("GW_RUN_STATE", None)
        r = subprocess.run([os.path.join(TOP, "scripts", "board"), "provision", "home", "-"], capture_output=True,
                           text=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "ok\n", ""))
        self.assertTrue(wait_for(self.online, 120, 0.2), self.board("query cloud") + self.text()[-3000:])
        self.asked = self.text().count("not activated yet")

    def restarted(self, kill, why, online=True):
        """Kills with kill(), then waits for the next gateway: alone on the root and online."""
        starts = self.text().count("start-up done")
        kill()
        self.assertTrue(wait_for(lambda: self.text().count("start-up done") > starts or self.run.poll() is not None,
                                 120, 0.2), self.text()[-3000:])
        self.assertIsNone(self.run.poll(), self.text()[-3000:])
        # The gateway of the look that found it alone: a second look is another moment.
        gw = wait_for(self.one_gateway, 30, 0.2)
        self.assertTrue(gw, "%s: gateways %s, gateway.pid %d\n%s" % (
            why, self.gateways(), self.gateway_pid(), self.text()[-3000:]))
        if online:
            self.assertTrue(wait_for(self.online, 120, 0.2), why + ": " + self.board("query cloud"))
        # It stays alone (and online): two gateways on one root took turns at the cloud.
        for _ in range(6):
            time.sleep(0.5)
            self.assertEqual(self.gateways(), [gw], why)
            if online:
                self.assertTrue(self.online(), why + ": " + self.board("query cloud"))

    def stop(self):
        if self.run is None:
            return
        if self.run.poll() is None:
            self.run.send_signal(signal.SIGTERM)
            try:
                self.run.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.run.pid, signal.SIGKILL)
                self.run.wait()
        self.out.close()
        self.run = None
        for pid in self.gateways():  # a gateway that outlived the run ends with the test
            os.kill(pid, signal.SIGKILL)
        if os.geteuid() == 0:
            lab_down("run" + hashlib.md5(self.root.encode()).hexdigest()[:6])


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class RunKilled(RealRun):
    """Killing what scripts/run started, as a user does: the lab's wrapper of the gateway, the
    gateway's parent that ps shows (the lab's init), then the gateway alone (the pid in
    gateway.pid), in the network lab and off it. Each time exactly
    one gateway is left on the root, the one gateway.pid names, and it comes back activated and
    online (its store intact). In the lab a reboot (the key's reset) comes first."""
    prefix = "gw_run_kill_"

    def wrapper(self):
        """scripts/run's child that runs the gateway in the lab."""
        for c in read("/proc/%d/task/%d/children" % (self.run.pid, self.run.pid)).split():
            try:
                argv = read_bytes("/proc/%s/cmdline" % c).split(b"\0")
            except OSError:
                continue
            if any(a.endswith(b"netlab.py") for a in argv) and b"exec" in argv:
                return int(c)
        self.fail("no lab wrapper among scripts/run's children")

    def finish(self):
        """Stops the run; the store still says activated, and the run never asked to provision
        again."""
        self.assertEqual(self.text().count("not activated yet"), self.asked, self.text()[-3000:])
        self.stop()
        self.assertEqual(self.gateways(), [])
        wsm = [r for r in kvs_file.read_store(os.path.join(self.root, "DeviceInfo", "vexo"))["records"]
               if r["key"] == "gw_wsm" and r["valid"]]
        self.assertEqual(len(wsm), 1)
        self.assertEqual(json.loads(bytes.fromhex(wsm[0]["value_hex"]).decode()).get("stat"), 2)

    def test_in_the_lab(self):
        if os.geteuid() != 0:
            self.skipTest("the network lab needs root")
        self.start(lab=True)
        # Held until the reset's reboot ends the gateway: the reset comes after 30 polls of the key,
        # which a loaded machine spreads over more than a user's 3.6 s.
        self.restarted(lambda: self.assertEqual(self.board("press key"), "ok\n"), "the reset's reboot",
                       online=False)
        self.assertIn("run: the gateway rebooted", self.text())
        self.assertIn("or: GW_ROOT=%s scripts/board provision home -\n" % self.root, self.text())
        self.provision()
        # Each kill is said in one line naming what was killed: the wrapper, then the gateway.
        wrapper, at = self.wrapper(), len(self.text())
        self.restarted(lambda: os.kill(wrapper, signal.SIGKILL), "lab wrapper killed")
        said = [line for line in self.text()[at:].splitlines() if "Killed" in line or "killed" in line]
        self.assertEqual(len(said), 1, said)
        self.assertTrue(said[0].startswith(
            "run: the gateway's lab wrapper (pid %d, sim/net/netlab.py exec) was killed by signal 9 (SIGKILL) after "
            % wrapper), said)
        self.assertIn("and the gateway ends with it; starting the gateway again in ", said[0])
        # The gateway's parent, as ps shows it: the lab's init, which takes the gateway with it.
        at, init = len(self.text()), int(read("/proc/%d/stat" % self.gateway_pid()).rpartition(")")[2].split()[1])
        self.assertIn(b"_inside", read_bytes("/proc/%d/cmdline" % init))
        self.restarted(lambda: os.kill(init, signal.SIGKILL), "the gateway's parent killed")
        said = [line for line in self.text()[at:].splitlines() if "Killed" in line or "killed" in line]
        self.assertEqual(len(said), 1, said)
        self.assertTrue(said[0].startswith(
            "run: the gateway's lab init (pid %d, sim/net/netlab.py _inside) was killed by signal 9 (SIGKILL) after "
            % init), said)
        at = len(self.text())
        self.restarted(lambda: os.kill(self.gateway_pid(), signal.SIGKILL), "gateway killed")
        said = [line for line in self.text()[at:].splitlines() if "Killed" in line or "killed" in line]
        self.assertEqual(len(said), 1, said)
        self.assertTrue(said[0].startswith("run: the gateway crashed: killed by signal 9 (SIGKILL)"), said)
        self.finish()

    def test_off_the_lab(self):
        self.start(lab=False)
        self.provision()
        self.restarted(lambda: os.kill(self.gateway_pid(), signal.SIGKILL), "gateway killed")
        self.finish()


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class WatchAtOnline(RealRun):
    """The README's household as a person types it: step 1 ends once scripts/board query cloud says
    online, and step 3 watches at once. A WebRTC view and a live view, started together the moment
    the line first shows, over four provisionings under one scripts/run (in the network lab, as
    scripts/run has it where it can make one): the first, then three after the key's reset. Each
    connects and gets its pictures, and the line came only once the gateway listened for sessions."""
    prefix = "gw_run_watch_"
    ONLINE = '{"active_stat":2,"mqtt_online":1,"cloud_link":"online"'
    LISTENING = "mqtt p2p LISTEN session"
    # The phones' bound on the connection and on the pictures only catches a hang: a loaded machine
    # connects an ASan gateway's sessions slowly.
    PATIENCE = "120"

    def phones_at_once(self):
        """scripts/phone view and live started together; [(status, summary or None, output)]."""
        argvs = [["view", "--frames", "30", "--timeout", self.PATIENCE],
                 ["live", "--frames", "30", "--secs", self.PATIENCE, "--timeout", self.PATIENCE]]
        procs = [subprocess.Popen([os.path.join(TOP, "scripts", "phone")] + a, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=self.env, cwd=self.tmp) for a in argvs]
        got = []
        for p in procs:
            out, err = p.communicate(timeout=600)
            lines = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
            done = [l for l in lines if l.get("event", "done") == "done"]
            got.append((p.returncode, done[-1] if done else None, out[-1500:] + err[-1500:]))
        return got

    def test_a_view_and_a_live_at_once(self):
        self.start(lab=os.geteuid() == 0)
        failed = []
        for n in range(4):
            if n:
                self.restarted(lambda: self.assertEqual(self.board("press key 3600"), "ok\n"), "the key's reset",
                               online=False)
            listened = self.text().count(self.LISTENING)
            env = dict(self.env)
            env.pop("GW_RUN_STATE", None)
            r = subprocess.run([os.path.join(TOP, "scripts", "board"), "provision", "home", "-"],
                               capture_output=True, text=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "ok\n", ""))
            # Looked at as often as a person's terminal could: the first online line is the moment.
            self.assertTrue(wait_for(lambda: self.board("query cloud").startswith(self.ONLINE), 180, 0.02),
                            self.board("query cloud") + self.text()[-3000:])
            if self.text().count(self.LISTENING) == listened:
                failed.append("provisioning %d: online before the gateway listened for sessions" % (n + 1))
            (view_rc, view, view_out), (live_rc, live, live_out) = self.phones_at_once()
            if view_rc or not view or view.get("frames", 0) < 30:
                failed.append("provisioning %d: view (status %d): %s" % (n + 1, view_rc, view_out))
            if live_rc or not live or live.get("frames", 0) < 30:
                failed.append("provisioning %d: live (status %d): %s" % (n + 1, live_rc, live_out))
            print("provisioning %d: view %s offer(s), connected after %s ms; live %s offer(s), connected after "
                  "%s ms" % (n + 1, (view or {}).get("offers"), (view or {}).get("connected_ms"),
                             (live or {}).get("offers"), (live or {}).get("connected_ms")), flush=True)
        self.assertEqual(failed, [])


def device_bin(uuid, auth_key, key_hex="5a317c0e934db268"):
    """A device.bin as a factory makes it with the openssl command line: each value NUL-padded to a
    64-byte block, each block DES-CBC on its own from the same IV."""
    out = b""
    for value in (uuid, auth_key):
        r = subprocess.run(["openssl", "enc", "-des-cbc", "-provider", "legacy", "-provider", "default", "-nopad",
                            "-K", key_hex, "-iv", b"pbnkudvy".hex()], input=value.encode().ljust(64, b"\0"),
                           capture_output=True, check=True)
        out += r.stdout
    return out


def activated_store(root):
    """Marks root's gateway activated, as its own store says it (the work state at 2)."""
    kvs_file.write_store(os.path.join(root, "DeviceInfo", "vexo"), {"records": [
        {"key": "gw_wsm", "value_hex": json.dumps({"stat": 2}).encode().hex()}]})


class RunIdentity(RealRun):
    """Each root scripts/run makes gets an identity of its own, as a factory gives one: a random
    UUID and AUTHKEY in DeviceInfo/device.conf (0600), which the double is told. The double is told
    the identity the gateway takes from a root with factory data (device.conf or device.bin);
    GW_CLOUD_DEVICE names the identity. The built-in AUTHKEY every unit without its own shares
    activates nothing: a root activated with it keeps working, said once; one that would take it
    otherwise, a device.conf that leads nowhere (left there) and a GW_CLOUD_DEVICE naming it refuse
    the run in one line. Another user who read the run's live binding token gets nothing with the
    built-in identity and uses nothing up, also on a root activated with it; after a reset under
    the running scripts/run, that root gets its own identity, which the double knows at once, whatever
    shape the shared identity had there (the file that gave it kept aside), and the run goes on."""
    prefix = "gw_run_ident_"

    def stand_in_env(self, root, extra):
        fake = os.path.join(self.tmp, "fake_gateway")
        if not os.path.exists(fake):
            stand_in_gateway(fake)
        env = dict(os.environ, GW_ROOT=root, GW_GATEWAY_EXE=fake, GW_NO_LAB="1", GW_LAN_TCP_PORT="0",
                   GW_LAN_AP_PORT="0", **extra)
        for k in ("GW_LAB_NAME", "GW_NO_CLOUD", "GW_RUN_DIR", "GW_NO_CABLE", "GW_DOUBLE_PORT", "GW_DOUBLE_MQTT_PORT",
                  "GW_DOUBLE_MQTTS_PORT", "GW_DOUBLE_STORE_PORT", "GW_DOUBLE_WG_PORT", "GW_CLOUD_DEVICE",
                  "GW_DEVICE_BIN_KEY"):
            if k not in extra:
                env.pop(k, None)
        return env

    def stand_in_run(self, root, **extra):
        """scripts/run on root, off the lab, to a stand-in gateway; the double's device file and the
        run's output."""
        out = run_to_stand_in(self, os.path.join(TOP, "scripts", "run"), self.stand_in_env(root, extra), self.tmp)
        device = root + ".run/double/device"
        self.assertEqual(os.stat(device).st_mode & 0o777, 0o600)
        return read(device), out

    def refused_run(self, root, **extra):
        """scripts/run on root, refused: its one line that says why. A run not refused is stopped
        with everything it started."""
        p = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=self.stand_in_env(root, extra), cwd=self.tmp, start_new_session=True)
        try:
            out, err = p.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGTERM)
            out, err = p.communicate()
        self.assertEqual(p.returncode, 1, out + err)
        self.assertNotIn("stand-in gateway", out)
        # Other runs at once (other clones' tests) may make it wait its turn for ports, and say so.
        err = "".join(line for line in err.splitlines(True) if not WAITS_ITS_TURN.match(line))
        self.assertEqual(len(err.splitlines()), 1, err)
        return err.strip()

    def test_each_root_its_own_identity(self):
        made = {}
        for name in ("a", "b"):
            root = os.path.join(self.tmp, name)
            device, out = self.stand_in_run(root)
            made[name] = conf_identity(root)
            self.assertEqual(device, "%s:%s\n" % made[name])
            self.assertIn("run: the root's identity, as a factory gives one: UUID %s, in %s/DeviceInfo/device.conf"
                          % (made[name][0], root), out)
            for value, built_in in zip(made[name], BUILT_IN):
                self.assertNotEqual(value, built_in)
            self.assertEqual(self.stand_in_run(root)[0], device)  # kept by the next run
        self.assertNotEqual(made["a"][0], made["b"][0])
        self.assertNotEqual(made["a"][1], made["b"][1])

        # GW_CLOUD_DEVICE names the unit's identity: a root made now gets it, the double is told it;
        # a root with its own device.conf keeps that (the double is told the one named). The built-in
        # AUTHKEY is no unit's own.
        named = "vexo00000000000000bb:NamedKey000000000000000000000000\n"
        root = os.path.join(self.tmp, "named")
        self.assertEqual(self.stand_in_run(root, GW_CLOUD_DEVICE=named.strip())[0], named)
        self.assertEqual(conf_identity(root), ("vexo00000000000000bb", "NamedKey000000000000000000000000"))
        own = conf_identity(os.path.join(self.tmp, "a"))
        self.assertEqual(self.stand_in_run(os.path.join(self.tmp, "a"), GW_CLOUD_DEVICE=named.strip())[0], named)
        self.assertEqual(conf_identity(os.path.join(self.tmp, "a")), own)
        root = os.path.join(self.tmp, "named_built_in")
        self.assertTrue(self.refused_run(root, GW_CLOUD_DEVICE="vexo00000000000000bc:" + BUILT_IN[1]).startswith(
            "run: refused: GW_CLOUD_DEVICE (%s.run/double/device) names the built-in AUTHKEY" % root))
        self.assertFalse(os.path.exists(os.path.join(root, "DeviceInfo")))

    def test_roots_with_factory_data_or_activated_before(self):
        """What the gateway takes is what the double is told; the shared identity only where the
        gateway was activated with it, said once; the root is left as it was."""
        conf = os.path.join("DeviceInfo", "device.conf")
        dev_bin = os.path.join("DeviceInfo", "device.bin")
        factory = "# factory\n[Vexo]\n  UUID = vexo00000000000000aa  \nAUTHKEY=FactoryKey0000000000000000000000\n" \
                  "[Other]\nAUTHKEY=not-this-one\n"
        no_key = "[Vexo]\nUUID=vexo00000000000000dd\n[Other]\nAUTHKEY=not-this-one\n"
        named = "vexo00000000000000de:NamedKeyDe000000000000000000000"
        shared = "run: the gateway on {root} is activated with the shared identity ({why}: it signs with the " \
                 "built-in AUTHKEY, which anyone here can read); it keeps working, but the double activates " \
                 "nothing with it again: {fix}"
        refused = "run: refused: the gateway on {root} would take the shared identity ({why}: it signs with the " \
                  "built-in AUTHKEY"
        reset = "a factory reset (scripts/board press key 3600)"
        way = ", or make %s under this run: it keeps that file aside (%s.shared-identity) and gives the root an " \
              "identity of its own; provision it again then"
        cases = [  # (name, files, activated, settings, the double's device file or None, the one line or None)
            ("factory", {conf: factory}, False, {}, "vexo00000000000000aa:FactoryKey0000000000000000000000", None),
            ("conf without a key", {conf: no_key}, False, {}, None,
             refused.format(root="{root}", why="its device.conf has no AUTHKEY")),
            ("conf without a key, activated", {conf: no_key}, True, {}, "vexo00000000000000dd:" + BUILT_IN[1],
             shared.format(root="{root}", why="its device.conf has no AUTHKEY",
                           fix="give {root}/DeviceInfo/device.conf the unit's own AUTHKEY"
                               + way % (reset, "device.conf"))),
            ("conf without a key, GW_CLOUD_DEVICE named", {conf: no_key}, False, {"GW_CLOUD_DEVICE": named}, None,
             refused.format(root="{root}", why="its device.conf has no AUTHKEY")),
            ("conf without a key, GW_CLOUD_DEVICE named, activated", {conf: no_key}, True, {"GW_CLOUD_DEVICE": named},
             named, shared.format(root="{root}", why="its device.conf has no AUTHKEY",
                                  fix="give {root}/DeviceInfo/device.conf the unit's own AUTHKEY"
                                      + way % (reset, "device.conf"))),
            ("activated", {}, True, {}, "%s:%s" % BUILT_IN,
             shared.format(root="{root}", why="no factory data",
                           fix=reset + " gives it one of its own; provision it again then")),
            ("device.bin", {dev_bin: device_bin("vexo00000000000000cc", "BinKey00000000000000000000000000")}, False,
             {}, "vexo00000000000000cc:BinKey00000000000000000000000000", None),
            ("device.bin, its key a setting", {dev_bin: device_bin("vexo00000000000000ce", "BinKey2", "0102030405060708")},
             False, {"GW_DEVICE_BIN_KEY": "0102030405060708"}, "vexo00000000000000ce:BinKey2", None),
            ("device.bin, the key not given", {dev_bin: device_bin("vexo00000000000000cf", "BinKey3", "0102030405060708")},
             False, {}, None, "run: {root}/DeviceInfo/device.bin: its UUID, deciphered with the built-in key "
                              "(GW_DEVICE_BIN_KEY names another), is not one the cloud double can take"),
            ("short device.bin", {dev_bin: b"short"}, False, {}, None,
             refused.format(root="{root}", why="its device.bin has 5 bytes, not 128")),
            ("short device.bin, activated", {dev_bin: b"short"}, True, {}, "%s:%s" % BUILT_IN,
             shared.format(root="{root}", why="its device.bin has 5 bytes, not 128",
                           fix="put the unit's device.bin in {root}/DeviceInfo" + way % (reset, "device.bin"))),
        ]
        cases.append(("device.conf a FIFO", {conf: ("fifo",)}, False, {}, None,
                      "run: {root}/DeviceInfo/device.conf: not a file"))
        for dangling_activated in (False, True):
            cases.append(("device.conf a link to nothing" + ", activated" * dangling_activated,
                          {conf: ("link", "/nonexistent/device.conf"), dev_bin: device_bin("vexo00000000000000c0", "K")},
                          dangling_activated, {}, None,
                          "run: refused: {root}/DeviceInfo/device.conf is a link to /nonexistent/device.conf, which is "
                          "not there (the gateway would pass it by); put the unit's device.conf there, or remove the link"))
        for name, files, activated, settings, device, line in cases:
            with self.subTest(name):
                root = os.path.join(self.tmp, name.replace(" ", "_").replace(",", ""))
                os.makedirs(os.path.join(root, "DeviceInfo"), 0o700)
                for path, data in files.items():
                    if data == ("fifo",):
                        os.mkfifo(os.path.join(root, path), 0o600)
                    elif isinstance(data, tuple):
                        os.symlink(data[1], os.path.join(root, path))
                    else:
                        with open(os.path.join(root, path), "wb") as f:
                            f.write(data.encode() if isinstance(data, str) else data)
                if activated:
                    activated_store(root)
                before = tree(root)
                line = line and line.format(root=root)
                if device is None:
                    said = self.refused_run(root, **settings)
                    self.assertTrue(said.startswith(line), said)
                else:
                    got, out = self.stand_in_run(root, **settings)
                    self.assertEqual(got, device + "\n")
                    said = [s for s in out.splitlines() if "shared identity" in s]
                    self.assertEqual(said, [line] if line else [], out)
                self.assertEqual(tree(root), before)

    def test_a_reset_gives_each_shape_of_the_shared_identity_its_own(self):
        """Resets under one running scripts/run (a stand-in gateway that reboots on SIGUSR1, its store
        then not activated), each with another shape of factory data laid before it: what would give
        the gateway the shared identity, or one the double cannot be told, is kept aside beside itself
        under a name not taken (0600 where a file), the root gets an identity the double knows before
        the gateway starts again, and the run goes on; the next run on the root keeps that identity.
        Shapes a run refuses at its start are among them: here they come while it runs."""
        conf = os.path.join("DeviceInfo", "device.conf")
        dev_bin = os.path.join("DeviceInfo", "device.bin")
        public = "[Vexo]\nUUID=%s\nAUTHKEY=%s\n" % BUILT_IN
        own_bin = ("vexo00000000000000e1", "BinKeyE1000000000000000000000000")
        named = ("vexo00000000000000e2", "NamedKeyE2" + "0" * 22)
        shapes = [  # (name, files, kept: where each went, the identity taken, None for a device.conf made)
            ("the public identity, the first name taken", {conf: public, conf + ".shared-identity": "taken"},
             {conf: conf + ".shared-identity.2"}, None),
            ("its own UUID, no AUTHKEY", {conf: "[Vexo]\nUUID=vexo00000000000000e3\n"},
             {conf: conf + ".shared-identity"}, None),
            ("its own UUID, the built-in AUTHKEY", {conf: "[Vexo]\r\nUUID=vexo00000000000000e4\r\nAUTHKEY=%s\r\n"
                                                    % BUILT_IN[1]}, {conf: conf + ".shared-identity"}, None),
            ("a device.bin with the built-in AUTHKEY", {dev_bin: device_bin("vexo00000000000000e5", BUILT_IN[1])},
             {dev_bin: dev_bin + ".shared-identity"}, None),
            ("a short device.bin", {dev_bin: b"short"}, {dev_bin: dev_bin + ".shared-identity"}, None),
            ("a device.conf linked to nothing, a short device.bin",
             {conf: ("link", "/nonexistent/device.conf"), dev_bin: b"short"},
             {conf: conf + ".unusable", dev_bin: dev_bin + ".shared-identity"}, None),
            ("a device.bin under another key", {dev_bin: device_bin("vexo00000000000000e6", "K", "0102030405060708")},
             {dev_bin: dev_bin + ".unusable"}, None),
            ("no factory data", {}, {}, None),
            ("the public identity over the unit's device.bin", {conf: public, dev_bin: device_bin(*own_bin)},
             {conf: conf + ".shared-identity"}, own_bin),
        ]
        fake = os.path.join(self.tmp, "rebooting_gateway")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\necho "stand-in gateway $*"\ntrap "exit 0" INT TERM\ntrap "exit 42" USR1\n'
                    'while :; do sleep 0.1; done\n')
        os.chmod(fake, 0o755)
        for settings, run_shapes in (({}, shapes), ({"GW_CLOUD_DEVICE": "%s:%s" % named}, shapes[:1])):
            root = os.path.join(self.tmp, "named" if settings else "root")
            info = os.path.join(root, "DeviceInfo")
            env = self.stand_in_env(root, settings)
            env["GW_GATEWAY_EXE"] = fake
            out_path = root + ".out"
            with open(out_path, "w") as out:
                run = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=out, stderr=subprocess.STDOUT,
                                       env=env, cwd=self.tmp, start_new_session=True)
            try:
                self.assertTrue(wait_for(lambda: "stand-in gateway" in read(out_path) or run.poll() is not None,
                                         60), read(out_path))
                for name, files, kept, identity in run_shapes:
                    with self.subTest(name, settings=settings):
                        self.assertIsNone(run.poll(), read(out_path))
                        for f in os.listdir(info):
                            if f.startswith(("device.conf", "device.bin")):
                                os.unlink(os.path.join(info, f))
                        laid = {}
                        for path, data in files.items():
                            if isinstance(data, tuple):
                                os.symlink(data[1], os.path.join(root, path))
                                laid[path] = data[1]
                            else:
                                with open(os.path.join(root, path), "wb") as f:
                                    f.write(laid.setdefault(path, data.encode() if isinstance(data, str) else data))
                                os.chmod(os.path.join(root, path), 0o644)
                        kvs_file.write_store(os.path.join(info, "vexo"), {"records": [
                            {"key": "gw_wsm", "value_hex": json.dumps({"stat": 0}).encode().hex()}]})
                        # gateway.pid names the stand-in once it has started.
                        pid_file, starts = root + ".run/gateway.pid", read(out_path).count("stand-in gateway")
                        self.assertTrue(wait_for(lambda: os.path.exists(pid_file) and read(pid_file).strip(), 30))
                        at = len(read(out_path))
                        os.kill(int(read(pid_file)), signal.SIGUSR1)
                        self.assertTrue(wait_for(lambda: read(out_path).count("stand-in gateway") > starts or
                                                 run.poll() is not None, 60), read(out_path))
                        self.assertIsNone(run.poll(), read(out_path))
                        after = read(out_path)[at:]
                        for path, now in kept.items():
                            if isinstance(laid[path], str):
                                self.assertEqual(os.readlink(os.path.join(root, now)), laid[path])
                            else:
                                self.assertEqual(read_bytes(os.path.join(root, now)), laid[path])
                                self.assertEqual(os.lstat(os.path.join(root, now)).st_mode & 0o777, 0o600)
                        said = [line for line in after.splitlines() if "kept aside" in line]
                        self.assertEqual(len(said), 1 if kept else 0, after)
                        for path, now in kept.items():
                            self.assertIn("%s as %s (" % (os.path.basename(path), os.path.basename(now)), said[0])
                        self.assertFalse(os.path.lexists(os.path.join(root, dev_bin)) and dev_bin in kept)
                        if identity is None:
                            identity = conf_identity(root)
                            self.assertEqual(identity, named if settings else identity)
                            told = "run: the root's identity, as a factory gives one: UUID %s, in %s/%s (mode " \
                                   "0600); the double knows it\n" % (identity[0], root, conf)
                        else:
                            self.assertFalse(os.path.lexists(os.path.join(root, conf)))
                            told = "run: the root's identity, its device.bin's: UUID %s; the double knows it\n" \
                                   % identity[0]
                        self.assertTrue(0 <= after.find(told) < after.find("stand-in gateway"), after)
                        self.assertEqual(read(root + ".run/double/device"), "%s:%s\n" % identity)
            finally:
                fixture.stop_group(run, 120)
            self.assertEqual(run.returncode, 128 + signal.SIGTERM, read(out_path))
            # The next run keeps the identity of the last reset, and says nothing of a shared one.
            device, out = self.stand_in_run(root, **settings)
            self.assertEqual(device, "%s:%s\n" % identity)
            self.assertNotIn("shared identity", out)

    def activated_the_old_way(self, conf=None):
        """A root activated as runs did before roots had an identity of their own, by a double that
        takes the built-in one (with conf, the device.conf it had then); its folder and ports become
        the run's, as they were."""
        old = fixture.GatewayRun(GATEWAY, "gw_run_ident_old_")
        self.addCleanup(old.close)
        if conf is not None:
            os.mkdir(os.path.join(old.root, "DeviceInfo"), 0o700)
            with open(os.path.join(old.root, "DeviceInfo", "device.conf"), "w") as f:
                f.write(conf)
        old.start_online()
        ports = [old.info["https_port"], old.info["mqtt_port"], old.info["mqtts_port"], old.info["store_tls_port"]]
        old.stop_gateway()
        old.stop_double_and_lab()
        self.root = old.root
        self.env["GW_ROOT"] = self.root
        os.mkdir(self.root + ".run", 0o700)
        with open(self.root + ".run/ports", "w") as f:
            f.write(" ".join(map(str, ports + fixture.run_ports.choose(ports)[:1])) + "\n")
        os.chmod(old.cloud, 0o700)
        os.rename(old.cloud, self.root + ".run/double")
        os.chmod(os.path.join(self.root, "DeviceInfo"), 0o700)  # as conf_identity checks it (the gateway made it)

    @unittest.skipUnless(GATEWAY, "needs the gateway binary")
    def test_a_root_activated_with_the_shared_identity(self):
        self.activated_the_old_way()

        # It keeps working on it, said once; another user with the live token activates nothing.
        self.start(lab=False)
        self.assertTrue(wait_for(self.online, 120, 0.2), self.board("query cloud") + self.text()[-3000:])
        self.asked = self.text().count("not activated yet")
        token_file = self.root + ".run/double/token"
        token = fixture.binding_token(token_file)
        with open(self.root + ".run/double/double.json") as f:
            port = json.load(f)["https_port"]
        seen = probe.as_another(["activate", port, BUILT_IN[0], BUILT_IN[1]], token)
        self.assertIs(seen["active"]["success"], False, seen)
        self.assertNotIn("secKey", json.dumps(seen))
        self.assertEqual(fixture.binding_token(token_file), token)
        self.assertIn("double: refused an activation signed with the built-in AUTHKEY (device %s; 1 so far)"
                      % BUILT_IN[0], read(self.root + ".run/double/double.err"))
        self.assertEqual(self.text().count("is activated with the shared identity (no factory data"), 1, self.text())

        # A reset under the running scripts/run: the root gets its own identity, which the double
        # knows before the gateway starts again, and the owner activates it.
        at = len(self.text())
        self.restarted(lambda: self.assertEqual(self.board("press key"), "ok\n"), "the reset's reboot", online=False)
        uuid, _ = conf_identity(self.root)
        after = self.text()[at:]
        told = after.find("run: the root's identity, as a factory gives one: UUID %s, in %s/DeviceInfo/device.conf "
                          "(mode 0600); the double knows it\n" % (uuid, self.root))
        self.assertTrue(0 <= told < after.find("start-up done"), after)
        self.assertIn("UUID is %s\n" % uuid, after)
        self.provision()
        with open(self.root + ".run/double/state.json") as f:
            self.assertEqual(sorted(d["uuid"] for d in json.load(f)["activated"].values()), sorted([BUILT_IN[0], uuid]))
        self.assertEqual(self.text().count("shared identity"), 1, self.text())

    @unittest.skipUnless(GATEWAY, "needs the gateway binary")
    def test_the_way_out_of_a_device_conf_with_the_shared_identity(self):
        """The public UUID and AUTHKEY in device.conf, as a run naming them in GW_CLOUD_DEVICE left it:
        a reset under the running scripts/run, a provisioning given at once (it waits for the gateway
        to come back), and the gateway comes online under an identity of its own; the old file is kept
        aside, the run goes on, and the next run on the root starts with that identity."""
        public = "[Vexo]\nUUID=%s\nAUTHKEY=%s\n" % BUILT_IN
        self.activated_the_old_way(public)
        self.start(lab=False)
        self.assertTrue(wait_for(self.online, 120, 0.2), self.board("query cloud") + self.text()[-3000:])
        self.assertEqual(self.text().count("is activated with the shared identity (its device.conf holds the "
                                           "built-in AUTHKEY"), 1, self.text())

        at = len(self.text())
        # Held until the reset's reboot ends the gateway (a loaded machine spreads the key's 30 polls
        # over more than 3.6 s); the owner provisions at once, as the board waits for the gateway back.
        self.assertEqual(self.board("press key"), "ok\n")
        env = dict(self.env)
        env.pop("GW_RUN_STATE", None)
        r = subprocess.run([os.path.join(TOP, "scripts", "board"), "provision", "home", "-"], capture_output=True,
                           text=True, env=env, timeout=180, stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr + self.text()[at:][-3000:])
        self.assertTrue(wait_for(self.online, 120, 0.2), self.board("query cloud") + self.text()[at:][-3000:])
        self.assertIsNone(self.run.poll(), self.text()[at:][-3000:])
        uuid, key = conf_identity(self.root)
        self.assertNotIn(key, BUILT_IN)
        after = self.text()[at:]
        self.assertIn("run: after the reset the root gets an identity the double activates; kept aside in "
                      "%s/DeviceInfo, not removed: device.conf as device.conf.shared-identity (its device.conf "
                      "holds the built-in AUTHKEY: the shared identity)\n" % self.root, after)
        self.assertIn("the double knows it\n", after)
        self.assertIn("UUID is %s\n" % uuid, after)
        kept = os.path.join(self.root, "DeviceInfo", "device.conf.shared-identity")
        self.assertEqual((read(kept), os.stat(kept).st_mode & 0o777), (public, 0o600))
        with open(self.root + ".run/double/state.json") as f:
            self.assertIn(uuid, [d["uuid"] for d in json.load(f)["activated"].values()])

        # The next run: the root's own identity, activated, and nothing said of a shared one.
        self.stop()
        self.start(lab=False)
        self.assertTrue(wait_for(self.online, 120, 0.2), self.board("query cloud") + self.text()[-3000:])
        self.assertIn("UUID is %s\n" % uuid, self.text())
        self.assertNotIn("shared identity", self.text())

    @unittest.skipUnless(GATEWAY, "needs the gateway binary")
    def test_a_live_token_without_the_units_key_activates_nothing(self):
        self.start(lab=False)
        uuid, _ = conf_identity(self.root)
        # The gateway's own, said once its cloud thread reads it, after the start-up.
        self.assertTrue(wait_for(lambda: "UUID is %s\n" % uuid in self.text(), 60, 0.2), self.text()[-3000:])
        token_file = self.root + ".run/double/token"
        token = fixture.binding_token(token_file)
        with open(self.root + ".run/double/double.json") as f:
            port = json.load(f)["https_port"]
        seen = probe.as_another(["activate", port, BUILT_IN[0], BUILT_IN[1]], token)
        for step, reply in seen.items():
            self.assertIs(reply["success"], False, (step, reply))
            self.assertNotIn("secKey", json.dumps(reply))
        self.assertEqual(fixture.binding_token(token_file), token)
        # The owner's road (the README's): the board reads that same token and the gateway activates.
        self.provision()
        with open(self.root + ".run/double/state.json") as f:
            self.assertEqual([d["uuid"] for d in json.load(f)["activated"].values()], [uuid])


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class HeldResetRun(RealRun):
    """scripts/run with the phone's reset and the double's broker paused: the tools a person types."""
    # Longer than the double takes to give up waiting for the paused broker and answer the phone
    # (5 s), well within the phone's own wait for the gateway (30 s).
    PAUSE_S = 12

    def tool(self, *argv, **kw):
        env = dict(self.env)
        env.pop("GW_RUN_STATE", None)
        return subprocess.Popen([os.path.join(TOP, "scripts", argv[0])] + list(argv[1:]), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env, cwd=self.tmp,
                                stdin=subprocess.DEVNULL, **kw)

    def done(self, *argv):
        p = self.tool(*argv)
        out, err = p.communicate(timeout=180)
        return p.returncode, out, err

    def paused_broker(self, dev):
        """Pauses the double's broker (SIGSTOP) once the device's link is quiet; its pid. Going on
        again with the test at the latest. Three of its publishes unanswered end the gateway's link,
        and an order the broker held for it is lost with it: the reports of its coming online are
        let through first."""
        log = self.root + ".run/double/mqtt/mosquitto.log"

        def quiet():
            got = re.findall(r"^(\d+): (Received PUBLISH from %s \(d\d, q1|Sending PUBACK to %s )" % (dev, dev),
                             read(log), re.M)
            sent = [int(t) for t, what in got if what.startswith("Received")]
            return len(sent) * 2 == len(got) and (not sent or sent[-1] < time.time() - 3)
        self.assertTrue(wait_for(quiet, 120, 0.2), read(log)[-3000:])
        pids = broker_mod.left_brokers(self.root + ".run/double/mqtt")
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], signal.SIGSTOP)
        self.addCleanup(lambda: alive(pids[0]) and os.kill(pids[0], signal.SIGCONT))
        return pids[0]

    def logged_in_since(self, dev, t):
        """Whether the device is on the double's broker by a login made at the time t or later."""
        info = json.loads(read(self.root + ".run/double/double.json"))
        state = fixture.control.Client(info).post("/mqtt/online", {"devId": dev})
        return state["connected"] and state["since"] >= int(t)

    def first_line(self, p):
        """The first line p writes on standard error, "" when it ended without one."""
        got = []
        t = threading.Thread(target=lambda: got.append(p.stderr.readline()), daemon=True)
        t.start()
        t.join(120)
        self.assertFalse(t.is_alive(), "%s said nothing within 120 s and goes on" % p.args)
        return got[0]


class ResetThenProvision(HeldResetRun):
    """The phone's reset and the provisioning typed after it, with the double's broker paused (a
    slow cloud link) from just before the reset: the reset is answered once the gateway took it,
    which it cannot while the broker is paused, so the provisioning comes after the reset and is
    kept; scripts/board query cloud at once after it says the activation is gone. A pause that
    outlasts the phone's --wait is one line, status 1, saying the cloud holds the order, and the
    gateway carries it out once the broker goes on; a provisioning given then waits for it."""
    prefix = "gw_run_reset_"

    def test_a_provisioning_after_a_reset_is_kept(self):
        self.start(lab=False)
        self.provision()
        dev = list(json.loads(read(self.root + ".run/double/state.json"))["activated"])[-1]

        # The broker paused from just before the reset until past the next step.
        broker = self.paused_broker(dev)
        reset = self.tool("phone", "reset")
        answered_paused = wait_for(lambda: reset.poll() is not None, self.PAUSE_S)
        if answered_paused:  # as a person would: the next step at once, the link going on after it
            out, err = reset.communicate()
            answer = self.done("board", "provision", "home", "-")
            provisioned = (time.time(), self.gateway_pid())
            time.sleep(1)
        os.kill(broker, signal.SIGCONT)
        if not answered_paused:
            out, err = reset.communicate(timeout=120)
            self.assertEqual((reset.returncode, err), (0, ""), out)
            self.assertRegex(out, r"^%s took reset_factory: it left the double's broker at [0-9:]+ and resets\n$" % dev)
            # From its goodbye on, the gateway holds the reset begun, until it is gone: a provisioning
            # given at once is refused (and waited for), not taken and then wiped.
            self.assertIn(self.board("query reset"), ("begun\n", ""))
            # At once after it, the gateway's own word: its activation is gone.
            code, cloud, err = self.done("board", "query", "cloud")
            self.assertEqual(code, 0, err)
            self.assertIn('"active_stat":0', cloud)
            answer = self.done("board", "provision", "home", "-")
            provisioned = (time.time(), self.gateway_pid())
        self.assertEqual(answer[:2], (0, "ok\n"), answer)
        # The provisioning answered "ok" is kept: the gateway that took it is not reset after it, and
        # it comes online, logged in to the broker as it activated with it.
        self.assertTrue(wait_for(lambda: self.gateway_pid() != provisioned[1] or (
            self.online() and self.logged_in_since(dev, provisioned[0])), 120, 0.2), self.text()[-3000:])
        self.assertEqual(self.gateway_pid(), provisioned[1], "the gateway reset after the provisioning it had "
                         "answered (the phone said %r while the broker was paused: %s); it is now %s" % (
                             out, answered_paused, wait_for(lambda: self.board("query cloud"), 60)))

        # A pause that outlasts the phone's wait: one line, and the order is carried out later.
        broker = self.paused_broker(dev)
        before = self.gateway_pid()
        code, out, err = self.done("phone", "reset", "--unbind", "--wait", "2")
        self.assertEqual((code, out), (1, ""), err)
        self.assertEqual(err, "scripts/phone reset: device %s did not take unbind within 2 s: the cloud double's "
                         "broker (pid %d) is stopped (kill -CONT %d continues it); the cloud holds the order, and "
                         "the gateway carries it out when it next reads it, unless its link drops first (the "
                         "order is lost then: reset again); a provisioning given meanwhile waits for it\n"
                         % (dev, broker, broker))
        os.kill(broker, signal.SIGCONT)
        self.assertTrue(wait_for(lambda: self.gateway_pid() not in (0, before) and
                                 re.match(r'\{"active_stat":[01],', self.board("query cloud")), 120, 0.2),
                        self.board("query cloud") + self.text()[-3000:])

    def test_a_provisioning_waits_for_the_reset_the_cloud_holds(self):
        """The reset not taken within the phone's wait (or not waited for, --wait 0) while the
        broker is paused, and a provisioning given at once: it waits, saying so, until the broker
        goes on and the gateway takes the reset, then goes to the gateway started again, and is
        kept (every other road waits as this one: held_reset_test.py)."""
        self.start(lab=False)
        self.provision()
        for wait in ("3", "0"):
            with self.subTest(wait=wait):
                dev = list(json.loads(read(self.root + ".run/double/state.json"))["activated"])[-1]
                broker = self.paused_broker(dev)
                code, out, err = self.done("phone", "reset", "--wait", wait)
                if wait == "0":
                    self.assertEqual((code, out, err), (0, "sent reset_factory to %s\n" % dev, ""))
                else:
                    self.assertEqual((code, out), (1, ""), err)
                    self.assertIn("did not take reset_factory within 3 s: the cloud double's broker (pid %d) is "
                                  "stopped" % broker, err)
                given_at = time.time()
                p = self.tool("board", "provision", "home", "-")
                self.addCleanup(lambda p=p: p.poll() is None and p.kill())
                first = self.first_line(p)
                if first:  # it waits: the broker goes on, the gateway takes the reset
                    os.kill(broker, signal.SIGCONT)
                out, err = p.communicate(timeout=180)
                given = (given_at, self.gateway_pid())
                os.kill(broker, signal.SIGCONT)
                self.assertEqual((p.returncode, out), (0, "ok\n"), first + err)
                # Kept: the gateway that answered is not reset after it, and comes online with it.
                self.assertTrue(wait_for(lambda: self.gateway_pid() != given[1] or (
                    self.online() and self.logged_in_since(dev, given[0])), 120, 0.2), self.text()[-3000:])
                self.assertEqual(self.gateway_pid(), given[1], "the gateway reset after the provisioning it had "
                                 "answered; it is now %s" % wait_for(lambda: self.board("query cloud"), 60))
                said = "scripts/board provision: "
                self.assertRegex(first, r"^%sthe cloud holds reset_factory for device %s \(sent at [0-9:]{8}\), "
                                        r"which the gateway has not taken yet and which would undo this provisioning; "
                                        r"waiting up to 60 s for it to go through: %s\n$" % (
                                            re.escape(said), dev, re.escape(
                                                "the cloud double's broker (pid %d) is stopped (kill -CONT %d "
                                                "continues it)" % (broker, broker))))
                # Then, at most, that it waits for the gateway resetting or starting again.
                for line in err.splitlines():
                    self.assertTrue(line.startswith(said) and "; waiting up to 60 s for " in line, err)


class ResetThenProvisionAp(HeldResetRun):
    """The household's own road, scripts/phone provision ap, in the network lab from the lab's phone
    as docs/household.md gives it, and off the lab over loopback. Status 0 only for a provisioning
    the gateway took: it answers once the cloud double saw this root's gateway activate with the
    token and come online. A datagram that reaches no gateway of this root is no provisioning: in
    the lab a host directly reached where nothing is (one line, status 1, once its wait is over);
    off the lab a phone whose root has no gateway, beside another root's gateway on the port (one
    line, nothing sent). Then the gateway, online on Wi-Fi, is reset with the broker paused past the
    phone's reset --wait, and a provisioning given at once (the broker going on 2 s later) waits for
    the reset to go through and for the gateway to start again and open its access point, hands
    over to that one, not to the one going down, and answers once it took it: activated and online
    at that moment, and kept."""
    prefix = "gw_run_reset_ap_"
    PASSPHRASE = "secret-pass-1"

    def ap(self, lab, ssid, host=None, extra=(), root=None):
        """scripts/phone provision ap as the household gives it, from the lab's phone in the lab."""
        argv = [os.path.join(TOP, "scripts", "phone"), "provision", "ap", "--ssid", ssid] + list(extra)
        if lab:
            argv = [PY, fixture.NETLAB, "phone", self.lab, "--"] + argv + ["--host", host or fixture.LAB_AP,
                                                                          "--password-stdin"]
        env = dict(self.env, GW_ROOT=root or self.root)
        for k in ("GW_RUN_STATE", "GW_LAN_TCP_PORT", "GW_LAN_AP_PORT"):  # the ports the run gave: R.run/lan-ports
            env.pop(k, None)
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env, cwd=self.tmp)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        if lab:
            p.stdin.write(self.PASSPHRASE + "\n")
        p.stdin.close()
        p.stdin = None  # read already: communicate() reads the outputs alone
        return p

    def access_point_open(self):
        return '"access_point":true' in self.board("wifi state")

    def provisioning_listens(self, lab):
        """The gateway's provisioning port has its listener: it opens a moment after the access
        point, and a datagram before it is refused."""
        port = "6669" if lab else self.env["GW_LAN_AP_PORT"]
        where = ["ip", "netns", "exec", self.lab + "-gw"] if lab else []
        return subprocess.run(where + ["ss", "-Hlun", "sport = :" + port], capture_output=True,
                              text=True).stdout.strip() != ""

    def refused(self, p, words):
        """p ended with status 1 and one line on standard error holding words, nothing on standard output."""
        out, err = p.communicate(timeout=120)
        self.assertEqual((p.returncode, out), (1, ""), err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn(words, err)

    def took(self, p, dev=None):
        """p answered status 0 with the JSON line saying the gateway took it; at that moment the
        gateway is activated, and the double has it on its broker. Its device id."""
        out, err = p.communicate(timeout=240)
        self.assertEqual(p.returncode, 0, out + err)
        said = json.loads(out)
        self.assertEqual(said["took"], True, out)
        if dev:
            self.assertEqual(said["devId"], dev)
        self.assertIn('"active_stat":2,', self.board("query cloud"))
        info = json.loads(read(self.root + ".run/double/double.json"))
        self.assertTrue(fixture.control.Client(info).post("/mqtt/online", {"devId": said["devId"]})["connected"])
        return said, err

    def road(self, lab):
        self.lab = "run" + hashlib.md5(self.root.encode()).hexdigest()[:6]
        if not lab:  # on Wi-Fi, its access point on a free port of its own
            self.env.update(GW_NO_CABLE="1", GW_LAN_AP_PORT=str(fixture.free_port(socket.SOCK_DGRAM)))
        self.start(lab=lab)
        ssid = "home"
        if lab:  # docs/household.md, step 1: the cable pulled, the router in reach
            ssid = "office"
            self.assertEqual(self.board("eth unplug"), "ok\n")
            r = subprocess.run([os.path.join(TOP, "scripts", "board"), "wifi", "ap", "add", ssid, "--password-stdin",
                                "channel", "11"], input=self.PASSPHRASE + "\n", capture_output=True, text=True,
                               env=self.env, timeout=120)
            self.assertEqual((r.returncode, r.stdout), (0, "ok\n"), r.stderr)
        self.assertTrue(wait_for(self.access_point_open, 120, 0.2), self.board("wifi state") + self.text()[-3000:])
        never = "the cloud double has never activated this root's gateway (uuid "
        if lab:
            # A host on the phone's home link, where nothing is: sent, and nothing took it.
            self.refused(self.ap(lab, ssid, host="198.18.3.77", extra=["--wait", "3"]),
                         "the datagram went to 198.18.3.77:6669 at ")
            r = subprocess.run([PY, fixture.NETLAB, "phone", self.lab, "--", "busybox", "udhcpc", "-i", "wlan", "-n",
                                "-q", "-t", "10", "-T", "1", "-s",
                                os.path.join(TOP, "platform", "board", "udhcpc_event.sh")],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            # On the access point's subnet, where nothing is either.
            self.refused(self.ap(lab, ssid, host="198.18.2.77", extra=["--wait", "3"]),
                         "but nothing shows the gateway took it within 3 s: " + never)
        self.assertTrue(wait_for(lambda: self.provisioning_listens(lab), 60, 0.2), self.text()[-3000:])
        if not lab:
            # Another root of the same user, without a run, beside this root's gateway on the port.
            other = os.path.join(self.tmp, "other")
            words = ["--port", self.env["GW_LAN_AP_PORT"], "--token-file", self.root + ".run/double/token"]
            self.refused(self.ap(lab, ssid, extra=words, root=other), "no cloud double runs for this root")
            self.refused(self.ap(lab, ssid, extra=words + ["--wait", "0"], root=other),
                         "no gateway holds this root (%s) now: what listens at 127.0.0.1:%s is not its; nothing was "
                         "sent" % (other, self.env["GW_LAN_AP_PORT"]))
        self.assertTrue(self.access_point_open())  # none took a datagram: the next one is the first
        token = read(self.root + ".run/double/token").strip()
        dev = self.took(self.ap(lab, ssid))[0]["devId"]
        # What the double keeps of the token it took is a hash: never the token, nor in what it answers.
        import device_conf  # sim/cloud, on the path gateway_e2e set
        uuid = device_conf.root_identity(self.root)[0]
        info = json.loads(read(self.root + ".run/double/double.json"))
        activation = fixture.control.Client(info).post("/activation", {"uuid": uuid})
        self.assertEqual(activation["devId"], dev)
        for what in (json.dumps(activation), read(self.root + ".run/double/state.json")):
            self.assertNotIn(token[2:10], what)
        self.assertTrue(wait_for(self.online, 120, 0.2), self.board("query cloud") + self.text()[-3000:])

        broker = self.paused_broker(dev)
        code, out, err = self.done("phone", "reset", "--wait", "3")
        self.assertEqual((code, out), (1, ""), err)
        before = self.gateway_pid()
        given_at = time.monotonic()
        p = self.ap(lab, ssid)
        first = self.first_line(p)
        self.assertRegex(first, r"^scripts/phone provision ap: the cloud holds reset_factory for device %s \(sent at "
                                r"[0-9:]{8}\), which the gateway has not taken yet and which would undo this "
                                r"provisioning; waiting up to 60 s for it to go through: the cloud double's broker "
                                r"\(pid %d\) is stopped" % (dev, broker))
        time.sleep(max(0, given_at + 2 - time.monotonic()))  # as a person's link going on: 2 s later
        os.kill(broker, signal.SIGCONT)
        said, err = self.took(p, dev)
        given = (time.time(), self.gateway_pid())
        self.assertEqual(said["fr_type"], 20)
        self.assertNotIn(given[1], (0, before), "handed over before the gateway started again")
        # Said at most: that it waits for the gateway starting again.
        self.assertRegex(err, r"^(scripts/phone provision ap: the gateway took the reset and starts again; waiting up "
                              r"to 60 s for its access point \([0-9.]+:[0-9]+\) to open\n)?$")
        # Kept: the gateway that took it is not reset after it, and comes online with it.
        self.assertTrue(wait_for(lambda: self.gateway_pid() != given[1] or self.online(), 120, 0.2),
                        self.board("query cloud") + self.text()[-3000:])
        self.assertEqual(self.gateway_pid(), given[1], "the gateway reset after the provisioning; it is now %s"
                         % wait_for(lambda: self.board("query cloud"), 60))

    def test_in_the_lab(self):
        if os.geteuid() != 0:
            self.skipTest("the network lab needs root")
        self.road(lab=True)

    def test_off_the_lab(self):
        self.road(lab=False)


class DroppedResetSaid(HeldResetRun):
    """A reset the double dropped while no provisioning waited for it: the broker paused at the
    phone's reset --wait 0, then the double stopped with the order, and either started again with
    scripts/double or not running at all. The next provisioning says it, once, and goes on; the
    one after says nothing, nor does one once the double is back."""
    prefix = "gw_run_dropped_"
    SAID = (r"^scripts/board provision: the reset was dropped before it reached the gateway: reset again if you still "
            r"mean it \(reset_factory for device %s \(sent at [0-9:]{8}\): the cloud double stopped before the gateway "
            r"took it\); this provisioning goes on\n$")

    def double_again(self):
        """scripts/double, as its user starts it again; once it answers."""
        info = self.root + ".run/double/double.json"
        os.remove(info)
        env = dict(self.env)
        env.pop("GW_RUN_STATE", None)
        p = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", os.path.join(TOP, "scripts", "double")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        self.addCleanup(lambda: p.poll() is None and (os.killpg(p.pid, signal.SIGINT), p.wait(60)))
        self.assertTrue(wait_for(lambda: os.path.exists(info) and os.path.getsize(info) or p.poll() is not None, 60))
        self.assertIsNone(p.poll())

    def test_the_next_provisioning_says_it_once(self):
        self.start(lab=False)
        self.provision()
        dev = list(json.loads(read(self.root + ".run/double/state.json"))["activated"])[-1]
        for road in ("the double started again", "no double runs"):
            with self.subTest(road):
                self.paused_broker(dev)
                self.assertEqual(self.done("phone", "reset", "--wait", "0"), (0, "sent reset_factory to %s\n" % dev, ""))
                double = int(read(self.root + ".run/double/double.lock"))
                os.kill(double, signal.SIGTERM)
                self.assertTrue(wait_for(lambda: not alive(double), 60))
                if road == "the double started again":
                    self.double_again()
                code, out, err = self.done("board", "provision", "home", "-")
                self.assertEqual((code, out), (0, "ok\n"), err)
                self.assertRegex(err, self.SAID % dev)
                self.assertEqual(self.done("board", "provision", "home", "-"), (0, "ok\n", ""))
        self.double_again()
        self.assertEqual(self.done("board", "provision", "home", "-"), (0, "ok\n", ""))
        self.assertTrue(wait_for(self.online, 120, 0.2), self.board("query cloud") + self.text()[-3000:])


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class RunInterrupt(unittest.TestCase):
    """One Ctrl-C on scripts/run in the network lab (SIGINT to its process group, as a terminal
    sends it) during start-up, just online and mid-recording: one stop line; no crash report,
    restart or traceback; no process, namespace, gateway.pid or run.lock of the run left; the
    open recording finished; and the next scripts/run on that root starts. The first run is
    started as a shell's background job is, with SIGINT ignored."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the network lab needs root")
        self.tmp = tempfile.mkdtemp(prefix="gw_run_int_")
        self.root = os.path.join(self.tmp, "root")
        self.lab = "run" + hashlib.md5(self.root.encode()).hexdigest()[:6]  # scripts/run's lab name
        self.env = dict(os.environ, GW_ROOT=self.root, GW_GATEWAY_EXE=GATEWAY, ASAN_OPTIONS="detect_leaks=0")
        for k in ("GW_NO_LAB", "GW_LAB_NAME", "GW_RUN_DIR", "GW_NO_CABLE", "GW_NO_CLOUD", "GW_NO_RESTART"):
            self.env.pop(k, None)
        self.rounds = 0
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def board(self, command):
        return fixture.board(self.root, command)

    def interrupt(self, ready, ignore_int=False):
        """Starts scripts/run, sends one SIGINT to its process group once ready(output) holds, and
        checks that the run ended cleanly; returns its output."""
        self.rounds += 1
        out_path = os.path.join(self.tmp, "run%d.out" % self.rounds)
        with open(out_path, "w") as out:
            p = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=out, stderr=subprocess.STDOUT,
                                 env=self.env, cwd=self.tmp, start_new_session=True,
                                 preexec_fn=(lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_int
                                 else None)
            with group_ends(p, lambda: lab_down(self.lab)):
                self.assertTrue(wait_for(lambda: p.poll() is not None or ready(read(out_path)), 240, 0.2),
                                read(out_path)[-3000:])
                self.assertIsNone(p.poll(), read(out_path)[-3000:])
                os.killpg(p.pid, signal.SIGINT)
                rc = p.wait(60)
        text = read(out_path)
        for side in (self.root + ".run/lab/lab.out", self.root + ".run/double/double.err"):
            if os.path.exists(side):
                text += read(side)
        self.assertEqual(rc, 128 + signal.SIGINT, text[-3000:])
        self.assertEqual(len([l for l in text.splitlines() if "run: INT: stopping" in l]), 1, text[-3000:])
        for bad in ("crashed", "starting the gateway again", "Traceback", "did not stop within") + fixture.FAULTS:
            self.assertNotIn(bad, text)
        left = [l for l in subprocess.run(["pgrep", "-af", self.root], capture_output=True,
                                          text=True).stdout.splitlines()]
        self.assertEqual(left, [])
        labs = [l for l in subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.splitlines()
                if l.startswith(self.lab + "-")]
        self.assertEqual(labs, [])
        for name in ("gateway.pid", "run.lock", "run.state", "double/double.lock"):
            self.assertFalse(os.path.exists(os.path.join(self.root + ".run", name)), name)
        return text

    def online(self):
        return '"mqtt_online":1,"cloud_link":"online"' in self.board("query cloud")

    def dvr(self, pattern):
        return set(glob.glob(os.path.join(self.root, "board", "sdcard", "DVR", "*", pattern)))

    def test_ctrl_c_at_any_moment(self):
        # During start-up.
        self.interrupt(lambda out: "gateway starting" in out, ignore_int=True)

        # Just online: provisioned from the board, stopped as soon as the cloud link is up.
        provisioned = []

        def just_online(out):
            if not provisioned and "start-up done" in out:
                token = fixture.binding_token(self.root + ".run/double/token")
                if self.board("provision home - " + token) == "ok\n":
                    provisioned.append(True)
            return provisioned and self.online()
        self.interrupt(just_online)

        # Mid-recording: continuous SD recording on; stopped while a file is open (its open name
        # is its start, HHMMSS.mp4; a finished one is HHMMSS_HHMMSS.mp4). A finished name need not
        # begin with the open one's start: a clock set while the file was open (the time sync
        # after coming online) moves the start onto the new clock. So each open file must have
        # become one finished file that was not there before.
        opened = "[0-9]" * 6 + ".mp4"
        finished = "[0-9]" * 6 + "_" + "[0-9]" * 6 + ".mp4"
        recording, closed_before = [], set()

        def mid_recording(_out):
            if not recording and self.online():
                r = subprocess.run([os.path.join(TOP, "scripts", "phone"), "dp", "150", "true", "151", "1", "--wait", "60"],
                                   capture_output=True, text=True, env=self.env, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                recording.append(time.monotonic())
            if not recording or time.monotonic() - recording[0] < 2:
                return False
            closed_before.clear()
            closed_before.update(self.dvr(finished))
            recording[1:] = sorted(self.dvr(opened))
            return len(recording) > 1
        self.interrupt(mid_recording)
        self.assertEqual(self.dvr(opened), set())  # none left under its open name
        self.assertEqual(len(self.dvr(finished) - closed_before), len(recording[1:]),
                         "%s were not finished: %s" % (recording[1:], sorted(self.dvr("*"))))


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class RunInterruptEarly(unittest.TestCase):
    """One Ctrl-C on scripts/run with a new root (SIGINT to its process group, as a terminal sends
    it) at many moments from its start to its gateway's, where its Python helpers come and go, off
    the network lab and in it (root only): one stop line and status 130, no traceback or other
    word of a helper; nothing of the run left running, no lab namespace; nothing left at all of a
    run stopped before it started a gateway, and no lock or pid file of one that did. The moments
    are spread over the time a first run took to start its gateway here, as long as a loaded
    machine makes it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_run_early_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.tries = 0

    def start(self, lab, top=TOP, path=None, extra=None):
        """scripts/run (of the tree top, with the folder path first on PATH and the settings extra)
        on a new root in a folder of its own, which holds only what the run makes."""
        self.tries += 1
        base = os.path.join(self.tmp, "t%d" % self.tries)
        os.mkdir(base, 0o700)
        root = os.path.join(base, "root")
        env = dict(os.environ, GW_ROOT=root, GW_GATEWAY_EXE=GATEWAY, ASAN_OPTIONS="detect_leaks=0")
        for k in ("GW_NO_LAB", "GW_LAB_NAME", "GW_RUN_DIR", "GW_NO_CABLE", "GW_NO_CLOUD", "GW_NO_RESTART"):
            env.pop(k, None)
        if not lab:
            env["GW_NO_LAB"] = "1"
        if path:
            env["PATH"] = path + ":" + env["PATH"]
        env.update(extra or {})
        out_path = os.path.join(self.tmp, "t%d.out" % self.tries)
        with open(out_path, "w") as out:
            p = subprocess.Popen([os.path.join(top, "scripts", "run")], stdout=out, stderr=subprocess.STDOUT,
                                 env=env, cwd=self.tmp, start_new_session=True)
        lab_name = "run" + hashlib.md5(root.encode()).hexdigest()[:6] if lab else None  # scripts/run's
        return p, base, out_path, lab_name

    def interrupt(self, run, at=None, ready=None, then=None):
        """One SIGINT to the run's group at the moment at (seconds from its start) or once
        ready(output) holds, then() after it; checks how it ended; returns the seconds from its
        start."""
        p, base, out_path, lab = run
        started = time.monotonic()
        with group_ends(p, lab and (lambda: lab_down(lab))):
            if ready:
                self.assertTrue(wait_for(lambda: p.poll() is not None or ready(read(out_path)), 240, 0.05),
                                read(out_path)[-3000:])
            else:
                time.sleep(max(0, started + at - time.monotonic()))
            self.assertIsNone(p.poll(), read(out_path)[-3000:])
            os.killpg(p.pid, signal.SIGINT)
            took = time.monotonic() - started
            if then:
                then()
            rc = p.wait(90)
        text = read(out_path)
        where = "Ctrl-C %.2f s after the start:\n%s" % (took, text[-3000:])
        # Only before the script has read its first lines does the signal end it as any program,
        # without a word: then it has made nothing.
        if rc != -signal.SIGINT or text:
            self.assertEqual(rc, 128 + signal.SIGINT, where)
            said = [l for l in text.splitlines() if l.startswith("run: ")]
            self.assertTrue(said and said[-1].startswith("run: INT: stopping"), where)  # its last word
            self.assertEqual(len([l for l in said if l.startswith("run: INT: stopping")]), 1, where)
        for bad in ("Traceback", "KeyboardInterrupt", "Error", "Interrupt", "Killed", "refused", "crashed",
                    "did not stop within", "starting the gateway again") + fixture.FAULTS:
            self.assertNotIn(bad, text, where)
        def left():
            return subprocess.run(["pgrep", "-af", base + "/"], capture_output=True, text=True).stdout
        self.assertTrue(wait_for(lambda: not left(), 10), where + left())
        labs = [l for l in subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.splitlines()
                if lab and l.startswith(lab + "-")]
        self.assertEqual(labs, [], where)
        if "run: not activated yet" not in text:  # said just before it starts a gateway
            self.assertEqual(sorted(os.listdir(base)), [], "%s\nleft: %s" % (where, sorted(
                os.path.relpath(os.path.join(d, n), base) for d, ds, fs in os.walk(base) for n in ds + fs)))
        else:
            for name in ("gateway.pid", "run.lock", "run.state", "kept-host", "double/double.lock", "lab/gateway.end"):
                self.assertFalse(os.path.exists(os.path.join(base, "root.run", name)), name + ": " + where)
        return took

    def test_held_moments(self):
        """Moments held by a stand-in until the Ctrl-C has come. The run's folder made by the check
        (which ignores the Ctrl-C and says "made"), the shell of the command substitution around it
        then ending by the stop (a moment a loaded machine gives, between the check's end and that
        shell's): the folder is taken away. The lab's name made from the root's path (a pipe the
        Ctrl-C cuts short): the stop finds no lab, or one whole."""
        top, shims = tree_without_build(self.tmp)
        looks = os.path.join(top, "sim", "cloud")
        os.rename(os.path.join(looks, "control.py"), os.path.join(looks, "control_looks.py"))
        with open(os.path.join(looks, "control.py"), "w") as f:
            f.write("import os, runpy, signal, sys, time\nheld = os.environ.get('HELD_LOOK')\n"
                    "held = held if sys.argv[1:2] == ['own-folder'] and sys.argv[2].endswith('.run') else None\n"
                    "if held:\n    open(held, 'w').close()\n    while os.path.exists(held):\n        time.sleep(0.05)\n"
                    "try:\n    runpy.run_path(os.path.join(os.path.dirname(__file__), 'control_looks.py'), "
                    "run_name='__main__')\nfinally:\n    sys.stdout.flush()\n"
                    "    if held and os.getppid() != os.getsid(0):\n        os.kill(os.getppid(), signal.SIGTERM)\n")
        with open(os.path.join(shims, "md5sum"), "w") as f:
            f.write('#!/bin/sh\n[ -z "$HELD_MD5" ] || { touch "$HELD_MD5"; while :; do sleep 0.05; done; }\n'
                    'exec /usr/bin/md5sum "$@"\n')
        os.chmod(os.path.join(shims, "md5sum"), 0o755)
        for moment in ("HELD_LOOK", "HELD_MD5"):
            with self.subTest(moment=moment):
                held = os.path.join(self.tmp, "held")
                p, base, out_path, _ = self.start(True, top, shims, {moment: held})
                self.interrupt((p, base, out_path, None), ready=lambda out: os.path.exists(held),
                               then=lambda: os.path.exists(held) and os.unlink(held))

    def moments(self, lab, count):
        # The first run, stopped once its gateway has started, gives the span.
        span = self.interrupt(self.start(lab), ready=lambda out: "gateway starting" in out)
        for i in range(count):
            self.interrupt(self.start(lab), at=span * (i + 0.5) / count)

    def test_off_the_lab(self):
        self.moments(False, 16)

    def test_in_the_lab(self):
        if os.geteuid() != 0:
            self.skipTest("the network lab needs root")
        self.moments(True, 8)


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class TwoClones(unittest.TestCase):
    """Two clones' scripts/run on their default roots at once, each in its network lab with no
    setting: the double of the one that finds a port taken moves to free ports and keeps them;
    both gateways are provisioned and online, and each clone's phone reaches its own gateway. One
    stopped, its double's port taken meanwhile and started again: its double moves and its gateway,
    activated on the old addresses, comes online on the new ones."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the network lab needs root")
        self.tmp = tempfile.mkdtemp(prefix="gw_clones_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = dict(os.environ, GW_GATEWAY_EXE=GATEWAY, ASAN_OPTIONS="detect_leaks=0")
        for k in list(self.env):
            if k.startswith(("GW_ROOT", "GW_RUN_", "GW_NO_", "GW_LAB_", "GW_DOUBLE_", "GW_CLOUD_", "GW_LAN_")):
                del self.env[k]
        self.clones = {}
        for name in ("a", "b"):
            top = os.path.join(self.tmp, name)
            for d in ("scripts", "sim", os.path.join("platform", "board")):
                shutil.copytree(os.path.join(TOP, d), os.path.join(top, d),
                                ignore=shutil.ignore_patterns("__pycache__"))
            self.clones[name] = {"top": top, "root": os.path.join(top, "build", "run", "root"),
                                 "run_dir": os.path.join(top, "build", "run"), "rounds": 0}
        self.runs = {}
        self.addCleanup(self.stop_all)

    def start(self, name):
        c = self.clones[name]
        c["rounds"] += 1
        c["out"] = os.path.join(self.tmp, "%s%d.out" % (name, c["rounds"]))
        with open(c["out"], "w") as out:
            self.runs[name] = subprocess.Popen([os.path.join(c["top"], "scripts", "run")], stdout=out,
                                               stderr=subprocess.STDOUT, env=self.env, cwd=c["top"],
                                               start_new_session=True)

    def out(self, name):
        return read(self.clones[name]["out"])

    def stop(self, name):
        """One Ctrl-C; the run ends cleanly and leaves nothing of its own."""
        p = self.runs.pop(name)
        with group_ends(p):
            os.killpg(p.pid, signal.SIGINT)
            self.assertEqual(p.wait(60), 128 + signal.SIGINT, self.out(name)[-3000:])
        c = self.clones[name]
        self.assertEqual(subprocess.run(["pgrep", "-af", c["top"] + "/"], capture_output=True,
                                        text=True).stdout, "")
        for f in ("run.lock", "double/double.lock"):
            self.assertFalse(os.path.exists(os.path.join(c["run_dir"], f)), f)

    def stop_all(self):
        for name, p in list(self.runs.items()):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            lab_down("run" + hashlib.md5(self.clones[name]["root"].encode()).hexdigest()[:6])

    def ports(self, name):
        """The double's ports as its double.json says (HTTPS, MQTT, MQTT over TLS)."""
        with open(os.path.join(self.clones[name]["run_dir"], "double", "double.json")) as f:
            d = json.load(f)
        return d["https_port"], d["mqtt_port"], d["mqtts_port"]

    def board(self, name, command):
        return fixture.board(self.clones[name]["root"], command)

    def lock1(self, name):
        out = self.board(name, "outputs")
        return json.loads(out)["lock1"] if out.startswith("{") else None

    def events(self, name):
        """The board's time-stamped events, [(ms, what)] (a started gateway's board has some)."""
        out = self.board(name, "events")
        self.assertTrue(out, "the board of clone %s did not answer" % name)
        return [(int(ms), what) for ms, _, what in (l.partition(" ") for l in out.splitlines())]

    def lock1_edges(self, name, since):
        return fixture.lock1_edges(self.events(name), since)

    def online(self, name):
        return '"mqtt_online":1,"cloud_link":"online"' in self.board(name, "query cloud")

    def wait_started(self, name):
        self.assertTrue(wait_for(lambda: "gateway starting" in self.out(name) or self.runs[name].poll() is not None,
                                 240, 0.2), self.out(name)[-3000:])
        self.assertIsNone(self.runs[name].poll(), self.out(name)[-3000:])
        self.assertIn("run: network lab", self.out(name))

    def unlock_from_phone(self, name, other):
        """scripts/phone of one clone unlocks its gateway's door, not the other's: its board noted
        the lock's 5 s pulse, the other's nothing. Read from the boards' events, not their outputs
        after the report: the gateway reports once the lock is on, and on a loaded machine the
        report may reach the phone after the pulse."""
        self.assertTrue(wait_for(lambda: self.lock1(name) == 0 and self.lock1(other) == 0, 30))
        since = {n: max([ms for ms, _ in self.events(n)], default=-1) for n in (name, other)}
        # The phone waits for the report as long as a loaded machine may take to carry it (its own
        # 4 s are a person's patience); the bounds only catch a hang.
        r = subprocess.run([os.path.join(self.clones[name]["top"], "scripts", "phone"), "dp", "148", "true",
                            "--wait", "120"], capture_output=True, text=True, env=self.env,
                           cwd=self.clones[name]["top"], timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("report 148=true", r.stdout)
        # The fall comes 500 ticks of the gateway's timer after the rise, which a loaded machine
        # stretches: the bound only catches a lock left on.
        self.assertTrue(wait_for(lambda: len(self.lock1_edges(name, since[name])) >= 2, 180, 0.2),
                        self.events(name)[-20:])
        edges = self.lock1_edges(name, since[name])
        self.assertEqual([level for _, level in edges], [1, 0], edges)
        # 500 ticks of 10 ms or more, the first one at any time after the rise.
        self.assertGreaterEqual(edges[1][0] - edges[0][0], 4990, edges)
        self.assertEqual(self.lock1_edges(other, since[other]), [])

    def test_two_clones_on_their_default_roots(self):
        for name in self.clones:
            self.start(name)
        for name in self.clones:
            self.wait_started(name)
        ports = {name: self.ports(name) for name in self.clones}
        self.assertFalse(set(ports["a"]) & set(ports["b"]), ports)
        # Each on the fixed ports, or moved (another process held one: the other clone's double,
        # or anyone's on this host) to the ones it keeps. At most one is on the fixed ports.
        for name in self.clones:
            with self.subTest(clone=name):
                if "this root's double moves from 18443 18883 18884 18885 18886 to " in self.out(name):
                    kept = [int(p) for p in read(os.path.join(self.clones[name]["run_dir"], "ports")).split()]
                    self.assertEqual(tuple(kept[:3]), ports[name])
                else:
                    self.assertEqual(ports[name], (18443, 18883, 18884))

        for name in self.clones:
            self.assertEqual(wait_for(lambda: (lambda r: r if r != "error: the cloud side is still starting\n"
                                               else "")(self.board(name, "provision home - " + fixture.binding_token(
                                                   os.path.join(self.clones[name]["run_dir"], "double", "token")))),
                                      60, 0.5), "ok\n")
        for name in self.clones:
            self.assertTrue(wait_for(lambda: self.online(name), 120, 0.5), self.out(name)[-3000:])
        self.unlock_from_phone("a", "b")
        self.unlock_from_phone("b", "a")

        # a stops; another process takes its double's HTTPS port; a starts again: its double moves,
        # and its gateway, activated on the old addresses, comes online on the new ones.
        self.stop("a")
        taker = socket.socket()
        taker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taker.bind(("127.0.0.1", ports["a"][0]))
        taker.listen()
        try:
            self.start("a")
            self.wait_started("a")
            self.assertIn("run: the double's port %d is taken by python3 (pid %d)" % (ports["a"][0], os.getpid()),
                          self.out("a"))
            self.assertNotIn("not activated yet", self.out("a"))
            moved_to = self.ports("a")
            self.assertNotEqual(moved_to[0], ports["a"][0])
            self.assertTrue(wait_for(lambda: self.online("a"), 120, 0.5), self.out("a")[-3000:])
            self.unlock_from_phone("a", "b")
        finally:
            taker.close()
        for name in ("a", "b"):
            self.stop(name)
        for name in self.clones:
            for bad in ("crashed", "Traceback", "did not stop within") + fixture.FAULTS:
                self.assertNotIn(bad, self.out(name))


@unittest.skipUnless(GATEWAY, "needs the gateway binary")
class PhoneInterrupt(unittest.TestCase):
    """One SIGINT, as a Ctrl-C at the terminal, ends each phone command without a hang; a SIGHUP,
    the terminal closed, ends live and view as it does, keeping what came."""

    # A bound that catches a hang only: the viewers' own bounds on their way out add up to some
    # 45 s (the browser's DevTools reply in flight 30 s, the hang-up 3 s, closing the browser 12 s).
    # The typical times are bench/figures.py's (--only interrupt): the browser took 2.2 s at
    # raised priority, 5.6 s and up to 14 s at a load of 37 to 70.
    HANG = 60
    # The live view and the aiortc view end their session at once: a stop that waits out a bound
    # of its own (the session's --timeout, the device's answer to the hang-up) fails this one.
    # They took up to 0.9 s and 7.7 s at a load of 37 to 70, beside 16 busy loops at a load of
    # 110 to 130 up to 6.6 s and 5.7 s; made to wait 25 s on their way out, 26.6 s and 29 s.
    PROMPT = 20
    CLOSED = "terminal closed"  # interrupt()'s sig: the command's terminal closed under it

    @classmethod
    def setUpClass(cls):
        cls.run_ = fixture.GatewayRun(GATEWAY, "gw_phone_int_")
        cls.run_.start_online(p2p=True)

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()

    def interrupt(self, args, ready, tmp, sig=signal.SIGINT):
        """Starts a phone command, sends SIGINT (or sig) once `ready(output)` holds; (rc, out, err,
        seconds). With sig CLOSED the command runs in a pseudo-terminal, its controlling terminal
        and standard output, which is then closed: the kernel sends it SIGHUP and fails its writes
        there from then on (out is what it wrote there before). Its standard error goes to a file
        all along, where what it says on its way out (a traceback) is seen."""
        env = self.run_.phone_env()
        out_path, err_path = os.path.join(tmp, "out"), os.path.join(tmp, "err")
        phone = [os.path.join(TOP, "scripts", "phone")] + args
        with open(out_path, "w") as out, open(err_path, "w") as err, \
                (Terminal() if sig == self.CLOSED else contextlib.nullcontext()) as tty:
            if tty:
                # setsid -c makes the command (the same process: it leads no group) the leader of a
                # session whose controlling terminal is its standard input.
                p = subprocess.Popen(["setsid", "-c"] + phone, stdin=tty.slave, stdout=tty.slave,
                                     stderr=err, env=env, cwd=tmp)
                tty.started()
                output, stop = tty.read, tty.close
            else:
                p = subprocess.Popen(phone, stdout=out, stderr=err, env=env, cwd=tmp)
                output, stop = (lambda: read(out_path)), (lambda: p.send_signal(sig))
            try:
                self.assertTrue(wait_for(lambda: ready(output()) or p.poll() is not None, 90),
                                output()[-2000:] + read(err_path)[-3000:])
                self.assertIsNone(p.poll(), output()[-2000:] + read(err_path)[-3000:])
                if tty:
                    out.write(tty.read())
                t0 = time.monotonic()
                stop()
                try:
                    rc = p.wait(self.HANG)
                except subprocess.TimeoutExpired:
                    rc = None
                took = time.monotonic() - t0
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        return rc, read(out_path), read(err_path), took

    def test_live_keeps_what_it_received(self):
        tmp = tempfile.mkdtemp(prefix="gw_int_live_", dir=self.run_.top)
        video = os.path.join(tmp, "door.h264")
        # Interrupted once the gateway has sent video for 3 s: on a loaded machine the session
        # alone took more than 15 s to open.
        at, seen = len(self.run_.log()), []

        def sending(_out):
            if not seen and "] video start" in self.run_.log()[at:]:
                seen.append(time.monotonic())
            return bool(seen) and time.monotonic() - seen[0] > 3

        rc, out, err, took = self.interrupt(
            ["live", "--secs", "120", "--out", video, "--timeout", "60"], sending, tmp)
        self.assertEqual(rc, 130, "after %.1f s: %s" % (took, err[-3000:]))
        self.assertLess(took, self.PROMPT, err[-3000:])
        self.assertNotIn("Traceback", err)
        summary = json.loads([l for l in out.splitlines() if l.startswith("{")][-1])
        self.assertGreater(summary.get("frames", 0), 0, summary)
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json", video],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["streams"][0]["codec_name"], "h264")

    def test_a_hang_up_keeps_what_came(self):
        """live --out --audio and view --av --audio-out straight into a folder others may write (as
        /tmp), where the look holds each missing name with an empty file of the owner's: SIGHUP ends
        them with 130 and what came saved there, not those empty files; so does closing the terminal
        they run in (and browser's), where what they say on their way out cannot be written."""
        tmp = tempfile.mkdtemp(prefix="gw_hup_", dir=self.run_.top)
        sticky = os.path.join(tmp, "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        video, sound, wav = (os.path.join(sticky, n) for n in ("door.h264", "door.pcm", "door.wav"))

        def sending(at, seen):
            def ready(_out):
                if not seen and "] video start" in self.run_.log()[at:]:
                    seen.append(time.monotonic())
                return bool(seen) and time.monotonic() - seen[0] > 3
            return ready
        rows = [(["live", "--secs", "120", "--out", video, "--audio", sound, "--timeout", "60"], (video, sound)),
                (["view", "--av", "--frames", "100000", "--audio-out", wav, "--timeout", "120"], (wav,))]
        # Chromium's viewer has a stop of its own, and saves nothing.
        chromium = os.access("/usr/bin/chromium", os.X_OK)
        browser = [(["browser", "--frames", "100000", "--timeout", "120"], ())] if chromium else []
        import wave
        for sig, cmds in ((signal.SIGHUP, rows), (self.CLOSED, rows + browser)):
            for argv, saved in cmds:
                with self.subTest(cmd=argv[0], by=str(sig)):
                    for path in saved:
                        with contextlib.suppress(FileNotFoundError):
                            os.unlink(path)
                    rc, out, err, took = self.interrupt(argv, sending(len(self.run_.log()), []), tmp, sig)
                    self.assertEqual(rc, 130, "after %.1f s: %s" % (took, (out + err)[-3000:]))
                    self.assertNotIn("Traceback", err)
                    for path in saved:
                        st = os.stat(path)
                        self.assertEqual(st.st_mode & 0o777, 0o600, path)
                        self.assertGreater(st.st_size, 1000, path)
                    if argv[0] == "live":
                        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                            "-of", "json", video], capture_output=True, text=True)
                        self.assertEqual((r.returncode, json.loads(r.stdout or "{}").get("streams", [{}])[0]
                                          .get("codec_name")), (0, "h264"), r.stderr)
                    elif argv[0] == "view":
                        with wave.open(wav) as w:
                            self.assertGreater(w.getnframes(), 8000)  # a second of the door's sound at the least

    def test_view_and_browser(self):
        kinds = ["view"] + (["browser"] if os.access("/usr/bin/chromium", os.X_OK) else [])
        for kind in kinds:
            with self.subTest(kind=kind):
                tmp = tempfile.mkdtemp(prefix="gw_int_%s_" % kind, dir=self.run_.top)
                rc, out, err, took = self.interrupt(
                    [kind, "--frames", "100000", "--timeout", "120"],
                    lambda o: '"answer"' in o and time.sleep(3) is None, tmp)
                self.assertEqual(rc, 130, "after %.1f s: %s" % (took, err[-3000:]))
                if kind == "view":  # Chromium ending its processes is bounded by HANG alone
                    self.assertLess(took, self.PROMPT, err[-3000:])
                self.assertNotIn("Traceback", err)
                done = [json.loads(l) for l in out.splitlines() if '"done"' in l]
                self.assertTrue(done, out[-2000:])


if __name__ == "__main__":
    if "--skip" in sys.argv:
        print("skipped: %s" % sys.argv[sys.argv.index("--skip") + 1])
        sys.exit(77)
    unittest.main()
