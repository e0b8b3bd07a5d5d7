#!/usr/bin/python3
"""Soak driver: door rings, hundreds of them, on a gateway of its own beside the cloud double.
Presses door button 1 at the intervals given, taken in turn (by default 6 s, 12 s, 36 s: a call,
a press 6 s into it that rings the chime again, one 12 s later that sends a push again, the last
one being 10 s old, and a rest past the call's 30 s), runs `scripts/phone cloud-record list` and
a data-point command (`dp 148 true`, unlock) every minute as a household's phone would, and
samples the gateway's memory: its resident size and, of it, the allocator's heaps (the main heap,
the per-thread arenas and their count) apart from the rest; and its threads.

  bench/ring_soak.py <gateway executable> [--rings 300] [--every 6,12,36] [--list-every 60]
                     [--dp-every 60] [--sample-every 10] [--malloc-info] [--samples FILE]
                     [--keep-log FILE]

--malloc-info also asks glibc's allocator (through gdb) after the first ring, two thirds in and at
the end what its heaps hold in use and what they keep free (an optimised build: the sanitizers
bring their own allocator).

Prints one line per sample (and appends it as JSON to --samples), then a summary: resident memory
once online, after the first ring and after the last, its slope over the last third of the run
(MiB per 100 rings), the arenas', and the pushes the double received (data point 154).
"""
import json
import os
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))

import gateway_e2e  # noqa: E402  (the gateway and the double, started and provisioned)

PHONE = os.path.join(TOP, "scripts", "phone")
# glibc's heaps of threads other than main are mappings of at most 64 MiB aligned to their size.
ARENA_ALIGN = 64 << 20


def memory(pid):
    """{rss, heap, arenas, arena_count, anon_other, file, threads} in KiB (counts as counts) from
    /proc/<pid>/smaps and status; None once the process is gone."""
    m = {"rss": 0, "heap": 0, "arenas": 0, "arena_count": 0, "anon_other": 0, "file": 0}
    try:
        with open("/proc/%d/smaps" % pid) as f:
            kind = None
            for line in f:
                head = line.split(None, 5)
                if "-" in head[0] and len(head) >= 5 and ":" in head[3]:
                    start = int(head[0].split("-")[0], 16)
                    path = head[5].strip() if len(head) > 5 else ""
                    if path == "[heap]":
                        kind = "heap"
                    elif path and not path.startswith("["):
                        kind = "file"
                    elif not path and start % ARENA_ALIGN == 0 and head[1].startswith("rw"):
                        kind = "arenas"
                        m["arena_count"] += 1
                    else:
                        kind = "anon_other"
                elif head[0] == "Rss:":
                    kb = int(head[1])
                    m["rss"] += kb
                    m[kind] += kb
        with open("/proc/%d/status" % pid) as f:
            m["threads"] = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
    except (OSError, StopIteration, ValueError, IndexError):
        return None
    return m


def allocator(pid, folder):
    """glibc's own account of its heaps (malloc_info, called in the process through gdb, which
    stops it for a moment): {system, free, in_use, mmapped} in KiB and the heaps' count; None when
    it could not be had (no gdb, another allocator)."""
    path = os.path.join(folder, "malloc_info.xml")
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    try:
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", 'set $f = (void*)fopen("%s", "w")' % path,
                        "-ex", "call (int)malloc_info(0, $f)", "-ex", "call (int)fclose($f)"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        top = ET.parse(path).getroot()
        total = {t.get("type"): int(t.get("size")) for t in top.findall("total")}
        system = int(top.find("system[@type='current']").get("size"))
    except (OSError, subprocess.SubprocessError, ET.ParseError, AttributeError, TypeError, ValueError):
        return None
    free = total.get("fast", 0) + total.get("rest", 0)
    return {"heaps": len(top.findall("heap")), "system": system // 1024, "free": free // 1024,
            "in_use": (system - free) // 1024, "mmapped": total.get("mmap", 0) // 1024}


class Phone:
    """A phone command every `every` seconds on a thread of its own; failures counted."""

    def __init__(self, env, argv, every):
        self.env, self.argv, self.every = env, argv, every
        self.runs = self.failures = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        if every:
            self.thread.start()

    def _loop(self):
        while not self.stop.wait(self.every):
            try:
                r = subprocess.run([PHONE] + self.argv, env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=120)
                self.failures += r.returncode != 0
            except subprocess.TimeoutExpired:
                self.failures += 1
            self.runs += 1

    def end(self):
        self.stop.set()
        if self.every:
            self.thread.join()


def mib(kb):
    return kb / 1024.0


def main():
    sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
    import command_line  # the tools' one parser: options only as spelled, a mistake in one line
    ap = command_line.Parser(description=__doc__)
    ap.add_argument("gateway")
    ap.add_argument("--rings", type=int, default=300)
    ap.add_argument("--every", default="6,12,36", help="seconds from press to press, taken in turn")
    ap.add_argument("--list-every", type=float, default=60.0, help="cloud-record list every S s (0: none)")
    ap.add_argument("--dp-every", type=float, default=60.0, help="dp 148 true every S s (0: none)")
    ap.add_argument("--sample-every", type=float, default=10.0)
    ap.add_argument("--malloc-info", action="store_true", help="glibc's heaps in use and free, through gdb")
    ap.add_argument("--samples", help="also append the samples to this file (made the owner's alone)")
    ap.add_argument("--keep-log", help="keep the gateway's console log here")
    args = ap.parse_args()
    args.gateway = gateway_e2e.bench_gateway(args.gateway, ap.prog)
    try:
        gaps = [float(g) for g in args.every.split(",")]
    except ValueError:
        gaps = []
    if args.rings < 1 or not gaps or min(gaps) <= 0 or args.sample_every <= 0 or args.list_every < 0 \
            or args.dp_every < 0:
        print("%s: --rings, --every (seconds, comma-separated) and --sample-every must be positive, "
              "--list-every and --dp-every 0 or more" % ap.prog, file=sys.stderr)
        return 2
    # When each press is due, from the first.
    due = [0.0]
    for i in range(1, args.rings + 1):
        due.append(due[-1] + gaps[(i - 1) % len(gaps)])
    # Looked at before the run: a refused path is said now, not after the hours measured.
    out = gateway_e2e.bench_output(args.samples, ap.prog, "--samples", append=True)
    keep = gateway_e2e.bench_output(args.keep_log, ap.prog, "--keep-log")
    run = gateway_e2e.GatewayRun(args.gateway, "gw_ring_soak_")
    samples, phones = [], []
    status = 0
    try:
        run.start_online()
        pid = run.gateway.pid
        env = run.phone_env()
        t0 = time.monotonic()
        wall0 = time.time()
        phones = [Phone(env, ["cloud-record", "list"], args.list_every),
                  Phone(env, ["dp", "148", "true"], args.dp_every)]
        pressed = unanswered = 0
        next_sample = t0

        def sample(now):
            m = memory(pid)
            if m is None or run.gateway.poll() is not None:
                raise RuntimeError("the gateway ended:\n" + run.log()[-3000:])
            m.update(t=round(now - t0, 1), rings=pressed)
            samples.append(m)
            print("%6.1f min %4d rings: RSS %.1f MiB (heap %.1f, %d arenas %.1f, other anon %.1f, files "
                  "%.1f), %d threads" % ((now - t0) / 60, pressed, mib(m["rss"]), mib(m["heap"]),
                                         m["arena_count"], mib(m["arenas"]), mib(m["anon_other"]),
                                         mib(m["file"]), m["threads"]), flush=True)
            if out:
                out.write(json.dumps(m) + "\n")
                out.flush()

        sample(t0)
        first_ring_done = None
        heaps = {}  # when: allocator()

        def ask_allocator(when):
            heaps[when] = a = allocator(pid, run.top) if args.malloc_info else None
            if a:
                print("allocator %s: %d heaps, %.1f MiB from the system, %.1f in use, %.1f free; %.1f "
                      "MiB mapped apart" % (when, a["heaps"], mib(a["system"]), mib(a["in_use"]),
                                            mib(a["free"]), mib(a["mmapped"])), flush=True)

        # Until the last press's interval is over too.
        while time.monotonic() < t0 + due[args.rings]:
            now = time.monotonic()
            if first_ring_done is None and now >= t0 + due[1]:
                first_ring_done = len(samples)
                ask_allocator("first_ring")
            if "two_thirds" not in heaps and now >= t0 + due[args.rings * 2 // 3]:
                ask_allocator("two_thirds")
            if pressed < args.rings and now >= t0 + due[pressed]:
                # A loaded machine may keep the board's answer past its 5 s: counted, not fatal.
                unanswered += run.board("press door1 300") != "ok\n"
                pressed += 1
            if now >= next_sample:
                sample(now)
                next_sample += args.sample_every
            time.sleep(0.05)
        sample(time.monotonic())
        ask_allocator("end")
        pushes = sum(1 for e in run.ctl("/notify/events", {"since": wall0})["events"]
                     if e["kind"] == "dp" and str(e.get("dp")) == "154")
        for p in phones:
            p.end()
        last = samples[-1]
        tail = [s for s in samples if s["rings"] >= args.rings * 2 // 3]
        after_first = samples[first_ring_done if first_ring_done is not None else -1]
        summary = {
            "rings": pressed, "unanswered_presses": unanswered, "every_s": args.every,
            "minutes": round(last["t"] / 60, 1), "pushes": pushes,
            "lists": phones[0].runs, "lists_failed": phones[0].failures,
            "dps": phones[1].runs, "dps_failed": phones[1].failures,
            "rss_mib_online": round(mib(samples[0]["rss"]), 1),
            "rss_mib_first_ring": round(mib(after_first["rss"]), 1),
            "rss_mib_end": round(mib(last["rss"]), 1),
            "rss_mib_max": round(mib(max(s["rss"] for s in samples)), 1),
            "last_third_rss_mib_per_100_rings":
                round(mib(gateway_e2e.slope([(s["rings"], s["rss"]) for s in tail])) * 100, 2),
            "last_third_rss_mib_per_hour": round(mib(gateway_e2e.slope([(s["t"], s["rss"]) for s in tail])) * 3600, 2),
            "arenas_first_ring": after_first["arena_count"], "arenas_end": last["arena_count"],
            "arena_mib_first_ring": round(mib(after_first["arenas"]), 1),
            "arena_mib_end": round(mib(last["arenas"]), 1),
            "heap_mib_first_ring": round(mib(after_first["heap"]), 1), "heap_mib_end": round(mib(last["heap"]), 1),
            "threads_online": samples[0]["threads"], "threads_end": last["threads"],
        }
        for when, a in heaps.items():
            if a:
                summary.update({"allocator_%s_%s_mib" % (k, when): round(mib(a[k]), 1)
                                for k in ("system", "in_use", "free")})
        print(json.dumps(summary, indent=1), flush=True)
    except RuntimeError as e:
        print("%s: %s" % (ap.prog, e), file=sys.stderr)
        status = 1
    finally:
        for p in phones:
            p.end()
        if out:
            out.close()
        status = run.keep_log(keep, ap.prog) or status
        run.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
