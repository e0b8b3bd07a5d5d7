#!/usr/bin/python3
"""scripts/phone view|browser against the gateway of scripts/run: the device, its local key, the
P2P password and the broker come from the cloud double (in scripts/run's network lab the viewer
runs on the lab's home network, run_lab.py), and the STUN server named in the offer is the
phone's own (stun_echo.py); options given on the command line win. The rest goes to
webrtc_view.py (view) or chromium_view.py (browser) unchanged."""
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import p2p_phone  # noqa: E402
import phone_cli  # noqa: E402
import run_lab  # noqa: E402
import stun_echo  # noqa: E402


def main():
    which = sys.argv[1]
    prog = "scripts/phone " + which
    ap = phone_cli.Parser(prog=prog, add_help=False)
    ap.add_argument("--dev")
    phone_cli.add_device_secrets(ap)
    ap.add_argument("--stun", type=phone_cli.ip_port)
    ap.add_argument("--mqtt-port", type=phone_cli.port)
    ap.add_argument("--lines", action="store_true")
    known, rest = ap.parse_known_args(sys.argv[2:])
    # Held again for the viewer's modules (numpy makes an interrupted import an ImportError).
    signal.pthread_sigmask(signal.SIG_BLOCK, run_lab.STOPS)
    try:
        viewer = __import__("chromium_view" if which == "browser" else "webrtc_view")
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, run_lab.STOPS)
    if "-h" in rest or "--help" in rest:
        # Help only: no double asked, no lab entered, no server started.
        sys.argv = [sys.argv[0]] + rest
        viewer.main(prog)
        return 0
    # A bad value is refused before the double is asked or the lab entered.
    parsed = viewer.parser(prog).parse_args(rest)
    getattr(viewer, "check_args", lambda a: None)(parsed)
    if known.lines:
        phone_cli.device_secrets_of(known)
    else:
        p2p_phone.run_defaults(known)
    known.stun = known.stun or stun_echo.start()
    sys.argv = [sys.argv[0]] + rest + (["--lines"] if known.lines else [])
    # The keys and the broker's password go to the viewer as its options' values, not as words of
    # an argument vector.
    given = {name: getattr(known, name, None) for name in ("dev", "local_key", "p2p_password", "mqtt_port",
                                                            "mqtt_password", "stun")
             if getattr(known, name, None)}
    rc = viewer.main(prog, given)
    if rc == 130 and run_lab.went_away():
        # Not a Ctrl-C: the SIGTERM of scripts/run's lab going away, with the gateway.
        raise phone_cli.Failure(run_lab.GONE)
    return rc


if __name__ == "__main__":
    phone_cli.run(main, "scripts/phone " + sys.argv[1])
