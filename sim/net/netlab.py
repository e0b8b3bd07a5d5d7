#!/usr/bin/python3
"""The network lab the gateway runs in: network namespaces with veth links, all addresses from
198.18.0.0/15.

  <name>-gw   the gateway: eth0 (a veth to the router) and wlan0 (a veth into the air)
  <name>-rt   the router: "eth" 198.18.0.1/24 and "wifi" 198.18.1.1/24, each with a DHCP server
              (busybox udhcpd), and the cloud's address 198.18.255.1, where the ports given
              with --forward reach the same ports on the host's 127.0.0.1 (the cloud double)
              when a listener of this program's user (the run's owner) or root's takes them
              there; another user's listener gets nothing: refused with a reset and a line on
              standard error (at most one a second per port and reason, the rest counted), as
              is one that takes no connection within 5 s, and a connection beyond the 64 a port
              may have at once
  <name>-ph   the phone: "wlan", its Wi-Fi on the air below (the gateway's access point), and
              "home", the phone on the home network: a link to the router's "phone" 198.18.3.1/24
              with a lease from the router's DHCP server, up whether the gateway is wired or on
              Wi-Fi. The router forwards between its networks and hands the gateway's discovery
              broadcasts (UDP 6667, GW_LAN_DISC_PORT) heard on "eth" and "wifi" on to "phone", so
              the phone finds and reaches the gateway as on a home network
  <name>-air  the radio's medium: a bridge with ports "gw" (the gateway's wlan0), "rt" (the
              router's access point) and "ph" (the phone). The gateway's emulated radio sets
              "rt" up while its station is associated and "ph" up while its access point runs.
  A pulled cable is the router's "eth" set down.

  netlab.py up NAME --dir DIR [--forward PORT]...   make the lab, stay until a signal (TERM, INT,
                                                    HUP, QUIT) or the end of its parent, then
                                                    remove it; DIR/lab.json says it is ready. A lab
                                                    of that name that is up already is left alone
                                                    (exit status 4)
  netlab.py down NAME                               remove what is left of a lab (not one
                                                    that is up: exit status 4)
  netlab.py exec NAME --dir DIR [--pid-file FILE] [--end-file END] -- PROGRAM ARGS...
                                                    run the gateway in <name>-gw, in its own
                                                    mount and PID namespaces (its killall sees
                                                    only its own daemons), with the cloud's name
                                                    in its /etc/hosts and the lab's resolver;
                                                    TERM, INT, HUP and QUIT reach the gateway, and
                                                    its end is this program's (128 + the signal
                                                    when a signal ended it); the gateway ends
                                                    when this program ends, even killed (SIGKILL).
                                                    FILE gets the gateway's own pid, as seen
                                                    outside the lab, once it has started; END gets
                                                    this program's exit status once the gateway
                                                    has ended (none: this program was killed),
                                                    and a second line naming the lab's init (the
                                                    gateway's parent) when that was killed, and
                                                    the gateway with it
  netlab.py phone NAME -- PROGRAM ARGS...           run a program on the phone

Exit status 3 from "up" when namespaces cannot be made here (no root, no iproute2).
"""
import ctypes
import errno
import fcntl
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
import control  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files"))
import owner_saves  # noqa: E402

CLOUD_IP = "198.18.255.1"
PHONE_NET = "198.18.3"  # the router's network of the phone at home
CLOUD_NAME = "cloud.test"
ARP_PROBE_MS = 100  # the lab's DHCP servers: how long an address in use has to answer
ROLES = ("gw", "rt", "ph", "air")
CLONE_NEWPID = 0x20000000
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)
PR_SET_PDEATHSIG = 1
LOCK_DIR = "/run/gw-netlab"
IN_USE = 4
# The forwarder's connections to one port at once, from its accept to the end of its relay: what
# the lab's clients need (the gateway a few, each phone command one), and what holds the router's
# threads and sockets when another user's listener on the host takes none. Beyond, a newcomer is
# refused at once.
RELAYS = 64
CONNECT_TIMEOUT = 5.0  # seconds a connect on the host may wait for its listener to take it
BACKLOG = 1024  # connections the router's listener queues for the forwarder: a burst waits here, not in SYN retries
# How long a gateway still in the lab when the lab stops has to end by itself.
GATEWAY_STOP_GRACE = 10
UDHCPC_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform",
                             "board", "udhcpc_event.sh")


def ns(name, role):
    return "%s-%s" % (name, role)


def ip(*args, check=True):
    # Bounded: a lab that is being torn down must not hang on one call.
    try:
        r = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired:
        r = subprocess.CompletedProcess(["ip"] + list(args), -1, "", "timed out")
    if check and r.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))
    return r


def lab_exists(name):
    out = ip("netns", "list", check=False).stdout
    return any(line.split()[0] in [ns(name, r) for r in ROLES] for line in out.splitlines() if line.split())


def lab_pids(name):
    return [int(p) for role in ROLES for p in ip("netns", "pids", ns(name, role), check=False).stdout.split()
            if p.isdigit()]


def remove(name, grace=0):
    """Ends every process left in the lab's namespaces (ours: daemons and the gateway), then the
    namespaces; their links go with them. With a grace time they are asked first (SIGTERM) and
    killed only when still there after it: a gateway stopped at the same time as the lab (one
    Ctrl-C reaches both) finishes its open recording."""
    for sig in ((signal.SIGTERM, signal.SIGKILL) if grace else (signal.SIGKILL,)):
        pids = lab_pids(name)
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + grace
        while pids and sig == signal.SIGTERM and time.monotonic() < deadline:
            time.sleep(0.1)
            pids = lab_pids(name)
    for role in ROLES:
        ip("netns", "del", ns(name, role), check=False)


def dhcp_conf(d, iface, net):
    path = os.path.join(d, "udhcpd-%s.conf" % iface)
    with open(path, "w") as f:
        f.write("start %s.100\nend %s.149\ninterface %s\n" % (net, net, iface))
        f.write("lease_file %s\npidfile %s\n" % (os.path.join(d, iface + ".leases"),
                                                 os.path.join(d, iface + ".pid")))
        f.write("option subnet 255.255.255.0\noption router %s.1\noption lease 3600\n" % net)
    return path


def build(name, d):
    for role in ROLES:
        ip("netns", "add", ns(name, role))
        ip("-n", ns(name, role), "link", "set", "lo", "up")
        # IPv4 only: no IPv6 announcements of the veths' own on the air the sniffer hears.
        subprocess.run(["ip", "netns", "exec", ns(name, role), "sysctl", "-q", "-w",
                        "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"],
                       check=True)
    gw, rt, ph, air = (ns(name, r) for r in ROLES)
    ip("-n", gw, "link", "add", "name", "eth0", "type", "veth", "peer", "name", "eth", "netns", rt)
    ip("-n", gw, "link", "add", "name", "wlan0", "type", "veth", "peer", "name", "gw", "netns", air)
    ip("-n", rt, "link", "add", "name", "wifi", "type", "veth", "peer", "name", "rt", "netns", air)
    ip("-n", ph, "link", "add", "name", "wlan", "type", "veth", "peer", "name", "ph", "netns", air)
    ip("-n", ph, "link", "add", "name", "home", "type", "veth", "peer", "name", "phone", "netns", rt)
    ip("-n", air, "link", "add", "name", "air", "type", "bridge", "forward_delay", "0")
    for port in ("gw", "rt", "ph"):
        ip("-n", air, "link", "set", port, "master", "air")
    ip("-n", air, "link", "set", "air", "up")
    ip("-n", air, "link", "set", "gw", "up")
    ip("-n", rt, "addr", "add", "198.18.0.1/24", "dev", "eth")
    ip("-n", rt, "addr", "add", "198.18.1.1/24", "dev", "wifi")
    ip("-n", rt, "addr", "add", PHONE_NET + ".1/24", "dev", "phone")
    ip("-n", rt, "addr", "add", CLOUD_IP + "/32", "dev", "lo")
    for dev in ("eth", "wifi", "phone"):
        ip("-n", rt, "link", "set", dev, "up")
    # The phone at home reaches the gateway on either network; anything else the router drops
    # unanswered, as it did before it forwarded.
    subprocess.run(["ip", "netns", "exec", rt, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"], check=True)
    ip("-n", rt, "route", "add", "blackhole", "default")
    for dev in ("eth0", "wlan0"):
        ip("-n", gw, "link", "set", dev, "up")
    ip("-n", ph, "link", "set", "wlan", "up")
    ip("-n", ph, "link", "set", "home", "up")
    daemons = []
    for iface, net in (("eth", "198.18.0"), ("wifi", "198.18.1"), ("phone", PHONE_NET)):
        log = open(os.path.join(d, "udhcpd-%s.log" % iface), "w")
        # Before it offers an address the server asks by ARP whether anyone holds it, 2 s by
        # default; on the lab's own links an answer takes well under a millisecond, and every lab
        # brings new MACs, so each first lease waited the whole 2 s.
        daemons.append(subprocess.Popen(["ip", "netns", "exec", rt, "busybox", "udhcpd", "-f", "-a",
                                         str(ARP_PROBE_MS), dhcp_conf(d, iface, net)],
                                        stdout=log, stderr=log))
    with open(os.path.join(d, "hosts"), "w") as f:
        f.write("127.0.0.1\tlocalhost\n::1\tlocalhost\n%s\t%s\n" % (CLOUD_IP, CLOUD_NAME))
    # Names the gateway looks up go to the lab's cloud address (nobody answers there), never to
    # the host's resolver.
    with open(os.path.join(d, "resolv.conf"), "w") as f:
        f.write("nameserver %s\noptions timeout:1 attempts:1\n" % CLOUD_IP)
    return daemons


def phone_at_home(name, d):
    """The phone's lease on its home link, and the route to the home networks through the router:
    a later lease on its Wi-Fi (the gateway's access point) takes the default route, not these."""
    ph = ns(name, "ph")
    with open(os.path.join(d, "udhcpc-home.log"), "w") as log:
        r = subprocess.run(["ip", "netns", "exec", ph, "busybox", "udhcpc", "-i", "home", "-n", "-q", "-t", "10",
                            "-T", "1", "-s", os.path.abspath(UDHCPC_SCRIPT)], stdout=log, stderr=log, timeout=30)
    if r.returncode != 0:
        # The gateway's lab stands without it; the phone's LAN commands then hear nothing.
        print("netlab: the phone got no lease on its home link (%s)" % log.name, file=sys.stderr, flush=True)
        return
    ip("-n", ph, "route", "add", "198.18.0.0/16", "via", PHONE_NET + ".1", "dev", "home")


libc = ctypes.CDLL(None, use_errno=True)


def socket_in(namespace, make):
    """make() run on a thread of its own that enters the namespace, so the rest of the process stays
    in the host's; the sockets it makes stay in the namespace."""
    return control.in_network("/run/netns/" + namespace, make)


def listener_in(namespace, port):
    """A TCP listener on the cloud's address inside a namespace."""

    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((CLOUD_IP, port))
        s.listen(BACKLOG)
        return s
    return socket_in(namespace, make)


def udp_on(dev, port=0):
    """A UDP socket of the router bound to one of its links (and to port, when given)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
    s.bind(("0.0.0.0", port))
    return s


def discovery_relay(router, port):
    """The router's sockets of the discovery relay: those hearing its wired and Wi-Fi networks,
    and the one sending on the phone's."""
    heard = [socket_in(router, lambda dev=dev: udp_on(dev, port)) for dev in ("eth", "wifi")]
    return heard, socket_in(router, lambda: udp_on("phone"))


def relay_discovery(heard, out, port):
    """Hands the gateway's discovery broadcasts heard on the router's wired and Wi-Fi networks on
    to the phone's, unchanged (their text names the gateway's own address)."""
    while True:
        try:
            ready, _, _ = select.select(heard, [], [])
            for s in ready:
                data = s.recv(2048)
                out.sendto(data, (PHONE_NET + ".255", port))
        except OSError:
            time.sleep(0.2)  # a link going down on the way: the next broadcast comes in 5 s


class Way:
    """One direction of a forwarded connection: what was read from src and is not yet sent to dst,
    and how far its end has got."""

    def __init__(self, src, dst):
        self.src, self.dst = src, dst
        self.pending = b""
        self.ended = False   # src sent its FIN
        self.passed = False  # and it went on to dst (shut for writing)


def relay(a, b):
    """Copies one forwarded connection both ways, as the network between its two ends would: a
    FIN from one end goes on as a FIN (a half-close: the other way stays open for as long as its
    sender wants), and a reset from either end resets the other. Both sockets close once both ways
    have ended. One poll loop for both ways, so that a reset is passed on at once, whatever the
    other way is doing; each way reads only when its last read went on, so a stalled receiver
    holds back its sender as over a real link."""
    ways = (Way(a, b), Way(b, a))
    for s in (a, b):
        s.setblocking(False)
    poller = select.poll()
    try:
        while not all(w.passed for w in ways):
            want = {a.fileno(): 0, b.fileno(): 0}
            for w in ways:
                if w.pending:
                    want[w.dst.fileno()] |= select.POLLOUT
                elif not w.ended:
                    want[w.src.fileno()] |= select.POLLIN
            for fd, events in want.items():
                # An end with nothing wanted of it is left out: a finished one would wake the poll
                # for ever (its hang-up is always reported).
                if events:
                    poller.register(fd, events)  # registered again: modified
                else:
                    try:
                        poller.unregister(fd)
                    except KeyError:
                        pass
            ready = dict(poller.poll())
            for w in ways:
                src_ev, dst_ev = ready.get(w.src.fileno(), 0), ready.get(w.dst.fileno(), 0)
                if not w.pending and not w.ended and src_ev:
                    try:
                        data = w.src.recv(65536)
                    except BlockingIOError:
                        data = None
                    if data == b"":
                        w.ended = True
                    elif data:
                        w.pending = data
                if w.pending and dst_ev:
                    try:
                        w.pending = w.pending[w.dst.send(w.pending):]
                    except BlockingIOError:
                        pass
                if w.ended and not w.pending and not w.passed:
                    w.dst.shutdown(socket.SHUT_WR)
                    w.passed = True
    except OSError:
        # A reset (or a failure) at one end: the other end is reset too, not ended with a FIN.
        for s in (a, b):
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
    finally:
        a.close()
        b.close()


class Refusals:
    """The forwarder's refusals, counted per port and reason and said at most once a PERIOD each
    (the first of a quiet spell at once): a client that logs in again every second meets a
    listener it does not trust each time."""
    PERIOD = 1.0

    def __init__(self, write=None, clock=time.monotonic):
        self.write, self.clock = write or say, clock
        self.lock = threading.Lock()
        self.kinds = {}  # (port, why) -> [refusals not yet said, when a line was last said]

    def count(self, port, why):
        now = self.clock()
        with self.lock:
            k = self.kinds.setdefault((port, why), [0, now - 2 * self.PERIOD])
            if k[0] or now - k[1] < self.PERIOD:
                k[0] += 1
                return
            k[1] = now
        self.write("netlab: a connection to port %d refused: %s" % (port, why))

    def flush(self):
        now = self.clock()
        lines = []
        with self.lock:
            for (port, why), k in self.kinds.items():
                if k[0] and now - k[1] >= self.PERIOD:
                    lines.append("netlab: %d more connection%s to port %d refused in the last %.0f s (%s)"
                                 % (k[0], "s" if k[0] > 1 else "", port, now - k[1], why))
                    k[0], k[1] = 0, now
        for line in lines:
            self.write(line)


def say(line):
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


class Slots:
    """The forwarder's connections to one port in flight, at most RELAYS."""

    def __init__(self, most=RELAYS):
        self.most, self.taken = most, 0
        self.lock = threading.Lock()

    def take(self):
        with self.lock:
            if self.taken >= self.most:
                return False
            self.taken += 1
            return True

    def give(self):
        with self.lock:
            self.taken -= 1


def reset(s):
    """Closes a socket with a reset, as a port nobody takes answers."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def forward(listener, port, refusals):
    slots = Slots()
    while True:
        try:
            c, _ = listener.accept()
        except (ConnectionAbortedError, InterruptedError):
            continue
        except OSError as e:
            if e.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                time.sleep(0.1)  # the system's room, for a moment: the queue waits
                continue
            return
        if not slots.take():
            refusals.count(port, "%d connections to it carried or waiting already" % slots.most)
            reset(c)
            continue
        # Each in a thread of its own from here: the connect and the look at its far end may wait
        # (seconds, for a listener that does not take it), and must not hold back the next.
        try:
            threading.Thread(target=carry, args=(c, port, refusals, slots.give), daemon=True).start()
        except RuntimeError:  # no thread to be had
            slots.give()
            reset(c)


def carry(c, port, refusals, done=lambda: None):
    """Carries one connection to the host's 127.0.0.1:port, once the listener that took it there is
    this program's user's (the run's owner, who started the lab and the double) or root's: while
    the double is down another local user may hold its port, and the phone and the gateway in the
    lab, which see only the router's end, would send it their logins. Anything else is refused as
    nobody taking the connection is: with a reset, as the cloud's own address would refuse it; a
    listener that takes none within CONNECT_TIMEOUT too. The look is made in this thread's network
    namespace, the host's, where the socket connected. done() once the connection is over."""
    try:
        h = None
        try:
            h = socket.create_connection(("127.0.0.1", port), CONNECT_TIMEOUT)
            control.owners_end(h)
        except control.NotOwners as e:
            refusals.count(port, e.held)
            h = None  # closed by the look
        except OSError as e:
            if h is not None:  # the look failed: the socket is ours to close
                h.close()
                h = None
            elif isinstance(e, socket.timeout):
                refusals.count(port, "127.0.0.1:%d took no connection within %g s" % (port, CONNECT_TIMEOUT))
        if h is None:
            reset(c)
            return
        relay(c, h)
    finally:
        done()


class Stop:
    """The stop signals turned into a flag: the waits below poll it, so no signal is lost while
    the lab is being made or removed, and a second one does not cut the removal short."""

    def __init__(self):
        self.signal = None
        for sig in STOP_SIGNALS:
            signal.signal(sig, self._set)

    def _set(self, sig, _frame):
        self.signal = self.signal or sig


def end_with_parent():
    """The kernel sends SIGTERM when the parent ends, however it ends; False when it has gone."""
    parent = os.getppid()
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    return os.getppid() == parent


def lock_lab(name):
    """One "up" per lab name: (fd holding the lock, None) or (None, the owner's pid)."""
    os.makedirs(LOCK_DIR, exist_ok=True)
    fd = os.open(os.path.join(LOCK_DIR, name + ".lock"), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        owner = os.pread(fd, 32, 0).decode(errors="replace").strip()
        os.close(fd)
        return None, owner or "?"
    os.ftruncate(fd, 0)
    os.pwrite(fd, str(os.getpid()).encode(), 0)
    return fd, None


def stop_daemons(daemons):
    """Ends and reaps the DHCP servers: none is left behind, not even as a zombie."""
    for p in daemons:
        if p.poll() is None:
            p.terminate()
    deadline = time.monotonic() + 5
    for p in daemons:
        try:
            p.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def up(args):
    stop = Stop()
    if not end_with_parent():
        return 1
    os.makedirs(args.dir, exist_ok=True)
    ready = os.path.join(args.dir, "lab.json")
    if os.path.exists(ready):
        os.remove(ready)
    try:
        lock, owner = lock_lab(args.name)
    except OSError as e:
        print("netlab: network namespaces cannot be made here: %s" % e, file=sys.stderr)
        return 3
    if lock is None:
        print("netlab: the lab %s is in use by pid %s (another scripts/run?); give another GW_LAB_NAME"
              % (args.name, owner), file=sys.stderr)
        return IN_USE
    if lab_exists(args.name):
        remove(args.name, grace=2)  # what a killed lab of this name left
    daemons = []
    try:
        try:
            ip("netns", "add", ns(args.name, "gw"))
        except (RuntimeError, OSError) as e:
            print("netlab: network namespaces cannot be made here: %s" % e, file=sys.stderr)
            return 3
        ip("netns", "del", ns(args.name, "gw"))
        daemons = build(args.name, args.dir)
        phone_at_home(args.name, args.dir)
        refusals = Refusals()
        for port in args.forward:
            threading.Thread(target=forward, args=(listener_in(ns(args.name, "rt"), port), port, refusals),
                             daemon=True).start()
        disc_port = int(os.environ.get("GW_LAN_DISC_PORT") or 6667)
        heard, out = discovery_relay(ns(args.name, "rt"), disc_port)
        threading.Thread(target=relay_discovery, args=(heard, out, disc_port), daemon=True).start()
        info = {"ready": True, "name": args.name, "cloud_ip": CLOUD_IP, "cloud_name": CLOUD_NAME,
                "hosts": os.path.join(args.dir, "hosts"),
                "namespaces": {r: ns(args.name, r) for r in ROLES}}
        if stop.signal is None:
            owner_saves.write_file(ready, json.dumps(info), 0o666)
            print(json.dumps(info), flush=True)
        while stop.signal is None:
            time.sleep(0.2)
            refusals.flush()
        return 0
    finally:
        if os.path.exists(ready):
            os.remove(ready)
        stop_daemons(daemons)
        remove(args.name, grace=GATEWAY_STOP_GRACE)
        os.close(lock)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def die_with(parent):
    """In the child, before it runs the lab's init: it gets SIGTERM when this program ends, however
    it ends, and stops the gateway as a Ctrl-C does. parent: a pidfd of this program (the child's
    getppid() is 0, its parent being outside its PID namespace)."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if select.select([parent], [], [], 0)[0]:  # it ended before the line above
        os._exit(1)


def ns_pids(pid):
    """The pids of a process from the outermost PID namespace inwards (/proc's NSpid)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return [int(p) for p in line.split()[1:]]
    except (OSError, ValueError):
        pass
    return []


def note_gateway_pid(report, init, path):
    """Reads the gateway's pid in its namespace from the init's report, once it is there, and
    writes its pid as seen here to path; returns the report pipe while it is still to be read."""
    if not select.select([report], [], [], 0)[0]:
        return report
    text = os.read(report, 64)
    os.close(report)
    try:
        inner = int(text)
    except ValueError:
        return None  # the init ended before it started the gateway
    for pid in children(init):
        if ns_pids(pid)[-1:] == [inner]:
            owner_saves.write_file(path, "%d\n" % pid, 0o666)
    return None


def write_end(path, rc, killed=None):
    """The end file: this program's exit status, and what of the lab was killed in the gateway's
    place, when something was."""
    owner_saves.write_file(path, "%d\n" % rc + ("%s\n" % killed if killed else ""), 0o666)


def exec_gateway(args):
    """Runs the gateway in the lab and stays as its parent's parent: a stop signal goes to the
    lab's init, which hands it to the gateway, and the gateway's end is returned."""
    inner = [sys.executable, os.path.abspath(__file__), "_inside", "--dir", args.dir]
    report, fds = None, ()
    if args.pid_file:  # the init reports the gateway's pid in its namespace
        report, report_w = os.pipe()
        inner += ["--report-fd", str(report_w)]
        fds = (report_w,)
    inner += ["--"] + args.program
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    end_with_parent()
    # The next child made here is the init of a PID namespace of its own, and this program's own
    # child ("ip netns exec" execs it), so that a kill of the init is seen here as what it is: a
    # tool forking it in between (unshare --fork) ends with a status of its own then.
    if libc.unshare(CLONE_NEWPID) != 0:
        print("netlab: cannot make the gateway's PID namespace: %s" % os.strerror(ctypes.get_errno()),
              file=sys.stderr)
        if args.end_file:
            write_end(args.end_file, 1)
        return 1
    # The stop signals stay blocked down to the lab's init, which unblocks them once it can hand
    # them on: one that comes while it starts waits instead of ending it half-way.
    parent = os.pidfd_open(os.getpid())
    proc = subprocess.Popen(["ip", "netns", "exec", ns(args.name, "gw")] + inner,
                            pass_fds=fds, preexec_fn=lambda: die_with(parent))
    for fd in fds + (parent,):
        os.close(fd)
    pending = []

    def on_stop(sig, _frame):
        pending.append(sig)
    for sig in STOP_SIGNALS:
        signal.signal(sig, on_stop)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    while True:
        try:
            rc = proc.wait(0.1)
            break
        except subprocess.TimeoutExpired:
            pass
        if report is not None:
            report = note_gateway_pid(report, proc.pid, args.pid_file)
        while pending:
            # The init hands it on; until it can, the signal waits there, blocked.
            try:
                os.kill(proc.pid, pending.pop(0))
            except OSError:
                pass
    killed = None
    if rc < 0:
        # The init ends with a status of its own, always: killed (only SIGKILL reaches it from
        # outside), it took every process of its namespace with it, the gateway first.
        killed = "the gateway's lab init (pid %d, sim/net/netlab.py _inside)" % proc.pid
    rc = 128 - rc if rc < 0 else rc
    if args.end_file:
        write_end(args.end_file, rc, killed)
    return rc


def inside(args):
    """In the gateway's own mount and PID namespaces: the lab's hosts and resolver files, and a
    private folder for the DHCP server's leases. This process is the namespace's init: it hands
    the stop signals to the gateway, reaps every orphan, and ends as the gateway ended (128 + the
    signal when a signal ended it; the gateway is not the init, so a crash is seen as one)."""
    gateway = {"pid": None, "pending": [], "ended": False}

    def on_stop(sig, _frame):
        # One Ctrl-C reaches the gateway itself, this init and "exec" (which hands it on again):
        # one that comes after the gateway has ended has nothing left to stop.
        if gateway["ended"]:
            return
        if gateway["pid"]:
            try:
                os.kill(gateway["pid"], sig)
            except ProcessLookupError:
                pass
        else:
            gateway["pending"].append(sig)
    # "exec" starts this with the stop signals blocked: unblocked once they are handed on.
    for sig in STOP_SIGNALS:
        signal.signal(sig, on_stop)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    try:
        # "ip netns exec" gave this a mount namespace of its own, whose mounts stay in it: a /proc
        # of this PID namespace, as the gateway's killall looks for its daemons there.
        subprocess.run(["mount", "-t", "proc", "-o", "nosuid,noexec,nodev", "proc", "/proc"], check=True)
        for name in ("hosts", "resolv.conf"):
            subprocess.run(["mount", "--bind", os.path.join(args.dir, name), "/etc/" + name], check=True)
        os.makedirs("/var/lib/misc", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib/misc"], check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        if not gateway["pending"]:  # not a Ctrl-C that ended a mount
            print("netlab: cannot prepare the gateway's namespace: %s" % e, file=sys.stderr)
            return 1
    if gateway["pending"]:
        return 128 + gateway["pending"][0]  # stopped before the gateway started
    # Blocked over the fork: the child must not run this process's handler, and the parent hands
    # on what came meanwhile as soon as it knows the gateway's pid.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    if args.report_fd is not None:
        os.set_inheritable(args.report_fd, False)  # not the gateway's
    pid = os.fork()
    if pid == 0:
        for sig in STOP_SIGNALS:
            signal.signal(sig, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        try:
            os.execvp(args.program[0], args.program)
        except OSError as e:
            print("netlab: cannot run %s: %s" % (args.program[0], e), file=sys.stderr)
        os._exit(127)
    gateway["pid"] = pid
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    if args.report_fd is not None:
        # Its pid in this namespace: "exec" finds it among this init's children outside.
        os.write(args.report_fd, b"%d" % pid)
        os.close(args.report_fd)
    while True:
        try:
            done, status = os.wait()
        except ChildProcessError:
            return 1
        if done == pid:
            gateway["ended"] = True
            code = os.waitstatus_to_exitcode(status)
            return 128 - code if code < 0 else code


def phone(args):
    os.execvp("ip", ["ip", "netns", "exec", ns(args.name, "ph")] + args.program)


def main():
    import command_line  # the tools' one parser, in sim/cloud
    p = command_line.Parser(description=__doc__)
    sub = p.add_subparsers(dest="cmd", required=True)
    u = sub.add_parser("up")
    u.add_argument("name")
    u.add_argument("--dir", required=True)
    u.add_argument("--forward", type=int, action="append", default=[])
    dn = sub.add_parser("down")
    dn.add_argument("name")
    e = sub.add_parser("exec")
    e.add_argument("name")
    e.add_argument("--dir", required=True)
    e.add_argument("--pid-file")
    e.add_argument("--end-file")
    i = sub.add_parser("_inside")
    i.add_argument("--dir", required=True)
    i.add_argument("--report-fd", type=int)
    ph = sub.add_parser("phone")
    ph.add_argument("name")
    # What follows "--" is the program with its own arguments.
    argv = sys.argv[1:]
    program = argv[argv.index("--") + 1:] if "--" in argv else []
    args = p.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    args.program = program
    if args.cmd in ("exec", "_inside", "phone") and not program:
        p.error("a program to run is needed after --")
    if args.cmd == "up":
        return up(args)
    if args.cmd == "down":
        try:
            lock, owner = lock_lab(args.name)
        except OSError:
            lock, owner = None, None
        if owner:
            print("netlab: the lab %s is in use by pid %s; left alone" % (args.name, owner), file=sys.stderr)
            return IN_USE
        remove(args.name)
        if lock is not None:
            os.close(lock)
        return 0
    if args.cmd == "exec":
        return exec_gateway(args)
    if args.cmd == "_inside":
        return inside(args)
    return phone(args)


if __name__ == "__main__":
    sys.exit(main())
