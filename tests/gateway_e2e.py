"""A gateway binary beside the cloud double, for the system tests written in Python: the double on
free loopback ports, the gateway on a temporary device root, its board's control socket, and
provisioning up to MQTT online. With a lab name, the gateway runs in the network lab
(sim/net/netlab.py) as scripts/run runs it as root: the double's ports forwarded into the lab's
router, the double under the name "cloud.test"."""
import json
import os
import shutil
import random
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVICE = "vexo5a21c7d9e04b3f68:Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N"
# The first binding token of a run's double; it takes each token once, and writes the next to the
# token file (binding_token reads it).
TOKEN = "AYdoorbell1234"
FAULTS = ("AddressSanitizer", "runtime error", "ThreadSanitizer", "double free")
NETLAB = os.path.join(TOP, "sim", "net", "netlab.py")
LAB_CLOUD_IP = "198.18.255.1"
LAB_AP = "198.18.2.1"


sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
sys.path.insert(0, os.path.join(TOP, "sim", "files"))
import control  # noqa: E402
import owner_saves as saves  # noqa: E402  (the one look and writer: fixture.saves, bench_output)
import run_ports  # noqa: E402


class NoLab(RuntimeError):
    """Network namespaces cannot be made here (no privilege)."""


def free_port(kind=socket.SOCK_STREAM):
    """A free loopback port below the kernel's ephemeral range: one found by binding port 0 is
    free only until the next bind to port 0 on the machine is handed it, before the peer it is
    named to binds it; below that range only a program that names the port takes it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    first = low - 12000 if low > 13024 else 1024
    for _ in range(1000):
        p = random.SystemRandom().randrange(first, low)
        with socket.socket(socket.AF_INET, kind) as s:
            if kind == socket.SOCK_STREAM:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", p))
                return p
            except OSError:
                continue
    raise RuntimeError("no free loopback port below %d" % low)


# Listens on 127.0.0.1 until killed, on a free port or on the one given as its argument once that
# is free (as another local user takes a port its owner left): "listening PORT" once it does, then
# "got N" for each connection (the bytes it sent before it closed, or within 3 s).
CATCHER = r"""
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
while True:
    try:
        s.bind(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0))
        break
    except OSError:
        time.sleep(0.05)
s.listen(4)
print("listening %d" % s.getsockname()[1], flush=True)
while True:
    c = s.accept()[0]
    c.settimeout(3)
    got = b""
    try:
        while True:
            b = c.recv(4096)
            if not b:
                break
            got += b
    except OSError:
        pass
    print("got %d" % len(got), flush=True)
    c.close()
"""

def stop_group(p, seconds):
    """SIGTERM to the process p started in a session of its own, and SIGKILL to its whole group
    where it has not ended within seconds."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(seconds)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def null_device(path):
    """A null device of the caller's own at path (char 1,3, as /dev/null is)."""
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    return path


def what_a_save_keeps(test, folder):
    """What a save onto a path must never replace, made in folder: a null device of its own, a fifo
    and a bound socket of the caller's, and a file of nobody's (65534): their four paths."""
    null = null_device(os.path.join(folder, "null"))
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo, 0o600)
    sock = socket.socket(socket.AF_UNIX)
    test.addCleanup(sock.close)
    sock.bind(os.path.join(folder, "sock"))
    theirs = os.path.join(folder, "theirs")
    with open(theirs, "w") as f:
        f.write("theirs")
    os.chown(theirs, 65534, 65534)
    return null, fifo, sock.getsockname(), theirs


def lock1_edges(events, since):
    """The rises (1) and falls (0) of lock1, bit 5 of the shift register, among a board's events
    [(ms, what)] after the time since (ms), lock1 being off then: [(ms, level)]."""
    edges, level = [], 0
    for ms, what in events:
        if ms > since and what.startswith("595 "):
            bit = int(what.split()[1], 16) >> 5 & 1
            if bit != level:
                edges.append((ms, bit))
            level = bit
    return edges


# The emulated speaker's file (dev/speaker.wav) keeps the newest minutes: when it reaches 10
# minutes of sound its oldest 5 go (platform/soc/soc_board.h, kAudioSinkCutSamples).
SPEAKER_CUT = 8000 * 300


def played_since(samples, mark):
    """What the speaker played after a mark, the length of its file in samples then, from the
    samples of the file now. A file shorter than the mark was cut meanwhile: a mark is read again
    before 5 minutes of sound were played, so it was cut once."""
    if len(samples) < mark:
        mark = max(0, mark - SPEAKER_CUT)
    return samples[mark:]


def wait_for(cond, seconds, step=0.05):
    end = time.time() + seconds
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


def binding_token(path):
    """The binding token a double takes now: the first line of its token file."""
    with open(path) as f:
        return f.readline().strip()


def board(root, command):
    """The emulated board's answer to one control command, or "" when its socket does not answer."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect(os.path.join(root, "run", "board.sock"))
        s.sendall((command + "\n").encode())
        out = b""
        while True:
            b = s.recv(4096)
            if not b:
                break
            out += b
        return out.decode()
    except OSError:
        return ""
    finally:
        s.close()


def descendants(pid):
    """pid and every process under it, by their parents in /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    # The command name may hold spaces: the fields after its ")" are fixed.
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    pids = [pid]
    for p in pids:
        pids.extend(c for c, pp in parents.items() if pp == p and c not in pids)
    return pids


def slope(points):
    """Least-squares slope of (x, y) points, for the soak benchmarks; 0 with fewer than two x values."""
    if len(points) < 2:
        return 0.0
    mx = sum(x for x, _ in points) / len(points)
    my = sum(y for _, y in points) / len(points)
    den = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / den if den else 0.0


def bench_gateway(path, prog):
    """The gateway a bench tool was given, made absolute; one line and status 2, before anything is
    made or started, when it is not an executable file."""
    full = os.path.abspath(path)
    if not (os.path.isfile(full) and os.access(full, os.X_OK)):
        print("%s: %s is not an executable file (a built gateway, e.g. build/run/app/gateway)" % (prog, path),
              file=sys.stderr)
        sys.exit(2)
    return full


def bench_output(path, prog, option, append=False):
    """Where a bench tool saves what it measured (option's PATH, None without one), looked at once
    before its run starts, as the phone's outputs are (owner_saves.look): no link, file or folder
    of another user's on the way or there, missing folders made the owner's alone, the folder held
    and, in one others may write, the missing name too. A Save written at the run's end, or with
    append a file appended to from the start (Save.open_append). A refusal ends the tool here, in
    one line, with status 2, before anything is started and measured in vain."""
    if not path:
        return None
    try:
        place = saves.look(path, into=True, hold_name=not append)
        if not append:
            return place
        with place:
            return os.fdopen(place.open_append(), "a")
    except OSError as e:
        print("%s: %s %s" % (prog, option, saves.file_trouble(e)), file=sys.stderr)
        sys.exit(2)


class GatewayRun:
    def __init__(self, gateway, prefix, lab=None, double_options=()):
        self.exe = gateway
        self.top = tempfile.mkdtemp(prefix=prefix)
        self.root = os.path.join(self.top, "root")
        self.cloud = os.path.join(self.top, "cloud")
        self.lab_dir = os.path.join(self.top, "lab")
        os.makedirs(self.root)
        os.makedirs(self.cloud)
        self.log_path = os.path.join(self.top, "gateway.log")
        self.gateway = None
        self.double = None
        self.lab = None
        self.lab_name = lab
        # The double's ports and the gateway's LAN port (never the fixed one another gateway may
        # hold) come from below the kernel's ephemeral range, as scripts/run's do: a port a stopped
        # double gives up is then never handed to another test's bind to port 0 (a broker, a
        # client) before the double starts again. Another chooser of such ports can still take one
        # between the choice and the double's start: the double then ends, and it starts again on
        # other ports (in a new lab forwarding them).
        info_path = os.path.join(self.cloud, "double.json")
        devices = os.path.join(self.cloud, "devices")
        with open(devices, "w") as f:
            f.write(DEVICE + "\n")
        tokens = self.token_file = os.path.join(self.cloud, "tokens")
        with open(tokens, "w") as f:
            f.write(TOKEN + "\n")
        for attempt in range(3):
            ports = run_ports.choose()
            self.lan_port = ports.pop()
            extra = []
            if lab:
                self.start_lab(ports)
                extra = ["--name", "cloud.test"]
            # Every port named, so that start_double brings the double back where the gateway
            # looks for it (its object store too).
            self.double_argv = [
                "/usr/bin/python3", os.path.join(TOP, "sim", "cloud", "double.py"), "--dir", self.cloud,
                "--state", os.path.join(self.cloud, "state.json"), "--port", str(ports[0]),
                "--mqtt-port", str(ports[1]), "--mqtts-port", str(ports[2]), "--store-port", str(ports[3]),
                "--device-file", devices, "--token-file", tokens] + list(double_options) + extra
            if self.launch_double([]):
                break
            with open(os.path.join(self.top, "double.err")) as f:
                why = f.read()[-2000:]
            self.stop_double_and_lab()
            if attempt == 2:
                self.close()
                raise RuntimeError("the double did not start:\n" + why)
            print("gateway_e2e: the double did not start (%s); again on other ports" % (
                why.strip().splitlines() or ["no message"])[-1], flush=True)
        with open(info_path) as f:
            self.info = json.load(f)

    def ctl(self, path, body=None, timeout=30):
        """GET (no body) or POST on the double's control port, with its secret; the JSON reply."""
        return control.Client(self.info).request(path, body, timeout)

    def launch_double(self, options):
        """Starts the double with the run's arguments and options; True once it is ready."""
        info_path = os.path.join(self.cloud, "double.json")
        if os.path.exists(info_path):
            os.remove(info_path)
        with open(os.path.join(self.top, "double.err"), "w") as err:
            # A session of its own, so that a double a test stops stays stopped (in the test's group
            # the kernel continues it when that group is left without a parent in its session);
            # it ends with this process all the same.
            self.double = subprocess.Popen(self.double_argv + options + ["--exit-with-parent"],
                                           stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        return bool(wait_for(lambda: (os.path.exists(info_path) and os.path.getsize(info_path)) or
                             self.double.poll() is not None, 60)) and self.double.poll() is None

    def stop_double(self):
        """Stops the double alone (start_double starts it again on the same folder and ports)."""
        self.double.send_signal(signal.SIGTERM)
        try:
            self.double.wait(20)
        except subprocess.TimeoutExpired:
            self.double.kill()
            self.double.wait()

    def double_pids(self):
        """The double and every process under it (its mosquitto broker among them)."""
        return descendants(self.double.pid)

    def freeze_double(self):
        """A stalled cloud: the double and its broker stop (SIGSTOP) with every connection open;
        the kernel still takes what the gateway writes."""
        self.frozen = self.double_pids()
        for pid in self.frozen:
            os.kill(pid, signal.SIGSTOP)

    def thaw_double(self):
        for pid in getattr(self, "frozen", []):
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.frozen = []

    def start_double(self, rotate_ca=False):
        """Starts the stopped double again with the run's folder and ports (a new CA with
        rotate_ca); returns the time.monotonic() at which it was ready."""
        # Its ports were free a moment ago; another process may take one meanwhile: a few tries.
        for _ in range(3):
            if self.launch_double(["--rotate-ca"] if rotate_ca else []):
                break
            time.sleep(1)
        else:
            with open(os.path.join(self.top, "double.err")) as f:
                raise RuntimeError("the double did not start again:\n" + f.read()[-2000:])
        with open(os.path.join(self.cloud, "double.json")) as f:
            self.info = json.load(f)
        return time.monotonic()

    def start_lab(self, ports):
        os.makedirs(self.lab_dir)
        with open(os.path.join(self.top, "lab.log"), "w") as out:
            self.lab = subprocess.Popen(["/usr/bin/python3", NETLAB, "up", self.lab_name, "--dir", self.lab_dir] +
                                        sum([["--forward", str(p)] for p in ports], []),
                                        stdout=out, stderr=subprocess.STDOUT)
        ready = os.path.join(self.lab_dir, "lab.json")
        # The lab ends with its reason when it cannot come up; until then a loaded machine may take
        # minutes to make its namespaces and start its forwarders.
        wait_for(lambda: os.path.exists(ready) or self.lab.poll() is not None, 600)
        if not os.path.exists(ready):
            code = self.lab.poll()
            self.lab = None
            with open(os.path.join(self.top, "lab.log")) as f:
                why = f.read().strip()
            self.close()
            if code == 3:
                raise NoLab(why)
            raise RuntimeError("the lab did not come up: " + why)

    def env(self):
        store = LAB_CLOUD_IP if self.lab else "127.0.0.1"
        env = dict(os.environ, GW_CLOUD_CA_FILE=os.path.join(self.cloud, "pki", "ca.der"),
                   GW_CLOUD_API_URL=self.info["api_url"], GW_CLOUD_MQTT_HOST=self.lab and "cloud.test" or "localhost",
                   GW_CLOUD_MQTTS_PORT=str(self.info["mqtts_port"]),
                   GW_CLOUD_MQTT_PORT=str(self.info["mqtt_port"]), GW_LAN_TCP_PORT=str(self.lan_port))
        if self.info.get("store_tls_port"):
            env["GW_CLOUD_STORE_ROUTE"] = "store.test=%s:%d" % (store, self.info["store_tls_port"])
        if not self.lab:
            # On the host's network: LAN broadcasts stay on this machine, the access point's
            # listener takes a free port.
            env.update(GW_LAN_BROADCAST_ADDR="127.255.255.255", GW_LAN_AP_PORT="0")
        if self.lab:
            # The access point and its DHCP pool on addresses of the lab, as scripts/run sets them.
            env.update(GW_NET_LAB=self.lab_name, GW_AP_ADDRESS=LAB_AP, GW_AP_POOL_START="198.18.2.20",
                       GW_AP_POOL_END="198.18.2.254", GW_AP_DNS=LAB_AP)
        return env

    def start_gateway(self):
        argv = [self.exe, "--root", self.root]
        if self.lab:
            argv = ["/usr/bin/python3", NETLAB, "exec", self.lab_name, "--dir", self.lab_dir, "--"] + argv
        for _ in range(3):
            # The console file is kept over restarts: wait for this start's line.
            at = len(self.log()) if os.path.exists(self.log_path) else 0
            with open(self.log_path, "a") as out:
                self.gateway = subprocess.Popen(argv, env=self.env(), stdout=out, stderr=subprocess.STDOUT)
            # Until it says so or ends: a loaded machine may take minutes over an ASan build's start.
            wait_for(lambda: "start-up done" in self.log()[at:] or self.gateway.poll() is not None, 600)
            if "start-up done" not in self.log()[at:]:
                raise RuntimeError("the gateway did not start:\n" + self.log()[-3000:])
            if self.lab or not self.lan_port_taken(at):
                return
            # Off the lab its LAN port was only free when chosen: another run at once took it
            # before this gateway bound it. It starts again on another.
            self.stop_gateway()
            self.lan_port = run_ports.choose(avoid=(self.lan_port,))[0]
        raise RuntimeError("the gateway's LAN port was taken at each of 3 starts:\n" + self.log()[-3000:])

    def lan_port_taken(self, at):
        """Whether another process listens on the gateway's LAN port, or this start (its console
        from at) could not bind it."""
        return bool(run_ports.listener(self.lan_port, exclude=self.gateway.pid)) or \
            ("Failed to bind socket on port:%d " % self.lan_port) in self.log()[at:]

    def start_online(self, p2p=False):
        """start_gateway and provision; with p2p also until the gateway listens for peer-to-peer
        offers (online comes before the listener, and an offer sent in between finds no one). The
        run is closed when any of it fails."""
        try:
            self.start_gateway()
            self.provision()
            if p2p and not wait_for(lambda: "mqtt p2p LISTEN session" in self.log(), 60, 0.2):
                raise RuntimeError("no peer-to-peer listener:\n" + self.log()[-3000:])
        except BaseException:
            self.close()
            raise

    def phone_env(self):
        """The environment of a scripts/phone that talks to this run's double, never to a lab
        scripts/run may have up."""
        return dict(os.environ, GW_RUN_STATE=self.cloud, GW_RUN_LAB=os.path.join(self.top, "no-lab"))

    def gateway_pid(self):
        """The gateway process itself (in the lab, the child of the namespace tools), or None."""
        exe = os.path.realpath(self.exe)
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % d) != exe:
                    continue
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    if self.root.encode() in f.read().split(b"\0"):
                        return int(d)
            except OSError:
                continue
        return None

    def stop_gateway(self):
        if self.gateway and self.gateway.poll() is None:
            self.gateway.send_signal(signal.SIGTERM)
            try:
                self.gateway.wait(10)
            except subprocess.TimeoutExpired:
                self.gateway.kill()
                self.gateway.wait()
        if self.lab:
            # The namespace tools end before the gateway has: wait for the gateway itself.
            wait_for(lambda: self.gateway_pid() is None, 15, 0.1)

    def stop_double_and_lab(self):
        self.thaw_double()
        for p in (self.double, self.lab):
            if p is None:
                continue
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
        self.double = self.lab = None
        if self.lab_name:
            subprocess.run(["/usr/bin/python3", NETLAB, "down", self.lab_name], capture_output=True)
            shutil.rmtree(self.lab_dir, ignore_errors=True)

    def close(self):
        self.stop_gateway()
        self.stop_double_and_lab()
        shutil.rmtree(self.top, ignore_errors=True)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def keep_log(self, place, prog):
        """Saves the console log at the place bench_output looked at (None: nowhere), before
        close() removes it. 0, or 1 with one line when it could not be saved."""
        if place is None:
            return 0
        with place:
            if not os.path.exists(self.log_path):
                return 0
            try:
                place.write(self.log())
            except OSError as e:
                print("%s: the console log could not be kept: %s" % (prog, saves.file_trouble(e)), file=sys.stderr)
                return 1
        return 0

    def board(self, command):
        return board(self.root, command)

    def provision(self):
        reply = wait_for(lambda: (lambda r: r if r != "error: the cloud side is still starting\n" else "")(
            self.board("provision home - " + binding_token(self.token_file))), 60, 0.5)
        if reply != "ok\n":
            raise RuntimeError("provisioning: %r" % reply)
        if not wait_for(lambda: '"mqtt_online":1' in self.board("query cloud"), 120, 0.2):
            raise RuntimeError("not online:\n%s\n%s" % (self.log()[-3000:], self.broker_state()))

    def broker_state(self):
        """Whether the double's broker listens, and its log's end: for a gateway that never got online."""
        lines = []
        for name in ("mqtt_port", "mqtts_port"):
            port = self.info.get(name)
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                lines.append("broker %s %s: listening" % (name, port))
            except (OSError, TypeError) as e:
                lines.append("broker %s %s: %s" % (name, port, e))
        try:
            with open(os.path.join(self.cloud, "mqtt", "mosquitto.log")) as f:
                lines.append("mosquitto.log ends:\n" + f.read()[-2000:])
        except OSError as e:
            lines.append("no mosquitto.log: %s" % e)
        return "\n".join(lines)

    def device(self):
        """The activated device's id and its record at the double."""
        with open(os.path.join(self.cloud, "state.json")) as f:
            return list(json.load(f)["activated"].items())[0]
