#!/usr/bin/python3
"""Load driver: the gateway with the cloud double, then a phone talking (P2P talk-back) a steady
tone for S seconds, R times. After each run the emulated speaker's recording is searched for
silent 40 ms periods between the first and the last sound: a gap the listener hears.

Usage: bench/talk_gaps.py <gateway executable> [--secs 10] [--runs 3]
"""
import array
import json
import math
import os
import re
import subprocess
import sys
import time
import wave

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))

import gateway_e2e  # noqa: E402  (the gateway and the double, started and provisioned)

PERIOD = 320  # samples the speaker plays at a time: 40 ms at 8 kHz
STAGE = re.compile(r"speaker frame at|speaker frames\[|talk playout ran dry|speaker ran dry")


def tone(path, secs):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(array.array("h", (int(8000 * math.sin(2 * math.pi * 440 * i / 8000))
                                        for i in range(int(8000 * secs)))).tobytes())


def speaker_samples(path):
    with wave.open(path) as w:
        return array.array("h", w.readframes(w.getnframes()))


def gaps(samples):
    """Silent periods between the first and the last sound (the speaker writes whole periods)."""
    loud = [i for i in range(0, len(samples) - PERIOD + 1, PERIOD)
            if any(samples[i:i + PERIOD])]
    if not loud:
        return None
    return sum(1 for i in range(loud[0], loud[-1], PERIOD) if not any(samples[i:i + PERIOD]))


def main():
    sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
    import command_line  # the tools' one parser: options only as spelled, a mistake in one line
    ap = command_line.Parser()
    ap.add_argument("gateway")
    ap.add_argument("--secs", type=float, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep-log", metavar="PATH", help="copy the gateway's console log here at the end (made the owner's alone)")
    args = ap.parse_args()
    args.gateway = gateway_e2e.bench_gateway(args.gateway, ap.prog)
    # Looked at before the run: a refused path is said now, not after the minutes measured.
    keep = gateway_e2e.bench_output(args.keep_log, ap.prog, "--keep-log")
    # The senders' and the speaker thread's own accounts are information lines.
    os.environ.setdefault("GW_CLOUD_LOG", "3")
    run = gateway_e2e.GatewayRun(args.gateway, "gw_talk_")
    # The tone lives in the run's folder, which goes with the run.
    wav = os.path.join(run.top, "tone.wav")
    results = []
    try:
        tone(wav, args.secs)
        run.start_online(p2p=True)
        env = run.phone_env()
        phone = os.path.join(TOP, "scripts", "phone")
        speaker = os.path.join(run.root, "dev", "speaker.wav")
        for _ in range(args.runs):
            before = len(speaker_samples(speaker)) if os.path.exists(speaker) else 0
            log_at = len(run.log())
            r = subprocess.run([phone, "talk", wav, "--hold", "1"], capture_output=True, text=True, env=env)
            time.sleep(1.5)  # the speaker plays what is queued
            out = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
            samples = gateway_e2e.played_since(speaker_samples(speaker), before)
            results.append({"talk": out[-1].get("talk") if out else None,
                            "sent_frames": out[-1].get("sent") if out else None,
                            "played_ms": sum(1 for i in range(0, len(samples) - PERIOD + 1, PERIOD)
                                             if any(samples[i:i + PERIOD])) * 40,
                            "silent_periods_mid_stream": gaps(samples),
                            # Each stage in turn: the phone's frames sent late against their 20 ms
                            # slots, the gateway's receipt against the phone's stamps, the playout
                            # and the emulated speaker running dry (monotonic ms).
                            "phone_sent_late": out[-1].get("sent_late_count") if out else None,
                            "phone_sent_late_ms": out[-1].get("sent_late") if out else None,
                            "stages": [l.split("] ", 1)[-1] if "speaker frame" in l or "speaker frames" in l else l
                                       for l in run.log()[log_at:].splitlines() if STAGE.search(l)]})
        print(json.dumps({"runs": results}, indent=1))
    finally:
        status = run.keep_log(keep, ap.prog)
        run.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
