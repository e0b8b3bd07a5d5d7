#!/usr/bin/python3
"""The five ports of scripts/run's cloud double for one run folder (HTTPS, plain MQTT, MQTT over
TLS, object store, media-gateway stand-in), printed on one line; with --lan, the gateway's three LAN
ports instead.

  run_ports.py RUN_DIR [--default P1 P2 P3 P4 P5] [--check --state DIR] [--taken PORT]
  run_ports.py RUN_DIR --lan [--check]

They are the ones kept in RUN_DIR/ports, else the defaults given (the default root's fixed ones),
else free ones, chosen now and kept there: an activated gateway keeps the double's addresses, so
they stay the same from run to run. With --check, ports another process holds are given up: free
ones are chosen and kept instead, and one line on standard error says so. Ports held by the
folder's own double (its double.lock held, in --state DIR) are left as they are: that double
refuses a second one in its own words. With --taken, the double found PORT of them taken as it
started (0: one it did not name): free ones are chosen and kept instead, said in one line.

--lan: the gateway's LAN control (TCP), access-point provisioning (UDP) and discovery broadcast
(UDP) ports, as GW_LAN_TCP_PORT, GW_LAN_AP_PORT and GW_LAN_DISC_PORT give them (6668 6669 6667
by default), kept in RUN_DIR/lan-ports, where scripts/phone finds them. With --check (off the
network lab, where the gateway shares the host's ports): where another process holds one, a run
given none of those settings moves all three to free ones and says so in one line, and the next
run starts from those; a run given one is refused in one line (status 1)."""
import fcntl
import os
import random
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files"))
import owner_saves  # noqa: E402


def unbindable(host, port, tcp=True, reuse=True):
    """True when this port cannot be bound (and, for TCP, listened on) as its user binds it."""
    s = socket.socket(type=socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM)
    try:
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        if tcp:
            s.listen(1)
        return False
    except OSError:
        return True
    finally:
        s.close()


def taken(port):
    """True when a listener of another process holds the TCP port on 127.0.0.1 (a connection
    of an earlier double still in TIME_WAIT does not count: the double binds with SO_REUSEADDR)."""
    return unbindable("127.0.0.1", port)


def _ss(options, port):
    try:
        return subprocess.run(["ss", options, "sport = :%d" % port], capture_output=True, text=True,
                              timeout=5).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""


def _named(out, exclude=None):
    """ "name (pid N)" of the first process in ss output other than exclude, with the device root
    of a gateway ("gateway (pid N, root R)"); None when it names none."""
    for name, pid in re.findall(r'\("([^"]+)",pid=(\d+)', out):
        if int(pid) == exclude:
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
            root = argv[argv.index("--root") + 1]
        except (OSError, ValueError, IndexError):
            root = ""
        return "%s (pid %s%s)" % (name, pid, ", root " + root if root else "")
    return None


def listener(port, proto="t", exclude=None):
    """The process listening on the TCP port (proto "u": bound to the UDP port), as _named says it,
    other than the pid exclude; None when ss shows none."""
    return _named(_ss("-Hl%snp" % proto, port), exclude)


def holder(port, proto="t"):
    """Who holds a port: the process listening on the TCP port (proto "u": bound to the UDP port),
    "python3 (pid N)", "gateway (pid N, root R)"; with no listener, the process of a connection
    still on the TCP port, else its connections still closing (TIME-WAIT: those of a listener
    without SO_REUSEADDR hold the port up to a minute after it closed); "another process" when ss
    names none (another user's, without the privilege, or a socket bound and never used)."""
    named = listener(port, proto)
    if named or proto != "t":
        return named or "another process"
    out = _ss("-Htanp", port)
    named = _named(out)
    if named:
        return named
    if any(line.split()[:1] == ["TIME-WAIT"] for line in out.splitlines()):
        return "connections closed less than a minute ago (TIME-WAIT)"
    return "another process"


def double_running(state):
    """True when a double holds the lock of its folder."""
    try:
        fd = os.open(os.path.join(state, "double.lock"), os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def choose(avoid=()):
    """Five free ports, all different, below the kernel's ephemeral range: a port bound to 0 by any
    other process (a test's broker choosing a free port) is never one of them, so none is taken
    between this choice and the double's start."""
    high = ephemeral_low()
    pool = [p for p in range(max(1024, high - 12000), high) if p not in avoid]
    random.shuffle(pool)
    ports = []
    for p in pool:
        if not taken(p):
            ports.append(p)
            if len(ports) == 5:
                return ports
    raise SystemExit("run: no five free ports for the double below %d" % high)


def keep(run_dir, ports, name="ports"):
    path = os.path.join(run_dir, name)
    owner_saves.write_file(path, " ".join(map(str, ports)) + "\n", 0o666)
    return path


def read_kept(run_dir):
    try:
        with open(os.path.join(run_dir, "ports")) as f:
            ports = [int(p) for p in f.read().split()]
    except (OSError, ValueError):
        return None
    return ports if len(ports) == 5 and all(0 < p < 65536 for p in ports) else None


LAN = (("GW_LAN_TCP_PORT", 6668, "TCP", "LAN control"),
       ("GW_LAN_AP_PORT", 6669, "UDP", "access-point provisioning"),
       ("GW_LAN_DISC_PORT", 6667, "UDP", "discovery"))


def lan_taken(i, port):
    """True when the LAN port i of LAN cannot be bound on every address as its user binds it: the
    gateway's control listener (SO_REUSEADDR) and provisioning socket (without), and the phone's
    discovery listener (SO_REUSEADDR, which others listening for the broadcast use too)."""
    return unbindable("", port, tcp=i == 0, reuse=i != 1)


def lan_setting(name, default):
    """A port as the gateway reads its setting: a number from 0 to 65535, else the default."""
    v = os.environ.get(name, "")
    return int(v) if v.isdigit() and int(v) <= 65535 else default


def lan_ports(run_dir, check):
    """The LAN ports this run gives its gateway (see --lan), kept in RUN_DIR/lan-ports; None when
    one given is taken (said in one line)."""
    path = os.path.join(run_dir, "lan-ports")
    given = any(os.environ.get(name) for name, _, _, _ in LAN)
    ports = [lan_setting(name, default) for name, default, _, _ in LAN]
    if not given and check:
        try:
            with open(path) as f:
                kept = [int(p) for p in f.read().split()]
            if len(kept) == 3 and all(0 < p < 65536 for p in kept):
                ports = kept
        except (OSError, ValueError):
            pass
    # Given ports are the user's: only the gateway's own listeners count (it only sends to the
    # discovery port).
    busy = [i for i in ((0, 1) if given else (0, 1, 2)) if ports[i] and lan_taken(i, ports[i])] if check else []
    if busy:
        i = busy[0]
        what = "the LAN port %s %d (%s) is taken by %s" % (LAN[i][2], ports[i], LAN[i][3],
                                                          holder(ports[i], LAN[i][2][0].lower()))
        if given:
            print("run: refused: %s: this gateway could not listen there; give a free one in %s, or none of "
                  "GW_LAN_TCP_PORT, GW_LAN_AP_PORT and GW_LAN_DISC_PORT: free ones are then chosen and kept"
                  % (what, LAN[i][0]), file=sys.stderr)
            return None
        old = ports
        ports = lan_choose(avoid=old)
        print("run: %s: this root's gateway moves its LAN control, access-point provisioning and discovery "
              "ports from %s to %s and keeps them (%s), where the phone of this root finds them"
              % (what, " ".join(map(str, old)), " ".join(map(str, ports)), path), file=sys.stderr)
    try:
        keep(run_dir, ports, "lan-ports")
    except OSError as e:
        print("run: the gateway's LAN ports cannot be kept in %s (%s): scripts/phone on this root needs "
              "GW_LAN_TCP_PORT=%d GW_LAN_AP_PORT=%d GW_LAN_DISC_PORT=%d" % ((path, e.strerror) + tuple(ports)),
              file=sys.stderr)
    return ports


def lan_choose(avoid):
    """Three free LAN ports, all different, below the kernel's ephemeral range (see choose)."""
    high = ephemeral_low()
    pool = [p for p in range(max(1024, high - 12000), high) if p not in avoid]
    random.shuffle(pool)
    ports = []
    for p in pool:
        if not lan_taken(len(ports), p):
            ports.append(p)
            if len(ports) == 3:
                return ports
    raise SystemExit("run: no three free LAN ports below %d" % high)


def main():
    import command_line  # the tools' one parser, in sim/cloud
    p = command_line.Parser(description=__doc__)
    p.add_argument("run_dir")
    p.add_argument("--default", type=int, nargs=5)
    p.add_argument("--check", action="store_true")
    p.add_argument("--state")
    p.add_argument("--taken", type=int)
    p.add_argument("--lan", action="store_true")
    a = p.parse_args()
    if a.lan:
        ports = lan_ports(a.run_dir, a.check)
        if ports is None:
            return 1
        print(" ".join(map(str, ports)))
        return 0
    ports = read_kept(a.run_dir) or a.default
    if ports and a.taken is not None:
        # Free when they were looked at, taken by the time the double listened: another run chose
        # them at the same time, or anyone bound one meanwhile.
        old = ports
        ports = choose(avoid=old)
        path = keep(a.run_dir, ports)
        what = "port %d was taken by %s" % (a.taken, holder(a.taken)) if a.taken else "ports were taken"
        print("run: the double's %s as it started: this root's double moves from %s to %s and keeps them (%s); "
              "an activated gateway fetches its new addresses as it starts"
              % (what, " ".join(map(str, old)), " ".join(map(str, ports)), path), file=sys.stderr)
    elif not ports:
        ports = choose()
        keep(a.run_dir, ports)
    elif a.check and not (a.state and double_running(a.state)):
        busy = [x for x in ports if taken(x)]
        if busy:
            old = ports
            ports = choose(avoid=old)
            path = keep(a.run_dir, ports)
            print("run: the double's port %d is taken by %s: this root's double moves from %s to %s and keeps "
                  "them (%s); an activated gateway fetches its new addresses as it starts"
                  % (busy[0], holder(busy[0]), " ".join(map(str, old)), " ".join(map(str, ports)), path),
                  file=sys.stderr)
    print(" ".join(map(str, ports)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
