"""Access-point provisioning as the phone does it: one datagram to the gateway's UDP 6669 with
the router's SSID and password and the binding token, as fr_type 1 (plain JSON) or 20 (JSON
under the access-point key), once scripts/run's double holds no reset the gateway has not taken
(sim/phone/held_reset.py). The gateway sends no reply. The binding token is the one scripts/run's
double accepts (its folder's file "token"), or read from --token-file or standard input: never a
word of the command line, which anyone's ps shows.

  scripts/phone provision ap --ssid SSID [--password PW|--password-stdin] [--token-file F|--token-stdin]
      [--host IP] [--port 6669] [--plain]"""
import errno
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import held_reset  # noqa: E402
import lan_frame as lf  # noqa: E402
import phone_cli  # noqa: E402


def datagram(ssid, password, token, plain=False, fr_num=1):
    obj = {"ssid": ssid, "token": token}
    if password:
        obj["passwd"] = password
    text = json.dumps(obj, separators=(",", ":")).encode()
    if plain:
        return lf.phone_frame(fr_num, lf.AP_PLAIN, text)
    return lf.phone_frame(fr_num, lf.AP_ENC, lf.encrypt(lf.key("ap"), text))


# How long the first copy waits for a refusal: an ICMP port unreachable comes within milliseconds
# on the lab's links and on loopback, later on a machine under load.
REFUSAL_WAIT_S = 1.0
# How long a gateway that took a reset the provisioning waited for has to open its access point
# again: it reboots, and opens it some seconds into its start.
BACK_WAIT_S = 60
JOIN = "is the gateway's access point open, and the phone on it? (docs/household.md)"


class NotOnAccessPoint(OSError):
    """The datagram would not go to an access point the phone is on: nothing is sent."""

    def __init__(self, why):
        super().__init__(errno.ENETUNREACH, why)
        self.held = why  # worded already: phone_cli.explain says it as it is


def off_access_point(addr):
    """Why a datagram to addr would not go to an access point the phone is on, or None when it would:
    addr is on this host (the gateway off the lab: owners_port looks at its port), or on a link of
    the phone's own that has a carrier (in the lab the phone's Wi-Fi has one only while the
    gateway's access point is open) and an address there (its lease), not through a router."""
    if phone_cli._control().on_this_host(addr):
        return None
    route = subprocess.run(["ip", "-j", "route", "get", addr], capture_output=True, text=True)
    try:
        way = json.loads(route.stdout or "[]")[0]
        dev = way["dev"]
    except (ValueError, IndexError, KeyError, TypeError):
        return "%s is unreachable from here (%s)" % (addr, route.stderr.strip() or "no route")
    if way.get("gateway"):
        return ("%s is reached through the router %s (by the link %s): the phone is not on the gateway's access "
                "point; nothing was sent (join it first: docs/household.md)" % (addr, way["gateway"], dev))
    link = subprocess.run(["ip", "-j", "link", "show", "dev", dev], capture_output=True, text=True)
    try:
        flags = json.loads(link.stdout or "[]")[0].get("flags", [])
    except (ValueError, IndexError, AttributeError, TypeError):
        flags = []
    if "LOWER_UP" not in flags:
        return ("the phone's link %s, where %s would be, has no carrier: the gateway's access point is not open; "
                "nothing was sent" % (dev, addr))
    return None


def send(host, port, data, repeat=3):
    """A few copies, as phones do: UDP has no reply. Each copy goes only to an access point the
    phone is on (off_access_point: NotOnAccessPoint else) and after a look at the socket it reaches
    on this host (control.owners_port: the gateway's port is free while its access point is closed,
    and the datagram spells the binding token and the router's password under a published key): a
    socket of this user's or root's. The first copy's look that finds none, or finds another
    user's, or cannot be made, is an error, and nothing is sent; so is a refusal of the first copy
    (nothing listens on that port). A later copy may find the port closed by a gateway that took
    the first: a look that does not pass ends the copies there, quietly, and their refusal means
    nothing."""
    control = phone_cli._control()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        with phone_cli.reaching("the gateway's access point (%s:%d)" % (host, port),
                                lambda e: "" if isinstance(e, NotOnAccessPoint) else JOIN):
            s.connect((host, port))  # a connected socket hears the port's refusal
            off = off_access_point(s.getpeername()[0])
            if off:
                raise NotOnAccessPoint(off)
            control.owners_port(s)
            s.send(data)
            s.settimeout(REFUSAL_WAIT_S)
            try:
                s.recv(2048)
            except socket.timeout:
                pass
        for _ in range(repeat - 1):
            try:
                control.owners_port(s)
                s.send(data)
            except ConnectionRefusedError:  # also NotOwners and OwnerUnknown: no more copies
                break
    finally:
        s.close()


def send_once_back(host, port, data):
    """send() once the gateway that took a reset is back with its access point open: until then its
    port is closed (off the lab), the phone's Wi-Fi has no carrier (in the lab), or nothing listens
    yet (a refused copy was taken by nobody). Said once on standard error; BACK_WAIT_S at most, and
    only while scripts/run runs to start it again."""
    control = phone_cli._control()
    back_by, said = time.monotonic() + BACK_WAIT_S, False
    while True:
        try:
            return send(host, port, data)
        except (control.NotOwners, control.OwnerUnknown):
            raise
        except (NotOnAccessPoint, ConnectionRefusedError) as e:
            if time.monotonic() >= back_by:
                raise phone_cli.Failure("the gateway took the reset, but its access point (%s:%d) was not open within "
                                        "%d s: %s; nothing was sent; provision again once it is open"
                                        % (host, port, BACK_WAIT_S, phone_cli.explain(e)))
            if not phone_cli.run_holder():
                raise phone_cli.Failure("the gateway took the reset, and no scripts/run starts it again: nothing was "
                                        "sent; start scripts/run (with the same GW_ROOT) and provision then")
        if not said:
            said = True
            print("scripts/phone provision ap: the gateway took the reset and starts again; waiting up to %d s for its "
                  "access point (%s:%d) to open" % (BACK_WAIT_S, host, port), file=sys.stderr, flush=True)
        time.sleep(0.5)


def main(argv):
    ap = phone_cli.Parser(prog="scripts/phone provision ap", description=__doc__ + "\n\n" + phone_cli.DEBUG_HELP)
    ap.add_argument("--ssid", required=True, type=phone_cli.ssid, help="the home router's network name")
    phone_cli.add_router_password(ap)
    phone_cli.add_binding_token(ap)
    ap.add_argument("--host", default=os.environ.get("GW_AP_ADDR", "127.0.0.1"),
                    help="the gateway's access-point address")
    ap.add_argument("--port", type=phone_cli.port, default=phone_cli.env_port("GW_LAN_AP_PORT", 6669),
                    help="its provisioning port (GW_LAN_AP_PORT, 6669)")
    ap.add_argument("--plain", action="store_true", help="fr_type 1 (plain JSON) instead of 20")
    args = ap.parse_args(argv)
    args.token = phone_cli.token_of(args)
    args.password = phone_cli.password_of(args)
    # A reset the cloud still holds would undo the provisioning once the gateway reads it.
    went = held_reset.wait_taken("scripts/phone provision ap", "provisioning", "provision")
    d = datagram(args.ssid, args.password, args.token, args.plain)
    if went["taken"]:
        send_once_back(args.host, args.port, d)  # it resets and reboots first
    else:
        send(args.host, args.port, d)
    print(json.dumps({"sent": len(d), "to": "%s:%d" % (args.host, args.port),
                      "fr_type": lf.AP_PLAIN if args.plain else lf.AP_ENC}))
    return 0


if __name__ == "__main__":
    phone_cli.run(lambda: main(sys.argv[1:]), "scripts/phone provision ap")
