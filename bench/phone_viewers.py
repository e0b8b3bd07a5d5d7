#!/usr/bin/python3
"""Load driver: the gateway binary with the cloud double, then N phones watching live (P2P mode,
sim/phone/p2p_phone.py) for S seconds. Prints the gateway's resident memory idle and with the
viewers, its CPU time per second per viewer, and each phone's offer -> answer -> connected -> first
media times, and beside them what the gateway's senders say they served each session.

Usage: bench/phone_viewers.py <gateway executable> [--viewers 6] [--secs 30]
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))

import gateway_e2e  # noqa: E402  (the gateway and the double, started and provisioned)
from figures import cpu_s, rss_kb  # noqa: E402


SERVED = re.compile(r"live video sent\[(?P<sent>\d+)\] of seq\[(?P<first>\d+)\.\.(?P<last>\d+)\] "
                    r"skipped\[(?P<skipped>\d+)\].*first after\[(?P<after>\d+)\]ms age\[(?P<age>\d+)\]ms")


def tree_cpu_s(pid):
    """CPU seconds of a process and everything below it (a phone is a script starting Python)."""
    total = 0.0
    for p in gateway_e2e.descendants(pid):
        try:
            total += cpu_s(p)
        except OSError:
            pass
    return total


def main():
    sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
    import command_line  # the tools' one parser: options only as spelled, a mistake in one line
    ap = command_line.Parser()
    ap.add_argument("gateway")
    ap.add_argument("--viewers", type=int, default=6)
    ap.add_argument("--secs", type=float, default=30)
    ap.add_argument("--gateway-cpus", help="pin the gateway's threads to these CPUs (taskset list)")
    ap.add_argument("--phone-cpus", help="run the phones on these CPUs (taskset list)")
    ap.add_argument("--count-only", action="store_true",
                    help="the phones decode nothing while watching, so they cannot hold the stream up")
    ap.add_argument("--keep-log", metavar="PATH", help="copy the gateway's console log here at the end (made the owner's alone)")
    args = ap.parse_args()
    args.gateway = gateway_e2e.bench_gateway(args.gateway, ap.prog)
    # Looked at before the run: a refused path is said now, not after the minutes measured.
    keep = gateway_e2e.bench_output(args.keep_log, ap.prog, "--keep-log")
    # The senders' and the speaker thread's own accounts are information lines.
    os.environ.setdefault("GW_CLOUD_LOG", "3")
    run = gateway_e2e.GatewayRun(args.gateway, "gw_viewers_")
    try:
        run.start_online(p2p=True)
        pid = run.gateway.pid
        if args.gateway_cpus:
            subprocess.run(["taskset", "-a", "-p", "-c", args.gateway_cpus, str(pid)], check=True,
                           capture_output=True)
        pin = ["taskset", "-c", args.phone_cpus] if args.phone_cpus else []
        env = run.phone_env()
        phone = os.path.join(TOP, "scripts", "phone")
        # One viewer first, alone: its times are not disturbed by the others.
        single = subprocess.run([phone, "live", "--secs", "3"], capture_output=True, text=True, env=env)
        time.sleep(3)
        idle_rss = rss_kb(pid)
        c0, t0 = cpu_s(pid), time.monotonic()
        time.sleep(5)
        idle_cpu = (cpu_s(pid) - c0) / (time.monotonic() - t0)
        procs = [subprocess.Popen(pin + [phone, "live", "--secs", str(args.secs)] + (["--sub"] if i % 2 else []) +
                                  (["--count-only"] if args.count_only else []),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
                 for i in range(args.viewers)]
        time.sleep(5)
        c1, t1 = cpu_s(pid), time.monotonic()
        p1 = [tree_cpu_s(p.pid) for p in procs]
        peak = 0
        while time.monotonic() < t1 + args.secs - 8:
            peak = max(peak, rss_kb(pid))
            time.sleep(1)
        busy_cpu = (cpu_s(pid) - c1) / (time.monotonic() - t1)
        phone_cpu = [round((tree_cpu_s(p.pid) - c) / (time.monotonic() - t1), 3) for p, c in zip(procs, p1)]
        outs = [json.loads([l for l in p.communicate()[0].splitlines() if l.startswith("{")][-1]) for p in procs]
        time.sleep(1)  # each sender tells what it served when its live view ends
        served = [m.groupdict() for m in SERVED.finditer(run.log())][-args.viewers:]
        first = [json.loads(l) for l in single.stdout.splitlines() if l.startswith("{")][-1]
        print(json.dumps({
            "single_viewer": {k: first.get(k) for k in ("answer_ms", "connected_ms", "first_media_ms")},
            "viewers": args.viewers,
            "first_media_ms": [o.get("first_media_ms") for o in outs],
            # The phone's own set-up (offer to connected) beside its wait for media after it.
            "connected_ms": [o.get("connected_ms") for o in outs],
            "connected_to_first_media_ms": [round(o["first_media_ms"] - o["connected_ms"], 1)
                                            if o.get("first_media_ms") and o.get("connected_ms") else None
                                            for o in outs],
            "frames": [o.get("frames") for o in outs],
            "phone_cpu": phone_cpu,
            # The gateway's side, one per session: frames sent, the encoder's frames from the first
            # sent to the last (the share a phone can count), frames the sender skipped, and the
            # first picture's delay after the live start and its age.
            "gateway_sent": [int(d["sent"]) for d in served],
            "gateway_span": [int(d["last"]) - int(d["first"]) + 1 for d in served],
            "gateway_skipped": [int(d["skipped"]) for d in served],
            "gateway_first_after_ms": [int(d["after"]) for d in served],
            "gateway_first_age_ms": [int(d["age"]) for d in served],
            "flow_waits_logged": run.log().count("Check_Buffer not enough"),
            "rss_kb_idle": idle_rss, "rss_kb_viewers_peak": peak,
            "cpu_idle": round(idle_cpu, 3), "cpu_viewers": round(busy_cpu, 3),
            "cpu_per_viewer": round((busy_cpu - idle_cpu) / args.viewers, 3),
            "median_first_media_ms": statistics.median([o["first_media_ms"] for o in outs if o.get("first_media_ms")] or [0]),
        }, indent=1))
    finally:
        status = run.keep_log(keep, ap.prog)
        run.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
