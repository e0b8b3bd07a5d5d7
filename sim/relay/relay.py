#!/usr/bin/python3
"""Local relay server for peer-to-peer sessions: TCP and UDP relays speaking the signed TLV handshake.

Written from the wire description of the relay messages:
  root TLV   = type(u16 BE) length(u16 BE) children...; child = type(u16) len(u16) value pad-to-4
  0xF400 handshake (signed, child 8 = HMAC-SHA256 keyed with the first 16 bytes of the credential over
         every byte before the signature value), 0xF500 heartbeat (F5 00 00 00), 0xF600 data (child 7).
  handshake children: 1 packet type (0 request, 1 response, 2 ack, 3 complete), 2 IV, 3 session id,
         4 username, 7 AES-128-CBC/PKCS#7 of a JSON body (same 16-byte key).
Two clients with the same session id (client types 0 and 1) are paired and their data forwarded:
over TCP inside 0xF600 messages, over UDP as bare datagrams (a datagram starting F4 00 / F5 00 is control).

Usage:
  relay.py serve --credential C [--tcp-port N] [--udp-port N] [--ipv6] [--fault F] [--fixed-random R] [--fixed-iv HEX]
      prints "READY tcp=<port> udp=<port>" on stdout, then one line per event; ends when stdin closes.
  relay.py vectors --credential C --session S --username U --client-type T --local L --remote R
                   --own-random X --server-random Y --iv HEX
      prints the request, response and complete messages as hex, one "name hex" per line.
Faults: bad-sig, unsigned, bad-proof, refuse-400, refuse-1000, refuse-1001, complete-201, silent, no-heartbeat,
  late-peer (a client is paired 300 ms after its handshake completes; what it sends or is sent before
  is dropped, as a relay drops data while one side of the session has not joined yet).
"""

import asyncio
import hashlib
import hmac
import json
import os
import secrets
import string
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HANDSHAKE, HEARTBEAT, DATA = 0xF400, 0xF500, 0xF600
REQUEST, RESPONSE, ACK, COMPLETE = 0, 1, 2, 3
HEARTBEAT_MSG = b"\xf5\x00\x00\x00"


def log(*a):
    print(*a, flush=True)


class Keys:
    def __init__(self, credential):
        raw = credential.encode()
        self.tlv = raw[:16].ljust(16, b"\0")
        self.hs = raw[:64]

    def proof(self, text):
        return hmac.new(self.hs, text.encode(), hashlib.sha256).hexdigest()


def pad4(n):
    return (4 - n % 4) % 4


def encode(root_type, children, key=None, corrupt_sig=False):
    body = b""
    for ctype, value in children:
        body += struct.pack(">HH", ctype, len(value)) + value + b"\0" * pad4(len(value))
    if key is None:
        return struct.pack(">HH", root_type, len(body)) + body
    head = struct.pack(">HH", root_type, len(body) + 36) + body + struct.pack(">HH", 8, 32)
    sig = hmac.new(key, head, hashlib.sha256).digest()
    if corrupt_sig:
        sig = bytes([sig[0] ^ 1]) + sig[1:]
    return head + sig


def decode(msg, key=None):
    """Children of one root TLV as a list; None when malformed, or (with a key) unsigned or badly signed."""
    if len(msg) < 4:
        return None
    root_type, length = struct.unpack(">HH", msg[:4])
    end = 4 + length
    if end > len(msg):
        return None
    at, children = 4, []
    while at < end:
        if end - at < 4:
            return None
        ctype, clen = struct.unpack(">HH", msg[at:at + 4])
        if key is not None and ctype == 8:
            if clen != 32 or end - at - 4 < 32:
                return None
            want = hmac.new(key, msg[:at + 4], hashlib.sha256).digest()
            return (root_type, children) if hmac.compare_digest(want, msg[at + 4:at + 36]) else None
        if at + 4 + clen + pad4(clen) > end:
            return None
        children.append((ctype, msg[at + 4:at + 4 + clen]))
        at += 4 + clen + pad4(clen)
    return None if key is not None else (root_type, children)


def child(children, ctype):
    found = None
    for t, v in children:
        if t == ctype:
            found = v
    return found


def seal(keys, pkt_type, body, sid, user, iv, fault=None):
    text = json.dumps(body, separators=(",", ":")).encode()
    padn = 16 - len(text) % 16
    enc = Cipher(algorithms.AES(keys.tlv), modes.CBC(iv)).encryptor()
    ct = enc.update(text + bytes([padn]) * padn) + enc.finalize()
    children = [(1, struct.pack(">H", pkt_type)), (2, iv), (3, sid), (4, user), (7, ct)]
    key = None if fault == "unsigned" else keys.tlv
    return encode(HANDSHAKE, children, key, corrupt_sig=(fault == "bad-sig"))


def open_msg(keys, msg):
    """(packet type, body dict, session id, username) of a signed handshake message, or None."""
    dec = decode(msg, keys.tlv)
    if not dec or dec[0] != HANDSHAKE:
        return None
    children = dec[1]
    t, iv, ct = child(children, 1), child(children, 2), child(children, 7)
    if t is None or len(t) != 2 or iv is None or len(iv) != 16 or not ct or len(ct) % 16:
        return None
    d = Cipher(algorithms.AES(keys.tlv), modes.CBC(iv)).decryptor()
    plain = d.update(ct) + d.finalize()
    n = plain[-1]
    if n < 1 or n > 16 or n >= len(plain):
        return None
    try:
        body = json.loads(plain[:-n].decode())
    except ValueError:
        return None
    return struct.unpack(">H", t)[0], body, child(children, 3) or b"", child(children, 4) or b""


def random_text(n=32):
    alphabet = string.digits + string.ascii_uppercase + string.ascii_lowercase
    return "".join(secrets.choice(alphabet) for _ in range(n))


class Client:
    """One handshake and forwarding end, over TCP (writer) or UDP (transport + address)."""

    def __init__(self, relay, send, name):
        self.relay, self.send_raw, self.name = relay, send, name
        self.sid = self.client_type = self.local_id = self.user = None
        self.server_random = self.server_sig = None
        self.response = self.complete = None
        self.done = False
        self.is_tcp = name.startswith("tcp")

    def iv(self):
        return self.relay.fixed_iv or os.urandom(16)

    def on_handshake(self, msg):
        r = self.relay
        opened = open_msg(r.keys, msg)
        if opened is None:
            log("refused", self.name, "unsigned, badly signed or malformed handshake")
            return
        pkt, body, sid, user = opened
        if r.fault == "silent":
            return
        if pkt == REQUEST and body.get("method") == "request":
            if self.response is None:
                self.handle_request(body, sid, user)
            self.send_raw(self.response)
        elif pkt == ACK and body.get("method") == "ack" and self.response is not None:
            if self.complete is None:
                self.handle_ack(body)
            self.send_raw(self.complete)

    def handle_request(self, body, sid, user):
        r = self.relay
        auth = body.get("authorization", "")
        self.sid, self.user = sid, user
        self.client_type = body.get("clientType")
        self.local_id = body.get("devId") if self.client_type == 0 else body.get("uId")
        client_random = auth[len("random="):] if auth.startswith("random=") else ""
        status = 200
        if r.fault and r.fault.startswith("refuse-"):
            status = int(r.fault[len("refuse-"):])
        elif not client_random or self.local_id is None:
            status = 400
        elif r.occupied(self):
            status = 1000
        self.server_random = r.fixed_random or random_text()
        text = "%s:%s:%s:%s" % (user.decode(), sid.decode(), self.local_id, client_random)
        self.server_sig = r.keys.proof(text)
        sig = ("0" * 64) if r.fault == "bad-proof" else self.server_sig
        resp = {"statuscode": status, "authorization": "signature=%s,random=%s" % (sig, self.server_random)}
        log("request", self.name, sid.decode(), self.client_type, "->", status)
        self.response = seal(r.keys, RESPONSE, resp, sid, user, self.iv(), r.fault)

    def handle_ack(self, body):
        r = self.relay
        text = "%s:%s:%s:%s:%s" % (self.user.decode(), self.sid.decode(), self.local_id, self.server_sig,
                                   self.server_random)
        ok = body.get("authorization") == "signature=" + r.keys.proof(text)
        status = 201 if r.fault == "complete-201" else (200 if ok else 401)
        log("ack", self.name, "ok" if ok else "bad", "->", status)
        self.complete = seal(r.keys, COMPLETE, {"method": "complete", "statuscode": status}, self.sid, self.user,
                             self.iv(), r.fault)
        if status == 200:
            self.done = True
            r.join(self)

    def forward(self, payload):
        """Sends one session datagram to this client in its transport's framing."""
        self.send_raw(encode(DATA, [(7, payload)]) if self.is_tcp else payload)


class Relay:
    def __init__(self, args):
        self.keys = Keys(args.credential)
        self.fault = args.fault
        self.fixed_random = args.fixed_random
        self.fixed_iv = bytes.fromhex(args.fixed_iv) if args.fixed_iv else None
        self.sessions = {}  # session id -> {client type: Client}
        self.udp_clients = {}
        self.clients = []
        self.forwarded = 0

    def occupied(self, c):
        other = self.sessions.get(c.sid, {}).get(c.client_type)
        return other is not None and other is not c

    def join(self, c):
        if self.fault == "late-peer":
            asyncio.get_running_loop().call_later(0.3, self.pair, c)
        else:
            self.pair(c)

    def pair(self, c):
        self.sessions.setdefault(c.sid, {})[c.client_type] = c
        log("complete", c.name, c.sid.decode(), c.client_type)

    def peer_of(self, c):
        pair = self.sessions.get(c.sid, {})
        if not c.done or pair.get(c.client_type) is not c or c.client_type not in (0, 1):
            return None  # not paired (yet): its data has nowhere to go
        return pair.get(1 - c.client_type)

    def leave(self, c):
        s = self.sessions.get(c.sid, {})
        if s.get(c.client_type) is c:
            del s[c.client_type]
        if c in self.clients:
            self.clients.remove(c)

    def data(self, c, payload):
        peer = self.peer_of(c)
        if peer is not None:
            self.forwarded += 1
            peer.forward(payload)

    async def heartbeats(self):
        while True:
            await asyncio.sleep(1.0)
            if self.fault == "no-heartbeat":
                continue
            for c in list(self.clients):
                if c.done:
                    c.send_raw(HEARTBEAT_MSG)


class TcpConn:
    def __init__(self, relay, reader, writer):
        self.relay, self.reader, self.writer = relay, reader, writer
        peer = writer.get_extra_info("peername")
        self.client = Client(relay, self.write, "tcp:%s:%d" % (peer[0], peer[1]))
        relay.clients.append(self.client)

    def write(self, b):
        if not self.writer.is_closing():
            self.writer.write(b)

    async def run(self):
        buf = b""
        try:
            while True:
                chunk = await self.reader.read(4096)
                if not chunk:
                    break
                buf += chunk
                while len(buf) >= 4:
                    root_type, length = struct.unpack(">HH", buf[:4])
                    if len(buf) < 4 + length:
                        break
                    msg, buf = buf[:4 + length], buf[4 + length:]
                    self.on_message(root_type, msg)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.relay.leave(self.client)
            self.writer.close()

    def on_message(self, root_type, msg):
        if root_type == HANDSHAKE:
            self.client.on_handshake(msg)
        elif root_type == DATA:
            dec = decode(msg)
            payload = child(dec[1], 7) if dec else None
            if payload is not None:
                self.relay.data(self.client, payload)


class UdpRelay(asyncio.DatagramProtocol):
    def __init__(self, relay):
        self.relay = relay
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, dgram, addr):
        r = self.relay
        key = addr[:2]
        c = r.udp_clients.get(key)
        if c is None:
            c = Client(r, lambda b, a=addr: self.transport.sendto(b, a), "udp:%s:%d" % (key[0], key[1]))
            r.udp_clients[key] = c
            r.clients.append(c)
        if dgram[:2] == b"\xf4\x00":
            c.on_handshake(dgram)
        elif dgram[:2] == b"\xf5\x00":
            pass
        else:
            r.data(c, dgram)


async def serve(args):
    relay = Relay(args)
    host = "::1" if args.ipv6 else "127.0.0.1"
    tcp = await asyncio.start_server(lambda rd, wr: TcpConn(relay, rd, wr).run(), host, args.tcp_port)
    loop = asyncio.get_running_loop()
    udp, _ = await loop.create_datagram_endpoint(lambda: UdpRelay(relay), local_addr=(host, args.udp_port))
    log("READY tcp=%d udp=%d" % (tcp.sockets[0].getsockname()[1], udp.get_extra_info("sockname")[1]))
    beat = asyncio.ensure_future(relay.heartbeats())
    await loop.run_in_executor(None, sys.stdin.read)  # until the test closes our input
    beat.cancel()
    tcp.close()
    udp.close()
    log("forwarded", relay.forwarded)


def vectors(args):
    keys = Keys(args.credential)
    iv = bytes.fromhex(args.iv)
    sid, user = args.session.encode(), args.username.encode()
    dev, uid = (args.local, args.remote) if args.client_type == 0 else (args.remote, args.local)
    req = {"clientType": args.client_type, "method": "request", "devId": dev, "uId": uid,
           "authorization": "random=" + args.own_random}
    sig = keys.proof("%s:%s:%s:%s" % (args.username, args.session, args.local, args.own_random))
    resp = {"statuscode": 200, "authorization": "signature=%s,random=%s" % (sig, args.server_random)}
    ack_sig = keys.proof("%s:%s:%s:%s:%s" % (args.username, args.session, args.local, sig, args.server_random))
    ack = {"clientType": args.client_type, "method": "ack", "devId": dev, "uId": uid, "statuscode": 200,
           "authorization": "signature=" + ack_sig}
    print("request", seal(keys, REQUEST, req, sid, user, iv).hex())
    print("response", seal(keys, RESPONSE, resp, sid, user, iv).hex())
    print("ack", seal(keys, ACK, ack, sid, user, iv).hex())
    print("complete", seal(keys, COMPLETE, {"method": "complete", "statuscode": 200}, sid, user, iv).hex())


def main():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
    import command_line  # the tools' one parser, in sim/cloud
    p = command_line.Parser(description=__doc__)
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--credential", required=True)
    s.add_argument("--tcp-port", type=int, default=0)
    s.add_argument("--udp-port", type=int, default=0)
    s.add_argument("--fault")
    s.add_argument("--ipv6", action="store_true", help="listen on ::1 instead of 127.0.0.1")
    s.add_argument("--fixed-random")
    s.add_argument("--fixed-iv")
    v = sub.add_parser("vectors")
    for name in ("credential", "session", "username", "local", "remote", "own-random", "server-random", "iv"):
        v.add_argument("--" + name, required=True)
    v.add_argument("--client-type", type=int, required=True)
    args = p.parse_args()
    if args.cmd == "serve":
        asyncio.run(serve(args))
    else:
        vectors(args)


if __name__ == "__main__":
    main()
