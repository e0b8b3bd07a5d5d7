#!/usr/bin/python3
"""The gateway's figures, each taken several times on one gateway binary beside the cloud double:

  online   start to MQTT online (a provisioned gateway started again)
  door     door press to data point 154 at the double (press -> MQTT 43 -> stored picture -> 154)
  webrtc   WebRTC viewer (aiortc): offer -> answer -> connected -> first frame decoded
  p2p      the phone app's own session: offer -> answer -> connected -> first frame decoded
  load     the gateway's resident memory and CPU idle, with 1 and with 6 viewers
  interrupt  one Ctrl-C (SIGINT) to a phone's view, browser view and live view in session: to
           its summary and to its end (not in the default set: --only interrupt)

Each run prints one line, each figure its median and spread (min-max) over the runs. Every line the
gateway prints is stamped on arrival, so each figure also shows where its time goes, step by step,
on the same clock as the viewers' (CLOCK_MONOTONIC).

  bench/figures.py build/run/app/gateway [--runs 5] [--only online,webrtc] [--rt 20 | --nice -20]

--rt N runs the bench, the double, the broker, the gateway and the viewers under SCHED_RR at
priority N (root; children inherit it), --nice N at that nice value: on a loaded machine the
figures are otherwise mostly the machine's.
"""
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.join(TOP, "bench"))

import gateway_e2e  # noqa: E402  (the double on free ports, a temporary device root, provisioning)
import door_press  # noqa: E402

PHONE = os.path.join(TOP, "scripts", "phone")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


class StampedRun(gateway_e2e.GatewayRun):
    """The harness's gateway with each output line stamped (monotonic seconds) as it arrives."""

    def __init__(self, exe):
        super().__init__(exe, "gw_figures_")
        self.lines = []  # (stamp, text)
        self.lock = threading.Lock()
        self.started = None

    def start_gateway(self, wait=True):
        with self.lock:
            self.lines = []
        self.started = time.monotonic()
        self.gateway = subprocess.Popen([self.exe, "--root", self.root], env=self.env(), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, args=(self.gateway.stdout,), daemon=True).start()
        if wait and not self.wait_line("start-up done", 90):
            raise RuntimeError("the gateway did not start:\n" + self.log()[-3000:])

    def _read(self, pipe):
        with open(self.log_path, "a", errors="replace") as out:
            for raw in iter(pipe.readline, b""):
                now = time.monotonic()
                text = ANSI.sub("", raw.decode(errors="replace")).rstrip("\r\n")
                with self.lock:
                    self.lines.append((now, text))
                out.write(text + "\n")
                out.flush()

    def find(self, needle, since=0.0):
        """Stamp of the first line at or after `since` containing `needle`, or None."""
        with self.lock:
            for t, text in self.lines:
                if t >= since and needle in text:
                    return t
        return None

    def wait_line(self, needle, seconds, since=0.0):
        return gateway_e2e.wait_for(lambda: self.find(needle, since), seconds, 0.005)

    def between(self, t0, t1):
        with self.lock:
            return [(t, text) for t, text in self.lines if t0 <= t <= t1]


def ms(a, b):
    return None if a is None or b is None else round((b - a) * 1000, 1)


def spread(values):
    v = sorted(x for x in values if x is not None)
    if not v:
        return "no value"
    return "median %.0f ms, %.0f-%.0f ms (%d runs)" % (statistics.median(v), v[0], v[-1], len(v))


def trace(run, t0, t1, least_ms=0.0):
    """The gateway's lines between two stamps, each with its offset from t0 (those after a gap of
    at least least_ms, with the line before it)."""
    out, last = [], None
    for t, text in run.between(t0, t1):
        if last is None or (t - last[0]) * 1000 >= least_ms:
            if least_ms and last is not None:
                out.append("  %8.1f ms  %s" % ((last[0] - t0) * 1000, last[1][:110]))
            out.append("  %8.1f ms  %s" % ((t - t0) * 1000, text[:110]))
        last = (t, text)
    return "\n".join(out)


def phone(run, *args, timeout=120):
    env = run.phone_env()
    r = subprocess.run([PHONE] + list(args), capture_output=True, text=True, timeout=timeout, env=env, cwd=run.top)
    events = [json.loads(l) for l in r.stdout.splitlines() if l.startswith("{")]
    return events, r


# Lines of a start, in order: main() entered (after the loader), the network bring-up (two fixed
# 2 s waits), video, the cloud thread, the station connect (a fixed 2 s wait), MQTT connected, online.
ONLINE_STEPS = [("gateway starting", "main"), ("start-up step 3:", "network bring-up done"),
                ("start-up step 8: VideoInit", "video"), ("start-up done", "start-up done"),
                ("ssid ", "station connect"), ("Net status change to:3", "net 3"),
                ("Net status change to:11", "MQTT connected"), ("mqtt is online", "online")]


def fig_online(run, args):
    """A provisioned gateway started again: from its start to "mqtt is online"."""
    rows = []
    for i in range(args.runs):
        run.stop_gateway()
        time.sleep(1)
        run.start_gateway(wait=False)
        t0 = run.started
        t_on = run.wait_line("mqtt is online", 60, t0)
        row = {label: ms(t0, run.find(needle, t0)) for needle, label in ONLINE_STEPS}
        rows.append(row)
        print("online run %d: " % (i + 1) + "  ".join("%s %s" % (k, v) for k, v in row.items()), flush=True)
        if args.trace and t_on:
            print(trace(run, t0, t_on, 20))
    print("start -> MQTT online: " + spread(r["online"] for r in rows))
    for _, label in ONLINE_STEPS[:-1]:
        print("  start -> %s: %s" % (label, spread(r[label] for r in rows)))


def rtc_stamp(run, since, pattern):
    """The RTC log's own stamp (monotonic ms at the head of its line) of the first line after
    `since` that matches `pattern`, in seconds; None when there is none."""
    with run.lock:
        lines = [text for t, text in run.lines if t >= since - 0.05]
    for text in lines:
        m = re.match(r"(\d+) +\w+ .*" + pattern, text)
        if m and int(m.group(1)) / 1000.0 >= since - 0.001:
            return int(m.group(1)) / 1000.0
    return None


DEVICE_STEPS = [("offer at device", r"type offer"), ("answer sent", r"answer sent"),
                ("ice connected", r"ice status: 1"), ("dtls done", r"-> STREAM"),
                ("key frame pushed", r"first key frame pushed")]


def print_steps(name, rows, order):
    """Median and spread of each step between consecutive stamps, in the order they happen."""
    for a, b in zip(["offer"] + order, order):
        print("  %s step %s -> %s: %s" % (name, a, b, spread(
            None if r.get(b) is None or (a != "offer" and r.get(a) is None) else r[b] - (r[a] if a != "offer" else 0)
            for r in rows)))


WEBRTC_ORDER = ["offer at device", "answer sent", "ice connected", "dtls done", "key frame pushed", "first rtp",
                "first complete", "first decoded", "first frame"]


def fig_webrtc(run, args):
    """WebRTC viewers one after another, each until its first frames are decoded."""
    rows = []
    for i in range(args.runs):
        time.sleep(1)
        events, r = phone(run, "view", "--frames", "5", "--timeout", "20")
        done = [e for e in events if e.get("event") == "done"]
        if not done or "t_first_frame" not in done[0].get("mono", {}):
            print("webrtc run %d: no frame\n%s" % (i + 1, (r.stdout + r.stderr)[-2000:]))
            continue
        t = done[0]["mono"]
        row = {"answer": ms(t["t_offer"], t.get("t_answer")), "connected": ms(t["t_offer"], t.get("t_connected")),
               "first frame": ms(t["t_offer"], t["t_first_frame"]),
               "connected->first frame": ms(t.get("t_connected"), t["t_first_frame"])}
        time.sleep(0.2)  # the gateway's last lines
        for label, pattern in DEVICE_STEPS:
            row[label] = ms(t["t_offer"], rtc_stamp(run, t["t_offer"], pattern))
        for k in ("t_first_rtp", "t_first_complete", "t_first_decoded"):
            row[k[2:].replace("_", " ")] = ms(t["t_offer"], t.get(k))
        row["dtls done->first frame"] = ms(t["t_offer"] + (row["dtls done"] or 0) / 1000.0, t["t_first_frame"]) \
            if row["dtls done"] is not None else None
        rows.append(row)
        print("webrtc run %d: " % (i + 1) + "  ".join("%s %s" % (k, v) for k, v in row.items()), flush=True)
        if args.trace:
            print(trace(run, t["t_offer"], t["t_first_frame"] + 0.05))
    for k in rows[0] if rows else ():
        print("webrtc %s: %s" % (k if "->" in k else "offer -> " + k, spread(r[k] for r in rows)))
    print_steps("webrtc", rows, WEBRTC_ORDER)


P2P_STEPS = ("answer", "connected", "login", "live_ack", "first_media", "first_complete", "first_frame")


def fig_p2p(run, args):
    """The phone app's own live sessions (main stream) one after another, each a few seconds."""
    rows = []
    for i in range(args.runs):
        time.sleep(1)
        events, r = phone(run, "live", "--secs", "2", "--timeout", "20")
        t = events[-1].get("mono", {}) if events else {}
        if "first_frame" not in t:
            print("p2p run %d: no frame\n%s" % (i + 1, (r.stdout + r.stderr)[-2000:]))
            continue
        time.sleep(0.2)  # the gateway's last lines
        row = {k: ms(t["offer"], t.get(k)) for k in P2P_STEPS}
        row["offer at device"] = ms(t["offer"], rtc_stamp(run, t["offer"], r"type offer"))
        row["live start hook"] = ms(t["offer"], run.find("] video start", t["offer"]))
        row["video sent"] = ms(t["offer"], rtc_stamp(run, t["offer"], r"channel 1 first send"))
        row["connected->first frame"] = ms(t.get("connected"), t["first_frame"])
        rows.append(row)
        print("p2p run %d: " % (i + 1) + "  ".join("%s %s" % (k, v) for k, v in row.items()), flush=True)
        if args.trace:
            print(trace(run, t["offer"], t["first_frame"] + 0.05))
    for k in P2P_STEPS:
        print("p2p offer -> %s: %s" % (k, spread(r[k] for r in rows)))
    print("p2p connected -> first frame: %s" % spread(r["connected->first frame"] for r in rows))
    for k in ("offer at device", "live start hook", "video sent"):
        print("p2p offer -> %s: %s" % (k, spread(r[k] for r in rows)))
    print_steps("p2p", rows, ["offer at device", "answer", "connected", "login", "live_ack", "live start hook",
                              "video sent", "first_media", "first_complete", "first_frame"])


def fig_door(run, args):
    """Door button 1 pressed, each press after the last ring is over (bench/door_press.py)."""
    rows = []
    for i in range(args.runs):
        if i:
            time.sleep(args.door_gap)
        t0 = time.monotonic()
        r = door_press.one_press(run.root, run.info)
        if args.trace and r:
            print(trace(run, t0, t0 + r["total"], 30))
        if r is None:
            print("door run %d: no data point 154 within a minute" % (i + 1))
            continue
        rows.append({k: v * 1000 for k, v in r.items()})
        print("door run %d: " % (i + 1) + "  ".join("%s %.0f" % (k, v) for k, v in rows[-1].items()), flush=True)
    print("door press -> data point 154: " + spread(r["total"] for r in rows))
    for k in ("snapshot", "upload", "report"):
        print("  %s: %s" % (k, spread(r[k] for r in rows)))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([line for line in f if line.startswith("VmRSS:")][0].split()[1])


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def windows(pid, count, secs):
    """(RSS in MiB, CPU share of one core) over `count` windows of `secs` seconds."""
    out = []
    for _ in range(count):
        c0, t0 = cpu_s(pid), time.monotonic()
        time.sleep(secs)
        out.append((rss_kb(pid) / 1024.0, (cpu_s(pid) - c0) / (time.monotonic() - t0)))
    return out


def fig_load(run, args):
    """Resident memory and CPU of the gateway idle, with 1 and with 6 phones watching live (the
    phone app's sessions, main and sub stream taking turns)."""
    pid = run.gateway.pid
    env = run.phone_env()
    secs = 3.0
    for viewers in (0, 1, 6):
        procs = [subprocess.Popen([PHONE, "live", "--secs", str(6 + args.runs * secs), "--timeout", "20"] +
                                  (["--sub"] if i % 2 else []), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=env, cwd=run.top) for i in range(viewers)]
        time.sleep(6 if viewers else 3)
        w = windows(pid, args.runs, secs)
        for p in procs:
            p.wait(120)
        v = sorted(x[0] for x in w)
        c = sorted(x[1] * 100 for x in w)
        print("gateway with %d viewers: RSS median %.1f MiB (%.1f-%.1f), CPU median %.1f %% of a core (%.1f-%.1f), "
              "%d windows of %.0f s" % (viewers, statistics.median(v), v[0], v[-1], statistics.median(c), c[0], c[-1],
                                        len(w), secs), flush=True)
        time.sleep(3)


# --- interrupt: a Ctrl-C to a phone's session, the time to its summary and to its end --------------

# Each kind as tests/run_scripts_e2e.py's PhoneInterrupt starts it; interrupted 3 s after the
# answer (the browser) or after the gateway started sending video (live).
INTERRUPTED = [("view", ["view", "--frames", "100000", "--timeout", "120"]),
               ("browser", ["browser", "--frames", "100000", "--timeout", "120"]),
               ("live", ["live", "--secs", "120", "--timeout", "60", "--out", "interrupted.h264"])]


def interrupt_one(run, argv):
    """One session interrupted once it shows media: (seconds to the summary line, to the end,
    exit status), or None when it never got there."""
    lines = []
    p = subprocess.Popen([PHONE] + argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=run.phone_env(),
                         cwd=run.top)

    def read():
        for raw in iter(p.stdout.readline, b""):
            lines.append((time.monotonic(), raw.decode(errors="replace")))
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    since = time.monotonic()
    if argv[0] == "live":
        ready = run.wait_line("] video start", 90, since)
    else:
        ready = gateway_e2e.wait_for(lambda: next((t for t, l in lines if '"answer"' in l), None), 90, 0.01)
    if not ready or p.poll() is not None:
        p.kill()
        p.wait()
        return None
    time.sleep(3)
    t0 = time.monotonic()
    p.send_signal(signal.SIGINT)
    try:
        rc = p.wait(120)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = p.wait()
    t_end = time.monotonic()
    reader.join(5)
    # The summary: the view's "done" event, the live view's one JSON line.
    summary = next((t for t, l in lines if t >= t0 and ('"done"' in l if argv[0] != "live" else l.startswith("{"))),
                   None)
    return (None if summary is None else summary - t0), t_end - t0, rc


def fig_interrupt(run, args):
    """Each phone session interrupted once in session, one after another."""
    for kind, argv in INTERRUPTED:
        if kind == "browser" and not os.access("/usr/bin/chromium", os.X_OK):
            print("interrupt %s: no /usr/bin/chromium" % kind)
            continue
        rows = []
        for i in range(args.runs):
            time.sleep(1)
            r = interrupt_one(run, argv)
            if r is None:
                print("interrupt %s run %d: never in session" % (kind, i + 1), flush=True)
                continue
            rows.append({"summary": None if r[0] is None else r[0] * 1000, "end": r[1] * 1000})
            print("interrupt %s run %d: SIGINT -> summary %s ms, -> end %.0f ms, status %d" % (
                kind, i + 1, "-" if r[0] is None else "%.0f" % (r[0] * 1000), r[1] * 1000, r[2]), flush=True)
        print("interrupt %s: SIGINT -> summary: %s" % (kind, spread(r["summary"] for r in rows)))
        print("interrupt %s: SIGINT -> end: %s" % (kind, spread(r["end"] for r in rows)))


def main():
    sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
    import command_line  # the tools' one parser: options only as spelled, a mistake in one line
    ap = command_line.Parser(description=__doc__)
    ap.add_argument("gateway")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default="online,door,webrtc,p2p,load")
    ap.add_argument("--rt", type=int, help="SCHED_RR priority for everything started here")
    ap.add_argument("--nice", type=int, help="nice value for everything started here")
    ap.add_argument("--door-gap", type=float, default=35.0, help="seconds between door presses (a ring lasts)")
    ap.add_argument("--trace", action="store_true", help="print the gateway's lines of each run with their times")
    args = ap.parse_args()
    args.gateway = gateway_e2e.bench_gateway(args.gateway, ap.prog)
    if args.rt:
        os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(args.rt))
    if args.nice is not None:
        os.setpriority(os.PRIO_PROCESS, 0, args.nice)
    policy = os.sched_getscheduler(0)
    print("priority: %s, nice %d" % ("SCHED_RR %d" % os.sched_getparam(0).sched_priority if policy == os.SCHED_RR
                                     else "SCHED_FIFO" if policy == os.SCHED_FIFO else "SCHED_OTHER",
                                     os.getpriority(os.PRIO_PROCESS, 0)), flush=True)
    run = StampedRun(args.gateway)
    try:
        run.start_gateway()
        run.provision()
        only = args.only.split(",")
        for name in ("online", "door", "webrtc", "p2p", "load", "interrupt"):
            if name in only:
                globals()["fig_" + name](run, args)
    finally:
        run.close()


if __name__ == "__main__":
    main()
