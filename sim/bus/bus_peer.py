#!/usr/bin/python3
"""A door station or indoor handset on the far end of the gateway's intercom bus.

The emulated board's bus is a Unix socket under the device root ("/dev/intercom-bus.sock");
every byte a unit sends is heard by all units, as on a shared bus, so the gateway's own
echo acknowledges its frames.

  bus_peer.py --root ROOT listen [--seconds S] [--count N]
  bus_peer.py --root ROOT send 02 10 ... 03
  bus_peer.py --root ROOT talk ORDER [--val1 V] [--val2 V] [--target T] [--source S]
  bus_peer.py --root ROOT coded ORDER FIRST SECOND
  bus_peer.py --root ROOT handset [--source S] [--pick-up-after S] [--unlock-after S] [--seconds S]
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import intercom_frames as ic  # noqa: E402


def connect(args):
    path = args.socket or os.path.join(args.root, "dev/intercom-bus.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def frames_for(sock, seconds, count=None, on_frame=None):
    g = ic.Gatherer()
    deadline = time.monotonic() + seconds
    seen = 0
    while time.monotonic() < deadline and (count is None or seen < count):
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = sock.recv(256)
        except socket.timeout:
            break
        if not data:
            break
        for f in g.feed(data):
            seen += 1
            print(f.hex(" ").upper() + "  # " + ic.describe(f), flush=True)
            if on_frame:
                on_frame(f)


def main():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
    import command_line  # the tools' one parser, in sim/cloud
    p = command_line.Parser(description=__doc__)
    p.add_argument("--root", default=os.environ.get("GW_ROOT", "build/run/root"))
    p.add_argument("--socket")
    sub = p.add_subparsers(dest="cmd", required=True)
    li = sub.add_parser("listen")
    li.add_argument("--seconds", type=float, default=3600)
    li.add_argument("--count", type=int)
    se = sub.add_parser("send")
    se.add_argument("hex", nargs="+")
    ta = sub.add_parser("talk")
    ta.add_argument("order", type=int)
    for name, dflt in (("--val1", 0), ("--val2", 0), ("--target", 0), ("--source", 1)):
        ta.add_argument(name, type=int, default=dflt)
    co = sub.add_parser("coded")
    co.add_argument("order", type=int)
    co.add_argument("first", type=int)
    co.add_argument("second", type=int)
    hs = sub.add_parser("handset")
    hs.add_argument("--source", type=int, default=1)
    hs.add_argument("--pick-up-after", type=float, default=1.0)
    hs.add_argument("--unlock-after", type=float, default=-1)
    hs.add_argument("--seconds", type=float, default=30)
    args = p.parse_args()

    s = connect(args)
    print("# connected", flush=True)
    if args.cmd == "listen":
        frames_for(s, args.seconds, args.count)
    elif args.cmd in ("send", "talk", "coded"):
        if args.cmd == "send":
            data = bytes.fromhex("".join(args.hex))
        elif args.cmd == "talk":
            data = ic.talk(args.order, args.val1, args.val2, args.target, args.source)
        else:
            data = ic.coded(args.order, args.first, args.second)
        s.sendall(data)
        print(data.hex(" ").upper() + "  # " + ic.describe(data))
        time.sleep(0.05)
    else:
        # A handset: on the gateway's door call it picks up, and later opens the door.
        def on_frame(f):
            if f[1] - ic.OFFSET == 0 and (f[9] - ic.OFFSET) & 0x0F == 5:
                time.sleep(args.pick_up_after)
                s.sendall(ic.talk(8, 0, 0, 0, args.source))
                if args.unlock_after >= 0:
                    time.sleep(args.unlock_after)
                    s.sendall(ic.talk(13, f[2] - ic.OFFSET, 0, 0, args.source))
        frames_for(s, args.seconds, None, on_frame)
    s.close()


if __name__ == "__main__":
    main()
