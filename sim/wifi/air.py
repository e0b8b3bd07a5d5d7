#!/usr/bin/python3
"""The air around the emulated Wi-Fi module: 802.11 frames with radiotap headers.

  air.py make OUT.pcap [--beacon SSID:CH]... [--data CH:LEN[:COUNT]]... [--multicast CH:GROUP:LEN[:COUNT]]...
      writes frames made with scapy: beacons of a network on a channel, data frames from an
      access point to the broadcast address, and data frames to an IPv4 multicast group, each of
      the given 802.11 length (header included). The radiotap header names the channel.
  air.py replay PCAP --iface IF --root ROOT [--loop] [--gap MS]
      sends the file's frames on IF (the lab's end of the gateway's wlan0, inside the "air"
      namespace) while the gateway's radio is in monitor mode, and only those of the channel it
      is tuned to; the radio's mode and channel come from the board's control socket under ROOT.
  air.py send --iface IF --channel CH --len LEN [--count N]
      sends broadcast data frames at once, whatever the radio does.

Run inside the lab's air namespace: ip netns exec <lab>-air /usr/bin/python3 sim/wifi/air.py ...
"""
import io
import os
import socket
import struct
import sys
import threading
import time

from scapy.layers.dot11 import Dot11, Dot11Beacon, Dot11Elt, RadioTap
from scapy.packet import Raw
from scapy.utils import PcapWriter, rdpcap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files"))
import owner_saves  # noqa: E402

DOT11_HEADER = 24


def freq_of(channel):
    if channel == 14:
        return 2484
    if 1 <= channel <= 13:
        return 2407 + 5 * channel
    return 5000 + 5 * channel


def channel_of(freq):
    if freq == 2484:
        return 14
    if 2412 <= freq <= 2472:
        return (freq - 2407) // 5
    return (freq - 5000) // 5


def radiotap(channel):
    return RadioTap(present="Channel", ChannelFrequency=freq_of(channel), ChannelFlags="2GHz+CCK")


def bssid_of(n):
    return "02:5a:00:00:%02x:%02x" % ((n >> 8) & 255, n & 255)


def data_frame(channel, length, seq, da="ff:ff:ff:ff:ff:ff", sa="02:11:22:33:44:55"):
    """A data frame from the access point (FromDS) of `length` bytes of 802.11 header and body."""
    body = max(0, length - DOT11_HEADER)
    return radiotap(channel) / Dot11(type=2, subtype=0, FCfield="from-DS", addr1=da,
                                     addr2=bssid_of(channel), addr3=sa, SC=(seq & 0xFFF) << 4) / Raw(b"\0" * body)


def beacon(ssid, channel):
    return radiotap(channel) / Dot11(type=0, subtype=8, addr1="ff:ff:ff:ff:ff:ff", addr2=bssid_of(channel),
                                     addr3=bssid_of(channel)) / Dot11Beacon() / \
        Dot11Elt(ID=0, info=ssid.encode()) / Dot11Elt(ID=1, info=b"\x82\x84\x8b\x96") / \
        Dot11Elt(ID=3, info=bytes([channel]))


def multicast_mac(group):
    a = [int(x) for x in group.split(".")]
    return "01:00:5e:%02x:%02x:%02x" % (a[1] & 0x7F, a[2], a[3])


def make(args):
    frames = []
    seq = 0
    spec = None
    try:
        for spec in args.beacon:
            ssid, ch = spec.rsplit(":", 1)
            frames.append(beacon(ssid, int(ch)))
        for spec in args.data:
            parts = [int(x) for x in spec.split(":")]
            ch, length, count = parts[0], parts[1], parts[2] if len(parts) > 2 else 1
            for _ in range(count):
                frames.append(data_frame(ch, length, seq))
                seq += 1
        for spec in args.multicast:
            ch, group, length, *rest = spec.split(":")
            for _ in range(int(rest[0]) if rest else 1):
                frames.append(data_frame(int(ch), int(length), seq, da=multicast_mac(group)))
                seq += 1
        buf = io.BytesIO()
        w = PcapWriter(buf, linktype=127, sync=True)
        for frame in frames:
            w.write(frame)
    except (ValueError, IndexError, struct.error) as e:
        print("air.py make: %r is no frame this makes (%s): see --help" % (spec, e), file=sys.stderr)
        return 2
    # Through the one writer: frame lengths may spell a password, and the path is the user's.
    try:
        with owner_saves.look(args.out, into=True) as out:
            out.write(buf.getvalue())
    except OSError as e:
        print("air.py make: %s" % owner_saves.file_trouble(e), file=sys.stderr)
        return 2
    print("%d frames in %s" % (len(frames), args.out))


class Radio:
    """The gateway's radio as its board reports it, asked every 100 ms."""

    def __init__(self, root):
        self.path = os.path.join(root, "run/board.sock")
        self.mode, self.channel = "", 0
        self.ready = threading.Event()
        threading.Thread(target=self._poll, daemon=True).start()

    def _ask(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2)
        try:
            s.connect(self.path)
            s.sendall(b"wifi radio\n")
            reply = b""
            while True:
                chunk = s.recv(256)
                if not chunk:
                    break
                reply += chunk
        finally:
            s.close()
        words = reply.decode(errors="replace").split()
        if len(words) == 4 and words[0] == "mode" and words[2] == "channel":
            self.mode, self.channel = words[1], int(words[3])

    def _poll(self):
        while True:
            try:
                self._ask()
                self.ready.set()
            except (OSError, ValueError):
                self.mode = ""
            time.sleep(0.1)


def open_link(iface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    return s


def replay(args):
    frames = [(channel_of(p[RadioTap].ChannelFrequency), bytes(p)) for p in rdpcap(args.pcap)]
    radio = Radio(args.root)
    if not radio.ready.wait(5):
        print("air: the board under %s does not answer" % args.root, file=sys.stderr)
        return 1
    link = open_link(args.iface)
    sent = 0
    while True:
        for ch, raw in frames:
            if radio.mode == "Monitor" and radio.channel == ch:
                link.send(raw)
                sent += 1
            time.sleep(args.gap / 1000.0)
        if not args.loop:
            break
    print("air: %d of %d frames heard by the radio" % (sent, len(frames)))
    return 0


def send(args):
    link = open_link(args.iface)
    for i in range(args.count):
        link.send(bytes(data_frame(args.channel, args.len, i)))
    return 0


def main():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
    import command_line  # the tools' one parser, in sim/cloud
    p = command_line.Parser(description=__doc__)
    sub = p.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("out")
    m.add_argument("--beacon", action="append", default=[])
    m.add_argument("--data", action="append", default=[])
    m.add_argument("--multicast", action="append", default=[])
    r = sub.add_parser("replay")
    r.add_argument("pcap")
    r.add_argument("--iface", required=True)
    r.add_argument("--root", required=True)
    r.add_argument("--loop", action="store_true")
    r.add_argument("--gap", type=float, default=5.0, help="milliseconds between frames")
    s = sub.add_parser("send")
    s.add_argument("--iface", required=True)
    s.add_argument("--channel", type=int, default=1)
    s.add_argument("--len", type=int, required=True)
    s.add_argument("--count", type=int, default=1)
    args = p.parse_args()
    return {"make": make, "replay": replay, "send": send}[args.cmd](args) or 0


if __name__ == "__main__":
    sys.exit(main())
