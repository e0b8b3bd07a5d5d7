#!/usr/bin/python3
"""The phone app's stand-in: talks to the gateway of scripts/run only as the phone does, through
the cloud double.

  scripts/phone dp 148 true          unlock the current door, then show what the gateway reports
  scripts/phone dp 231 '{"cmd":1,"cc":2}'   switch to door 2
  scripts/phone dp 134 true 106 2    several data points in one command
  scripts/phone query 110 109 134    ask for current values
  scripts/phone watch                every report and publication, decrypted, as it arrives
  scripts/phone reset [--unbind]     remove the device from the app: the cloud's factory reset
                                     (--unbind: only unbind it, MQTT protocol 11 either way)

Settings: GW_RUN_STATE (the double's folder, build/run/double), GW_DOUBLE_CLOUD_PASSWORD (the
broker's cloud user, "cloudpw").
"""
import argparse
import json
import os
import queue
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cloud_link  # noqa: E402
import device_model  # noqa: E402  (on the path through cloud_link)


def link(args):
    state = os.environ.get("GW_RUN_STATE") or os.path.join(HERE, "..", "..", "build", "run", "double")
    return cloud_link.Link.from_run(state, args.device)


def start_watch(l):
    """What the device publishes from now on, in a queue."""
    got = queue.Queue()
    l.watch(got.put)
    return got


def wait_reports(got, wanted, seconds):
    """Prints reports until every wanted id was reported or the time is over."""
    missing = set(wanted)
    end = time.time() + seconds
    while time.time() < end:
        try:
            item = got.get(timeout=max(0.05, end - time.time()))
        except queue.Empty:
            break
        dps = cloud_link.reported_dps(item)
        if dps:
            print(cloud_link.describe(item), flush=True)
            missing -= set(dps)
        if not missing:
            # Reports that belong to the same action (a lock state, the gate's return to 0).
            end = min(end, time.time() + 1.5)
    for m in sorted(missing, key=int):
        print("no report of %s" % m)


def cmd_dp(args):
    if len(args.pairs) % 2:
        sys.exit("dp wants pairs: <id> <value> [<id> <value> ...]")
    dps = {}
    for i in range(0, len(args.pairs), 2):
        dp, text = args.pairs[i], args.pairs[i + 1]
        try:
            dps[str(int(dp))] = device_model.parse_value(dp, text)
        except ValueError as e:
            sys.exit(str(e))
    l = link(args)
    got = start_watch(l)
    l.command(dps)
    print("sent %s" % json.dumps(dps, ensure_ascii=False), flush=True)
    wait_reports(got, dps, args.wait)
    l.stop()


def cmd_query(args):
    l = link(args)
    got = start_watch(l)
    l.query(args.ids)
    wait_reports(got, [str(int(i)) for i in args.ids], args.wait)
    l.stop()


def cmd_watch(args):
    l = link(args)
    print("watching %s (Ctrl-C ends)" % l.dev_id, flush=True)
    l.watch(lambda item: print(cloud_link.describe(item), flush=True))
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    l.stop()


def cmd_reset(args):
    l = link(args)
    kind = "unbind" if args.unbind else "reset_factory"
    l.command_protocol(cloud_link.PROTO_RESET, {"type": kind})
    print("sent %s to %s" % (kind, l.dev_id), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--device", help="device id (the activated one by default)")
    sub = p.add_subparsers(dest="cmd", required=True)
    d = sub.add_parser("dp", help="set data points: <id> <value> ...")
    d.add_argument("pairs", nargs="+")
    d.add_argument("--wait", type=float, default=4.0, help="seconds to wait for the reports")
    d.set_defaults(fn=cmd_dp)
    q = sub.add_parser("query", help="ask for data points: <id> ...")
    q.add_argument("ids", nargs="+", type=int)
    q.add_argument("--wait", type=float, default=3.0)
    q.set_defaults(fn=cmd_query)
    w = sub.add_parser("watch", help="show what the gateway reports and publishes")
    w.set_defaults(fn=cmd_watch)
    r = sub.add_parser("reset", help="remove the device: the cloud's factory reset")
    r.add_argument("--unbind", action="store_true", help="unbind only, keep the device's settings")
    r.set_defaults(fn=cmd_reset)
    args = p.parse_args()
    try:
        args.fn(args)
    except RuntimeError as e:
        sys.exit("phone: %s" % e)


if __name__ == "__main__":
    main()
