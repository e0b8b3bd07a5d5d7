#!/usr/bin/python3
"""Soak driver: the gateway with the cloud double, recording (the double orders "alltime" cloud
recording), while 3 phones each open a live-view session, watch it and close it again every
10 seconds. Samples the gateway's resident memory and thread count every 10 seconds and tells
growth from warm-up by comparing the halves of the run.

Usage: bench/soak_sessions.py <gateway executable> [--secs 3600] [--phones 3] [--period 10]
                              [--samples FILE]
Prints one JSON line per sample, then a JSON summary.
"""
import json
import os
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))

import gateway_e2e  # noqa: E402  (the gateway and the double, started and provisioned)


def proc_status(pid):
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def main():
    sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
    import command_line  # the tools' one parser: options only as spelled, a mistake in one line
    ap = command_line.Parser()
    ap.add_argument("gateway")
    ap.add_argument("--secs", type=float, default=3600)
    ap.add_argument("--phones", type=int, default=3)
    ap.add_argument("--period", type=float, default=10, help="seconds per session, open to open")
    ap.add_argument("--samples", help="also append the samples to this file (made the owner's alone)")
    args = ap.parse_args()
    args.gateway = gateway_e2e.bench_gateway(args.gateway, ap.prog)
    # Opened before the run: a refused path is said now, not after the hour measured.
    out = gateway_e2e.bench_output(args.samples, ap.prog, "--samples", append=True)
    run = gateway_e2e.GatewayRun(args.gateway, "gw_soak_")
    samples, sessions, failed = [], 0, 0
    try:
        run.start_online(p2p=True)
        pid = run.gateway.pid
        env = run.phone_env()
        phone = os.path.join(TOP, "scripts", "phone")
        watch = max(1.0, args.period - 3)  # the rest of the period opens and closes the session
        t0 = time.monotonic()
        procs = [None] * args.phones
        next_start = [t0 + i * args.period / args.phones for i in range(args.phones)]
        next_sample = t0
        while time.monotonic() < t0 + args.secs:
            now = time.monotonic()
            for i in range(args.phones):
                p = procs[i]
                if p and p.poll() is not None:
                    failed += p.returncode != 0
                    procs[i] = None
                if procs[i] is None and now >= next_start[i]:
                    procs[i] = subprocess.Popen([phone, "live", "--secs", str(watch)] + (["--sub"] if i % 2 else []),
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
                    sessions += 1
                    next_start[i] = max(next_start[i] + args.period, now)
            if now >= next_sample:
                if run.gateway.poll() is not None:
                    raise RuntimeError("the gateway ended:\n" + run.log()[-3000:])
                rss, threads = proc_status(pid)
                s = {"t": round(now - t0), "rss_kb": rss, "threads": threads, "sessions": sessions,
                     "failed": failed}
                samples.append(s)
                line = json.dumps(s)
                print(line, flush=True)
                if out:
                    out.write(line + "\n")
                    out.flush()
                next_sample += 10
            time.sleep(0.2)
        for p in procs:
            if p:
                p.wait(60)
        half = [s for s in samples if s["t"] >= samples[-1]["t"] / 2]
        rss_slope = 60.0 * gateway_e2e.slope([(s["t"], s["rss_kb"]) for s in half])
        thr_slope = 60.0 * gateway_e2e.slope([(s["t"], s["threads"]) for s in half])
        print(json.dumps({
            "secs": samples[-1]["t"], "sessions": sessions, "failed_sessions": failed,
            "rss_kb_first": samples[0]["rss_kb"], "rss_kb_last": samples[-1]["rss_kb"],
            "rss_kb_max": max(s["rss_kb"] for s in samples),
            "threads_first": samples[0]["threads"], "threads_last": samples[-1]["threads"],
            "threads_max": max(s["threads"] for s in samples),
            "second_half_rss_kb_per_min": round(rss_slope, 1),
            "second_half_threads_per_min": round(thr_slope, 3),
        }, indent=1), flush=True)
    finally:
        if out:
            gateway_e2e.saves.sync_close(out)  # the samples on the disk, as the rest of the run's saves
        run.close()


if __name__ == "__main__":
    main()
