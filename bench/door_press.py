#!/usr/bin/python3
"""Load driver: door press to data point 154 at the cloud double, on a gateway started with
scripts/run (provisioned and online). Presses door button 1 N times (default 5), each after the
last ring is over, and prints per press and as medians: press -> MQTT 43 (waiting for the video
and the snapshot), MQTT 43 -> stored picture (configuration and upload), stored picture -> data
point 154 (presigned URL and report), and the whole.

  /usr/bin/python3 bench/door_press.py [N] [--gap S]
"""
import json
import os
import statistics
import sys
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


def main():
    sys.path.insert(0, os.path.join(TOP, "sim", "cloud"))
    import command_line  # the tools' one parser: options only as spelled, a mistake in one line
    p = command_line.Parser(description=__doc__)
    p.add_argument("n", type=int, nargs="?", default=5)
    p.add_argument("--gap", type=float, default=35.0, help="seconds between presses (a ring lasts)")
    args = p.parse_args()
    root = os.environ.get("GW_ROOT", os.path.join(TOP, "build", "run", "root"))
    with open(os.path.join(TOP, "build", "run", "double", "double.json")) as f:
        info = json.load(f)
    rows = []
    for i in range(args.n):
        if i:
            time.sleep(args.gap)
        r = one_press(root, info)
        if r is None:
            print("press %d: no data point 154 within a minute" % (i + 1))
            continue
        rows.append(r)
        print("press %d: " % (i + 1) + "  ".join("%s %.0f ms" % (k, v * 1000) for k, v in r.items()), flush=True)
    if not rows:
        return 1
    print("median of %d: " % len(rows) +
          "  ".join("%s %.0f ms" % (k, statistics.median(r[k] for r in rows) * 1000) for k in rows[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
