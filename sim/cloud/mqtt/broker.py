"""A real mosquitto broker on free loopback ports: a plain and a TLS listener, one user per
activated device (client id = user = devId, password = hex of MD5(secKey) bytes 4..11) with
an ACL on its own topics, and a "cloud" user that may read and write everything, whose password
is the double's secret (sim/cloud/control.py), never a fixed one: every local user reaches the
broker's loopback ports."""
import hashlib
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "files"))
import owner_saves  # noqa: E402

# The broker gets SIGKILL when the thread that started it ends (the kernel's parent-death signal
# follows the thread, not the process): it ends with the double, even one killed with SIGKILL. Not
# SIGTERM: a broker stopped with its double (SIGSTOP to the whole group, Ctrl-Z) would keep that
# pending and hold its ports, with the gateway's connections hanging in its backlog; it keeps
# nothing on disk to lose. A double that ends by itself stops it with SIGTERM first.
# setpriv sets the signal and then runs mosquitto, so nothing runs in the forked child before exec.
BROKER_ARGV = ["setpriv", "--pdeathsig", "KILL", "--", "mosquitto", "-c"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def device_password(sec_key):
    return hashlib.md5(sec_key.encode()).hexdigest()[8:24]


class Spawner:
    """Starts processes from one thread that lives as long as this process, whatever thread asks
    (the broker is started again from the control port's request threads, which end with their
    request and would take a broker they started with them)."""

    def __init__(self):
        self.jobs = queue.Queue()
        threading.Thread(target=self._run, name="broker-spawner", daemon=True).start()

    def _run(self):
        while True:
            argv, kwargs, out, done = self.jobs.get()
            try:
                out.append(subprocess.Popen(argv, **kwargs))
            except OSError as e:
                out.append(e)
            done.set()

    def popen(self, argv, **kwargs):
        out, done = [], threading.Event()
        self.jobs.put((argv, kwargs, out, done))
        done.wait()
        if isinstance(out[0], OSError):
            raise out[0]
        return out[0]


SPAWNER = None
SPAWNER_LOCK = threading.Lock()


def spawn(argv, **kwargs):
    global SPAWNER
    with SPAWNER_LOCK:
        if SPAWNER is None:
            SPAWNER = Spawner()
    return SPAWNER.popen(argv, **kwargs)


def conf_path(workdir):
    return os.path.join(os.path.abspath(workdir), "mosquitto.conf")


def left_brokers(workdir):
    """Pids of this user's mosquitto processes that run on the configuration in workdir: brokers
    an earlier double of the folder left running (one killed before it could stop its broker)."""
    try:
        own = os.stat(conf_path(workdir))
    except OSError:
        return []
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            if os.stat("/proc/" + entry).st_uid != os.getuid():
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
            if len(argv) != 3 or os.path.basename(argv[0]) != "mosquitto" or argv[1] != "-c":
                continue
            conf = os.path.join(os.readlink("/proc/%s/cwd" % entry), argv[2])
            if os.path.samestat(os.stat(conf), own):
                found.append(int(entry))
        except (OSError, ValueError):
            continue  # gone meanwhile, or not ours to look at
    return found


def stop_left_brokers(workdir):
    """Stops the brokers an earlier double of this folder left running (SIGTERM, then SIGKILL after
    5 s); the pids it stopped. Only for a folder the caller holds: its double is gone."""
    pids = left_brokers(workdir)
    for sig, seconds in ((signal.SIGTERM, 5), (signal.SIGKILL, 2)):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and set(pids) & set(left_brokers(workdir)):
            time.sleep(0.05)
        if not set(pids) & set(left_brokers(workdir)):
            break
    return pids


class Broker:
    def __init__(self, workdir, cert=None, key=None, cafile=None, cloud_password=None, port=0, tls_port=0):
        if not cloud_password:
            raise ValueError("the broker's cloud user needs a password (the double's secret)")
        # Inside the double's folder, which says whether others may enter; checked as it is
        # (owner_saves.own_folder): mosquitto and mosquitto_passwd open the files here by path (pw, acl,
        # the log), which is safe once no other user can change a folder on the way, or put a link
        # here. The files this class writes are made afresh and renamed into place, so a link found
        # here is replaced, never written through.
        self.dir, _ = owner_saves.own_folder(workdir)
        self.port = port or free_port()
        self.tls_port = (tls_port or free_port()) if cert else None
        self.chosen = not port and not (cert and tls_port)  # its own free ports: others may do on a retry
        self.cert, self.key, self.cafile = cert, key, cafile
        self.cloud_password = cloud_password
        self.devices = {}  # devId -> password
        self.proc = None
        # One writer at a time, of the files and of what they are made from (self.devices), and
        # the reload that follows: two activations at once would share the files, and a list of
        # devices changed while it is written out is a broken write.
        self.writing = threading.Lock()
        # Held while it starts, which looks for its own start in its log: not renamed meanwhile
        # (broker_log.py).
        self.log_lock = threading.Lock()
        self._write()

    def _write(self):
        with self.writing:
            self._write_files()

    def _write_files(self):
        pw = os.path.join(self.dir, "pw")
        acl = os.path.join(self.dir, "acl")
        # The passwords: never handed over on a command line (anyone's ps shows it), but written in
        # the clear to a new file of the owner's alone and hashed there by mosquitto_passwd, which
        # keeps the mode, then renamed into place: mosquitto, reading pw at a start or a reload,
        # finds hashes only (a password in the clear it drops, and refuses that user). It copies
        # the file to pw.plain.tmp first, created under its umask: 077, given to that child alone
        # (this process's threads create files meanwhile).
        plain = pw + ".plain"
        owner_saves.write_private(plain, "".join("%s:%s\n" % (user, p) for user, p in
                                             [("cloud", self.cloud_password)] + list(self.devices.items())))
        subprocess.run(["mosquitto_passwd", "-U", plain], check=True, umask=0o077)
        owner_saves.rename_into(plain, pw)
        # The ACL and the configuration are replaced whole: mosquitto, reloading on a SIGHUP, reads
        # the old file or the new one, never half of one.
        text = []
        for dev in self.devices:
            text.append("user %s\n" % dev)
            for t in ("smart/device/in/%s", "/av/d/%s", "d/w/%s", "d/m/i/%s"):
                text.append("topic read " + t % dev + "\n")
            for t in ("smart/device/out/%s", "log/+/%s", "/av/moto/+/d/%s", "d/m/o/%s"):
                text.append("topic write " + t % dev + "\n")
            text.append("\n")
        text.append("user cloud\ntopic readwrite #\n")
        owner_saves.write_file(acl, "".join(text), 0o644)
        conf = ["user root\nper_listener_settings false\nallow_anonymous false\n",
                "password_file %s\nacl_file %s\n" % (pw, acl),
                "persistence false\nlog_dest file %s\nlog_type all\n" % os.path.join(self.dir, "mosquitto.log"),
                # Each message leaves at once, as a cloud broker relaying signaling sends it: without
                # this a message written right after another waits for the peer's delayed ACK (40 ms).
                "set_tcp_nodelay true\n",
                "listener %d 127.0.0.1\n" % self.port]
        if self.tls_port:
            conf.append("listener %d 127.0.0.1\ncertfile %s\nkeyfile %s\n" % (self.tls_port, self.cert, self.key))
            if self.cafile:
                conf.append("cafile %s\n" % self.cafile)
        owner_saves.write_file(conf_path(self.dir), "".join(conf), 0o644)

    def add_device(self, dev_id, sec_key):
        with self.writing:
            self.devices[dev_id] = device_password(sec_key)
            self._write_files()
            # Within the lock: the files mosquitto reloads are the ones just written, whole.
            proc = self.proc
            if proc:
                proc.send_signal(signal.SIGHUP)  # mosquitto reloads users and ACLs
        if proc:
            time.sleep(0.2)

    def start(self):
        with self.log_lock:
            self._start_on_ports()

    def _start_on_ports(self):
        for attempt in range(3):
            try:
                self._start()
                self.chosen = False  # clients know these ports now: a restart keeps them
                return
            except RuntimeError:
                if not self.chosen or attempt == 2:
                    raise
            self.port = free_port()
            self.tls_port = free_port() if self.tls_port else None
            self._write()

    def _start(self):
        # Ready once mosquitto says it runs, which it does after binding every listener: a port
        # that answers may be another process's (taken after it was chosen), and mosquitto opens
        # its listeners one by one, exiting at the first it cannot bind.
        runs = self.log().count(" running\n")
        self.proc = spawn(BROKER_ARGV + [conf_path(self.dir)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline and self.proc.poll() is None:
            if self.log().count(" running\n") > runs:
                return
            time.sleep(0.05)
        why = self.log().strip().splitlines()[-1:] or ["no log"]
        self.stop()
        raise RuntimeError("mosquitto did not start on ports %s, %s: %s" % (self.port, self.tls_port, why[0]))

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
            self.proc = None

    def log(self):
        try:
            with open(os.path.join(self.dir, "mosquitto.log")) as f:
                return f.read()
        except OSError:
            return ""
