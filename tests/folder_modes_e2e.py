#!/usr/bin/python3
"""The run's and the double's files as another local user meets them (nobody, through setpriv, run
from "/"): the broker's passwords and the double's private keys are never open to it, not even for
the moment between a file's creation and its mode (an inotify watcher and a poller try each file as
it appears, over twenty device activations, a first start and a new CA); a control.header others
could read is replaced, as are kept private keys and cloud_keys.json that are a link, another user's
or open to others; a double refuses a folder of another user or one others may write, in one line,
and one reached through another user's link or folder, writing nothing where the way leads, nor
through a link found inside its folder; the folders scripts/run makes are the owner's alone, an
existing one others may enter is said once, an R.run that another user's link leads elsewhere
refuses the run, and a run refused leaves no folder it made, yet keeps what others put in a root it
made and all of a root a gateway holds meanwhile; activations at once leave the broker's ACL whole;
the phone's pictures and its smart-provisioning capture are the owner's alone; the one writer of
files renamed into place never replaces a device, fifo, socket or another user's file (a null
device of the test's own), also with a poller swapping a device onto the path, a put-back that
fails removes nothing of what was there, and a name another user put beside the path blocks
nothing; the readers of slices, cloud groups and video messages, and the makers of the air's
captures and of the store's files, write through no link, into no file or folder of another user's,
with good input or bad; a save writes into the folder it looked at while another user races a link
where that folder is to be, and holds a session's missing name in a folder others may write; a
save goes where the kernel reads its path to lead (".." after a link, a "/" at its end naming a
folder, refused for a file with nothing made, by every tool that saves), a tool that saved
nothing leaves no folder its look made, and each save is synced before and after its rename; and
provision ap sends no copy of its datagram without a look at the port's owner that passes.

    folder_modes_e2e.py [unittest arguments, e.g. DoubleFolder]"""
import contextlib
import ctypes
import errno
import fcntl
import itertools
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests"))

import gateway_e2e as fixture  # noqa: E402

# run_scripts_e2e takes its first argument for a gateway when it is loaded: it gets none here.
_argv, sys.argv[1:] = sys.argv[1:], []
import run_scripts_e2e as run_tests  # noqa: E402
sys.argv[1:] = _argv
sys.path.insert(0, os.path.join(TOP, "sim", "cloud", "mqtt"))
import broker as broker_mod  # noqa: E402
import cloud_keys  # noqa: E402
from https import pki  # noqa: E402

PY = "/usr/bin/python3"
DOUBLE = os.path.join(TOP, "sim", "cloud", "double.py")
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
# A program that has no --exit-with-parent of its own ends with the test all the same.
WITH_PARENT = ["setpriv", "--pdeathsig", "KILL", "--"]
AS_ROOT = os.geteuid() == 0
NOBODY_UID = 65534

# Another user watching folders: every file that appears (inotify) or is there (a poller, every
# 50 ms) is opened at once; an open descriptor reads whatever is written to the file afterwards,
# whatever its mode then. Once its standard input closes it prints how often each path opened, and
# how often a file's mode (or owner) was set after it appeared (inotify's IN_ATTRIB): a file that
# had another mode for a moment, which a slower watcher would miss.
WATCHER = r"""
import ctypes, json, os, select, struct, sys
IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE = 0x2, 0x4, 0x8, 0x80, 0x100
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
watched = {}
for d in sys.argv[1:]:
    w = libc.inotify_add_watch(fd, d.encode(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE)
    if w < 0:
        sys.exit("cannot watch %s: errno %d" % (d, ctypes.get_errno()))
    watched[w] = d
seen = {"opened": {}, "attrib": {}}
def note(what, path):
    seen[what][path] = seen[what].get(path, 0) + 1
def attempt(path):
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        note("opened", path)
    except OSError:
        pass
print("ready", flush=True)
while True:
    ready, _, _ = select.select([fd, sys.stdin], [], [], 0.05)
    if sys.stdin in ready and not sys.stdin.readline():
        break
    if fd in ready:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            data = b""
        at = 0
        while at < len(data):
            w, mask, cookie, n = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + n].rstrip(b"\0").decode()
            at += 16 + n
            if name and w in watched:
                path = os.path.join(watched[w], name)
                if mask & IN_ATTRIB:
                    note("attrib", path)
                attempt(path)
    for d in watched.values():
        for name in os.listdir(d):
            attempt(os.path.join(d, name))
print(json.dumps(seen))
"""

# Names of files that hold a secret (a private key, the broker's passwords in the clear or hashed,
# the double's header), with the temporary names they may go through (owner_saves' writer's
# .NAME.RANDOM.tmp, and mosquitto_passwd's copy).
SECRET = re.compile(r"(^\.?pw(\.plain)?|\.key|^\.?control\.header)(\.[0-9a-f]{12})?(\.tmp)?$")


def read(path):
    with open(path) as f:
        return f.read()


def mode(path):
    return os.stat(path).st_mode & 0o777


def nobody_opens(paths):
    """The paths of these that nobody can open for reading."""
    probe = "import os, sys\nfor p in sys.argv[1:]:\n    try:\n        open(p, 'rb').close()\n" \
            "        print(p)\n    except OSError:\n        pass\n"
    r = subprocess.run(NOBODY + [PY, "-c", probe] + list(paths), capture_output=True, text=True, cwd="/",
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


class Watcher:
    """WATCHER as nobody on some folders, from before what it watches starts until stop()."""

    def __init__(self, test, folders):
        self.p = subprocess.Popen(NOBODY + [PY, "-c", WATCHER] + list(folders), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        test.addCleanup(lambda: self.p.poll() is None and (self.p.kill(), self.p.wait()))
        line = self.p.stdout.readline()
        test.assertEqual(line, "ready\n", self.p.stderr.read() if not line else line)

    def stop(self):
        out, err = self.p.communicate(timeout=60)
        assert self.p.returncode == 0, err
        return json.loads(out)


def start_double(test, d, *extra):
    """The double on folder d (its own free ports), until it is ready; (process, its info)."""
    info = os.path.join(d, "double.json")
    if os.path.exists(info):
        os.remove(info)
    err = open(os.path.join(os.path.dirname(d), "double.err"), "a+")
    test.addCleanup(err.close)
    p = subprocess.Popen([PY, DOUBLE, "--dir", d, "--exit-with-parent"] + list(extra), stdout=subprocess.DEVNULL,
                         stderr=err,
                         start_new_session=True)
    test.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
    test.assertTrue(fixture.wait_for(lambda: os.path.exists(info) and os.path.getsize(info) or
                                     p.poll() is not None, 60))
    err.seek(0)
    test.assertIsNone(p.poll(), err.read())
    return p, json.loads(read(info))


def stop_double(test, p):
    p.send_signal(signal.SIGTERM)
    test.assertEqual(p.wait(20), 128 + signal.SIGTERM)


def as_nobody(*argv):
    r = subprocess.run(NOBODY + list(argv), capture_output=True, text=True, cwd="/", timeout=60)
    assert r.returncode == 0, r.stderr


def sticky_folder(test):
    """A stand-in for /tmp of the test's own: a folder of this user's that anyone may write, sticky
    (1777), so that what another user makes there touches no name of the real /tmp."""
    d = tempfile.mkdtemp(prefix="gw_modes_sticky_")
    test.addCleanup(shutil.rmtree, d, True)
    os.chmod(d, 0o1777)
    return d


@unittest.skipUnless(AS_ROOT, "trying as another user needs root")
class SecretsAsTheyAppear(unittest.TestCase):
    """A double on a folder an older double left open to others (its folders 0755): a watcher as
    nobody opens no key at the first start or a start with --rotate-ca, and neither the password
    file nor mosquitto_passwd's copy of it in twenty activations (a device added to the broker
    each); none of them had its mode set after it was made."""

    def test_nobody_opens_no_secret(self):
        tmp = tempfile.mkdtemp(prefix="gw_modes_secrets_")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(tmp, 0o755)
        d = os.path.join(tmp, "cloud")
        for sub in ("", "pki", "mqtt"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
            os.chmod(os.path.join(d, sub), 0o755)
        watcher = Watcher(self, [d, os.path.join(d, "pki"), os.path.join(d, "mqtt")])
        p, info = start_double(self, d)
        owner = fixture.control.Client(info)
        for n in range(20):
            owner.post("/mqtt/device", {"devId": "vdev%02d" % n, "secKey": "SecKey%010d" % n,
                                        "localKey": "LocalKey%08d" % n})
        stop_double(self, p)
        p, _ = start_double(self, d, "--rotate-ca")
        stop_double(self, p)
        seen = watcher.stop()
        self.assertIn(os.path.join(d, "pki", "ca.pem"), seen["opened"])  # it did open what it may read
        for what in ("opened", "attrib"):
            self.assertEqual({path: n for path, n in seen[what].items() if SECRET.search(os.path.basename(path))},
                             {}, what)
        # The folder others may enter was said, once a start.
        self.assertEqual(read(os.path.join(tmp, "double.err")).count("double: other users may enter %s " % d), 2)


@unittest.skipUnless(AS_ROOT, "folders of another user need root")
class DoubleFolder(unittest.TestCase):
    """The folder a double is given (by hand, often under /tmp, where another user may have made it
    first): made the owner's alone when missing; one of another user, or one others may write, is
    refused in one line with nothing written to it; one others may enter is said once. A
    control.header others could read is replaced by a new secret, saying so."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_modes_double_")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def folder(self, name, mode=None, owner=None):
        d = os.path.join(self.tmp, name)
        if mode is not None:
            os.mkdir(d)
            os.chmod(d, mode)
        if owner is not None:
            os.chown(d, owner, owner)
        return d

    def test_refused_folders(self):
        cases = [  # (folder, the words of the one line)
            (self.folder("open-to-all", 0o777), "other users may write"),
            (self.folder("group-writes", 0o770), "other users may write"),
            (self.folder("sticky-of-another", 0o1777, NOBODY_UID), "belongs to user %d" % NOBODY_UID),
            (self.folder("of-another", 0o700, NOBODY_UID), "belongs to user %d" % NOBODY_UID),
        ]
        plain = os.path.join(self.tmp, "a-file")
        open(plain, "w").close()
        cases.append((plain, "is not a folder"))
        for d, words in cases:
            for argv in ([PY, DOUBLE, "--dir", d, "--no-plugins", "--exit-with-parent"],
                         WITH_PARENT + [PY, os.path.join(TOP, "sim", "cloud", "mqtt", "mqtt_double.py"), "--dir", d]):
                with self.subTest(folder=os.path.basename(d), program=os.path.basename(argv[-3])):
                    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
                    self.assertNotEqual(r.returncode, 0)
                    lines = r.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertIn("cannot start: ", lines[0])
                    self.assertIn(words, lines[0])
                    if os.path.isdir(d):
                        self.assertEqual(os.listdir(d), [])

    def test_made_kept_and_said(self):
        made = self.folder("made")
        p, _ = start_double(self, made, "--no-plugins")
        stop_double(self, p)
        self.assertEqual(mode(made), 0o700)

        wide = self.folder("wide", 0o755)
        header = fixture.control.path_in(wide)
        fixture.saves.write_file(header, "Authorization: Bearer %s\n" % ("ab" * 16), 0o644)
        os.chmod(header, 0o644)
        p, _ = start_double(self, wide, "--no-plugins")
        stop_double(self, p)
        self.assertEqual(mode(wide), 0o755)  # said, not changed
        self.assertEqual(mode(header), 0o600)
        self.assertNotEqual(fixture.control.read_secret(wide), "ab" * 16)
        said = [line for line in read(os.path.join(self.tmp, "double.err")).splitlines() if wide in line]
        self.assertEqual(said, ["double: other users may enter %s (mode 0755): chmod 700 it to keep what is "
                                "saved there yours" % wide,
                                "double: %s was open to other users (mode 0644, owner 0): a new secret "
                                "replaces it" % header], said)
        # A header of the owner's alone is kept over a restart.
        secret = fixture.control.read_secret(wide)
        p, _ = start_double(self, wide, "--no-plugins")
        stop_double(self, p)
        self.assertEqual(fixture.control.read_secret(wide), secret)
        self.assertEqual(nobody_opens([header]), [])


class RunFolders(unittest.TestCase):
    """scripts/run's folders (a stand-in gateway): the device root, R.run and the double's folder
    it makes are the owner's alone; a root others may enter is said in one line and kept; one
    others may write, or of another user, refuses the run; a run refused, for that or because
    another gateway holds the root, leaves no folder it made."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_modes_run_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.fake = os.path.join(self.tmp, "fake_gateway")
        run_tests.stand_in_gateway(self.fake)

    def env(self, root, cloud):
        env = dict(os.environ, GW_ROOT=root, GW_GATEWAY_EXE=self.fake, GW_NO_LAB="1",
                   GW_DOUBLE_TURNS=os.path.join(self.tmp, "turns"), GW_LAN_TCP_PORT="0", GW_LAN_AP_PORT="0")
        for k in ("GW_NO_CLOUD", "GW_RUN_DIR", "GW_DOUBLE_PORT", "GW_DOUBLE_MQTT_PORT", "GW_DOUBLE_MQTTS_PORT",
                  "GW_DOUBLE_STORE_PORT", "GW_DOUBLE_WG_PORT"):
            env.pop(k, None)
        if not cloud:
            env["GW_NO_CLOUD"] = "1"
        return env

    def said(self, out):
        return [line for line in out.splitlines() if "other users may enter" in line]

    def test_made_the_owners_alone(self):
        root = os.path.join(self.tmp, "new", "root")
        out = run_tests.run_to_stand_in(self, os.path.join(TOP, "scripts", "run"), self.env(root, True), self.tmp)
        made = [root, root + ".run", root + ".run/double", root + ".run/double/pki", root + ".run/double/mqtt"]
        self.assertEqual({d: oct(mode(d)) for d in made}, {d: oct(0o700) for d in made})
        self.assertEqual(self.said(out), [])
        if AS_ROOT:
            self.assertEqual(nobody_opens([root + ".run/double/control.header", root + ".run/double/pki/ca.key"]),
                             [])

    def test_open_root_said_once(self):
        root = os.path.join(self.tmp, "root")
        os.mkdir(root)
        os.chmod(root, 0o755)
        out = run_tests.run_to_stand_in(self, os.path.join(TOP, "scripts", "run"), self.env(root, False), self.tmp)
        self.assertEqual(self.said(out), ["run: other users may enter %s (755): chmod 700 them to keep what the "
                                          "device and the double keep there yours" % root])
        self.assertEqual(mode(root), 0o755)
        self.assertEqual(mode(root + ".run"), 0o700)

    def test_refused_runs_leave_nothing_made(self):
        cases = [("open-to-all", 0o777, None, "run: refused: other users may write "),
                 ("of-another", 0o700, NOBODY_UID, "run: refused: %s belongs to user %d, not to this user"),
                 ("held", 0o700, None, "run: refused: another gateway (pid %d) holds the device root ")]
        for name, root_mode, owner, words in cases:
            with self.subTest(root=name):
                if owner is not None and not AS_ROOT:
                    continue
                root = os.path.join(self.tmp, name)
                os.mkdir(root)
                os.chmod(root, root_mode)
                holder = None
                if owner is not None:
                    os.chown(root, owner, owner)
                    words = words % (root, owner)
                if name == "held":
                    # A gateway started by hand holds the root (its lock file, as the gateway takes it).
                    holder = hold_root(self, root)
                    words = words % holder.pid
                p = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=self.env(root, False), cwd=self.tmp,
                                     start_new_session=True)
                try:
                    out = p.communicate(timeout=120)[0]
                finally:
                    if p.poll() is None:  # not refused: a run goes on until stopped
                        os.killpg(p.pid, signal.SIGKILL)
                        p.communicate()
                self.assertEqual(p.returncode, 1, out)
                lines = out.strip().splitlines()
                self.assertEqual([line for line in lines if line.startswith("run: refused")], [lines[-1]], lines)
                self.assertTrue(lines[-1].startswith(words), lines[-1])
                self.assertFalse(os.path.exists(root + ".run"), os.listdir(self.tmp))
                self.assertEqual(mode(root), root_mode)  # not the run's to change

    def test_a_refused_run_removes_only_what_it_may(self):
        """A root the run made is another's to use while the run starts: a file put there survives
        the run's refusal, and once a gateway holds the root nothing of it goes, the device.conf the
        run wrote there included. The run is held at its turn to choose ports, as another run
        starting at once holds it, while the root is used; then refused."""
        turns = os.path.join(self.tmp, "turns")
        os.mkdir(turns)
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        for case in ("a file put there", "a gateway holds it"):
            with self.subTest(case):
                root = os.path.join(self.tmp, case.replace(" ", "-"), "root")
                env = self.env(root, True)
                if case == "a file put there":  # refused after the double started: its LAN port is taken
                    env["GW_LAN_TCP_PORT"] = str(listener.getsockname()[1])
                turn = os.open(turns, os.O_RDONLY)
                fcntl.flock(turn, fcntl.LOCK_EX)
                out_path = os.path.join(self.tmp, "run.out")
                with open(out_path, "w") as out:
                    p = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=out, stderr=subprocess.STDOUT,
                                         env=env, cwd=self.tmp, start_new_session=True)
                self.addCleanup(lambda p=p: p.poll() is None and (os.killpg(p.pid, signal.SIGKILL), p.wait()))
                try:
                    # Past its root's own checks, waiting for the turn (flock(1) on the turns folder).
                    self.assertTrue(fixture.wait_for(lambda: waiting_for_turn(p.pid) or p.poll() is not None, 60),
                                    read(out_path))
                    self.assertIsNone(p.poll(), read(out_path))
                    self.assertTrue(os.path.isdir(root))
                    if case == "a file put there":
                        with open(os.path.join(root, "notes.txt"), "w") as f:
                            f.write("mine")
                    else:
                        holder = hold_root(self, root)
                finally:
                    os.close(turn)
                self.assertEqual(p.wait(120), 1, read(out_path))
                lines = read(out_path).strip().splitlines()
                self.assertTrue(lines[-1].startswith("run: refused: "), lines)
                self.assertFalse(os.path.exists(root + ".run"), os.listdir(os.path.dirname(root)))
                if case == "a file put there":
                    self.assertEqual(os.listdir(root), ["notes.txt"])
                    self.assertEqual(read(os.path.join(root, "notes.txt")), "mine")
                else:
                    self.assertIn("another gateway (pid %d) holds the device root" % holder.pid, lines[-1])
                    self.assertEqual(sorted(os.listdir(root)), ["DeviceInfo", "run"])
                    self.assertEqual(os.listdir(os.path.join(root, "DeviceInfo")), ["device.conf"])
                    run_tests.conf_identity(root)


def waiting_for_turn(pid):
    """True while a process under pid is scripts/run's flock(1) waiting for its turn."""
    for c in fixture.descendants(pid):
        try:
            with open("/proc/%d/cmdline" % c, "rb") as f:
                if f.read().split(b"\0")[:2] == [b"flock", b"-w"]:
                    return True
        except OSError:
            pass
    return False


def hold_root(test, root):
    """A gateway started by hand on root, as far as the run sees it: a process holding the lock the
    gateway takes (run/gateway.lock); ended with the test."""
    os.makedirs(os.path.join(root, "run"), exist_ok=True)
    holder = subprocess.Popen([PY, "-c", "import fcntl, os, sys, time\n"
                               "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)\n"
                               "fcntl.lockf(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\n"
                               "time.sleep(600)\n", os.path.join(root, "run", "gateway.lock")],
                              stdout=subprocess.PIPE, text=True)
    test.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
    test.assertEqual(holder.stdout.readline(), "held\n")
    return holder


@unittest.skipUnless(AS_ROOT, "another user's links and folders need root")
class RunFoldersOnTheWay(unittest.TestCase):
    """scripts/run looks at the whole way to its folders too: an R.run, or a root, that another
    user's link in a sticky folder (as /tmp) makes a folder of the owner's, or a root under a folder
    of another user, refuses the run in one line, with no run.lock, nor any folder, made where the
    way leads."""

    setUp = RunFolders.setUp
    env = RunFolders.env

    def test_refused_on_the_way(self):
        tmp = self.tmp
        sticky = sticky_folder(self)
        owners = os.path.join(tmp, "owners")
        os.mkdir(owners, 0o700)
        as_nobody("ln", "-s", owners, os.path.join(sticky, "root.run"))
        owners_root = os.path.join(tmp, "owners_root")
        os.mkdir(owners_root, 0o700)
        as_nobody("ln", "-s", owners_root, os.path.join(sticky, "linked"))
        theirs = os.path.join(sticky, "theirs")
        as_nobody("mkdir", theirs)
        cases = [  # (GW_ROOT, the one line, a folder the way leads to that stays empty)
            (os.path.join(sticky, "root"), "run: refused: %s/root.run is a link of user %d" % (sticky, NOBODY_UID),
             owners),
            (os.path.join(sticky, "linked"), "run: refused: %s/linked is a link of user %d" % (sticky, NOBODY_UID),
             owners_root),
            (os.path.join(theirs, "root"), "run: refused: %s (above %s/root) belongs to user %d"
             % (theirs, theirs, NOBODY_UID), theirs),
        ]
        for root, words, where in cases:
            with self.subTest(root=root):
                p = subprocess.Popen([os.path.join(TOP, "scripts", "run")], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=self.env(root, False), cwd=tmp,
                                     start_new_session=True)
                try:
                    # Not refused, a run goes on to its gateway (and then is stopped here).
                    lines = []
                    for line in p.stdout:
                        lines.append(line.rstrip("\n"))
                        if line.startswith("stand-in gateway"):
                            break
                finally:
                    if p.poll() is None and lines and lines[-1].startswith("stand-in gateway"):
                        os.killpg(p.pid, signal.SIGTERM)
                    p.wait(60)
                    p.stdout.close()
                self.assertEqual(p.returncode, 1, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(words + ", not of this user" if "link" in words
                                                    else words + ", not to this user"), lines[0])
                self.assertEqual(os.listdir(where), [])
                self.assertEqual(os.path.exists(root), root == os.path.join(sticky, "linked"))
                self.assertFalse(os.path.exists(owners_root + ".run"))


@unittest.skipUnless(AS_ROOT, "another user's links and folders need root")
class FolderOnTheWay(unittest.TestCase):
    """The double's folder is looked at on the whole way to it: a link another user put in a
    sticky folder (as /tmp) that leads to a folder of the owner's, a folder above it of another
    user, or one others may write, refuses it in one line, with nothing written where the way
    leads; a link of the owner's own is followed, and the double works on the folder it leads to.
    A link found inside the folder, where the double writes its lock and the broker's files, is
    replaced, never written through."""

    def setUp(self):
        self.sticky = sticky_folder(self)
        self.tmp = tempfile.mkdtemp(prefix="gw_modes_way_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.owners = os.path.join(self.tmp, "owners")  # a folder of the owner's alone
        os.mkdir(self.owners, 0o700)

    def test_refused_on_the_way(self):
        s, t = self.sticky, self.tmp
        as_nobody("ln", "-s", self.owners, os.path.join(s, "cloud"))
        theirs = os.path.join(s, "theirs")
        as_nobody("mkdir", theirs)
        wide = os.path.join(t, "wide")
        os.mkdir(wide)
        os.chmod(wide, 0o777)
        os.symlink(os.path.join(theirs, "cloud"), os.path.join(t, "mine"))  # the owner's, into another's
        cases = [  # (--dir, the words of the one line, a folder the way leads to that stays empty)
            (os.path.join(s, "cloud"), "%s/cloud is a link of user %d" % (s, NOBODY_UID), self.owners),
            (os.path.join(theirs, "cloud"), "%s (above %s/cloud) belongs to user %d" % (theirs, theirs, NOBODY_UID),
             theirs),
            (os.path.join(wide, "cloud"), "other users may write %s (mode 0777; above %s/cloud)" % (wide, wide), wide),
            (os.path.join(t, "mine"), "%s (on the way to %s/mine) belongs to user %d" % (theirs, t, NOBODY_UID),
             theirs),
        ]
        for d, words, where in cases:
            with self.subTest(folder=d):
                r = subprocess.run([PY, DOUBLE, "--dir", d, "--no-plugins", "--exit-with-parent"], capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.strip().splitlines(), [r.stderr.strip()])
                self.assertIn("double: cannot start: " + words, r.stderr)
                self.assertEqual(os.listdir(where), [])

    def test_files_of_identities_and_tokens_reached_through_another_user_refused(self):
        """Whoever can change the way to the device file picks the identities the double trusts, and
        to the token file the tokens it takes: one that is another user's link or file is refused
        in one line, as its folder would be, and the double does not start."""
        s = self.sticky
        mine = os.path.join(self.tmp, "mine")  # a file of the owner's, where the links lead
        fixture.saves.write_private(mine, "owneruuid0000001:OwnersAuthKey\n")
        as_nobody("ln", "-s", mine, os.path.join(s, "link"))
        theirs = os.path.join(s, "theirs")
        with open(theirs, "w") as f:
            f.write("theiruuid0000001:TheirAuthKey\n")
        os.chown(theirs, NOBODY_UID, NOBODY_UID)
        for option in ("--device-file", "--token-file"):
            for path, words in ((os.path.join(s, "link"), "%s/link is a link of user %d" % (s, NOBODY_UID)),
                                (theirs, "%s belongs to user %d" % (theirs, NOBODY_UID))):
                with self.subTest(option=option, path=path):
                    d = os.path.join(self.tmp, "cloud")
                    r = subprocess.run([PY, DOUBLE, "--dir", d, "--no-plugins", option, path, "--exit-with-parent"],
                                       capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                    self.assertTrue(r.stderr.startswith("double: cannot start: " + words), r.stderr)
                    self.assertIn("give a file of your own", r.stderr)
                    self.assertNotIn("AuthKey", r.stderr)

    def test_own_link_followed_links_inside_replaced(self):
        link = os.path.join(self.sticky, "cloud")
        os.symlink(self.owners, link)
        victim = os.path.join(self.tmp, "victim")  # a file the links found in the folder lead to
        with open(victim, "w") as f:
            f.write("not the double's\n")
        os.mkdir(os.path.join(self.owners, "mqtt"), 0o700)
        inside = ["double.lock", "mqtt/acl", "mqtt/mosquitto.conf", "mqtt/pw"]
        for name in inside:
            os.symlink(victim, os.path.join(self.owners, name))
        p, info = start_double(self, link)
        self.assertEqual(info["dir"], self.owners)
        fixture.control.Client(info).post("/mqtt/device", {"devId": "vdev01", "secKey": "SecKey0000000001",
                                                           "localKey": "LocalKey00000001"})
        self.assertIn("user vdev01\n", read(os.path.join(self.owners, "mqtt", "acl")))
        stop_double(self, p)
        self.assertEqual(read(victim), "not the double's\n")
        self.assertEqual([n for n in inside if os.path.islink(os.path.join(self.owners, n))], [])


@unittest.skipUnless(AS_ROOT, "files of another user need root")
class KeptKeys(unittest.TestCase):
    """A kept private key of the double (its CA's) or its cloud_keys.json that is not the owner's
    alone, another user's, of a wider mode or a link, is not used: a new one replaces it, in a file
    of the owner's alone, and that is said in one line; the file a link led to is left as it was,
    and the new one is kept from then on."""

    def kept(self, d, what, said):
        """What the double keeps for a folder: its CA (as the certificate it hands out), or its keys."""
        if what == "cloud_keys.json":
            return cloud_keys.load(d, said.append)
        return read(pki.make_pki(os.path.join(d, "pki"), say=said.append)["ca_pem"])

    def test_replaced_and_said(self):
        for what, case in itertools.product(("pki/ca.key", "cloud_keys.json"), ("another's", "0644", "link")):
            with self.subTest(file=what, case=case):
                d = tempfile.mkdtemp(prefix="gw_modes_kept_")
                self.addCleanup(shutil.rmtree, d, True)
                said = []
                first = self.kept(d, what, said)
                path = os.path.join(d, what)
                before = read(path)
                if case == "another's":
                    os.chown(path, NOBODY_UID, NOBODY_UID)
                elif case == "0644":
                    os.chmod(path, 0o644)
                else:
                    elsewhere = os.path.join(d, "elsewhere")
                    os.rename(path, elsewhere)
                    os.symlink(elsewhere, path)
                said.clear()
                second = self.kept(d, what, said)
                self.assertNotEqual(second, first)
                self.assertEqual(len(said), 1, said)
                self.assertTrue(said[0].startswith(path + " ") and said[0].endswith(" replaces it"), said[0])
                st = os.lstat(path)
                self.assertEqual((stat.S_ISREG(st.st_mode), st.st_uid, st.st_mode & 0o777),
                                 (True, os.getuid(), 0o600))
                if case == "link":
                    self.assertEqual(read(elsewhere), before)
                said.clear()
                self.assertEqual(self.kept(d, what, said), second)
                self.assertEqual(said, [])


class BrokerWriters(unittest.TestCase):
    """Activations at once (threads adding devices to the broker): none fails, the ACL is whole
    whenever it is read (as mosquitto reads it on a reload), and once all are in it names every
    device, as the password file does; a running broker reloads them with every password hashed
    (one in the clear it would drop, "Invalid password hash type"), here with a mosquitto_passwd
    that takes its time, and every device logs in after."""

    def test_activations_at_once(self):
        d = tempfile.mkdtemp(prefix="gw_modes_broker_")
        self.addCleanup(shutil.rmtree, d, True)
        b = broker_mod.Broker(d, cloud_password="c" * 32)
        # A broker that knows many devices already: each write of its files takes a while.
        b.devices.update(("known%04d" % n, broker_mod.device_password("k%d" % n)) for n in range(1000))
        errors, torn = [], []
        done = threading.Event()

        def reader():
            while not done.is_set():
                try:
                    text = read(os.path.join(d, "acl"))
                except OSError:
                    continue
                if not text.endswith("user cloud\ntopic readwrite #\n"):
                    torn.append(len(text))

        def activations(k):
            try:
                for j in range(3):
                    b.add_device("new%d_%d" % (k, j), "SecKey%d_%d" % (k, j))
            except Exception as e:  # noqa: BLE001 - whatever it is, the test names it
                errors.append(repr(e))
        threads = [threading.Thread(target=reader)] + [threading.Thread(target=activations, args=(k,))
                                                       for k in range(4)]
        for t in threads:
            t.start()
        for t in threads[1:]:
            t.join(120)
        done.set()
        threads[0].join(10)
        self.assertEqual(errors, [])
        self.assertEqual(torn, [])
        want = sorted(["cloud"] + ["known%04d" % n for n in range(1000)] +
                      ["new%d_%d" % (k, j) for k in range(4) for j in range(3)])
        self.assertEqual(sorted(re.findall(r"^user (\S+)$", read(os.path.join(d, "acl")), re.M)), want)
        self.assertEqual(sorted(line.split(":")[0] for line in read(os.path.join(d, "pw")).splitlines()), want)

    def test_a_running_broker_reloads_hashed_passwords_only(self):
        d = tempfile.mkdtemp(prefix="gw_modes_hup_")
        self.addCleanup(shutil.rmtree, d, True)
        shims = os.path.join(d, "bin")
        os.makedirs(shims)
        with open(os.path.join(shims, "mosquitto_passwd"), "w") as f:
            f.write('#!/bin/sh\nsleep 0.3\nexec /usr/bin/mosquitto_passwd "$@"\n')
        os.chmod(os.path.join(shims, "mosquitto_passwd"), 0o755)
        self.addCleanup(os.environ.__setitem__, "PATH", os.environ["PATH"])
        os.environ["PATH"] = shims + ":" + os.environ["PATH"]
        b = broker_mod.Broker(os.path.join(d, "mqtt"), cloud_password="c" * 32)
        b.start()
        self.addCleanup(b.stop)
        devices = [("vdevhup%d" % i, "SecKeyHup%07d" % i) for i in range(6)]
        errors = []

        def add(dev, key):
            try:
                b.add_device(dev, key)
            except Exception as e:  # noqa: BLE001 - whatever it is, the test names it
                errors.append(repr(e))
        threads = [threading.Thread(target=add, args=dev) for dev in devices]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        self.assertNotIn("Invalid password hash type", b.log())
        import paho.mqtt.client as mqtt
        for dev, key in devices:
            got = []
            c = mqtt.Client(client_id=dev)
            c.username_pw_set(dev, broker_mod.device_password(key))
            c.on_connect = lambda cl, u, f, rc: got.append(rc)
            c.connect("127.0.0.1", b.port)
            c.loop_start()
            self.assertTrue(fixture.wait_for(lambda: got, 10), dev)
            c.loop_stop()
            c.disconnect()
            self.assertEqual(got, [0], dev)


class PhoneFiles(unittest.TestCase):
    """What the phone saves holds the household's pictures, or spells the router's password and
    the binding token: the owner's alone, in a folder the phone makes the owner's alone, also where
    a file of a wider mode was there before."""

    def test_pictures_and_capture(self):
        tmp = tempfile.mkdtemp(prefix="gw_modes_phone_")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(tmp, 0o755)
        sys.path.insert(0, os.path.join(TOP, "sim", "phone"))
        import notifications
        import phone_cli
        out = os.path.join(tmp, "phone")
        picture = notifications.save(phone_cli.output_folder(out, "--out"), "door.jpg",
                                     b"\xff\xd8 a picture of the door")
        capture = os.path.join(tmp, "ez.pcap")
        with open(capture, "w") as f:
            f.write("an older capture")
        os.chmod(capture, 0o644)
        token = os.path.join(tmp, "token")
        fixture.saves.write_private(token, fixture.TOKEN + "\n")
        r = subprocess.run([os.path.join(TOP, "scripts", "phone"), "provision", "smart", "ez", "--ssid", "home",
                            "--password-stdin", "--token-file", token, "-o", capture], input="router-pass-1\n",
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual((mode(out), mode(picture), mode(capture)), (0o700, 0o600, 0o600))
        if AS_ROOT:
            self.assertEqual(nobody_opens([picture, capture]), [])


@unittest.skipUnless(AS_ROOT, "a null device of the test's own (mknod) and another user's files need root")
class SavesOntoWhatIsThere(unittest.TestCase):
    """owner_saves' writer, the one writer of every file renamed into place (the phone's saves, the
    double's and the run's files), renames a new file only onto a missing path or a file of the
    owner's. A null device of the test's own (char 1,3, as /dev/null), a fifo, a socket and another
    user's file are never replaced: refused in one line, or for the phone's outputs (into) a device
    or fifo is written into as it is. A poller swapping a device onto the path meanwhile never has
    it replaced; a name another user put beside the path blocks nothing."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_modes_saves_")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def null_device(self, name):
        return fixture.null_device(os.path.join(self.tmp, name))

    def test_what_is_there_is_kept(self):
        saves = fixture.saves
        null, fifo, sock, theirs = fixture.what_a_save_keeps(self, self.tmp)
        # A reader of the fifo, there before the writer: what is written into it waits in the pipe.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)

        def what(path):
            st = os.lstat(path)
            return st.st_ino, stat.S_IFMT(st.st_mode), st.st_uid, st.st_rdev
        before = {path: what(path) for path in (null, fifo, sock, theirs)}
        never = "is there, which a save never replaces"
        rows = [  # (path, into: a save at a path the user gave, the refusal's words, or None: written into)
            (null, False, "a character device of this user's " + never),
            (null, True, None),
            (fifo, False, "a fifo of this user's " + never),
            (fifo, True, None),
            (sock, False, "a socket of this user's " + never),
            (sock, True, "a socket of this user's " + never),
            (theirs, False, "a regular file of user %d's %s" % (NOBODY_UID, never)),
            (theirs, True, "%s belongs to user %d, not to this user (0) or root" % (theirs, NOBODY_UID)),
        ]

        def save(path, into):
            if not into:
                return saves.write_file(path, b"saved", 0o600)
            with saves.look(path, into=True) as place:
                return place.write(b"saved")
        for path, into, words in rows:
            with self.subTest(path=os.path.basename(path), into=into):
                if words:
                    with self.assertRaises(OSError) as c:
                        save(path, into)
                    self.assertEqual(str(c.exception), "%s: %s" % (path, words))
                else:
                    self.assertEqual(save(path, into), path)
                self.assertEqual(what(path), before[path])
        self.assertEqual(os.read(reader, 100), b"saved")
        self.assertEqual(read(theirs), "theirs")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["fifo", "null", "sock", "theirs"])  # nothing left over
        # The files the double writes at its start refuse in its one line, and stay: the broker's
        # passwords (renamed in once mosquitto_passwd hashed them) and double.json.
        d = os.path.join(self.tmp, "cloud")
        os.mkdir(d, 0o700)
        os.mkdir(os.path.join(d, "mqtt"), 0o700)
        for pw in (os.path.join(d, "mqtt", "pw"), os.path.join(d, "double.json")):
            with self.subTest(double=os.path.relpath(pw, d)):
                os.mknod(pw, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                r = subprocess.run([PY, DOUBLE, "--dir", d, "--exit-with-parent"], capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual((r.returncode, r.stderr), (2, "double: cannot start: %s: a character device of "
                                                               "this user's %s\n" % (pw, never)))
                self.assertTrue(stat.S_ISCHR(os.lstat(pw).st_mode))
                os.unlink(pw)

    def test_a_device_swapped_in_meanwhile_is_never_replaced(self):
        """A poller exchanges a null device with the path over and over (rename with
        RENAME_EXCHANGE): the path holds the owner's file or the device at every instant, and after
        each save the device is still there, at one of the two names."""
        saves = fixture.saves
        self.null_device("aside")
        out = os.path.join(self.tmp, "out")
        saves.write_file(out, b"first", 0o600)
        folder = os.open(self.tmp, os.O_PATH | os.O_DIRECTORY)
        self.addCleanup(os.close, folder)
        libc = ctypes.CDLL(None, use_errno=True)

        def exchange():  # renameat2(RENAME_EXCHANGE)
            return libc.renameat2(folder, b"aside", folder, b"out", 2) == 0
        if not exchange():
            self.skipTest("this file system exchanges no names (errno %d)" % ctypes.get_errno())
        turn, stop = threading.Lock(), threading.Event()

        def poller():
            while not stop.is_set():
                with turn:
                    exchange()
        t = threading.Thread(target=poller)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(stop.set)
        saved = 0
        for n in range(2000):
            try:
                saves.write_file(out, b"save %d" % n, 0o600)
                saved += 1
            except saves.NotReplaced as e:  # refused: the device was there, or kept changing
                self.assertRegex(str(e), "is there, which a save never replaces|changed at each look")
            with turn:
                devices = [name for name in os.listdir(self.tmp)
                           if stat.S_ISCHR(os.lstat(os.path.join(self.tmp, name)).st_mode)]
            self.assertEqual(len(devices), 1, "save %d: %s" % (n, sorted(os.listdir(self.tmp))))
        self.assertGreater(saved, 0)

    def test_a_name_put_beside_blocks_nothing(self):
        """Another user who makes the name the writer once wrote through (PATH.tmp), in a folder
        others may write (sticky, as /tmp), blocks no write: the new file's name is random."""
        sticky = sticky_folder(self)
        path = os.path.join(sticky, "header")
        as_nobody("mkdir", path + ".tmp")
        fixture.saves.write_private(path, "the owner's\n")
        self.assertEqual((read(path), mode(path)), ("the owner's\n", 0o600))
        self.assertEqual(sorted(os.listdir(sticky)), ["header", "header.tmp"])

    def test_a_put_back_that_fails_removes_nothing_of_what_was_there(self):
        """What comes in at the path between the writer's look and its exchange (here: exchanged in
        by the test right before the writer's own) is put back; when that put-back fails (made to
        fail here: the file system's error), the refused save says where it is, and removes its
        own new file only: never the device, the fifo or the owner's file the exchange left at the
        new file's name. So for a file written by another program and put in place (rename_into)."""
        saves = fixture.saves
        from unittest import mock
        real = saves._renameat2
        folder = os.open(self.tmp, os.O_PATH | os.O_DIRECTORY)
        self.addCleanup(os.close, folder)
        out = os.path.join(self.tmp, "out")

        def failing_put_back(dfd, old, new, flags):
            if flags == saves.RENAME_EXCHANGE:
                if old.encode() != b"aside" and not exchanges:
                    real(folder, "aside", "out", saves.RENAME_EXCHANGE)  # what comes in meanwhile
                exchanges.append(old)
                if len(exchanges) > 1:
                    raise OSError(errno.EIO, os.strerror(errno.EIO), new)
            return real(dfd, old, new, flags)

        def fifo(path):
            os.mkfifo(path, 0o600)
        for kind, make in (("device", fixture.null_device), ("fifo", fifo)):
            for writer in ("write_file", "put"):
                with self.subTest(comes_in=kind, writer=writer):
                    for name in os.listdir(self.tmp):
                        os.unlink(os.path.join(self.tmp, name))
                    saves.write_file(out, b"the owner's", 0o600)
                    make(os.path.join(self.tmp, "aside"))
                    came = os.lstat(os.path.join(self.tmp, "aside")).st_ino
                    owners = os.lstat(out).st_ino
                    exchanges = []
                    with mock.patch.object(saves, "_renameat2", failing_put_back):
                        with self.assertRaises(OSError) as c:
                            if writer == "write_file":
                                saves.write_file(out, b"saved", 0o600)
                            else:
                                with saves.look(out) as place, place.new_file(0o600) as new:
                                    os.write(new.fd, b"saved")
                                    place.put(new)
                    kept = {os.lstat(os.path.join(self.tmp, n)).st_ino: n for n in os.listdir(self.tmp)}
                    self.assertIn(came, kept)
                    self.assertIn(owners, kept)
                    self.assertIn("could not be put back (input/output error): it is at %s" % kept[came],
                                  str(c.exception))
                    self.assertEqual(read(out), "saved")  # the new file stays where the failed put-back left it

    def test_the_readers_outputs(self):
        """The readers of slices, cloud groups and video messages write their outputs as the phone
        saves: after their input was read whole, through the one writer, the owner's alone. Another
        user's link (in a sticky folder, leading to a file of the owner's), another user's file or
        folder is refused in one line, with good input or bad, and is left as it was."""
        from cryptography.hazmat.primitives import padding
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        sys.path.insert(0, os.path.join(TOP, "sim", "media_slice"))
        import cloud_group

        def encrypt(key, iv, data):
            p = padding.PKCS7(128).padder()
            e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
            return e.update(p.update(data) + p.finalize()) + e.finalize()

        def record(kind, ms, payload):
            return struct.pack("<IIQQ", kind, len(payload), ms, ms) + payload
        frame, sound, key, iv = b"\0\0\0\1\x65picture", b"\1\2" * 80, b"k" * 16, b"i" * 16
        inputs = {
            "slice": record(0, 1000, frame),
            "1700000000_0000.media": record(1, 1700000000000, encrypt(key, cloud_group.FIXED_IV, frame)) +
            record(3, 1700000000000, encrypt(key, cloud_group.FIXED_IV, sound)),
            "message": struct.pack("<10I16s", 1, 0, 25, 640, 360, 1, 0, 16, 1, 8000, iv) +
            record(1, 1000, encrypt(key, iv, frame)) + record(3, 1000, encrypt(key, iv, sound)),
            "cut": b"\0" * 30,
        }
        for name, data in inputs.items():
            with open(os.path.join(self.tmp, name), "wb") as f:
                f.write(data)
        slice_reader = os.path.join(TOP, "sim", "media_slice", "slice_reader.py")
        group = os.path.join(TOP, "sim", "media_slice", "cloud_group.py")
        message = os.path.join(TOP, "sim", "cloud", "visitor", "message.py")
        tools = [  # (name, its command line writing to OUT from the input, what it writes there)
            ("slice_reader video", lambda src, out: [slice_reader, "video", out, src], "slice", frame),
            ("cloud_group --video", lambda src, out: [group, "--video", out, key.hex(), src], "1700000000_0000.media",
             frame),
            ("cloud_group --audio", lambda src, out: [group, "--audio", out, key.hex(), src], "1700000000_0000.media",
             sound),
            ("message.py --video", lambda src, out: [message, src, key.decode(), "--video", out], "message", frame),
            ("message.py --audio", lambda src, out: [message, src, key.decode(), "--audio", out], "message", sound),
        ]
        sticky = sticky_folder(self)
        mine = os.path.join(self.tmp, "mine")
        theirs = os.path.join(sticky, "theirs")
        link = os.path.join(sticky, "link")
        their_folder = os.path.join(sticky, "their-folder")
        as_nobody("sh", "-c", "echo theirs > %s && ln -s %s %s && mkdir %s" % (theirs, mine, link, their_folder))
        refusals = [(link, "%s is a link of user %d, not of this user (0) or root" % (link, NOBODY_UID)),
                    (theirs, "%s belongs to user %d, not to this user (0) or root" % (theirs, NOBODY_UID)),
                    (os.path.join(their_folder, "out"), "%s (above %s) belongs to user %d, not to this user (0) or "
                     "root" % (their_folder, os.path.join(their_folder, "out"), NOBODY_UID))]

        def run(argv):
            r = subprocess.run([PY] + argv, capture_output=True, text=True, timeout=60,
                               preexec_fn=lambda: os.umask(0o022))
            return r.returncode, r.stderr
        for tool, argv, src, wrote in tools:
            for given in (src, "cut"):
                for out, words in refusals:
                    with self.subTest(tool=tool, input=given, out=os.path.basename(out)):
                        with open(os.open(mine, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                            f.write("the owner's")
                        status, said = run(argv(os.path.join(self.tmp, given), out))
                        self.assertEqual(status, 2, said)
                        self.assertEqual(len(said.splitlines()), 1, said)
                        self.assertEqual(read(mine), "the owner's")
                        self.assertEqual(read(theirs), "theirs\n")
                        self.assertEqual(os.listdir(their_folder), [])
                        if given != "cut":
                            self.assertIn("%s: %s: nothing is written there; give a path of your own" % (out, words),
                                          said)
            with self.subTest(tool=tool, out="new"):
                out = os.path.join(self.tmp, "new.out")
                status, said = run(argv(os.path.join(self.tmp, src), out))
                self.assertEqual((status, said), (0, ""))
                with open(out, "rb") as f:
                    self.assertEqual((f.read(), mode(out)), (wrote, 0o600))
                os.unlink(out)
        # An option only as it is spelled: --vid is no --video.
        out = os.path.join(self.tmp, "new.out")
        for tool, argv, src in (("cloud_group", lambda src: [group, "--vid", out, key.hex(), src],
                                 "1700000000_0000.media"),
                                ("message.py", lambda src: [message, src, key.decode(), "--vid", out], "message")):
            with self.subTest(tool=tool, option="--vid"):
                status, said = run(argv(os.path.join(self.tmp, src)))
                self.assertEqual(status, 2, said)
                self.assertIn("unrecognized arguments: --vid", said)
                self.assertFalse(os.path.exists(out))

    def test_the_air_maker_writes_through_the_one_writer(self):
        """sim/wifi/air.py make OUT writes its capture (whose frame lengths may spell a password) as
        the readers write theirs: another user's link or file refused in one line, left as it was; a
        new one the owner's alone, read by tshark; a frame it cannot make one line, nothing written."""
        air = os.path.join(TOP, "sim", "wifi", "air.py")
        sticky = sticky_folder(self)
        mine = os.path.join(self.tmp, "mine")
        theirs, link = os.path.join(sticky, "theirs"), os.path.join(sticky, "link")
        with open(os.open(mine, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("the owner's")
        as_nobody("sh", "-c", "echo theirs > %s && ln -s %s %s" % (theirs, mine, link))
        out = os.path.join(self.tmp, "air.pcap")
        for given, words in ((link, "is a link of user %d" % NOBODY_UID), (theirs, "belongs to user %d" % NOBODY_UID),
                             (out, "'1:x' is no frame this makes")):
            with self.subTest(out=os.path.basename(given)):
                argv = [PY, air, "make", given, "--beacon", "home:6", "--data", "1:x" if given == out else "1:100"]
                r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, len(r.stderr.splitlines())), (2, 1), r.stderr)
                self.assertIn(words, r.stderr)
                self.assertEqual((read(mine), read(theirs)), ("the owner's", "theirs\n"))
                self.assertFalse(os.path.exists(out))
        r = subprocess.run([PY, air, "make", out, "--beacon", "home:6", "--data", "1:100:3"], capture_output=True,
                           text=True, timeout=60, preexec_fn=lambda: os.umask(0o022))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(mode(out), 0o600)
        if shutil.which("tshark"):
            t = subprocess.run(["tshark", "-r", out], capture_output=True, text=True, timeout=120)
            self.assertEqual(len(t.stdout.splitlines()), 4, t.stdout + t.stderr)
            self.assertIn('SSID="home"', t.stdout)

    def test_the_bench_tools_look_before_their_run(self):
        """The load drivers' outputs (a console log kept at the end, samples appended all along) are
        looked at as the phone's are, before the gateway or the double starts: another user's link
        (in a sticky folder, to a file of the owner's), another user's file and a folder anyone may
        write are refused in one line, status 2, and nothing is written there. The gateway named is
        a program that fails at once: a driver that started its run first ends otherwise."""
        gateway = os.path.join(self.tmp, "no-gateway")
        with open(os.open(gateway, os.O_WRONLY | os.O_CREAT, 0o700), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        sticky = sticky_folder(self)
        mine, theirs, link = os.path.join(self.tmp, "mine"), os.path.join(sticky, "theirs"), os.path.join(sticky, "link")
        with open(os.open(mine, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("the owner's")
        as_nobody("sh", "-c", "echo theirs > %s && ln -s %s %s" % (theirs, mine, link))
        wide = os.path.join(self.tmp, "wide")
        os.mkdir(wide)
        os.chmod(wide, 0o777)
        refusals = ((link, "is a link of user %d" % NOBODY_UID), (theirs, "belongs to user %d" % NOBODY_UID),
                    (os.path.join(wide, "out"), "other users may write %s (mode 0777" % wide))
        for tool, option in (("phone_viewers.py", "--keep-log"), ("talk_gaps.py", "--keep-log"),
                             ("soak_sessions.py", "--samples"), ("ring_soak.py", "--samples"),
                             ("ring_soak.py", "--keep-log")):
            for out, words in refusals:
                with self.subTest(tool=tool, out=os.path.basename(out)):
                    r = subprocess.run([PY, os.path.join(TOP, "bench", tool), gateway, option, out],
                                       capture_output=True, text=True, timeout=120)
                    self.assertEqual((r.returncode, len(r.stderr.splitlines())), (2, 1), r.stderr)
                    self.assertIn("%s: %s %s: " % (tool, option, out), r.stderr)
                    self.assertIn(words, r.stderr)
                    self.assertEqual((read(mine), read(theirs), os.listdir(wide)), ("the owner's", "theirs\n", []))

    def test_the_store_maker_writes_through_the_one_writer(self):
        """sim/kvs/kvs_file.py write DIR (the docs' example: /tmp/oldstore) writes the store's files,
        its key among them, as the other tools save: another user's folder there, or their link to
        a folder of the owner's, refused in one line, nothing written there or through it, as is JSON
        that makes no store, with no folder made; a new folder the owner's alone with files of
        mode 0600, a link of the owner's in it replaced, not followed, and read back as written."""
        kvs = os.path.join(TOP, "sim", "kvs", "kvs_file.py")
        key = "000102030405060708090a0b0c0d0e0f"
        spec = json.dumps({"version": 2, "key_hex": key, "records": [{"key": "a", "value_hex": "6869"}]})
        sticky = sticky_folder(self)
        mine = os.path.join(self.tmp, "mine")
        os.mkdir(mine, 0o700)
        theirs, link = os.path.join(sticky, "oldstore"), os.path.join(sticky, "link")
        as_nobody("sh", "-c", "mkdir %s && ln -s %s %s" % (theirs, mine, link))

        def write(folder, given=spec):
            r = subprocess.run([PY, kvs, "write", folder], input=given, capture_output=True, text=True, timeout=60,
                               preexec_fn=lambda: os.umask(0o022))
            return r.returncode, r.stderr
        for bad in ("{", '{"records": [{"key": "a"}]}', '{"key_hex": "00"}'):
            with self.subTest(spec=bad):
                status, said = write(os.path.join(sticky, "new"), bad)
                self.assertEqual((status, len(said.splitlines())), (2, 1), said)
                self.assertIn("the JSON on standard input makes no store", said)
                self.assertFalse(os.path.lexists(os.path.join(sticky, "new")))
        for given, words in ((theirs, "belongs to user %d" % NOBODY_UID), (link, "is a link of user %d" % NOBODY_UID)):
            with self.subTest(folder=os.path.basename(given)):
                status, said = write(given)
                self.assertEqual((status, len(said.splitlines())), (2, 1), said)
                self.assertIn(words, said)
                self.assertEqual((os.listdir(theirs), os.listdir(mine)), ([], []))
        store = os.path.join(sticky, "new", "store")
        os.makedirs(store, 0o700)
        os.symlink(os.path.join(mine, "key"), os.path.join(store, "vexo_enckey.db"))
        self.assertEqual(write(store), (0, ""))
        self.assertEqual(os.listdir(mine), [])
        files = {name: os.lstat(os.path.join(store, name)) for name in os.listdir(store)}
        self.assertEqual({name: (stat.S_ISREG(st.st_mode), st.st_mode & 0o777) for name, st in files.items()},
                         {"vexo_user.db": (True, 0o600), "vexo_enckey.db": (True, 0o600)})
        r = subprocess.run([PY, kvs, "read", store, "--key", key], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([(rec["key"], rec["value_hex"]) for rec in json.loads(r.stdout)["records"]], [("a", "6869")])



class PathsAsTheKernelReadsThem(unittest.TestCase):
    """A save goes where the file system leads, or is refused in one line with nothing made: a path
    that ends in "/" (or in "." or "..") names a folder, where no file is saved, whether a folder, a
    file or nothing is there; ".." is the folder above the one the walk reached, also after a link
    of the owner's, relative or absolute, and from the working folder; the folders a look made go
    again when its save saved nothing, by the look's refusal or the tool's (input it cannot read, no
    picture, no double, a failing ffmpeg), but only while they are empty. The one look and writer (owner_saves.look) against a table of
    paths, each save checked against the kernel's own reading of its path; then every tool that
    saves a file at a path the user names, given a folder's path, and a reader given bad input."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gw_modes_paths_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        w = self.tmp
        os.makedirs(os.path.join(w, "real", "sub"))
        os.mkdir(os.path.join(w, "dir"))
        with open(os.path.join(w, "file"), "w") as f:
            f.write("a file")
        os.symlink("real/sub", os.path.join(w, "lnk"))
        os.symlink(os.path.join(w, "real", "sub"), os.path.join(w, "abs"))
        self.before = self.tree()
        here = os.getcwd()
        self.addCleanup(os.chdir, here)

    def tree(self):
        """Every name under the test's folder, and what it is: what a save made or left."""
        found = {}
        for d, dirs, files in os.walk(self.tmp):
            for n in dirs + files:
                path = os.path.join(d, n)
                st = os.lstat(path)
                found[os.path.relpath(path, self.tmp)] = "link" if stat.S_ISLNK(st.st_mode) else \
                    "folder %04o" % (st.st_mode & 0o777) if stat.S_ISDIR(st.st_mode) else "file"
        return found

    def made(self):
        """What is in the test's folder now that was not at the start."""
        now = self.tree()
        return {path: what for path, what in now.items() if self.before.get(path) != what}

    def restore(self):
        for path in sorted(self.made(), key=lambda p: -p.count("/")):
            full = os.path.join(self.tmp, path)
            (os.rmdir if os.path.isdir(full) and not os.path.islink(full) else os.unlink)(full)

    def test_the_look_reads_a_path_as_the_kernel_does(self):
        names_a_folder = "names a folder, not a file"
        rows = [  # (path, working folder, where the file is saved, and the folders made; or the refusal's words)
            ("o/dir/", ".", None, 'a path that ends in / ' + names_a_folder),
            ("dir/", ".", None, "a path that ends in / " + names_a_folder),
            ("file/", ".", None, "a path that ends in / " + names_a_folder),
            ("o/new/.", ".", None, 'a path that ends in "." ' + names_a_folder),
            ("real/sub/..", ".", None, 'a path that ends in ".." ' + names_a_folder),
            ("dir", ".", None, "a folder of this user's is there, which a save never replaces"),
            ("lnk/../y", ".", ("real/y", []), None),
            ("abs/../y", ".", ("real/y", []), None),
            ("lnk/../../y", ".", ("y", []), None),
            ("lnk/./..//new/y", ".", ("real/new/y", ["real/new"]), None),
            ("./real//sub/./y", ".", ("real/sub/y", []), None),
            ("../../y", "real/sub", ("y", []), None),
            ("../../lnk/../y", "lnk", ("real/y", []), None),
            ("new/a/y", ".", ("new/a/y", ["new", "new/a"]), None),
        ]
        for path, cwd, saved, words in rows:
            with self.subTest(path=path, cwd=cwd):
                try:
                    self.save_at(path, cwd, saved, words)
                finally:
                    self.restore()  # also after a row that failed, for the rows after it

    def save_at(self, path, cwd, saved, words):
        """One row: a save at path from the working folder cwd, and what it saved and made there,
        or its refusal and nothing made."""
        saves = fixture.saves
        os.chdir(os.path.join(self.tmp, cwd))
        if words:
            with self.assertRaises(saves.NotReplaced) as c:
                saves.look(path, into=True, hold_name=True).close()
            self.assertEqual(str(c.exception), "%s: %s" % (path, words))
            self.assertEqual(self.made(), {})
            # Nor would the kernel make a file there.
            with self.assertRaises(OSError):
                os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            return
        with saves.look(path, into=True, hold_name=True) as place:
            self.assertEqual(place.write(b"saved"), os.path.join(self.tmp, saved[0]))
        at, folders = saved
        self.assertEqual(self.made(), dict({at: "file"}, **{d: "folder 0700" for d in folders}))
        self.assertEqual(os.stat(path).st_ino, os.stat(os.path.join(self.tmp, at)).st_ino)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"saved")

    def test_what_a_look_made_goes_when_nothing_is_saved(self):
        """A look that made folders and then saved nothing (the tool refused its input, or ended)
        takes back the empty ones it made, never one that something went into meanwhile, nor any
        folder that was there."""
        saves = fixture.saves
        os.chdir(self.tmp)
        saves.look("new/a/b/y", into=True).close()
        self.assertEqual(self.made(), {})
        place = saves.look("new/a/y", into=True)
        with open("new/kept", "w") as f:
            f.write("the owner's")
        place.close()
        self.assertEqual(self.made(), {"new": "folder 0700", "new/kept": "file"})
        self.restore()
        # A program's end takes back what its saves' looks made and nothing was saved at.
        code = ("import sys\nsys.path.insert(0, %r)\nimport owner_saves\nkept = owner_saves.look('new/a/y')\n"
                "saved = owner_saves.look('new/b/y')\nsaved.write(b'saved')\n" % os.path.join(TOP, "sim", "files"))
        r = subprocess.run([PY, "-c", code], capture_output=True, text=True, timeout=60, cwd=self.tmp)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.made(), {"new": "folder 0700", "new/b": "folder 0700", "new/b/y": "file"})
        self.restore()
        # A folder looked at to save files in (--out DIR) too, when the tool asks it to.
        saves.look_folder("new/a", take_back=True).close()
        self.assertEqual(self.made(), {})
        with saves.look_folder("new/a", take_back=True) as folder:
            folder.write("y", b"saved")
        with saves.look_folder("new/b", take_back=True):
            with open("new/kept", "w") as f:
                f.write("the owner's")
        self.assertEqual(self.made(), {"new": "folder 0700", "new/a": "folder 0700", "new/a/y": "file",
                                       "new/kept": "file"})

    def test_a_tool_that_saved_nothing_takes_back_its_folders(self):
        """The tools that save into a folder leave none their look made when nothing came to save:
        notifications that saw no picture (its time up, or a Ctrl-C), notifications and cloud-record
        fetch refused (no double, no group), and board scene whose ffmpeg fails. The folders named
        by --out, the phone's own R.run/phone and the root with its dev/ all go again."""
        phone, board = os.path.join(TOP, "scripts", "phone"), os.path.join(TOP, "scripts", "board")
        run = fixture.GatewayRun("/nonexistent", "gw_modes_nothing_")  # its double alone: no picture comes
        self.addCleanup(run.close)
        elsewhere = tempfile.mkdtemp(prefix="gw_modes_nothing_")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        ffmpeg = os.path.join(elsewhere, "bin", "ffmpeg")  # as one that cannot read the footage
        os.mkdir(os.path.dirname(ffmpeg))
        with open(os.open(ffmpeg, os.O_WRONLY | os.O_CREAT, 0o700), "w") as f:
            f.write("#!/bin/sh\necho 'vtest.avi: Invalid data found when processing input' >&2\nexit 1\n")
        env = dict(os.environ, GW_ROOT=os.path.join(self.tmp, "t", "root"),
                   GW_RUN_STATE=os.path.join(elsewhere, "no-double"), GW_RUN_LAB=os.path.join(elsewhere, "no-lab"))
        for k in ("GW_PHONE_DEBUG", "GW_BOARD_DEBUG", "GW_RUN_PHONE"):
            env.pop(k, None)
        double = {"GW_RUN_STATE": run.cloud}
        new = "t/brand/new/"
        rows = [  # (command line, its environment, its exit status, a word of its one line, a Ctrl-C once it watches)
            ([phone, "notifications", "--out", new, "--timeout", "2"], double, 0, None, False),
            ([phone, "notifications", "--out", new], double, 130, None, True),
            ([phone, "notifications", "--timeout", "2"], {}, 1, "no cloud double", False),
            ([phone, "cloud-record", "fetch"], {}, 1, "no cloud double", False),
            ([phone, "cloud-record", "fetch", "--out", new], double, 1, "no group with slices", False),
            ([board, "scene", "people", "1"], {"PATH": os.path.dirname(ffmpeg) + ":" + os.environ["PATH"]}, 1,
             "ffmpeg could not make the scene: vtest.avi: Invalid data", False),
        ]
        for argv, extra, status, words, interrupt in rows:
            with self.subTest(cmd=" ".join(os.path.basename(w) for w in argv[:4]), interrupt=interrupt):
                p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=self.tmp,
                                     env=dict(env, **extra), stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                try:
                    said = ""
                    if interrupt:
                        said = p.stderr.readline()
                        self.assertIn("watching notifications", said)
                        p.send_signal(signal.SIGINT)
                    out, err = p.communicate(timeout=120)
                    said += err
                    self.assertEqual(p.returncode, status, out + said)
                    if words:
                        self.assertEqual(len(said.splitlines()), 1, said)
                        self.assertIn(words, said)
                    self.assertEqual(self.made(), {})
                finally:
                    self.restore()  # also after a row that failed, for the rows after it

    def test_a_name_that_cannot_be_held_keeps_nothing_open(self):
        """The look at a missing name in a folder others may write holds it with an empty file; one
        it cannot make (a full disk, here made to fail) fails the look with nothing left open or
        made."""
        from unittest import mock
        saves = fixture.saves
        sticky = os.path.join(self.tmp, "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        self.before = self.tree()
        real_open = os.open

        def full(path, flags, *rest, **kw):
            if flags & os.O_CREAT:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
            return real_open(path, flags, *rest, **kw)
        fds = set(os.listdir("/proc/self/fd"))
        with mock.patch.object(os, "open", full), self.assertRaises(OSError) as c:
            saves.look(os.path.join(sticky, "y"), into=True, hold_name=True)
        self.assertEqual(c.exception.errno, errno.ENOSPC)
        self.assertEqual(set(os.listdir("/proc/self/fd")), fds)
        self.assertEqual(self.made(), {})

    def test_a_signal_as_the_look_ends_reaches_the_programs_handlers(self):
        """The look holds Ctrl-C, SIGTERM and SIGHUP while it makes folders, then puts the program's
        handlers back: a Ctrl-C that comes once its own handler is back raises there, before the
        others are; a SIGTERM and a SIGHUP after it still reach the program's handler and the
        default action (the program goes on after the Ctrl-C, as a tool that catches it does)."""
        code = ("import os, signal, sys\nsys.path.insert(0, %r)\nimport owner_saves\n"
                "signal.signal(signal.SIGTERM, lambda n, f: print('SIGTERM handled', flush=True))\n"
                "real = signal.signal\n"
                "def put_back(sig, handler):\n"
                "    old = real(sig, handler)\n"
                "    if handler is signal.default_int_handler:\n"
                "        os.kill(os.getpid(), signal.SIGINT)  # comes as the look puts the handlers back\n"
                "    return old\n"
                "signal.signal = put_back\n"
                "try:\n    owner_saves.look('y').close()\nexcept KeyboardInterrupt:\n"
                "    print('interrupted', flush=True)\n"
                "signal.signal = real\n"
                "os.kill(os.getpid(), signal.SIGTERM)\nos.kill(os.getpid(), signal.SIGHUP)\n"
                "print('SIGHUP ignored', flush=True)\n" % os.path.join(TOP, "sim", "files"))
        r = subprocess.run([PY, "-c", code], capture_output=True, text=True, timeout=60, cwd=self.tmp)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (-signal.SIGHUP, "interrupted\nSIGTERM handled\n", ""))
        self.assertEqual(self.made(), {})

    def test_each_tool_refuses_a_folders_path_and_makes_nothing(self):
        frame = b"\0\0\0\1\x65picture"
        with open(os.path.join(self.tmp, "slice"), "wb") as f:
            f.write(struct.pack("<IIQQ", 0, len(frame), 1000, 1000) + frame)
        with open(os.path.join(self.tmp, "bad.media"), "wb") as f:
            f.write(b"\0" * 30)
        with open(os.path.join(self.tmp, "ch1.bin"), "wb") as f:
            f.write(b"")
        self.before = self.tree()
        phone = os.path.join(TOP, "scripts", "phone")
        keys = ["--lines", "--dev", "vdev0", "--local-key", "0123456789abcdef", "--p2p-password", "ad000000"]
        out = "t/new/out/"
        tools = [  # (the tool's command line, what is refused)
            ([PY, os.path.join(TOP, "sim", "wifi", "air.py"), "make", out, "--beacon", "home:6"], out),
            ([PY, os.path.join(TOP, "sim", "media_slice", "slice_reader.py"), "video", out, "slice"], out),
            ([PY, os.path.join(TOP, "sim", "phone", "p2p_transfer.py"), "video", "ch1.bin", out], "OUT " + out),
            # Any program stands for the gateway: the output is looked at before it would start.
            ([PY, os.path.join(TOP, "bench", "talk_gaps.py"), PY, "--keep-log", out], "--keep-log " + out),
            ([phone, "live", "--secs", "1", "--out", out], "--out " + out),
            ([phone, "live", "--secs", "1", "--audio", out], "--audio " + out),
            ([phone, "playback", "--out", out], "--out " + out),
            ([phone, "download", "--out", out], "--out " + out),
            ([phone, "view", "--av", "--audio-out", out] + keys, "--audio-out " + out),
            ([phone, "browser", "--browser-log", out] + keys, "--browser-log " + out),
            ([phone, "provision", "smart", "ez", "--ssid", "home", "-o", out], "-o " + out),
        ]
        env = dict(os.environ, GW_ROOT=os.path.join(self.tmp, "t", "root"), GW_RUN_STATE=os.path.join(self.tmp, "t"),
                   GW_RUN_LAB=os.path.join(self.tmp, "t"))
        for argv, refused in tools:
            with self.subTest(tool=" ".join(os.path.basename(w) for w in argv[:3])):
                r = subprocess.run(argv, capture_output=True, text=True, timeout=120, cwd=self.tmp, env=env,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual((r.returncode, len(r.stderr.splitlines())), (2, 1), r.stdout + r.stderr)
                self.assertIn("%s: a path that ends in / names a folder, not a file" % refused, r.stderr)
                self.assertEqual(self.made(), {})
        # Input a reader cannot read leaves nothing of its output's way either.
        r = subprocess.run([PY, os.path.join(TOP, "sim", "media_slice", "slice_reader.py"), "video",
                            "t/new/sub/out.h264", "bad.media"], capture_output=True, text=True, timeout=60,
                           cwd=self.tmp)
        self.assertEqual((r.returncode, len(r.stderr.splitlines())), (2, 1), r.stderr)
        self.assertEqual(self.made(), {})
        # And a save after a link's ".." goes where the link led.
        r = subprocess.run([PY, os.path.join(TOP, "sim", "wifi", "air.py"), "make", "lnk/../y.pcap", "--beacon",
                            "home:6"], capture_output=True, text=True, timeout=60, cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.made(), {"real/y.pcap": "file"})


class SavesMadeDurable(unittest.TestCase):
    """A save survives a power cut whole, or the file that was there does: the new file is synced
    before it is renamed into place, and its folder after (each way into place: a file written
    whole, onto nothing and onto the owner's file; one another program wrote, put or renamed in); a
    log a session appends to has its new name synced at once and what it holds at its last close."""

    def test_synced_before_and_after_the_rename(self):
        from unittest import mock
        saves = fixture.saves
        d = tempfile.mkdtemp(prefix="gw_modes_sync_")
        self.addCleanup(shutil.rmtree, d, True)
        folder = os.stat(d).st_ino
        events = []
        real_fsync, real_rename = os.fsync, saves._renameat2

        def fsync(fd):
            st = os.fstat(fd)
            events.append(("synced", "folder" if stat.S_ISDIR(st.st_mode) else "file", st.st_ino))
            return real_fsync(fd)

        def renameat2(dfd, old, new, flags):
            events.append(("renamed", os.stat(old, dir_fd=dfd, follow_symlinks=False).st_ino))
            return real_rename(dfd, old, new, flags)

        out = os.path.join(d, "out")

        def look_and_write():
            with saves.look(out) as place:
                place.write(b"saved")
            return os.stat(out).st_ino

        def write_file():
            saves.write_file(out, b"again", 0o600)
            return os.stat(out).st_ino

        def put():
            with saves.look(out) as place, place.new_file(0o600) as new:
                os.write(new.fd, b"put")
                place.put(new)
                return os.fstat(new.fd).st_ino

        def rename_into():
            new = os.path.join(d, ".other.tmp")
            with open(new, "wb") as f:
                f.write(b"written by another program")
            ino = os.stat(new).st_ino
            saves.rename_into(new, out)
            return ino
        ways = [("look, onto nothing", look_and_write), ("write_file, onto the owner's file", write_file),
                ("put", put), ("rename_into", rename_into)]  # each saves at out: the new file's inode
        with mock.patch.object(os, "fsync", fsync), mock.patch.object(saves, "_renameat2", renameat2):
            for way, save in ways:
                with self.subTest(way=way):
                    del events[:]
                    ino = save()
                    self.assertEqual(events, [("synced", "file", ino), ("renamed", ino), ("synced", "folder", folder)])
            with self.subTest(way="open_append, then sync_close"):
                del events[:]
                with saves.look(os.path.join(d, "log")) as place:
                    fd = place.open_append()
                log = os.fstat(fd).st_ino
                self.assertEqual(events, [("synced", "folder", folder)])
                os.write(fd, b"a line\n")
                saves.sync_close(fd)
                self.assertEqual(events, [("synced", "folder", folder), ("synced", "file", log)])


# Another local user racing a save: in a sticky folder, a link at a name is made and removed about
# every millisecond, leading where the first line of standard input says (each line after it moves
# it elsewhere, answered "moved"); once standard input closes it prints how many links it made.
RACER = r"""
import os, select, sys, time
link, made = sys.argv[1], 0
target = sys.stdin.readline().strip()
print("racing", flush=True)
while True:
    if select.select([sys.stdin], [], [], 0)[0]:
        line = sys.stdin.readline()
        if not line:
            break
        target = line.strip()
        print("moved", flush=True)
    try:
        os.symlink(target, link)
        made += 1
    except OSError:
        pass
    time.sleep(0.0005)
    try:
        os.unlink(link)
    except OSError:
        pass
    time.sleep(0.0005)
print(made, flush=True)
"""


@unittest.skipUnless(AS_ROOT, "another user racing needs root")
class SavesWhileAnotherRaces(unittest.TestCase):
    """A save writes into the very folder it looked at. Another user (nobody) makes and removes a
    link every millisecond where a save's missing folder is to be (in a sticky folder, as /tmp),
    leading to a folder of root's that holds root's own file of the save's name, or to that user's
    own folder: whether the save looks while the link is there (refused in one line, status 2) or
    not (the folder made the owner's alone, and held), nothing is written into either folder nor
    through the link, and root's file stays as it was. A session's save (looked at before the
    session, written after a wait) and a one-shot tool's save (a reader's), 200 tries each."""

    TRIES = 100  # for each of the two places the link leads to

    def setUp(self):
        self.sticky = sticky_folder(self)
        self.roots = os.path.join(self.sticky, "roots")  # root's folder, with root's file "out"
        os.mkdir(self.roots, 0o700)
        self.kept = os.path.join(self.roots, "out")
        with open(os.open(self.kept, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("root's own")
        self.kept_ino = os.stat(self.kept).st_ino
        self.theirs = os.path.join(self.sticky, "theirs")
        as_nobody("mkdir", "-m", "0755", self.theirs)
        self.racedir = os.path.join(self.sticky, "racedir")
        self.out = os.path.join(self.racedir, "out")
        self.racer = subprocess.Popen(NOBODY + [PY, "-c", RACER, self.racedir], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, cwd="/")
        self.addCleanup(lambda: self.racer.poll() is None and (self.racer.kill(), self.racer.wait()))

    def race(self, target):
        """The racer's link leads to target from now on."""
        self.racer.stdin.write(target + "\n")
        self.racer.stdin.flush()
        self.assertIn(self.racer.stdout.readline(), ("racing\n", "moved\n"))

    def links_made(self):
        return int(self.racer.communicate("", timeout=60)[0].split()[-1])

    def after_try(self, n, refusal, data):
        """What holds after each try: refused because the link was there when the save looked
        (refusal: the line), or saved into a folder of the owner's alone, made by the save; nothing
        in root's folder but its file as it was, nothing in the other user's folder."""
        where = "try %d" % n
        self.assertEqual(os.listdir(self.theirs), [], where)
        self.assertEqual(os.listdir(self.roots), ["out"], where)
        self.assertEqual((read(self.kept), os.stat(self.kept).st_ino), ("root's own", self.kept_ino), where)
        if refusal is not None:
            self.assertIn("%s (above %s) is a link of user %d, not of this user (0) or root"
                          % (self.racedir, self.out, NOBODY_UID), refusal, where)
            return 0
        st = os.lstat(self.racedir)
        self.assertTrue(stat.S_ISDIR(st.st_mode), where)
        self.assertEqual((st.st_uid, st.st_mode & 0o777, os.listdir(self.racedir)), (0, 0o700, ["out"]), where)
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), data, where)
        shutil.rmtree(self.racedir)  # for the next try: the racer's name again
        return 1

    def test_a_session_save(self):
        """phone_cli's save of a session (live, playback, download, view, smart provisioning,
        cloud-record fetch): looked at before the session, written after it; a wait stands in for
        the session."""
        sys.path.insert(0, os.path.join(TOP, "sim", "phone"))
        import phone_cli
        saved = 0
        for target in (self.roots, self.theirs):
            self.race(target)
            for n in range(self.TRIES):
                data = b"recording %d" % n
                try:
                    place = phone_cli.output_path(self.out, "--out")
                except phone_cli.Failure as e:
                    self.assertEqual(e.status, 2)
                    saved += self.after_try(n, str(e), data)
                    continue
                time.sleep(0.003)
                phone_cli.save_output(place, data, "the video")
                saved += self.after_try(n, None, data)
        self.assertGreater(self.links_made(), 0)
        self.assertGreater(saved, 0)

    def test_a_name_taken_during_the_session(self):
        """--out straight into the sticky folder: the look holds the missing name (an empty file of
        the owner's alone), so another user who puts a link there during the session (to root's
        file) or a file of their own cannot, and the save at its end goes there. A command that
        ends without saving leaves no empty file behind."""
        sys.path.insert(0, os.path.join(TOP, "sim", "phone"))
        import phone_cli
        out = os.path.join(self.sticky, "door.h264")
        place = phone_cli.output_path(out, "--out")
        for argv in (["ln", "-s", self.kept, out], ["sh", "-c", "echo theirs > %s" % out]):
            r = subprocess.run(NOBODY + argv, capture_output=True, text=True, cwd="/", timeout=60)
            self.assertNotEqual(r.returncode, 0, argv)
        phone_cli.save_output(place, b"the recording", "the video")
        st = os.lstat(out)
        self.assertEqual((stat.S_ISREG(st.st_mode), st.st_uid, st.st_mode & 0o777), (True, 0, 0o600))
        self.assertEqual((read(out), read(self.kept)), ("the recording", "root's own"))
        unsaved = os.path.join(self.sticky, "unsaved.h264")
        p = subprocess.Popen([PY, "-c", "import sys\nsys.path.insert(0, %r)\nimport phone_cli\n"
                              "phone_cli.output_path(%r, '--out')\nprint('looked', flush=True)\nsys.stdin.read()\n"
                              "sys.exit(1)\n" % (os.path.join(TOP, "sim", "phone"), unsaved)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        self.assertEqual(p.stdout.readline(), "looked\n")
        self.assertEqual(os.path.getsize(unsaved), 0)
        p.communicate("", timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertFalse(os.path.lexists(unsaved))

    def test_a_one_shot_save(self):
        """A reader tool's save (slice_reader video OUT SLICE), as air.py make, cloud_group and
        message.py save."""
        frame = b"\0\0\0\1\x65picture"
        src = os.path.join(self.sticky, "slice")
        with open(src, "wb") as f:
            f.write(struct.pack("<IIQQ", 0, len(frame), 1000, 1000) + frame)
        reader = os.path.join(TOP, "sim", "media_slice", "slice_reader.py")
        saved = 0
        for target in (self.roots, self.theirs):
            self.race(target)
            for n in range(self.TRIES):
                r = subprocess.run([PY, reader, "video", self.out, src], capture_output=True, text=True,
                                   timeout=60)
                if r.returncode == 0:
                    self.assertEqual(r.stderr, "")
                    saved += self.after_try(n, None, frame)
                else:
                    self.assertEqual((r.returncode, len(r.stderr.splitlines())), (2, 1), r.stderr)
                    saved += self.after_try(n, r.stderr, frame)
        self.assertGreater(self.links_made(), 0)
        self.assertGreater(saved, 0)


@unittest.skipUnless(AS_ROOT, "trying as another user needs root")
class SecretToTheOwnersPortsOnly(unittest.TestCase):
    """While a double or a gateway is down, another local user may take its ports. Each of the
    owner's tools that sends a secret there (the double's control header, the broker's password,
    the gateway's LAN frames: a binding token) sends it only to a socket of the owner's or root's:
    driven as they are used, against a listener of nobody's, each refuses, naming the holder, and
    that listener gets no byte, whoever calls the check and however the tool connects."""

    def catcher(self):
        """A listener of nobody's on a loopback port: (its port, a queue of its "got N" lines, one
        for each connection it took)."""
        import queue
        p = subprocess.Popen(NOBODY + [PY, "-c", fixture.CATCHER], stdout=subprocess.PIPE, text=True, cwd="/")
        self.addCleanup(lambda: (p.kill(), p.wait()))
        said = p.stdout.readline().split()
        self.assertEqual(said[:1], ["listening"])
        lines = queue.Queue()

        def read():
            with p.stdout:
                for line in p.stdout:
                    lines.put(line.strip())
        threading.Thread(target=read, daemon=True).start()
        return int(said[1]), lines

    def test_nothing_goes_to_another_users_port(self):
        for path in (("sim", "phone"), ("sim", "cloud", "mqtt")):
            sys.path.insert(0, os.path.join(TOP, *path))
        import cloud_client
        import cloud_link
        import device_conf
        import lan_client
        import lan_frame
        import rtc_signal
        d = tempfile.mkdtemp(prefix="gw_modes_held_")
        self.addCleanup(shutil.rmtree, d, True)
        secret = fixture.control.make_secret(d)
        dev, key, token = "vdevheld", "0123456789abcdef", "AYheld12345678"

        def link_command(port):
            cloud_link.Link({"ctl_port": port, "dir": d}, dev, key).command({"148": True})

        def link_watch(port):
            link = cloud_link.Link({"ctl_port": 1, "mqtt_port": port, "dir": d}, dev, key)
            try:
                link.watch(lambda item: None)
            finally:
                link.stop()

        def signaling(port):
            t = rtc_signal.MqttTransport(port, dev, key, secret)
            t.c.loop_stop()  # reached only when the login went

        def tell_double(port):
            fixture.saves.write_private(os.path.join(d, "double.json"), json.dumps({"ctl_port": port, "dir": d}))
            device_conf.tell_double(d, "vexoheld", "k" * 32)

        def lan_bind(port):
            c = lan_client.LanClient("127.0.0.1", port, key.encode(), dev_id=dev)
            try:
                c.request(lan_frame.BIND, {"token": token})
            finally:
                c.close()

        callers = [("the phone's cloud link: a command", link_command), ("the phone's cloud link: watch", link_watch),
                   ("the phone's signaling", signaling), ("the run telling its double a device", tell_double),
                   ("the phone's LAN client", lan_bind)]
        for name, call in callers:
            with self.subTest(caller=name):
                port, got = self.catcher()
                try:
                    call(port)
                    refused = "nothing refused"
                except Exception as e:  # noqa: BLE001 - each tool's own kind of failure, its words looked at
                    refused = str(e)
                self.assertEqual(got.get(timeout=30), "got 0")
                self.assertIn("127.0.0.1:%d is held by user nobody (uid %d), not by you or root" % (port, NOBODY_UID),
                              refused)
        # The double's own client of its broker connects in the background, and tries again.
        with self.subTest(caller="the double's cloud client"):
            port, got = self.catcher()
            client = cloud_client.CloudClient(port, secret)
            try:
                self.assertEqual(got.get(timeout=30), "got 0")
            finally:
                client.stop()

    def test_each_access_point_copy_after_a_look_that_passes(self):
        """provision ap's datagrams spell the binding token and the router's password under a
        published key. Each copy goes only after the kernel's look-up showed the owner's socket at
        the port: where the look-up cannot be made (a sandbox that refuses netlink sockets, made so
        here for the test's own process), nothing goes, not even to a listener of nobody's, and a
        look that fails after the first copy ends the copies there."""
        from unittest import mock
        sys.path.insert(0, os.path.join(TOP, "sim", "phone"))
        import ap_provision
        catcher = ("import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                   "s.bind(('127.0.0.1', 0))\nprint(s.getsockname()[1], flush=True)\nn = 0\n"
                   "while s.recv(4096) != b'end':\n    n += 1\nprint('got %d' % n, flush=True)\n")
        real = socket.socket
        sent = []

        def sandbox(refuse_from):
            """socket.socket of a process whose netlink sockets are refused once refuse_from(number
            of datagrams sent) says so."""
            class Socket(real):
                def __init__(self, family=-1, type=-1, proto=-1, fileno=None):
                    if family == socket.AF_NETLINK and refuse_from(len(sent)):
                        raise PermissionError(errno.EPERM, os.strerror(errno.EPERM))
                    super().__init__(family, type, proto, fileno)

                def send(self, data, *flags):
                    sent.append(data)
                    return super().send(data, *flags)
            return mock.patch.object(socket, "socket", Socket)
        with self.subTest(held_by="nobody", look="never made"):
            p = subprocess.Popen(NOBODY + [PY, "-c", catcher], stdout=subprocess.PIPE, text=True, cwd="/")
            self.addCleanup(lambda: (p.kill(), p.wait()))
            port = int(p.stdout.readline())
            with sandbox(lambda n: True), self.assertRaises(ConnectionRefusedError) as c:
                ap_provision.send("127.0.0.1", port, b"token and password")
            self.assertIn("who holds 127.0.0.1:%d cannot be looked at here (the socket look-up fails: operation not "
                          "permitted): nothing was sent to it" % port, str(c.exception))
            with real(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(b"end", ("127.0.0.1", port))
            self.assertEqual(p.stdout.readline(), "got 0\n")
        with self.subTest(held_by="the owner", look="made before the first copy only"):
            mine = real(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(mine.close)
            mine.bind(("127.0.0.1", 0))
            del sent[:]
            with sandbox(lambda n: n > 0):
                ap_provision.send("127.0.0.1", mine.getsockname()[1], b"token and password")
            mine.setblocking(False)
            got = []
            with contextlib.suppress(BlockingIOError):
                while True:
                    got.append(mine.recv(4096))
            self.assertEqual(got, [b"token and password"])


if __name__ == "__main__":
    unittest.main()
