#!/usr/bin/python3
"""How long the network lab takes to come up: from `sim/net/netlab.py up` to its lab.json (the
namespaces, links, the router's DHCP servers and the phone's lease on its home link), with the
number of DHCP discovers the phone needed. Each run makes a new lab with new MACs, as every
scripts/run does. Needs root (network namespaces).

  bench/lab_start.py [--runs 7]

Prints each run, then the median and range.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETLAB = os.path.join(TOP, "sim", "net", "netlab.py")


def one_run(name):
    d = tempfile.mkdtemp(prefix="gw_lab_start_")
    try:
        t0 = time.monotonic()
        p = subprocess.Popen(["/usr/bin/python3", NETLAB, "up", name, "--dir", d], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
        info = os.path.join(d, "lab.json")
        while not (os.path.exists(info) and os.path.getsize(info)):
            if p.poll() is not None:
                raise RuntimeError("the lab did not come up: " + p.stderr.read().strip()[-300:])
            time.sleep(0.005)
        up = time.monotonic() - t0
        lease_log = os.path.join(d, "udhcpc-home.log")
        p.send_signal(signal.SIGTERM)
        p.wait(30)
        return up, discovers(lease_log)
    finally:
        shutil.rmtree(d, True)


def discovers(log):
    """How many DHCP discovers the phone sent for its lease (each one more is a 1 s retry); None
    without its log."""
    try:
        with open(log) as f:
            return f.read().count("broadcasting discover")
    except OSError:
        return None


def main():
    sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
    import command_line  # the tools' one parser: options only as spelled, a mistake in one line
    a = command_line.Parser(description=__doc__)
    a.add_argument("--runs", type=int, default=7)
    args = a.parse_args()
    if os.geteuid() != 0:
        print("lab_start: needs root (network namespaces)", file=sys.stderr)
        return 2
    ups = []
    for i in range(args.runs):
        up, sent = one_run("lb%d" % os.getpid())
        ups.append(up * 1000)
        print("run %d: lab up in %.0f ms (the phone sent %s discover(s))" % (i + 1, up * 1000, sent), flush=True)
    v = sorted(ups)
    print("lab up: median %.0f ms, %.0f-%.0f ms (%d runs)" % (statistics.median(v), v[0], v[-1], len(v)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
