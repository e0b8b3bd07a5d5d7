"""Access-point provisioning as the phone does it: one datagram to the gateway's UDP 6669 with
the router's SSID and password and the binding token, as fr_type 1 (plain JSON) or 20 (JSON
under the access-point key), once scripts/run's double holds no reset the gateway has not taken
(sim/phone/held_reset.py). The gateway sends no reply. The binding token is the one scripts/run's
double accepts (its folder's file "token"), or read from --token-file or standard input: never a
word of the command line, which anyone's ps shows.

  scripts/phone provision ap --ssid SSID [--password PW|--password-stdin] [--token-file F|--token-stdin]
      [--host IP] [--port 6669] [--plain]"""
import json
import os
import socket
import sys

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


def send(host, port, data, repeat=3):
    """A few copies, as phones do: UDP has no reply. Each copy goes only after a look at the socket
    it reaches on this host (control.owners_port: the gateway's port is free while its access point
    is closed, and the datagram spells the binding token and the router's password under a
    published key): a socket of this user's or root's. The first copy's look that finds none, or
    finds another user's, or cannot be made, is an error, and nothing is sent; so is a refusal of
    the first copy (nothing listens on that port). A later copy may find the port closed by a
    gateway that took the first: a look that does not pass ends the copies there, quietly, and
    their refusal means nothing."""
    control = phone_cli._control()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        with phone_cli.reaching("the gateway's access point (%s:%d)" % (host, port),
                                "is the gateway's access point open, and the phone on it? (docs/household.md)"):
            s.connect((host, port))  # a connected socket hears the port's refusal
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
    held_reset.wait_taken("scripts/phone provision ap", "provisioning", "provision")
    d = datagram(args.ssid, args.password, args.token, args.plain)
    send(args.host, args.port, d)
    print(json.dumps({"sent": len(d), "to": "%s:%d" % (args.host, args.port),
                      "fr_type": lf.AP_PLAIN if args.plain else lf.AP_ENC}))
    return 0


if __name__ == "__main__":
    phone_cli.run(lambda: main(sys.argv[1:]), "scripts/phone provision ap")
