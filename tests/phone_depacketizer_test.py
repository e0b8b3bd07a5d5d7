#!/usr/bin/python3
"""The phone stand-in's video depacketizer on the gateway's packing: every whole NAL unit carries
the marker bit (parameter sets too), a fragmented one carries it on its last fragment. A saved
stream must hold whole pictures only: a session that ends inside an I frame must not leave its
parameter sets alone at the end (ffprobe reads that as an access unit without a picture)."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim", "phone"))

from p2p_transfer import ChannelReader, Depacketizer  # noqa: E402

SPS = bytes([0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8])
PPS = bytes([0x68, 0xCE, 0x3C, 0x80])
IDR = bytes([0x65]) + bytes(range(1, 200)) * 20  # fragmented: longer than one packet
P = bytes([0x41, 0x9A, 0x02, 0x03])
START = b"\0\0\0\1"


def rtp(payload, marker, pt=96, seq=0):
    return struct.pack(">BBHII", 0x80, (marker << 7) | pt, seq, 0, 0) + payload


def on_channel(pkts, pts=None, first_seq=65530):
    """Packets as they come on channel 1: each behind its media header (an I frame's with its
    picture size), numbered in one RTP sequence from first_seq (wrapping), at the times pts."""
    out = bytearray()
    for i, p in enumerate(pkts):
        p = p[:2] + struct.pack(">H", (first_seq + i) & 0xFFFF) + p[4:]
        t = pts[i] if pts else 1000 + i // 4
        if (p[12] & 0x1F) in (5, 7, 8) or (p[12] & 0x1F) == 28 and (p[13] & 0x1F) == 5:
            out += struct.pack("<IIQII", 1, 0, t, 8, 0) + struct.pack("<HHHHI", 1, 1280, 720, 25, len(p))
        else:
            out += struct.pack("<IIQII", 1, 0, t, 0, 0) + struct.pack("<I", len(p))
        out += p
    return bytes(out)


def packets(nal, size=1250):
    """One NAL unit as the gateway packs it: whole, or FU-A fragments of `size` bytes."""
    if len(nal) <= size:
        return [rtp(nal, 1)]
    body, out = nal[1:], []
    pieces = [body[i:i + size] for i in range(0, len(body), size)]
    for i, piece in enumerate(pieces):
        first, last = i == 0, i == len(pieces) - 1
        fu = (0x80 if first else 0) | (0x40 if last else 0) | (nal[0] & 0x1F)
        out.append(rtp(bytes([(nal[0] & 0xE0) | 28, fu]) + piece, int(last)))
    return out


def i_frame():
    return packets(SPS) + packets(PPS) + packets(IDR)


class Depacketize(unittest.TestCase):
    def run_packets(self, pkts):
        d = Depacketizer()
        for p in pkts:
            d.push(p)
        return d

    def test_whole_pictures_with_their_parameter_sets(self):
        d = self.run_packets(i_frame() + packets(P))
        self.assertEqual(bytes(d.out), START + SPS + START + PPS + START + IDR + START + P)
        self.assertEqual(d.frames, 2)

    def test_a_stream_cut_inside_a_frame_keeps_only_whole_pictures(self):
        whole = START + P
        cases = {
            "after the parameter sets": packets(SPS) + packets(PPS),
            "inside the I frame": i_frame()[:-1],
            "a fragment without its start": i_frame()[3:],
        }
        for what, tail in cases.items():
            with self.subTest(what):
                d = self.run_packets(packets(P) + tail)
                self.assertEqual(bytes(d.out), whole)
                self.assertEqual(d.frames, 1)

    def test_audio_units_count_at_their_marker(self):
        d = self.run_packets([rtp(b"\x7f" * 160, 1, pt=0), rtp(b"\x7f" * 160, 0, pt=0)])
        self.assertEqual(bytes(d.out), b"\x7f" * 320)
        self.assertEqual(d.frames, 1)


class FollowChannel(unittest.TestCase):
    """The phone's reader takes a channel's bytes as they grow, in pieces cut anywhere."""

    def follow(self, data, piece):
        stream = bytearray()
        r = ChannelReader(stream)
        for at in range(0, len(data), piece):
            stream += data[at:at + piece]
            r.read()
        return r

    def test_pieces_cut_anywhere_give_the_whole_stream(self):
        pkts = i_frame() + packets(P) * 3
        whole = self.follow(on_channel(pkts), len(on_channel(pkts)))
        self.assertEqual(whole.d.frames, 4)
        self.assertEqual((whole.first_i["a"], whole.first_i["b"]), (1280, 720))
        for piece in (1, 7, 1300):
            with self.subTest(piece=piece):
                r = self.follow(on_channel(pkts), piece)
                self.assertEqual(bytes(r.d.out), bytes(whole.d.out))
                self.assertEqual((r.packets, r.d.frames, r.hole_count, r.pts_back), (len(pkts), 4, 0, 0))

    def test_a_skipped_packet_and_a_time_going_back_are_seen(self):
        pkts = i_frame() + packets(P) * 4
        data = on_channel(pkts)
        cut = len(on_channel(pkts[:-2]))  # the packet before last left out: sequence numbers 9 then 11
        r = self.follow(data[:cut] + on_channel(pkts[-1:], first_seq=(65530 + len(pkts) - 1)), 100)
        self.assertEqual(r.hole_count, 1)
        self.assertEqual(r.holes, [((65530 + len(pkts) - 2) & 0xFFFF, (65530 + len(pkts) - 1) & 0xFFFF)])
        back = self.follow(on_channel(pkts, pts=[5] * (len(pkts) - 1) + [4]), 100)
        self.assertEqual((back.hole_count, back.pts_back), (0, 1))


if __name__ == "__main__":
    unittest.main()
