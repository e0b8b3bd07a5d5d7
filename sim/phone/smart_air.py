"""The 802.11 frames a phone puts in the air for smart provisioning, written as a pcap file
(radiotap with the channel, then the MAC frame): EZ multicast (the data in the destination
group address), AirKiss and packet-length broadcast (the data in the frame lengths). Loss and
foreign traffic can be mixed in. Written from the description of the air format alone. EZ and
packet-length carry the binding token scripts/run's double accepts (its folder's file "token"), or
the one read from --token-file or standard input: never a word of the command line, which anyone's
ps shows. AirKiss carries none.

  scripts/phone provision smart ez|airkiss|plen --ssid S [--password P|--password-stdin]
      [--token-file F|--token-stdin] [--channel 6] [--rounds 3] [--loss 0.1] [--foreign] [--seed 1] -o FILE.pcap"""
import os
import random
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone_cli  # noqa: E402

EZ_KEY = b"k8d2m5qx7wz3np6h"
PHONE = "02:11:22:33:44:55"
BSSID = "02:aa:bb:cc:dd:06"
FRAME_GAP = 0.005  # seconds between frames
# What the 802.11 frame of a UDP broadcast carries besides the UDP payload: MAC header 24,
# LLC/SNAP 8, IPv4 20, UDP 8.
OVERHEAD = 60


def crc8(data):
    """CRC-8/MAXIM: reflected polynomial 0x8C, initial 0."""
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0x8C if c & 1 else c >> 1
    return c


def freq(channel):
    return 2484 if channel == 14 else 2407 + 5 * channel


class Air:
    """Frames in order, each (time, channel, bytes of the MAC frame)."""

    def __init__(self, channel, seed=1, loss=0.0):
        self.channel = channel
        self.t = 0.0
        self.frames = []
        self.rnd = random.Random(seed)
        self.loss = loss
        self.seq = {}

    def _next_seq(self, sa):
        s = self.seq.get(sa, self.rnd.randrange(4096))
        self.seq[sa] = (s + 1) % 4096
        return s

    def data(self, da, payload_len, sa=PHONE, bssid=BSSID, channel=None, to_ds=True):
        from scapy.layers.dot11 import Dot11
        from scapy.packet import Raw
        if to_ds:
            mac = Dot11(type=2, subtype=0, FCfield="to-DS", addr1=bssid, addr2=sa, addr3=da)
        else:
            mac = Dot11(type=2, subtype=0, FCfield="from-DS", addr1=da, addr2=bssid, addr3=sa)
        mac.SC = self._next_seq(sa) << 4
        frame = bytes(mac / Raw(b"\xaa" * payload_len))
        self.t += FRAME_GAP
        if self.rnd.random() >= self.loss:
            self.frames.append((self.t, self.channel if channel is None else channel, frame))

    def broadcast_len(self, v, **kw):
        """A UDP broadcast whose frame is OVERHEAD + v bytes long."""
        self.data("ff:ff:ff:ff:ff:ff", OVERHEAD - 24 + v, **kw)

    def multicast(self, b1, b2, b3, **kw):
        """One datagram to 226.b1.b2.b3: its MAC group address is 01:00:5e:(b1 & 0x7f):b2:b3."""
        self.data("01:00:5e:%02x:%02x:%02x" % (b1 & 0x7F, b2, b3), OVERHEAD - 24 + 1, **kw)

    def foreign(self):
        """Traffic of others: broadcasts and multicasts of another station on this channel, and the
        phone's own kind of frames on other channels."""
        other = "02:66:77:88:99:%02x" % self.rnd.randrange(256)
        pick = self.rnd.randrange(4)
        if pick == 0:
            self.broadcast_len(self.rnd.randrange(1, 300), sa=other)
        elif pick == 1:
            self.data("01:00:5e:00:00:fb", self.rnd.randrange(40, 200), sa=other)
        elif pick == 2:
            ch = self.rnd.choice([c for c in (1, 6, 11) if c != self.channel])
            self.broadcast_len(self.rnd.randrange(1, 300), channel=ch, sa=other)
        else:
            self.data("02:de:ad:be:ef:01", self.rnd.randrange(40, 200), sa=other)

    def write(self, out):
        """The capture to out (phone_cli.output_path's), the owner's alone (0600) from its first
        byte: its frame lengths spell the router's password and the binding token."""
        import io
        from scapy.layers.dot11 import RadioTap
        from scapy.utils import PcapWriter
        buf = io.BytesIO()
        w = PcapWriter(buf, linktype=127, sync=True)
        for t, ch, frame in self.frames:
            rt = RadioTap(present="Channel", ChannelFrequency=freq(ch), ChannelFlags="2GHz+CCK")
            pkt = RadioTap(bytes(rt) + frame)
            pkt.time = t
            w.write(pkt)
        phone_cli.save_output(out, buf.getvalue(), "the capture")  # -o /dev/null discards
        w.close()


def ez_entries(ssid, password, token):
    """Header and items as (b1, b2, b3) entries: SSID (type 2), password (0), token (1)."""
    def item(t, data, crc):
        out = [(t * 32, len(data), len(data)), (t * 32 | 1, (crc >> 8) & 0xFF, crc & 0xFF),
               (t * 32 | 2, crc >> 24, (crc >> 16) & 0xFF)]
        for i in range(0, len(data), 2):
            hi = data[i + 1] if i + 1 < len(data) else 0
            out.append((t * 32 | (3 + i // 2), hi, data[i]))
        return out

    head = [(120, ord("Z"), ord("Q")), (121, ord("T"), ord("S")), (122, ord("1"), ord("0"))]
    pw = password.encode()
    if pw:
        padded = pw + b"\x00" * ((len(pw) & ~15) + 16 - len(pw))
        enc = Cipher(algorithms.AES(EZ_KEY), modes.CBC(b"\x00" * 16)).encryptor()
        cipher = enc.update(padded) + enc.finalize()
        pw_item = item(0, cipher, zlib.crc32(pw))
    else:
        pw_item = item(0, b"", 0)
    return head, [item(2, ssid.encode(), zlib.crc32(ssid.encode())), pw_item,
                  item(1, token.encode(), zlib.crc32(token.encode()))]


def gen_ez(air, ssid, password, token, rounds, foreign):
    head, items = ez_entries(ssid, password, token)
    for _ in range(rounds):
        for k in range(20):
            air.multicast(*head[k % 3])
            if foreign and k % 7 == 0:
                air.foreign()
        for _ in range(2):
            for it in items:
                for e in it:
                    air.multicast(*e)
                    if foreign and air.rnd.random() < 0.1:
                        air.foreign()


def airkiss_values(ssid, password, random_byte):
    pw, sd = password.encode(), ssid.encode()
    payload = pw + bytes([random_byte]) + sd
    total = len(payload)
    crc = crc8(sd)
    magic = [0x08 if total < 16 else total >> 4, 0x10 | (total & 0xF), 0x20 | (crc >> 4), 0x30 | (crc & 0xF)]
    pc = crc8(bytes([len(pw)]))
    prefix = [0x40 | (len(pw) >> 4), 0x50 | (len(pw) & 0xF), 0x60 | (pc >> 4), 0x70 | (pc & 0xF)]
    seqs = []
    for i in range(0, total, 4):
        chunk = payload[i:i + 4]
        idx = i // 4
        c = crc8(bytes([idx]) + chunk) & 0x7F
        seqs.append([0x80 | c, 0x80 | idx] + [0x100 | b for b in chunk])
    return [1, 2, 3, 4], magic, prefix, seqs


def plen_values(ssid, password, token):
    pw, tk, sd = password.encode(), token.encode(), ssid.encode()
    payload = bytes([len(pw)]) + pw + bytes([len(tk)]) + tk + sd
    total = len(payload)
    tc, dc = crc8(bytes([total])), crc8(payload)
    head = [0x10 | (total >> 4), 0x20 | (total & 0xF), 0x30 | (tc >> 4), 0x40 | (tc & 0xF),
            0x50 | (dc >> 4), 0x60 | (dc & 0xF)]
    seqs = []
    for i in range(0, total, 4):
        chunk = payload[i:i + 4]
        chunk += b"\x00" * (4 - len(chunk))
        idx = i // 4
        c = crc8(bytes([idx]) + chunk) & 0x7F
        seqs.append([0x80 | c, 0x80 | idx] + [0x100 | b for b in chunk])
    return [1, 3, 6, 10], head, seqs


def gen_lengths(air, groups, rounds, foreign):
    for _ in range(rounds):
        for g in groups:
            for v in g:
                air.broadcast_len(v)
            if foreign and air.rnd.random() < 0.2:
                air.foreign()


def gen_airkiss(air, ssid, password, random_byte, rounds, foreign):
    guide, magic, prefix, seqs = airkiss_values(ssid, password, random_byte)
    gen_lengths(air, [guide] * 6 + [magic] * 3 + [prefix] * 3 + seqs * 2, rounds, foreign)


def gen_plen(air, ssid, password, token, rounds, foreign):
    guide, head, seqs = plen_values(ssid, password, token)
    gen_lengths(air, [guide] * 6 + [head] * 4 + seqs * 2, rounds, foreign)


def main(argv):
    ap = phone_cli.Parser(prog="scripts/phone provision smart", description=__doc__ + "\n\n" + phone_cli.DEBUG_HELP)
    ap.add_argument("method", choices=["ez", "airkiss", "plen"], help="EZ, AirKiss or packet-length")
    ap.add_argument("--ssid", required=True, type=phone_cli.ssid, help="the home router's network name")
    phone_cli.add_router_password(ap)
    phone_cli.add_binding_token(ap, "binding token (EZ and packet-length)")
    ap.add_argument("--random-byte", type=phone_cli.number("a byte (0 to 255)", 0, 255, integer=True),
                    default=0x5A, help="AirKiss's random byte (90)")
    ap.add_argument("--channel", type=phone_cli.number("a 2.4 GHz channel (1 to 14)", 1, 14, integer=True),
                    default=6, help="the channel the frames are sent on (6)")
    ap.add_argument("--rounds", type=phone_cli.number("a count (1 or more)", 1, integer=True), default=3,
                    help="times the whole sequence is sent (3)")
    ap.add_argument("--loss", type=phone_cli.number("a share (0 to 1, below 1)", 0, 0.99), default=0.0,
                    help="share of frames dropped, 0 to 1 (0)")
    ap.add_argument("--foreign", action="store_true", help="mix in other stations' traffic")
    ap.add_argument("--seed", type=int, default=1, help="seed of the loss and the foreign traffic (1)")
    ap.add_argument("-o", "--out", required=True, help="the pcap file to write")
    args = ap.parse_args(argv)
    # The capture spells the router's password and the binding token: never into a folder others
    # may write, nor through another user's link (refused in one line before anything is read).
    out = phone_cli.output_path(args.out, "-o")
    args.token = phone_cli.token_of(args) if args.method != "airkiss" else ""
    args.password = phone_cli.password_of(args)
    air = Air(args.channel, args.seed, args.loss)
    if args.method == "ez":
        gen_ez(air, args.ssid, args.password, args.token, args.rounds, args.foreign)
    elif args.method == "airkiss":
        gen_airkiss(air, args.ssid, args.password, args.random_byte, args.rounds, args.foreign)
    else:
        gen_plen(air, args.ssid, args.password, args.token, args.rounds, args.foreign)
    air.write(out)
    print('{"frames": %d, "out": "%s"}' % (len(air.frames), args.out))
    return 0


if __name__ == "__main__":
    phone_cli.run(lambda: main(sys.argv[1:]), "scripts/phone provision smart")
