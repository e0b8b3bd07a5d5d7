#!/usr/bin/python3
"""Load driver: door press to data point 154 at the cloud double, on a gateway started with
scripts/run (provisioned and online). Presses door button 1 N times (default 5), each after the
last ring is over, and prints per press and as medians: press -> MQTT 43 (waiting for the video
and the snapshot), MQTT 43 -> stored picture (configuration and upload), stored picture -> data
point 154 (presigned URL and report), and the whole.

  /usr/bin/python3 bench/door_press.py [N] [--gap S | --every S] [--list-every S] [--memory]

A soak of a household's traffic: --every presses on a fixed schedule (one every S seconds from the
first), --list-every runs `scripts/phone cloud-record list` that often meanwhile (a phone's cloud
tab refreshing), and --memory prints the double's resident memory and what its store keeps on
disk, once a minute and at the end, e.g. ten minutes of a press every 30 s:

  /usr/bin/python3 bench/door_press.py 20 --every 30 --list-every 5 --memory
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))

import control  # noqa: E402  (the double's control port, with its secret)
from gateway_e2e import board  # noqa: E402  (one control command to the emulated board)


def events(info, since):
    """info: the double's double.json."""
    return control.Client(info).post("/notify/events", {"since": since})["events"]


def one_press(root, info, timeout=60):
    t0 = time.time()
    board(root, "press door1 300")
    seen = {}
    while time.time() < t0 + timeout:
        for e in events(info, t0):
            key = e["kind"] + (str(e.get("dp", "")) if e["kind"] == "dp" else "")
            seen.setdefault(key, e["time"])
        if "dp154" in seen:
            break
        time.sleep(0.05)
    if not all(k in seen for k in ("mqtt43", "put", "dp154")):
        return None
    return {"snapshot": seen["mqtt43"] - t0, "upload": seen["put"] - seen["mqtt43"],
            "report": seen["dp154"] - seen["put"], "total": seen["dp154"] - t0}


def rss_mib(pid):
    """The resident memory of a process, in MiB, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except (OSError, ValueError):
        pass
    return None


def on_disk(folder):
    """(files, MiB) under a folder, (0, 0) when there is none."""
    n = size = 0
    for d, _, files in os.walk(folder):
        for name in files:
            try:
                size += os.lstat(os.path.join(d, name)).st_size
                n += 1
            except OSError:
                pass
    return n, size / 1048576.0


class Watch:
    """The double's memory and store, sampled each second and printed each minute; the phone's
    cloud-record list run every `every` seconds (its failures counted)."""

    def __init__(self, cloud, every, memory):
        with open(os.path.join(cloud, "double.lock")) as f:
            self.pid = int(f.read().strip())
        self.cloud, self.every, self.memory = cloud, every, memory
        self.t0 = time.monotonic()
        self.stop = threading.Event()
        self.lists = self.list_failures = 0
        self.samples = []  # (minutes, MiB)
        self.threads = [threading.Thread(target=f, daemon=True) for f, on in ((self._lists, every),
                                                                               (self._memory, memory)) if on]
        for t in self.threads:
            t.start()

    def _lists(self):
        env = dict(os.environ, GW_RUN_STATE=self.cloud)
        while not self.stop.wait(self.every):
            r = subprocess.run([os.path.join(TOP, "scripts", "phone"), "cloud-record", "list"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.lists += 1
            self.list_failures += r.returncode != 0

    def line(self):
        m = (time.monotonic() - self.t0) / 60
        rss = rss_mib(self.pid)
        files, size = on_disk(os.path.join(self.cloud, "store"))
        self.samples.append((m, rss))
        return "%5.1f min: double %s MiB, store %d files %.1f MiB, %d lists (%d failed)" % (
            m, "gone" if rss is None else "%.1f" % rss, files, size, self.lists, self.list_failures)

    def _memory(self):
        print(self.line(), flush=True)
        while not self.stop.wait(60):
            print(self.line(), flush=True)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        if self.memory:
            print(self.line(), flush=True)
            got = [(m, r) for m, r in self.samples if r is not None]
            if len(got) > 1:
                print("double: %.1f -> %.1f MiB over %.1f min (%+.2f MiB a minute)" % (
                    got[0][1], got[-1][1], got[-1][0] - got[0][0],
                    (got[-1][1] - got[0][1]) / max(got[-1][0] - got[0][0], 1e-9)), flush=True)


def main():
    sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
    import command_line  # the tools' one parser: options only as spelled, a mistake in one line
    p = command_line.Parser(description=__doc__)
    p.add_argument("n", type=int, nargs="?", default=5)
    p.add_argument("--gap", type=float, default=35.0, help="seconds between presses (a ring lasts)")
    p.add_argument("--every", type=float, help="press every S seconds from the first, instead of --gap")
    p.add_argument("--list-every", type=float, help="run scripts/phone cloud-record list every S seconds")
    p.add_argument("--memory", action="store_true",
                   help="print the double's resident memory and its store on disk each minute")
    args = p.parse_args()
    root = os.environ.get("GW_ROOT", os.path.join(TOP, "build", "run", "root"))
    cloud = os.path.join(root + ".run", "double") if "GW_ROOT" in os.environ else \
        os.path.join(TOP, "build", "run", "double")
    with open(os.path.join(cloud, "double.json")) as f:
        info = json.load(f)
    watch = Watch(cloud, args.list_every, args.memory) if args.list_every or args.memory else None
    rows = []
    t0 = time.monotonic()
    for i in range(args.n):
        if i and args.every:
            time.sleep(max(0.0, t0 + i * args.every - time.monotonic()))
        elif i:
            time.sleep(args.gap)
        r = one_press(root, info)
        if r is None:
            print("press %d: no data point 154 within a minute" % (i + 1))
            continue
        rows.append(r)
        print("press %d: " % (i + 1) + "  ".join("%s %.0f ms" % (k, v * 1000) for k, v in r.items()), flush=True)
    if args.every and args.n:
        time.sleep(max(0.0, t0 + args.n * args.every - time.monotonic()))  # the last press's span too
    if watch:
        watch.end()
    if not rows:
        return 1
    print("median of %d: " % len(rows) +
          "  ".join("%s %.0f ms" % (k, statistics.median(r[k] for r in rows) * 1000) for k in rows[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
