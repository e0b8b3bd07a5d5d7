"""The phone's transport of a peer-to-peer (P2P-mode) session, written from the wire format: the
offer with ufrag, pwd, the AES key, candidates and a BUNDLE line over the signaling transport of
rtc_signal.py; ICE with aioice as the controlled agent; and on the nominated pair, datagrams of
KCP segments (24-byte little-endian header) followed by an HMAC-SHA1 over them, each message
piece sent as IV16 + AES-128-CBC(PKCS#7(piece)) in one segment. Conversation ids 0-3 are the
data channels. What arrives on a channel is a byte stream (pieces in order, decrypted).
"""
import asyncio
import hashlib
import hmac
import os
import struct
import time

from aioice import Candidate, Connection
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import rtc_signal

CMD_PUSH, CMD_ACK, CMD_WASK, CMD_WINS = 81, 82, 83, 84
HEAD = struct.Struct("<IBBHIIII")  # conv, cmd, frg, wnd, ts, sn, una, len
MAC_LEN = 20
PIECE_MAX = 1300
CHANNELS = 4
RECV_WND = 1024
RESEND_MS = 200


def now_ms():
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


class Cipher128:
    def __init__(self, key):
        self.key = key

    def seal(self, piece):
        iv = os.urandom(16)
        p = padding.PKCS7(128).padder()
        e = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
        return iv + e.update(p.update(piece) + p.finalize()) + e.finalize()

    def open(self, data):
        if len(data) < 32 or (len(data) - 16) % 16:
            raise ValueError("piece is not whole blocks")
        d = Cipher(algorithms.AES(self.key), modes.CBC(data[:16])).decryptor()
        plain = d.update(data[16:]) + d.finalize()
        pad = plain[-1]
        if not 1 <= pad <= 16 or pad > len(plain):
            raise ValueError("bad padding")
        return plain[:-pad]


class Kcp:
    """One channel's KCP block, as much of it as a phone needs: in-order delivery of whole
    messages with acknowledgements, and sending with resends until acknowledged."""

    def __init__(self, conv):
        self.conv = conv
        self.rcv_nxt = 0
        self.rcv_buf = {}  # sn -> (frg, data)
        self.pending = []  # fragments of a message being reassembled
        self.acks = []  # (sn, ts) to acknowledge
        self.snd_nxt = 0
        self.snd_una = 0
        self.snd_buf = {}  # sn -> [segment bytes without header fields that change, sent_at]
        self.want_wins = False

    def segment(self, cmd, sn=0, ts=0, data=b"", frg=0):
        return HEAD.pack(self.conv, cmd, frg, RECV_WND, ts, sn, self.rcv_nxt, len(data)) + data

    def input(self, seg_cmd, frg, ts, sn, una, data, deliver):
        """Takes one segment; deliver(message) for every message now complete in order."""
        for s in [s for s in self.snd_buf if _before(s, una)]:
            del self.snd_buf[s]
        if _before(self.snd_una, una):
            self.snd_una = una
        if seg_cmd == CMD_ACK:
            self.snd_buf.pop(sn, None)
        elif seg_cmd == CMD_PUSH:
            self.acks.append((sn, ts))
            if _before(sn, self.rcv_nxt + RECV_WND) and not _before(sn, self.rcv_nxt):
                self.rcv_buf.setdefault(sn, (frg, data))
            while self.rcv_nxt in self.rcv_buf:
                f, d = self.rcv_buf.pop(self.rcv_nxt)
                self.rcv_nxt = (self.rcv_nxt + 1) & 0xFFFFFFFF
                self.pending.append(d)
                if f == 0:
                    deliver(b"".join(self.pending))
                    self.pending = []
        elif seg_cmd == CMD_WASK:
            self.want_wins = True

    def send(self, message):
        """Queues one message (at most one segment of payload: a sealed piece)."""
        sn = self.snd_nxt
        self.snd_nxt = (sn + 1) & 0xFFFFFFFF
        self.snd_buf[sn] = [message, None]

    def flush(self):
        """The segments due now: acknowledgements, a window answer, new and resent pushes."""
        out = [self.segment(CMD_ACK, sn, ts) for sn, ts in self.acks]
        self.acks = []
        if self.want_wins:
            out.append(self.segment(CMD_WINS))
            self.want_wins = False
        t = now_ms()
        for sn in sorted(self.snd_buf, key=lambda s: (s - self.snd_una) & 0xFFFFFFFF):
            entry = self.snd_buf[sn]
            if entry[1] is None or (t - entry[1]) & 0xFFFFFFFF >= RESEND_MS:
                entry[1] = t
                out.append(self.segment(CMD_PUSH, sn, t, entry[0]))
        return out


def _before(a, b):
    """a comes before b in 32-bit sequence space."""
    return ((a - b) & 0xFFFFFFFF) >= 0x80000000


def offer_sdp(conn, aes_key_hex):
    lines = ["v=0", "o=- %d 2 IN IP4 127.0.0.1" % int(time.time()), "s=-", "t=0 0",
             "a=group:BUNDLE vexo0", "m=application 9 vexo 6001", "c=IN IP4 0.0.0.0", "a=mid:vexo0",
             "a=ice-ufrag:%s" % conn.local_username, "a=ice-pwd:%s" % conn.local_password,
             "a=aes-key:%s" % aes_key_hex]
    lines += ["a=candidate:%s" % c.to_sdp() for c in conn.local_candidates]
    return "\r\n".join(lines) + "\r\n"


class P2pLink:
    """One P2P session to the door: open() signals, connects ICE and starts the channels;
    streams[ch] grows with what the door sends on channel ch; send(ch, bytes) writes."""

    def __init__(self, transport, dev_id, me, stun, on_data=None):
        self.transport, self.dev_id, self.me, self.stun = transport, dev_id, me, stun
        self.key = os.urandom(16)
        self.cipher = Cipher128(self.key)
        self.kcp = [Kcp(c) for c in range(CHANNELS)]
        self.streams = [bytearray() for _ in range(CHANNELS)]
        self.on_data = on_data
        self.conn = None
        self.closed = None  # the door's disconnect message, once it came
        self.times = {}
        self.bad_datagrams = 0
        self._tasks = []

    async def open(self, timeout=10.0):
        # No STUN server of our own: the door's host candidates and ours meet directly.
        self.conn = Connection(ice_controlling=False, components=1, use_ipv6=False)
        await self.conn.gather_candidates()
        self.sid = sid = rtc_signal.new_session_id()
        msg = {"sdp": offer_sdp(self.conn, self.key.hex()), "token": [{"urls": "stun:%s" % self.stun}]}
        self.times["offer"] = time.monotonic()
        self.offer = offer = rtc_signal.Offer(self.transport, rtc_signal.message("offer", self.me, self.dev_id, sid,
                                                                                 msg))
        end = time.monotonic() + timeout
        answered, ice_task = False, None
        while time.monotonic() < end:
            if ice_task and ice_task.done():
                ice_task.result()  # raises when ICE failed
                break
            if not answered:
                offer.again()
            m = self.transport.recv(0)
            if not m:
                await asyncio.sleep(0.005)
                continue
            hdr, body = m.get("header", {}), m.get("msg", {})
            if hdr.get("sessionid") not in (None, sid):
                continue
            kind = hdr.get("type")
            if kind == "answer" and not answered:  # a repeated answer is ignored
                answered = True
                self.times["answer"] = time.monotonic()
                sdp = body.get("sdp", "")
                for line in sdp.splitlines():
                    if line.startswith("a=ice-ufrag:") and self.conn.remote_username is None:
                        self.conn.remote_username = line[12:].strip()
                    elif line.startswith("a=ice-pwd:") and self.conn.remote_password is None:
                        self.conn.remote_password = line[10:].strip()
                    elif line.startswith("a=candidate:"):
                        await self._candidate(line)
            elif kind == "candidate":
                await self._candidate(body.get("candidate", ""))
            elif kind == "disconnect":
                self.closed = body
                err = ConnectionError(rtc_signal.closed_text(body, False))
                err.closed = body
                raise err
            if answered and ice_task is None and self.conn.remote_candidates:
                ice_task = asyncio.ensure_future(self.conn.connect())
        else:
            if not answered:
                raise TimeoutError(rtc_signal.unanswered(offer, timeout))
            raise TimeoutError("no ICE connection within %g s of the offer" % timeout)
        self.times["connected"] = time.monotonic()
        self._tasks = [asyncio.ensure_future(self._receive()), asyncio.ensure_future(self._tick()),
                       asyncio.ensure_future(self._signals())]

    async def _candidate(self, text):
        if self.conn._remote_candidates_end:
            return  # the door's candidates again, for an offer sent again: it has them all
        line = rtc_signal.device_candidate(text)
        if not line:
            await self.conn.add_remote_candidate(None)
            return
        try:
            c = Candidate.from_sdp(line)
        except ValueError:
            return
        if c.transport.lower() == "udp" and ":" not in c.host:
            await self.conn.add_remote_candidate(c)

    def send(self, ch, data):
        for at in range(0, len(data), PIECE_MAX):
            self.kcp[ch].send(self.cipher.seal(data[at:at + PIECE_MAX]))
        self._flush(ch)

    def _flush(self, ch):
        segs = self.kcp[ch].flush()
        dgram = b""
        for s in segs:
            if len(dgram) + len(s) > 1400 and dgram:
                self._send_dgram(dgram)
                dgram = b""
            dgram += s
        if dgram:
            self._send_dgram(dgram)

    def _send_dgram(self, data):
        mac = hmac.new(self.key, data, hashlib.sha1).digest()
        asyncio.ensure_future(self.conn.send(data + mac))

    async def _receive(self):
        while True:
            try:
                data = await self.conn.recv()
            except ConnectionError:
                return
            if len(data) < 24 + MAC_LEN:
                self.bad_datagrams += 1
                continue
            body, mac = data[:-MAC_LEN], data[-MAC_LEN:]
            if not hmac.compare_digest(hmac.new(self.key, body, hashlib.sha1).digest(), mac):
                self.bad_datagrams += 1
                continue
            touched = set()
            off = 0
            while off + HEAD.size <= len(body):
                conv, cmd, frg, wnd, ts, sn, una, n = HEAD.unpack_from(body, off)
                seg = body[off + HEAD.size:off + HEAD.size + n]
                off += HEAD.size + n
                if conv >= CHANNELS or len(seg) != n:
                    break
                self.kcp[conv].input(cmd, frg, ts, sn, una, seg, lambda m, c=conv: self._deliver(c, m))
                touched.add(conv)
            for ch in touched:
                self._flush(ch)

    def _deliver(self, ch, message):
        try:
            piece = self.cipher.open(message)
        except ValueError:
            self.bad_datagrams += 1
            return
        if "first_media" not in self.times and ch == 1:
            self.times["first_media"] = time.monotonic()
        self.streams[ch] += piece
        if self.on_data:
            self.on_data(ch)

    async def _tick(self):
        while True:
            await asyncio.sleep(0.02)
            for ch in range(CHANNELS):
                if self.kcp[ch].snd_buf:
                    self._flush(ch)

    async def _signals(self):
        while True:
            m = self.transport.recv(0)
            hdr = (m or {}).get("header", {})
            if hdr.get("type") == "disconnect" and hdr.get("sessionid") in (None, self.sid):
                self.closed = m.get("msg", {})
            await asyncio.sleep(0.05)

    async def close(self):
        """Tells the door the session is over, then stops."""
        if getattr(self, "sid", None) and self.closed is None:
            rtc_signal.hang_up(self.transport, rtc_signal.message("disconnect", self.me, self.dev_id, self.sid,
                                                                  {"close_reason_local": 0, "close_reason": 0}))
        for t in self._tasks:
            t.cancel()
        if self.conn:
            await self.conn.close()
