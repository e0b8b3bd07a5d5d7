"""A provisioning waits for a reset the cloud still holds. The cloud's reset (scripts/phone reset)
reaches the gateway over its MQTT link; while that link stalls (a paused broker, a slow gateway)
the cloud holds the order, and the gateway, which refuses a provisioning only once it has the
reset, would take one given meanwhile and answer "ok", then reset when the order arrives and undo
it. So the tools that hand a provisioning to the gateway (scripts/board provision, scripts/phone
lan bind, scripts/phone provision ap) ask scripts/run's double first (POST /mqtt/held) and wait
while it holds one, said once on standard error, until the gateway took it (it then resets and
reboots, which the tools already wait for) or its link dropped (the order is lost with it); still
held after WAIT_S, the provisioning is refused in one line and nothing is sent. Without a double to
ask (none runs for this root, or its secret is not this user's) there is no held reset to wait for."""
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


def _double():
    """The control client of scripts/run's double for this root, or None when there is none."""
    control = phone_cli._control()
    state = phone_cli.run_state()
    try:
        with open(os.path.join(state, "double.json")) as f:
            info = json.load(f)
        info.setdefault("dir", state)
        return control.Client(info)
    except (OSError, ValueError, KeyError, TypeError, AttributeError):  # none there, or not a double's
        return None


def ask(client):
    """The resets the double holds ([{"devId", "kind", "sent"}]); [] when it holds none or cannot
    hold any (it is not running, its secret is not this user's); None when it did not answer, or
    answered with an error of its own."""
    try:
        auth = client.headers()
    except (OSError, ValueError):
        return []
    try:
        held = client.request("/mqtt/held", {}, ASK_S, auth).get("held")
    except urllib.error.HTTPError as e:
        # A double from before the question existed holds none; its own error is no answer.
        return None if e.code >= 500 else []
    except OSError as e:
        return None if phone_cli.timed_out(e) else []
    except ValueError:
        return []
    return [h for h in held if isinstance(h, dict)] if isinstance(held, list) else []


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


def wait_taken(what, noun, verb, failure=phone_cli.Failure):
    """Returns once scripts/run's double holds no reset the gateway has not taken. what: the tool,
    for its line on standard error ("scripts/board provision"); noun: what it hands over
    ("provisioning"); verb: what to give again ("provision"). failure(text) is raised when a reset
    is still held after WAIT_S, or the double did not answer whether it holds one: nothing was
    sent."""
    client = _double()
    if client is None:
        return
    give_up_at, said = None, set()
    while True:
        held = ask(client)
        if held == []:
            return
        now = time.monotonic()
        give_up_at = give_up_at or now + WAIT_S
        if now >= give_up_at:
            if held is None:
                raise failure("the cloud double did not answer within %d s whether it holds a reset for the gateway "
                              "(%s): nothing was sent; %s again once it answers"
                              % (WAIT_S, phone_cli.double_hint(TimeoutError()), verb))
            raise failure("the cloud still holds %s, which the gateway has not taken within %d s: %s; nothing was "
                          "sent, as the reset would undo it: %s again once the gateway took it and reset, or once "
                          "its link dropped (the order is lost then)" % (describe(held[0]), WAIT_S, why_held(), verb))
        # Said once for each thing it waits for, on standard error.
        left = round(give_up_at - now)
        if held:
            why = describe(held[0])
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
