"""Access-point provisioning as the phone does it: one datagram to the gateway's UDP 6669 with
the router's SSID and password and the binding token, as fr_type 1 (plain JSON) or 20 (JSON
under the access-point key), once scripts/run's double holds no reset the gateway has not taken
(sim/phone/held_reset.py). The gateway sends no reply: as the phone app does, the command then
watches the cloud (sim/phone/gateway_took.py) and answers, status 0 and its JSON line with "took":
true, only once the double saw this root's gateway activate with that token after the datagram
and log in to its broker since (about 20 s); past --wait seconds (60) it says in one line what the
double saw, status 1. --wait 0 only sends ("took": null: nothing confirmed it); without a double
for the root only that sends. Off the lab the datagram goes only to the socket of the gateway that
holds this device root (its run/gateway.lock): none there, or another process's socket on the port
(another root's gateway), is one line, nothing sent. After a reset it waited for, it hands over
to the gateway started again, never to the one going down. The binding token is the one
scripts/run's double accepts (its folder's file "token"), or read from --token-file or standard
input: never a word of the command line, which anyone's ps shows.

  scripts/phone provision ap --ssid SSID [--password PW|--password-stdin] [--token-file F|--token-stdin]
      [--host IP] [--port 6669] [--plain] [--wait S]"""
import errno
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_took  # noqa: E402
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


class NotTheGateway(ConnectionRefusedError):
    """The socket the datagram would reach is not this root's gateway's, or no gateway (or only the
    one going down after a reset) holds the root: nothing is sent."""

    def __init__(self, why):
        super().__init__(errno.ECONNREFUSED, why)
        self.held = why  # worded already: phone_cli.explain says it as it is


def no_gateway(where):
    """Why nothing goes to where while no gateway holds this root."""
    run = phone_cli.run_holder()
    then = ("scripts/run (pid %d) holds the root: provision again once its gateway runs and its access point is "
            "open" % run) if run else phone_cli.START_RUN
    return ("no gateway holds this root (%s) now: what listens at %s is not its; nothing was sent; %s"
            % (phone_cli.device_root(), where, then))


class Gateway:
    """This root's gateway as the datagram must reach it: the process holding the device root (its
    run/gateway.lock: scripts/run's gateway, in the lab too, or one started by hand on the root),
    and, once a reset was taken, one other than gone_pid, the gateway that took it, which may still
    have its access point's port open as it goes down. Off the lab the socket the datagram reaches
    on this host must be that process's own: another root's gateway of the same user, or any other
    socket of the user's, would be handed this root's router password and binding token. In the
    lab the gateway's address is in its own network, where the phone cannot look: what reached it
    is told by the cloud afterwards (gateway_took)."""

    def __init__(self, gone_pid=None):
        self.gone_pid = gone_pid

    def check(self, sock):
        host, port = sock.getpeername()[:2]
        where = "%s:%d" % (host, port)
        pid = phone_cli.root_gateway()
        if pid is None:
            raise NotTheGateway(no_gateway(where))
        if pid and pid == self.gone_pid:
            raise NotTheGateway("the gateway that took the reset (pid %d) has not ended yet: nothing was sent to it"
                                % pid)
        control = phone_cli._control()
        if not control.on_this_host(host):
            return
        if not pid:
            raise NotTheGateway("this root's gateway holds it from another pid namespace, where which socket is its "
                                "cannot be looked at: nothing was sent to %s" % where)
        try:
            inode = control.datagram_socket(sock)
            if inode is None:
                raise ConnectionRefusedError(errno.ECONNREFUSED, "nothing on this host holds %s: nothing was sent to "
                                                                 "it" % where)
            if control.holds_socket(pid, inode):
                return
        except ConnectionRefusedError:
            raise
        except FileNotFoundError:  # it ended meanwhile (a restart): nothing holds the root for a moment
            raise NotTheGateway(no_gateway(where)) from None
        except OSError as e:
            raise control.OwnerUnknown(where, "the descriptors of this root's gateway (pid %d) cannot be looked at: "
                                              "%s" % (pid, (e.strerror or str(e)).lower())) from None
        holders = control.socket_holders(inode)
        raise NotTheGateway("%s is held by %s, not by this root's gateway (pid %d, which holds %s): nothing was sent "
                            "to it" % (where, describe(holders), pid, phone_cli.device_root()))


def describe(pids):
    """The processes of pids for a person: "pid 4147 (gateway --root /tmp/gw2/root)"."""
    if not pids:
        return "a socket of no process that can be looked at here"
    named = []
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            named.append("pid %d (%s)" % (pid, " ".join([os.path.basename(argv[0])] + argv[1:])[:120]))
        except (OSError, IndexError):
            named.append("pid %d" % pid)
    return ", ".join(named)


def send(host, port, data, repeat=3, gateway=None):
    """A few copies, as phones do: UDP has no reply. Each copy goes only to an access point the
    phone is on (off_access_point: NotOnAccessPoint else) and after a look at the socket it reaches
    on this host (control.owners_port: the gateway's port is free while its access point is closed,
    and the datagram spells the binding token and the router's password under a published key): a
    socket of this user's or root's, and, with gateway (a Gateway), the gateway's own. The first
    copy's look that finds none, or finds another's, or cannot be made, is an error, and nothing is
    sent; so is a refusal of the first copy (nothing listens on that port). A later copy may find
    the port closed by a gateway that took the first: a look that does not pass ends the copies
    there, quietly, and their refusal means nothing. Returns the time the first copy went."""
    control = phone_cli._control()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def look():
        control.owners_port(s)
        if gateway:
            gateway.check(s)
    try:
        with phone_cli.reaching("the gateway's access point (%s:%d)" % (host, port),
                                lambda e: "" if isinstance(e, (NotOnAccessPoint, NotTheGateway)) else JOIN):
            s.connect((host, port))  # a connected socket hears the port's refusal
            off = off_access_point(s.getpeername()[0])
            if off:
                raise NotOnAccessPoint(off)
            look()
            sent_at = time.time()
            s.send(data)
            s.settimeout(REFUSAL_WAIT_S)
            try:
                s.recv(2048)
            except socket.timeout:
                pass
        for _ in range(repeat - 1):
            try:
                look()
                s.send(data)
            except ConnectionRefusedError:  # also NotOwners, OwnerUnknown and NotTheGateway: no more copies
                break
        return sent_at
    finally:
        s.close()


def send_once_back(host, port, data, gone_pid):
    """send() once the gateway that took a reset (gone_pid, the one that held the root before) is
    back as a new process with its access point open: until then the old one may still hold the
    root and its port as it goes down, then its port is closed (off the lab), the phone's Wi-Fi has
    no carrier (in the lab), or nothing listens yet (a refused copy was taken by nobody). Said once
    on standard error; BACK_WAIT_S at most, and only while scripts/run runs to start it again.
    Returns the time the first copy went."""
    control = phone_cli._control()
    back_by, said = time.monotonic() + BACK_WAIT_S, False
    while True:
        try:
            return send(host, port, data, gateway=Gateway(gone_pid))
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
    ap.add_argument("--wait", type=phone_cli.SECONDS_OR_0, default=gateway_took.WAIT_S, metavar="S",
                    help="seconds to wait, after the datagram, for the cloud double to see this root's gateway "
                         "activate with the token and come online (%d; 0: send without waiting)" % gateway_took.WAIT_S)
    args = ap.parse_args(argv)
    args.token = phone_cli.token_of(args)
    args.password = phone_cli.password_of(args)
    # Without a cloud to ask, nothing could tell whether it took: said before anything is sent.
    uuid = gateway_took.ready() if args.wait else None
    # A reset the cloud still holds would undo the provisioning once the gateway reads it; the
    # gateway that takes it is the one holding the root now.
    before = phone_cli.root_gateway()
    went = held_reset.wait_taken("scripts/phone provision ap", "provisioning", "provision")
    d = datagram(args.ssid, args.password, args.token, args.plain)
    if went["taken"]:
        sent_at = send_once_back(args.host, args.port, d, before)  # it resets and reboots first
    else:
        sent_at = send(args.host, args.port, d, gateway=Gateway())
    out = {"sent": len(d), "to": "%s:%d" % (args.host, args.port), "fr_type": lf.AP_PLAIN if args.plain else lf.AP_ENC}
    if args.wait:
        seen = gateway_took.wait(uuid, args.token, sent_at, args.wait, out["to"])
        out.update(took=True, devId=seen["devId"], activated=held_reset.at(seen["at"]))
    else:
        out.update(took=None)  # nothing confirmed it
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    phone_cli.run(lambda: main(sys.argv[1:]), "scripts/phone provision ap")
