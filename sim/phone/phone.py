#!/usr/bin/python3
"""The phone app's stand-in: talks to the gateway of scripts/run only as the phone does, through
the cloud double.

  scripts/phone dp 148 true          unlock the current door, then show what the gateway reports
  scripts/phone dp 231 '{"cmd":1,"cc":2}'   switch to door 2
  scripts/phone dp 134 true 106 2    several data points in one command
  scripts/phone query 110 109 134    ask for current values
  scripts/phone watch                every report and publication, decrypted, as it arrives
  scripts/phone reset [--unbind]     remove the device from the app: the cloud's factory reset
                                     (--unbind: only unbind it, MQTT protocol 11 either way),
                                     answered once the gateway took it, or the cloud dropped it

Settings: GW_RUN_STATE (the double's folder, build/run/double, where the phone reads the double's
secret, control.header, which only the user who started scripts/run can read).
"""
import json
import os
import queue
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cloud_link  # noqa: E402
import held_reset  # noqa: E402
import phone_cli  # noqa: E402


def link(args):
    return cloud_link.Link.from_run(phone_cli.run_state(), args.device)


def start_watch(l):
    """What the device publishes from now on, in a queue."""
    got = queue.Queue()
    l.watch(got.put)
    return got


def wait_reports(got, wanted, seconds):
    """Prints reports until every wanted id was reported or the time is over; returns the ids
    that were not."""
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
    return missing


def at(t):
    """A time of the double's for a person: the clock time, with the day when it is not recent."""
    recent = abs(time.time() - t) < 12 * 3600
    return time.strftime("%H:%M:%S" if recent else "%Y-%m-%d %H:%M:%S", time.localtime(t))


def why_silent(state, dev_id):
    """Why the device sent no report, from what the double's broker knows of it (Link.device_state)."""
    if not state.get("broker", True):
        return "the double's broker is stopped"
    if not state.get("known", True):
        return "the double's broker has no login for device %s (it is not activated at this double)" % dev_id
    since = state.get("since")
    if state.get("connected"):
        # Frozen, cut off without the connection closing, or silent about this point.
        return "device %s did not answer, though the double's broker still holds its connection (since %s)" % (
            dev_id, at(since))
    if state.get("why"):
        return "device %s is offline: %s at %s" % (dev_id, state["why"], at(since))
    if since:
        return "device %s is offline: not on the double's broker since it started at %s" % (dev_id, at(since))
    return "device %s is offline: never on the double's broker" % dev_id


def fate(state, sent):
    """What became of a command nobody answered, sent at the time `sent`: the double's broker keeps
    none for a device that is not on it (the device's sessions are clean ones), so one sent after
    the device left is lost; else a stopped or slow gateway may still read it and carry it out."""
    since = state.get("since")
    if state.get("broker", True) and not state.get("connected") and since is not None and since < int(sent):
        return "the command was sent, but the double's broker keeps none for a device that is not on it: " \
               "it will not be carried out"
    return phone_cli.MAY_STILL


def reports_or_fail(l, got, wanted, seconds, sent=None):
    """Prints the reports of wanted ids as they come; a Failure (status 1) naming the ones that
    did not come in time, and why where the double knows; for a command sent at the time `sent`,
    also what may still become of it."""
    missing = wait_reports(got, wanted, seconds)
    if not missing:
        return
    try:
        state = l.device_state()
        why = why_silent(state, l.dev_id)
    except OSError as e:
        state, why = {}, phone_cli.explain(e)
    ids = ", ".join(sorted(missing, key=int))
    after = "; %s" % fate(state, sent) if sent is not None else ""
    raise phone_cli.Failure("no report of %s within %g s: %s%s" % (ids, seconds, why, after))


def send(call, *args):
    """A command through the double: one the double took in but did not answer in time may still
    be relayed once it goes on, and the failure says so."""
    try:
        return call(*args)
    except OSError as e:
        if phone_cli.timed_out(e):
            raise phone_cli.Failure("%s; %s" % (phone_cli.explain(e), phone_cli.DOUBLE_MAY_STILL))
        raise


def cmd_dp(args):
    if len(args.pairs) % 2:
        raise phone_cli.Failure("dp wants pairs: <id> <value> [<id> <value> ...]", 2)
    dps = {}
    for i in range(0, len(args.pairs), 2):
        dp, text = args.pairs[i], args.pairs[i + 1]
        key, value = phone_cli.dp_pair(dp, text)
        dps[key] = value
    l = link(args)
    try:
        got = start_watch(l) if args.wait else None
        sent = time.time()
        send(l.command, dps)
        print("sent %s" % json.dumps(dps, ensure_ascii=False), flush=True)
        if args.wait:
            reports_or_fail(l, got, dps, args.wait, sent)
    finally:
        l.stop()


def cmd_query(args):
    l = link(args)
    try:
        got = start_watch(l) if args.wait else None
        l.query(args.ids)
        if args.wait:
            reports_or_fail(l, got, [str(int(i)) for i in args.ids], args.wait)
    finally:
        l.stop()


def cmd_watch(args):
    l = link(args)
    try:
        # Printed here, not on the broker's thread: a reader that went ends the command, also
        # between reports, which may be hours apart (`watch | head -3`).
        got = start_watch(l)
        # On standard error: standard output is the reports alone (`watch | head -1` is one report).
        print("watching %s (Ctrl-C ends)" % l.dev_id, file=sys.stderr, flush=True)
        while True:
            try:
                item = got.get(timeout=0.5)
            except queue.Empty:
                phone_cli.end_if_unread()
                continue
            print(cloud_link.describe(item), flush=True)
    except KeyboardInterrupt:
        return 130  # as every command ends on Ctrl-C
    finally:
        l.stop()


def broker_stopped(l):
    """The pid of the double's broker when it is stopped (SIGSTOP, a debugger), else None."""
    pid = phone_cli.lock_holder(os.path.join(l.info["dir"], "double.lock"))
    return next((c for c in phone_cli.children(pid) if phone_cli.stopped(c)), None) if pid else None


def find_order(answer, mine):
    """This reset in the double's held orders (held_reset.ask's answer): (order, "held") or (order
    with its "fate" and "why", "gone"), or (None, None). mine: the order as the double named it in
    its answer to the command, or (devId, kind, (from, to)) when it did not: the newest of that
    device and kind the double recorded between those times."""
    dev, kind, sent = mine
    for where in ("held", "gone"):
        found = [o for o in answer[where] if o.get("devId") == dev and o.get("kind") == kind and (
            o.get("sent") == sent if not isinstance(sent, tuple) else sent[0] <= o.get("sent") <= sent[1])]
        if found:
            return max(found, key=lambda o: o.get("sent")), where
    return None, None


def try_state(l, timeout):
    """l.device_state(), or {} when the double does not give it in time."""
    try:
        return l.device_state(timeout)
    except (OSError, phone_cli.Failure):
        return {}


def reset_taken(l, kind, mine, deadline, seconds):
    """Waits until the device took the reset, as the double's record of the orders it holds tells
    (POST /mqtt/held: the same the provisioning tools ask): a gateway that takes one says goodbye to
    the broker (MQTT DISCONNECT) before anything else, and the double then holds it no more. Returns
    the time it left the broker. A Failure once the double dropped it (the gateway was offline, or its
    link dropped), or when it is still held at the deadline (time.monotonic()), or the double did not
    say: what became of the order then. Each question takes what is left of the wait at most."""
    client = phone_cli._control().Client(l.info)
    pid = phone_cli.lock_holder(os.path.join(l.info["dir"], "double.lock"))
    order = where = None
    while True:
        answer, why_not = held_reset.ask(client, pid, timeout=held_reset.within(deadline - time.monotonic()))
        if answer is not None:
            order, where = find_order(answer, mine)
        if where == "gone" and order.get("fate") == "taken":
            state = try_state(l, held_reset.ASK_LEAST_S)
            since = state.get("since")
            return since if not state.get("connected") and since and since >= int(order["sent"]) else time.time()
        if where == "gone":
            # Said here: the next provisioning does not say it again (held_reset.claim).
            held_reset.claim([], [order])
            state = try_state(l, held_reset.ASK_LEAST_S)
            offline = " (%s)" % why_silent(state, l.dev_id) if state and not state.get("connected") else ""
            raise phone_cli.Failure(
                "device %s did not take %s, and it will not be carried out: the cloud dropped it before it reached "
                "the gateway: %s%s; reset again if you still mean it" % (l.dev_id, kind, order.get("why"), offline))
        if time.monotonic() >= deadline:
            break
        time.sleep(max(0.0, min(RESET_POLL_S, deadline - time.monotonic())))
    if answer is None:
        raise phone_cli.Failure("device %s: whether it took %s within %g s cannot be told, as the cloud double did not "
                                "answer clearly (%s); %s" % (l.dev_id, kind, seconds, why_not,
                                                             phone_cli.DOUBLE_MAY_STILL))
    if where is None:
        raise phone_cli.Failure("device %s did not take %s within %g s as far as the cloud double tells: it does not "
                                "list the order any more, so whether it was lost cannot be told; scripts/board query "
                                "cloud tells whether the gateway took it" % (l.dev_id, kind, seconds))
    broker = broker_stopped(l)
    if broker:
        why = "the cloud double's broker (pid %d) is stopped (kill -CONT %d continues it)" % (broker, broker)
    else:
        state = try_state(l, held_reset.ASK_LEAST_S)
        if state.get("connected"):
            why = ("the double's broker holds its connection (since %s): the gateway is slow or stopped"
                   % at(state.get("since") or time.time()))
        else:
            why = "the double's broker has not taken it yet" + (": " + why_silent(state, l.dev_id) if state else "")
    raise phone_cli.Failure("device %s did not take %s within %g s: %s; the cloud holds the order, and the gateway "
                            "carries it out when it next reads it, unless its link drops first (the order is lost "
                            "then: reset again); a provisioning given meanwhile waits for it"
                            % (l.dev_id, kind, seconds, why))


def cmd_reset(args):
    l = link(args)
    kind = "unbind" if args.unbind else "reset_factory"
    deadline = phone_cli.started_at() + args.wait  # from the command's start, as its user counts
    before = time.time()
    # The double answers once its client has the order, whatever its broker does: what becomes of
    # it is what the double holds, followed below.
    reply = send(l.command_protocol, cloud_link.PROTO_RESET, {"type": kind},
                 max(deadline - time.monotonic(), SEND_LEAST_S), 0)
    if not args.wait:
        # A provisioning given before the gateway took it waits for it (held_reset.py).
        print("sent %s to %s" % (kind, l.dev_id), flush=True)
        return
    sent = reply.get("sent") if isinstance(reply, dict) else None
    mine = (l.dev_id, kind, sent if isinstance(sent, (int, float)) else (before - 1, time.time() + 1))
    # Answered once the device has it, as the app shows "removed": a provisioning given after this
    # line cannot be undone by the reset any more, and one given before waits for it.
    left = reset_taken(l, kind, mine, deadline, args.wait)
    print("%s took %s: it left the double's broker at %s and resets" % (l.dev_id, kind, at(left)), flush=True)


# How long reset waits for the gateway to take it: on a live link it does within a second; a
# stalled one keeps the order until it goes on.
RESET_WAIT_S = 30.0
RESET_POLL_S = 0.2
# How long the double may take to take the order in, at least (--wait 0 too): a loaded machine's.
SEND_LEAST_S = 2.0
NO_REPORT_HELP = ("A data point not reported within --wait seconds is one line on standard error,\n"
                  "saying why where the double knows (the device offline, or silent), and exit status 1.\n")
SENT_HELP = ("A command no report answered was still sent: the line says whether the gateway may yet\n"
             "carry it out (a stopped or slow gateway does once it reads it, even minutes later).\n")


def main():
    p = phone_cli.Parser(prog="scripts/phone", description=__doc__)
    common = phone_cli.Parser(add_help=False)
    common.add_argument("--device", help="device id (the one the double activated last by default)")
    sub = p.add_subparsers(dest="cmd", required=True, metavar="dp|query|watch|reset")
    add = lambda name, **kw: sub.add_parser(name, parents=[common], **kw)
    d = add("dp", help="set data points: <id> <value> ...", description=(
        "Sets data points as the phone app does, then shows what the gateway reports.\n\n"
        "  scripts/phone dp 148 true\n  scripts/phone dp 134 true 106 2\n\n" + NO_REPORT_HELP + SENT_HELP
        + phone_cli.DEBUG_HELP))
    d.add_argument("pairs", nargs="+", metavar="ID VALUE", help="data point and value (JSON: true, 2, \"text\")")
    d.add_argument("--wait", type=phone_cli.SECONDS_OR_0, default=4.0,
                   help="seconds to wait for the reports (4; 0: do not wait)")
    d.set_defaults(fn=cmd_dp)
    q = add("query", help="ask for data points: <id> ...", description=(
        "Asks the gateway for the current values of data points.\n\n"
        "  scripts/phone query 110 109 134\n\n" + NO_REPORT_HELP + phone_cli.DEBUG_HELP))
    q.add_argument("ids", nargs="+", type=phone_cli.DP_ID, metavar="ID", help="data point")
    q.add_argument("--wait", type=phone_cli.SECONDS_OR_0, default=3.0,
                   help="seconds to wait for the reports (3; 0: do not wait)")
    q.set_defaults(fn=cmd_query)
    w = add("watch", help="show what the gateway reports and publishes", description=(
        "Every report and publication of the gateway, decrypted, as it arrives; Ctrl-C ends.\n\n"
        + phone_cli.DEBUG_HELP))
    w.set_defaults(fn=cmd_watch)
    r = add("reset", help="remove the device: the cloud's factory reset", description=(
        "Removes the device from the app: the cloud's factory reset (MQTT protocol 11). Returns once\n"
        "the gateway took it (it left the double's broker to reset): a provisioning given after that\n"
        "is kept. What it says is what the cloud double holds of the order. Still held after --wait\n"
        "seconds (from the command's start): one line on standard error and exit status 1 (the gateway\n"
        "carries it out once it reads it; a provisioning given while the cloud holds it waits for it,\n"
        "up to 60 s, so it is kept too). Dropped (the gateway offline, or its link gone first): one\n"
        "line saying it is lost and why, exit status 1. --wait 0 only sends; a reset dropped that\n"
        "nobody was told of is said once by the next provisioning.\n\n"
        + phone_cli.DEBUG_HELP))
    r.add_argument("--unbind", action="store_true", help="unbind only, keep the device's settings")
    r.add_argument("--wait", type=phone_cli.SECONDS_OR_0, default=RESET_WAIT_S,
                   help="seconds to wait for the gateway to take it (%g; 0: do not wait)" % RESET_WAIT_S)
    r.set_defaults(fn=cmd_reset)
    args = p.parse_args()
    return args.fn(args)


if __name__ == "__main__":
    phone_cli.run(main, "scripts/phone " + (sys.argv[1] if len(sys.argv) > 1 else ""))
