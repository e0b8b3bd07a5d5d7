"""Whether an access-point provisioning took, told as the phone app tells it: by what the cloud saw
after the datagram, never by the datagram alone (UDP has no answer, and a datagram that reached a
socket may have reached the wrong one, or a gateway going down). A gateway that takes the router
and the binding token joins the router, activates at the cloud with that token, and logs in to
the cloud's broker. scripts/run's double keeps when each device last activated and with which
token (its hash: binding_tokens.fingerprint) and, from its broker's log, whether it is on the
broker now and since when; POST /activation answers both for a device's uuid. The phone asks it
from whatever network it runs in (the lab's phone asks in the double's), for this root's gateway:
the uuid of the identity the gateway takes (DeviceInfo/device.conf, sim/cloud/device_conf.py)."""
import errno
import http.client
import os
import sys
import time
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import held_reset  # noqa: E402
import phone_cli  # noqa: E402

WAIT_S = 60  # the documented ~20 s from the datagram to online, on a loaded machine
POLL_S = 0.5
ASK_S = 5  # one question: a double that does not answer within it is asked again
AFTER = ("scripts/board query cloud says what the gateway did (a router password refused, no router in reach, "
         "an activation refused ...); provision again once its access point is open")


def _cloud():
    phone_cli._control()  # sim/cloud on the path
    import binding_tokens
    import device_conf
    return binding_tokens, device_conf


def root_uuid():
    """The uuid this root's gateway goes by at the cloud (its device.conf's, else its device.bin's,
    else the built-in one); Failure when the root's identity cannot be read."""
    device_conf = _cloud()[1]
    try:
        return device_conf.root_identity(phone_cli.device_root())[0]
    except device_conf.Unusable as e:
        raise phone_cli.Failure("which device this root's gateway is cannot be told (%s): nothing was sent" % e)


def ready():
    """Before anything is sent: this root's uuid, once there is a double to tell whether the gateway
    takes the provisioning; Failure (nothing sent) when none runs for this root."""
    uuid = root_uuid()
    if held_reset._double()[1] is None:
        raise phone_cli.Failure(
            "no cloud double runs for this root to tell whether the gateway takes the provisioning (%s): nothing "
            "was sent; --wait 0 sends without waiting for it (as with GW_NO_CLOUD=1, where the gateway activates "
            "nowhere)" % phone_cli.double_hint())
    return uuid


def _reads(reply, uuid):
    """The double's answer when it reads as one about uuid, else None."""
    if not isinstance(reply, dict) or reply.get("uuid") != uuid:
        return None
    dev, at, token, online = reply.get("devId"), reply.get("at"), reply.get("token"), reply.get("online")
    if not (dev is None or isinstance(dev, str)) or not (at is None or isinstance(at, (int, float))) or \
            not (token is None or isinstance(token, str)) or not (online is None or isinstance(online, dict)):
        return None
    return reply


def ask(uuid, timeout=ASK_S):
    """(answer, why): the double's {"uuid", "devId", "at", "token", "online": {"connected", "since",
    "why"}} for the device uuid, or None and why it cannot be told now."""
    client, pid = held_reset._double()
    if pid is None:
        return None, "no cloud double runs for this root (%s)" % phone_cli.double_hint()
    if client is None:
        return None, "its double.json does not say where it listens"

    def question():
        try:
            return client.request("/activation", {"uuid": uuid}, timeout, client.headers())
        except (ValueError, http.client.HTTPException) as e:  # passed back as what the caller reads
            raise OSError(errno.EPROTO, "its answer does not read (%s)" % type(e).__name__) from None
    try:
        answer = _reads(held_reset._in_network_of(pid, question), uuid)
    except urllib.error.HTTPError as e:
        return None, "it answered HTTP %d %s" % (e.code, e.reason)
    except OSError as e:
        if e.errno == errno.EPROTO:
            return None, e.strerror
        if phone_cli.timed_out(e):
            return None, phone_cli.double_hint(e)
        return None, "the cloud double: %s" % phone_cli.explain(e)
    return (answer, None) if answer else (None, "its answer does not read")


def took(answer, since, mark):
    """Whether answer shows the device activated after the time since with the token of the
    fingerprint mark, and on the double's broker by a login since then."""
    if not answer or not answer["devId"] or answer["at"] is None or answer["at"] < since or answer["token"] != mark:
        return False
    online = answer.get("online") or {}
    return online.get("connected") is True and isinstance(online.get("since"), (int, float)) and \
        online["since"] >= int(answer["at"])


def seen(answer, why, since, mark):
    """What the double showed, in words, when it does not show the provisioning taken."""
    if answer is None:
        return "the cloud double did not answer clearly whether it did (%s)" % why
    dev = answer["devId"]
    if not dev:
        return "the cloud double has never activated this root's gateway (uuid %s)" % answer["uuid"]
    if answer["at"] is None or answer["at"] < since:
        last = " (it last did at %s)" % held_reset.at(answer["at"]) if answer["at"] is not None else ""
        return "this root's gateway (device %s) did not activate at the cloud double after it%s" % (dev, last)
    if answer["token"] != mark:
        return "device %s activated at %s, but with another binding token than the one sent" % (
            dev, held_reset.at(answer["at"]))
    online = answer.get("online")
    if online is None:
        return ("device %s activated at %s with the token sent; whether it came online the double cannot tell (it "
                "runs without its broker)" % (dev, held_reset.at(answer["at"])))
    return "device %s activated at %s with the token sent, but is not online on the double's broker since (%s)" % (
        dev, held_reset.at(answer["at"]), online.get("why") or "it has not logged in")


def wait(uuid, token, since, seconds, where):
    """Returns the double's answer once it shows this root's gateway (uuid) activated after the time
    since (the datagram's) with token, and online since; Failure after seconds, saying what it
    showed. where: where the datagram went, for the line."""
    mark = _cloud()[0].fingerprint(token)
    end = time.monotonic() + seconds
    while True:
        answer, why = ask(uuid, max(0.1, min(ASK_S, end - time.monotonic())))
        if took(answer, since, mark):
            return answer
        left = end - time.monotonic()
        if left <= 0:
            raise phone_cli.Failure("the datagram went to %s at %s, but nothing shows the gateway took it within %g s: "
                                    "%s; %s" % (where, held_reset.at(since), seconds, seen(answer, why, since, mark),
                                                AFTER))
        time.sleep(min(POLL_S, left))
