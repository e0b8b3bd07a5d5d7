"""The phone's side of the transfer protocol on the P2P channels, written from the wire format:
the 104-byte login, the 20-byte command headers, the media extension header in front of every RTP
packet on channels 1 and 2 with an RTP depacketizer (H.264 FU-A, H.265 FU, G.711/PCM, AAC with an
AU header), the talk-back header and the download header. All records are little-endian.

Used as a tool, it turns a dump of channel 1 or 2 (the bytes as received) into a playable file:
    p2p_transfer.py video <channel-1 dump> <out.h264|out.h265>
    p2p_transfer.py audio <channel-2 dump> <out.ul|out.al|out.pcm|out.aac>
"""
import hashlib
import struct
import sys

MAGIC = 0x12345678


def login(password, local_key, user="admin"):
    """The first 104 bytes on channel 0: magic, 4 reserved, user[32], hex MD5 of pwd||key [64]."""
    digest = hashlib.md5((password + "||" + local_key).encode()).hexdigest().encode()
    return struct.pack("<I4s32s64s", MAGIC, b"\0" * 4, user.encode(), digest)


def command(cmd, op=0, words=(), req_id=1):
    payload = b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)
    return struct.pack("<IIIHHI", MAGIC, req_id, 0, cmd, op, len(payload)) + payload


def parse_answer(buf):
    """(header dict, payload words, bytes used) of the first answer in buf, or None."""
    if len(buf) < 20:
        return None
    magic, req_id, resp, cmd, op, length = struct.unpack_from("<IIIHHI", buf)
    if len(buf) < 20 + length:
        return None
    words = [w for (w,) in struct.iter_unpack("<I", buf[20:20 + length - length % 4])]
    head = {"magic": magic, "reqId": req_id, "resp": resp, "cmd": cmd, "op": op, "len": length}
    return head, words, 20 + length


def speaker_frame(req_id, data, ts_ms, codec=133, rate=0, bits=1, channels=0):
    """A talk-back frame for channel 2: the 32-byte header and the audio."""
    return struct.pack("<8I", MAGIC, req_id, codec, rate, bits, channels, ts_ms & 0xFFFFFFFF,
                       len(data)) + data


def parse_download(buf):
    """(type, size, timestamp ms, pts, reqId, payload, bytes used) of one downloaded frame."""
    if len(buf) < 32:
        return None
    ftype, size, ts, pts, req_id, _ = struct.unpack_from("<IIQQII", buf)
    if len(buf) < 32 + size:
        return None
    return ftype, size, ts, pts, req_id, buf[32:32 + size], 32 + size


def next_packet(stream, off):
    """(ext header dict, rtp bytes, offset after it) of the packet at off in the bytes of channel 1
    or 2, or None while it is not whole there yet."""
    if off + 28 > len(stream):
        return None
    req_id, _, pts, ext_len, _ = struct.unpack_from("<IIQII", stream, off)
    if ext_len == 8:
        if off + 36 > len(stream):
            return None
        kind, a, b, c, rtp_len = struct.unpack_from("<HHHHI", stream, off + 24)
        head = {"reqId": req_id, "pts": pts, "kind": kind, "a": a, "b": b, "c": c}
        off += 36
    elif ext_len == 0:
        (rtp_len,) = struct.unpack_from("<I", stream, off + 24)
        head = {"reqId": req_id, "pts": pts, "kind": 0}
        off += 28
    else:
        raise ValueError("bad media header at %d" % off)
    if off + rtp_len > len(stream):
        return None
    return head, bytes(stream[off:off + rtp_len]), off + rtp_len


class ChannelReader:
    """Follows the bytes of channel 1 or 2 as the link appends to them: each packet is taken once,
    when it is whole, so a long view costs the same for every packet however much came before.
    Besides the depacketizer's stream, it keeps what shows a sender's loss or disorder: the RTP
    sequence numbers that were skipped and the media times that went back."""

    def __init__(self, stream):
        self.stream = stream  # the link's bytearray, read where the last call stopped
        self.off = 0
        self.packets = 0
        self.d = Depacketizer()
        self.first_i = None  # the ext header of the first I frame: the picture's size
        self.seq = None
        self.holes = []  # (expected seq, seq that came) of every skip, the first 20
        self.hole_count = 0
        self.pts = None
        self.pts_back = 0

    def read(self):
        """Takes the packets completed since the last call."""
        while True:
            got = next_packet(self.stream, self.off)
            if not got:
                return
            head, rtp, self.off = got
            self.packets += 1
            if head["kind"] == 1 and self.first_i is None:
                self.first_i = head
            if len(rtp) >= 12:
                seq = struct.unpack_from(">H", rtp, 2)[0]
                if self.seq is not None and seq != (self.seq + 1) & 0xFFFF:
                    self.hole_count += 1
                    if len(self.holes) < 20:
                        self.holes.append(((self.seq + 1) & 0xFFFF, seq))
                self.seq = seq
            if self.pts is not None and head["pts"] < self.pts:
                self.pts_back += 1
            self.pts = head["pts"]
            self.d.push(rtp)


class Depacketizer:
    """RTP payloads back to an elementary stream: Annex-B video, raw G.711/PCM, or ADTS AAC."""

    def __init__(self):
        self.out = bytearray()
        self.frames = 0  # video pictures completed, or other units that ended with the marker bit
        self.fu = None
        # The video access unit being received: written whole once a picture of it is complete, so
        # a stream that stops inside a frame leaves neither a cut picture nor its parameter sets
        # alone behind. Every whole NAL unit carries the marker bit (parameter sets too): the
        # marker alone does not end a unit.
        self.unit = bytearray()
        self.picture = False
        self.payload_types = set()

    def push(self, rtp):
        pt = rtp[1] & 0x7F
        self.payload_types.add(pt)
        marker = rtp[1] >> 7
        body = rtp[12:]
        if pt == 96:
            self._h264(body)
        elif pt == 95:
            self._h265(body)
        elif pt in (0, 8, 99):
            self.out += body
        elif pt == 97:
            au = struct.unpack_from(">H", body, 2)[0] >> 3
            self.out += adts_header(au + 7) + body[4:4 + au]
        if not marker:
            return
        if pt not in (95, 96):
            self.frames += 1
        elif self.picture:
            self.frames += 1
            self.out += self.unit
            self.unit = bytearray()
            self.picture = False

    def _add(self, nal, vcl):
        self.unit += nal
        self.picture = self.picture or vcl

    def _h264(self, body):
        typ = body[0] & 0x1F
        if typ != 28:
            self._add(b"\0\0\0\1" + body, 1 <= typ <= 5)
            return
        fu = body[1]
        self._fragment(fu, bytes([(body[0] & 0xE0) | (fu & 0x1F)]), body[2:], 1 <= (fu & 0x1F) <= 5)

    def _h265(self, body):
        typ = (body[0] >> 1) & 0x3F
        if typ != 49:
            self._add(b"\0\0\0\1" + body, typ < 32)
            return
        fu = body[2]
        self._fragment(fu, bytes([(body[0] & 0x81) | ((fu & 0x3F) << 1), body[1]]), body[3:],
                       (fu & 0x3F) < 32)

    def _fragment(self, fu, nal_header, data, vcl):
        # A unit is written once its last fragment came: one cut off (the stream stopped in the
        # middle of it, or a start without its end) would end the saved stream with a broken picture.
        if fu & 0x80:
            self.fu = bytearray(b"\0\0\0\1" + nal_header)
        if self.fu is None:
            return
        self.fu += data
        if fu & 0x40:
            self._add(self.fu, vcl)
            self.fu = None


def adts_header(length, profile=1, sf_index=11, channels=1):
    return bytes([0xFF, 0xF9, (profile << 6) | (sf_index << 2) | (channels >> 2),
                  ((channels & 3) << 6 | length >> 11) & 0xFF, (length >> 3) & 0xFF,
                  (length << 5 | 0x1F) & 0xFF, 0xFC])


def main(argv):
    if argv[1:] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    if len(argv) != 4 or argv[1] not in ("video", "audio"):
        print("p2p_transfer.py: usage: p2p_transfer.py video|audio DUMP OUT (p2p_transfer.py --help shows more)",
              file=sys.stderr)
        return 2
    with open(argv[2], "rb") as f:
        stream = f.read()
    r = ChannelReader(stream)
    r.read()
    d = r.d
    # As the phone saves what it receives: the owner's alone, never through another user's link.
    import phone_cli
    phone_cli.save_output(phone_cli.output_path(argv[3], "OUT"), bytes(d.out), "the " + argv[1])
    print("packets done, %d marked units, %d bytes" % (d.frames, len(d.out)))
    return 0


if __name__ == "__main__":
    import phone_cli  # beside this file, as the tool runs it
    phone_cli.run(lambda: main(sys.argv), "p2p_transfer.py")
