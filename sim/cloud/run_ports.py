#!/usr/bin/python3
"""The five ports of scripts/run's cloud double for one run folder (HTTPS, plain MQTT, MQTT over
TLS, object store, media-gateway stand-in), printed on one line.

  run_ports.py RUN_DIR [--default P1 P2 P3 P4 P5] [--check --state DIR]

They are the ones kept in RUN_DIR/ports, else the defaults given (the default root's fixed ones),
else free ones, chosen now and kept there: an activated gateway keeps the double's addresses, so
they stay the same from run to run. With --check, ports another process holds are given up: free
ones are chosen and kept instead, and one line on standard error says so. Ports held by the
folder's own double (its double.lock held, in --state DIR) are left as they are: that double
refuses a second one in its own words."""
import argparse
import fcntl
import os
import random
import re
import socket
import subprocess
import sys


def taken(port):
    """True when a listener of another process holds the TCP port on 127.0.0.1 (a connection
    of an earlier double still in TIME_WAIT does not count: the double binds with SO_REUSEADDR)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        s.listen(1)
        return False
    except OSError:
        return True
    finally:
        s.close()


def holder(port):
    """ "python3 (pid N)" of the process listening on the port, "another process" when ss cannot
    name it (another user's, without the privilege)."""
    try:
        out = subprocess.run(["ss", "-Hltnp", "sport = :%d" % port], capture_output=True, text=True,
                             timeout=5).stdout
    except (OSError, subprocess.TimeoutExpired):
        out = ""
    m = re.search(r'\("([^"]+)",pid=(\d+)', out)
    return "%s (pid %s)" % m.groups() if m else "another process"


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


def keep(run_dir, ports):
    path = os.path.join(run_dir, "ports")
    with open(path + ".tmp", "w") as f:
        f.write(" ".join(map(str, ports)) + "\n")
    os.replace(path + ".tmp", path)
    return path


def read_kept(run_dir):
    try:
        with open(os.path.join(run_dir, "ports")) as f:
            ports = [int(p) for p in f.read().split()]
    except (OSError, ValueError):
        return None
    return ports if len(ports) == 5 and all(0 < p < 65536 for p in ports) else None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("run_dir")
    p.add_argument("--default", type=int, nargs=5)
    p.add_argument("--check", action="store_true")
    p.add_argument("--state")
    a = p.parse_args()
    ports = read_kept(a.run_dir) or a.default
    if not ports:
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
