"""A provisioning waits for a reset the cloud still holds. The cloud's reset (scripts/phone reset)
reaches the gateway over its MQTT link; while that link stalls (a paused broker, a slow gateway)
the cloud holds the order, and the gateway, which refuses a provisioning only once it has the
reset, would take one given meanwhile and answer "ok", then reset when the order arrives and undo
it. So the tools that hand a provisioning to the gateway (scripts/board provision, scripts/phone
lan bind, scripts/phone provision ap) ask scripts/run's double first (POST /mqtt/held), from
whatever network namespace they run in (the lab's phone asks in the double's), and wait while it
holds one, said once on standard error, until the gateway took it (it then resets and reboots,
which the tools wait for) or the order was dropped (its link dropped, or the double stopped: said
in one line, and the provisioning goes on); still held after WAIT_S, the provisioning is refused in
one line and nothing is sent. Only a clear answer counts: a double that runs but does not answer,
answers with an error, or with what does not read, is waited for the same way, then refused.
Without a double (none runs for this root, or its secret is not this user's) there is no held
reset to wait for."""
import http.client
import json
import os
import sys
import time
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone_cli  # noqa: E402

WAIT_S = 60
POLL_S = 0.2
# How long one question may take: a double that does not answer within it is asked again.
ASK_S = 5
NOTHING = {"held": [], "gone": []}
DROPPED = "the reset was dropped before it reached the gateway: reset again if you still mean it"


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


def ask(client, pid=None):
    """(answer, why): answer is {"held": [{"devId", "kind", "sent"}], "gone": [... "fate", "why"]}
    as the double gave it, NOTHING when no double runs to hold one (none holds double.lock and none
    takes the question, or its secret is not this user's), or None when it cannot be told, and why
    then (the double does not answer, answers with an error, or what does not read)."""
    if client is None:
        return (None, "its double.json does not say where it listens") if pid else (NOTHING, None)

    def question():
        return client.request("/mqtt/held", {}, ASK_S, client.headers())
    try:
        answer = _reads(_in_network_of(pid, question))
    except urllib.error.HTTPError as e:
        return None, "it answered HTTP %d %s" % (e.code, e.reason)
    except (ConnectionRefusedError, FileNotFoundError, PermissionError) as e:
        if not pid:
            return NOTHING, None  # no double runs, or its port and secret are not this user's
        return None, "it runs (pid %d), but %s" % (pid, phone_cli.explain(e))
    except OSError as e:
        if phone_cli.timed_out(e):
            return None, phone_cli.double_hint(e)
        return None, phone_cli.explain(e)
    except (http.client.HTTPException, ValueError) as e:
        return None, "its answer does not read (%s)" % (type(e).__name__)
    return (answer, None) if answer is not None else (None, "its answer does not read")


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


def _key(order):
    return order.get("devId"), order.get("kind"), order.get("sent")


def _went(what, noun, seen, answer):
    """What became of the orders seen held, now that none is: {"taken": [...], "dropped": [...]};
    each dropped one said in a line on standard error."""
    fates = {_key(o): o for o in answer["gone"]}
    out = {"taken": [], "dropped": []}
    for key, order in seen.items():
        gone = fates.get(key)
        if gone and gone.get("fate") == "taken":
            out["taken"].append(order)
            continue
        why = gone.get("why") if gone else ("the cloud double ended before the gateway took it" if answer is NOTHING
                                            else "the cloud double no longer knows it")
        out["dropped"].append(order)
        print("%s: %s (%s: %s); this %s goes on" % (what, DROPPED, describe(order), why, noun), file=sys.stderr,
              flush=True)
    return out


def wait_taken(what, noun, verb, failure=phone_cli.Failure):
    """Returns once scripts/run's double holds no reset the gateway has not taken: what became of
    those it held meanwhile ({"taken": [orders], "dropped": [orders]}; one the gateway took means it
    resets and starts again). what: the tool, for its lines on standard error ("scripts/board
    provision"); noun: what it hands over ("provisioning"); verb: what to give again ("provision").
    failure(text) is raised when a reset is still held after WAIT_S, or the double did not answer
    clearly whether it holds one: nothing was sent."""
    give_up_at, said, seen = None, set(), {}
    while True:
        answer, why_not = ask(*_double())
        if answer is not None:
            for order in answer["held"]:
                seen.setdefault(_key(order), order)
            if not answer["held"]:
                return _went(what, noun, seen, answer)
        now = time.monotonic()
        give_up_at = give_up_at or now + WAIT_S
        if now >= give_up_at:
            if answer is None:
                raise failure("the cloud double did not answer clearly within %d s whether it holds a reset for the "
                              "gateway (%s): nothing was sent; %s again once it answers" % (WAIT_S, why_not, verb))
            raise failure("the cloud still holds %s, which the gateway has not taken within %d s: %s; nothing was "
                          "sent, as the reset would undo it: %s again once the gateway took it and reset, or once "
                          "its link dropped (the order is lost then)"
                          % (describe(answer["held"][0]), WAIT_S, why_held(), verb))
        # Said once for each thing it waits for, on standard error.
        left = round(give_up_at - now)
        if answer is not None:
            why = describe(answer["held"][0])
            line = ("the cloud holds %s, which the gateway has not taken yet and which would undo this %s; waiting "
                    "up to %d s for it to go through: %s" % (why, noun, left, why_held()))
        else:
            why = None
            line = ("the cloud double did not answer whether it holds a reset for the gateway; waiting up to %d s "
                    "for its answer" % left)
        if why not in said:
            said.add(why)
            print("%s: %s" % (what, line), file=sys.stderr, flush=True)
        time.sleep(POLL_S)
