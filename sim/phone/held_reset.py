"""A provisioning waits for a reset the cloud still holds. The cloud's reset (scripts/phone reset)
reaches the gateway over its MQTT link; while that link stalls (a paused broker, a slow gateway)
the cloud holds the order, and the gateway, which refuses a provisioning only once it has the
reset, would take one given meanwhile and answer "ok", then reset when the order arrives and undo
it. So the tools that hand a provisioning to the gateway (scripts/board provision, scripts/phone
lan bind, scripts/phone provision ap) ask scripts/run's double first (POST /mqtt/held), from
whatever network namespace they run in (the lab's phone asks in the double's), and wait while it
holds one, said once on standard error, until each order it saw held has a known fate: the gateway
took it (it then resets and reboots, which the tools wait for) or the order was dropped (its link
dropped, or the double stopped: said in one line, and the provisioning goes on); still held, or its
fate not known, after WAIT_S from the start of the wait, the provisioning is refused in one line and
nothing is sent. Only a clear answer counts: a double that runs but does not answer, answers with an
error, or with what does not read, is waited for the same way, then refused. Each question takes
what is left of the wait at most.

A reset the double dropped that nobody was told of (the double stopped, or its broker stalled past
the gateway's link, while no provisioning waited) is said by the next provisioning, on any road, in
the same line, once: the orders said are kept in held_told.json beside the double's own record of
its orders (held_orders.json), both in the double's folder, so what was said holds over restarts of
the double and without one. Without a double (none runs for this root, or its port and secret are
not this user's) no reset is held, and the orders the last double kept are read from its record:
those it still held when it stopped are dropped, as a double started again would say."""
import http.client
import json
import math
import os
import sys
import time
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone_cli  # noqa: E402

WAIT_S = 60
POLL_S = 0.2
# How long one question may take: a double that does not answer within it is asked again. At the
# end of a wait a question takes what is left, and at least ASK_LEAST_S (a loaded machine's answer).
ASK_S = 5
ASK_LEAST_S = 0.5
NOTHING = {"held": [], "gone": []}
DROPPED = "the reset was dropped before it reached the gateway: reset again if you still mean it"
# What was said of dropped orders, beside the double's record of them; the newest kept.
TOLD = "held_told.json"
TOLD_LOCK = "held_told.lock"
MOST_TOLD = 256
# How long a tool waits for another that records what it says (a tool stopped meanwhile would
# hold it for ever): past it, said all the same.
LOCK_WAIT_S = 5


def _orders():
    """sim/cloud/mqtt/held_orders.py: the double's record of its orders, as it reads it."""
    mqtt = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud", "mqtt")
    if mqtt not in sys.path:
        sys.path.insert(0, mqtt)
    import held_orders
    return held_orders


def _double():
    """(control client of scripts/run's double for this root or None, the pid holding its
    double.lock or None): (None, None) when there is none."""
    control = phone_cli._control()
    state = phone_cli.run_state()
    pid = phone_cli.lock_holder(os.path.join(state, "double.lock"))
    try:
        with open(os.path.join(state, "double.json")) as f:
            info = json.load(f)
        info.setdefault("dir", state)
        return control.Client(info), pid
    except (OSError, ValueError, KeyError, TypeError, AttributeError):  # none there, or not a double's
        return None, pid


def _in_network_of(pid, question):
    """question() where the double of pid listens: a tool in another network namespace (the lab's
    phone) reaches its loopback port from there."""
    if pid:
        here, there = "/proc/self/ns/net", "/proc/%d/ns/net" % pid
        try:
            same = os.stat(here).st_ino == os.stat(there).st_ino
        except OSError:
            same = True  # it ended: asked here, where its port refuses
        if not same:
            return phone_cli._control().in_network(there, question)
    return question()


def _reads(reply):
    """The reply when it is a clear one ({"held": [orders], "gone": [orders]}), else None."""
    if not isinstance(reply, dict) or not isinstance(reply.get("held"), list):
        return None
    gone = reply.get("gone", [])
    orders = reply["held"] + (gone if isinstance(gone, list) else [None])
    if not all(isinstance(o, dict) and isinstance(o.get("devId"), str) and isinstance(o.get("kind"), str)
               and isinstance(o.get("sent"), (int, float)) for o in orders):
        return None
    return {"held": reply["held"], "gone": gone}


def left_by_stopped():
    """What the double of this root left when it stopped, none running: no order held; gone, the
    fates it kept (held_orders.json in its folder), those it still held dropped with it. The file
    is read only when it is this user's regular file: anything else there is not read, and the
    answer says why in "unread"."""
    held_orders = _orders()
    path = os.path.join(phone_cli.run_state(), held_orders.FILE)
    try:
        kept = held_orders.read_kept(path)
    except phone_cli._saves().NotReplaced:
        return NOTHING  # no folder there, or not this user's: no double of this user's kept one
    except (OSError, ValueError) as e:
        return dict(NOTHING, unread="%s: the resets a stopped cloud double held are not known"
                    % held_orders.not_read(path, e))
    return kept or NOTHING


def ask(client, pid=None, timeout=ASK_S):
    """(answer, why): answer is {"held": [{"devId", "kind", "sent"}], "gone": [... "fate", "why"]}
    as the double gave it; when no double runs to hold one (none holds double.lock and none takes
    the question, or its port and secret are not this user's), what the last one left
    (left_by_stopped); None when it cannot be told, and why then (the double does not answer within
    timeout, answers with an error, or what does not read)."""
    if client is None:
        return (None, "its double.json does not say where it listens") if pid else (left_by_stopped(), None)

    def question():
        return client.request("/mqtt/held", {}, timeout, client.headers())
    try:
        answer = _reads(_in_network_of(pid, question))
    except urllib.error.HTTPError as e:
        return None, "it answered HTTP %d %s" % (e.code, e.reason)
    except (ConnectionRefusedError, FileNotFoundError, PermissionError) as e:
        if not pid:
            return left_by_stopped(), None  # no double runs, or its port and secret are not this user's
        return None, "it runs (pid %d), but %s" % (pid, phone_cli.explain(e))
    except OSError as e:
        if phone_cli.timed_out(e):
            return None, phone_cli.double_hint(e)
        return None, phone_cli.explain(e)
    except (http.client.HTTPException, ValueError) as e:
        return None, "its answer does not read (%s)" % (type(e).__name__)
    return (answer, None) if answer is not None else (None, "its answer does not read")


def within(left):
    """How long a question may take with `left` seconds of a wait left."""
    return max(ASK_LEAST_S, min(ASK_S, left))


def stopped_broker():
    """The pid of scripts/run's double's broker when it is stopped (SIGSTOP), else None."""
    pid = phone_cli.lock_holder(os.path.join(phone_cli.run_state(), "double.lock"))
    return next((c for c in phone_cli.children(pid) if phone_cli.stopped(c)), None) if pid else None


def at(t):
    return time.strftime("%H:%M:%S", time.localtime(t))


def describe(order):
    """The order for a person: "reset_factory for device vdev... (sent at 17:52:10)"."""
    try:
        sent = at(float(order.get("sent")))
    except (TypeError, ValueError, OverflowError, OSError):
        sent = "?"
    return "%s for device %s (sent at %s)" % (order.get("kind"), order.get("devId"), sent)


def why_held():
    broker = stopped_broker()
    if broker:
        return "the cloud double's broker (pid %d) is stopped (kill -CONT %d continues it)" % (broker, broker)
    return "the gateway is slow or stopped, or the double's broker has not taken the order yet"


def key(order):
    return order.get("devId"), order.get("kind"), order.get("sent")


def _read_told(path):
    """The keys of the orders said, oldest first; none from a record that is missing or does not
    read (it is written anew)."""
    try:
        told = json.loads(phone_cli._saves().read_own(path, 1 << 20))["told"]
        return [tuple(k) for k in told if isinstance(k, list) and len(k) == 3 and isinstance(k[0], str)
                and isinstance(k[1], str) and isinstance(k[2], (int, float))]
    except (OSError, ValueError, KeyError, TypeError):
        return []


def claim(orders, always=()):
    """The dropped orders nobody was told of yet, of `orders`, recorded as told from now on, with
    `always` (said by their caller whatever the record holds): under an flock, so that of two tools
    at once one says each. (orders to say, why they could not be recorded or None): an order that
    cannot be recorded is said all the same, as it is better said twice than never."""
    path = os.path.join(phone_cli.run_state(), TOLD)
    said = set(_read_told(path))
    if not always and all(key(o) in said for o in orders):
        return [], None
    saves = phone_cli._saves()
    try:
        with saves.locked(os.path.join(phone_cli.run_state(), TOLD_LOCK), LOCK_WAIT_S):
            told = _read_told(path)
            new = [o for o in orders if key(o) not in told]
            for o in list(always) + new:
                if key(o) not in told:
                    told.append(key(o))
            saves.write_private(path, json.dumps({"told": [list(k) for k in told[-MOST_TOLD:]]}))
        return new, None
    except OSError as e:
        return [o for o in orders if key(o) not in said], "%s: %s" % (e.filename or path, e.strerror or e)


def _went(what, noun, seen, answer):
    """What became of the orders seen held, now that each has its fate in answer: {"taken": [...],
    "dropped": [...]}. Each of them dropped is said in a line on standard error, and so is each other
    dropped order nobody was told of."""
    fates = {key(o): o for o in answer["gone"]}
    out = {"taken": [], "dropped": []}
    for k, order in seen.items():
        (out["taken"] if fates[k].get("fate") == "taken" else out["dropped"]).append(order)
    untold = [o for k, o in fates.items() if o.get("fate") != "taken" and k not in seen]
    dropped = [fates[key(o)] for o in out["dropped"]]
    new, unkept = claim(untold, dropped) if untold or dropped else ([], None)
    for order in dropped + new:
        print("%s: %s (%s: %s); this %s goes on" % (what, DROPPED, describe(order), order.get("why"), noun),
              file=sys.stderr, flush=True)
    if unkept:
        print("%s: what was said of dropped resets is not kept (%s): it may be said again" % (what, unkept),
              file=sys.stderr, flush=True)
    return out


def wait_taken(what, noun, verb, failure=phone_cli.Failure):
    """Returns once scripts/run's double holds no reset the gateway has not taken, and each order it
    held meanwhile has a known fate: what became of those ({"taken": [orders], "dropped": [orders]};
    one the gateway took means it resets and starts again). Dropped orders nobody was told of are
    said then too. what: the tool, for its lines on standard error ("scripts/board provision");
    noun: what it hands over ("provisioning"); verb: what to give again ("provision"). failure(text)
    is raised when a reset is still held WAIT_S after the start, or its fate is not known then, or
    the double did not answer clearly whether it holds one: nothing was sent."""
    give_up_at, said, seen = time.monotonic() + WAIT_S, set(), {}
    while True:
        answer, why_not = ask(*_double(), timeout=within(give_up_at - time.monotonic()))
        lost = []
        if answer is not None:
            if answer.get("unread") and answer["unread"] not in said:
                said.add(answer["unread"])
                print("%s: %s" % (what, answer["unread"]), file=sys.stderr, flush=True)
            for order in answer["held"]:
                seen.setdefault(key(order), order)
            known = {key(o) for o in answer["held"] + answer["gone"]}
            # Gone from the list, with no fate given: wait for it (it is being worked out).
            lost = [o for k, o in seen.items() if k not in known]
            if not answer["held"] and not lost:
                return _went(what, noun, seen, answer)
        now = time.monotonic()
        if now >= give_up_at:
            if answer is None:
                raise failure("the cloud double did not answer clearly within %d s whether it holds a reset for the "
                              "gateway (%s): nothing was sent; %s again once it answers" % (WAIT_S, why_not, verb))
            if not answer["held"]:
                raise failure("the cloud double no longer holds %s, but does not say what became of it within %d s: "
                              "nothing was sent; %s again" % (describe(lost[0]), WAIT_S, verb))
            raise failure("the cloud still holds %s, which the gateway has not taken within %d s: %s; nothing was "
                          "sent, as the reset would undo it: %s again once the gateway took it and reset, or once "
                          "its link dropped (the order is lost then)"
                          % (describe(answer["held"][0]), WAIT_S, why_held(), verb))
        # Said once for each thing it waits for, on standard error.
        left = math.ceil(give_up_at - now)
        if answer is not None and answer["held"]:
            why = describe(answer["held"][0])
            line = ("the cloud holds %s, which the gateway has not taken yet and which would undo this %s; waiting "
                    "up to %d s for it to go through: %s" % (why, noun, left, why_held()))
        elif answer is not None:
            why = ("lost",) + key(lost[0])
            line = ("the cloud double no longer holds %s and does not say yet what became of it; waiting up to %d s "
                    "for that" % (describe(lost[0]), left))
        else:
            why = None
            line = ("the cloud double did not answer whether it holds a reset for the gateway; waiting up to %d s "
                    "for its answer" % left)
        if why not in said:
            said.add(why)
            print("%s: %s" % (what, line), file=sys.stderr, flush=True)
        time.sleep(min(POLL_S, max(0.0, give_up_at - now)))
