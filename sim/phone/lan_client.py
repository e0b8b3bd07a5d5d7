"""The phone on the gateway's LAN: finds it by its discovery broadcast (UDP 6667) and talks LAN
control to it on TCP 6668: heart beat, data-point queries and commands, reports, token binding,
router change and peer-to-peer signaling (command 32).

    lan_client.py discover [--port 6667] [--seconds 12]
    lan_client.py [--host IP] [--port 6668] [--local-key K] COMMAND ...
        heartbeat | query [--cid ID] | dp ID=VALUE ... | query-dp ID ... | bind TOKEN |
        router SSID [PASSWORD] | watch [--seconds N] | signal TEXT [--seconds N]

Without --host the gateway is found by its discovery broadcast. Without --local-key the key is
taken from the cloud double's record of activated devices (--state, build/run/double/state.json
by default) for the discovered device, as the phone app would have it from the cloud; a device
that is not activated speaks under the default LAN key. Output: one JSON line per answer."""
import argparse
import json
import os
import queue
import socket
import sys
import threading
import time

import lan_frame as lf

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def discover(port=6667, seconds=12.0, bind="0.0.0.0"):
    """The first discovery broadcast heard: (its JSON as a dict, the sender's address)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((bind, port))
    end = time.time() + seconds
    try:
        while time.time() < end:
            s.settimeout(max(0.05, end - time.time()))
            try:
                data, addr = s.recvfrom(1024)
            except socket.timeout:
                break
            frames, _ = lf.scan_device_frames(data)
            for f in frames:
                if f.fr_type == lf.DISCOVERY:
                    return json.loads(lf.decrypt(lf.key("discovery"), f.payload)), addr[0]
    finally:
        s.close()
    return None, None


def local_key_of(dev_id, state_file):
    try:
        with open(state_file) as f:
            return json.load(f)["activated"][dev_id]["localKey"].encode()
    except (OSError, ValueError, KeyError):
        return None


class LanClient:
    def __init__(self, host, port, local_key=None, timeout=5.0, dev_id=None):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.local_key = local_key
        self.dev_id = dev_id
        self.fr_num = 0
        self.seq = 0
        self.buf = b""
        self.last_key = None

    def close(self):
        self.sock.close()

    def payload_key(self):
        return self.local_key[:16] if self.local_key else lf.key("lan_default")

    def send(self, fr_type, payload=b"", encrypt=True):
        self.fr_num += 1
        body = lf.encrypt(self.payload_key(), payload) if payload and encrypt else payload
        self.sock.sendall(lf.phone_frame(self.fr_num, fr_type, body))
        return self.fr_num

    def recv(self, seconds=5.0, fr_type=None):
        """The next device frame (of that type), or None after the time."""
        end = time.time() + seconds
        while True:
            frames, self.buf = lf.scan_device_frames(self.buf)
            for i, f in enumerate(frames):
                if fr_type is None or f.fr_type == fr_type:
                    # Frames after it stay for the next call.
                    rest = b"".join(lf.device_frame(g.fr_num, g.fr_type, g.ret_code, g.payload)
                                    for g in frames[i + 1:])
                    self.buf = rest + self.buf
                    return f
            left = end - time.time()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buf += data

    def text_of(self, f):
        """The reply's text; a gateway that is not activated (yet) answers under the default key."""
        if not f.payload:
            return ""
        for name, k in (("local" if self.local_key else "default", self.payload_key()),
                        ("default", lf.key("lan_default"))):
            try:
                text = lf.decrypt(k, f.payload).decode()
                self.last_key = name
                return text
            except (ValueError, UnicodeDecodeError):
                continue
        return "(%d bytes under another key)" % len(f.payload)

    def request(self, fr_type, obj=None, raw=None):
        """One command and its reply as a dict: ret (0 ok, 1 error) and text."""
        payload = raw if raw is not None else (json.dumps(obj, separators=(",", ":")).encode()
                                                 if obj is not None else b"")
        n = self.send(fr_type, payload, encrypt=raw is None)
        f = self.recv(fr_type=fr_type)
        if f is None:
            return {"cmd": fr_type, "reply": None}
        text = self.text_of(f)
        return {"cmd": fr_type, "fr_num": f.fr_num, "sent_fr_num": n, "ret": f.ret_code,
                "text": text, "key": self.last_key if text else None}

    def heartbeat(self):
        self.sock.sendall(lf.phone_frame(0, lf.HEART_BEAT))
        f = self.recv(fr_type=lf.HEART_BEAT)
        return {"cmd": lf.HEART_BEAT, "reply": None} if f is None else \
            {"cmd": lf.HEART_BEAT, "fr_num": f.fr_num, "ret": f.ret_code}

    def dp(self, dps):
        """Command 7: {"dps":{...}} in the envelope under the local key."""
        if not self.local_key:
            raise SystemExit("dp needs the device's local key (activated device)")
        self.seq += 1
        # The gateway's own id, or none: an id it does not know names a missing sub-device.
        cmd = {"devId": self.dev_id, "dps": dps} if self.dev_id else {"dps": dps}
        env = lf.envelope_pack(self.local_key, cmd, self.seq)
        n = self.send(lf.CONTROL, env, encrypt=False)
        f = self.recv(fr_type=lf.CONTROL)
        if f is None:
            return {"cmd": lf.CONTROL, "reply": None}
        return {"cmd": lf.CONTROL, "fr_num": f.fr_num, "sent_fr_num": n, "ret": f.ret_code,
                "text": self.text_of(f)}

    def reports(self, seconds):
        """Data-point reports (command 8) for a while: each its envelope's JSON."""
        end = time.time() + seconds
        while time.time() < end:
            f = self.recv(end - time.time(), fr_type=lf.REPORT)
            if f is None:
                return
            if self.local_key:
                seq, text = lf.envelope_parse(self.local_key, f.payload)
                yield {"cmd": lf.REPORT, "seq": seq, "report": json.loads(text)}
            else:
                yield {"cmd": lf.REPORT, "bytes": len(f.payload)}


class LanSignaling:
    """RTC signaling over the LAN control connection (command 32): the offer goes out marked with
    the LAN path, and the device's answer and candidates come back on the same connection. The
    transport a P2P link takes in place of MQTT."""

    def __init__(self, host, port, local_key, dev_id):
        self.c = LanClient(host, port, local_key.encode(), dev_id=dev_id)
        self.inbox = queue.Queue()
        self.run = True
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while self.run:
            try:
                f = self.c.recv(0.2, fr_type=lf.IPC)
            except OSError:
                return
            if f is None:
                continue
            try:
                self.inbox.put(json.loads(self.c.text_of(f)))
            except ValueError:
                pass

    def send(self, msg):
        msg = dict(msg, header=dict(msg["header"], path="lan"))
        return self.c.send(lf.IPC, json.dumps(msg, separators=(",", ":")).encode())

    def recv(self, timeout):
        try:
            return self.inbox.get(timeout=timeout) if timeout else self.inbox.get_nowait()
        except queue.Empty:
            return None

    def close(self):
        self.run = False
        self.reader.join(1)
        self.c.close()


def parse_value(v):
    try:
        return json.loads(v)
    except ValueError:
        return v


def main(argv):
    ap = argparse.ArgumentParser(prog="phone lan", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", help="the gateway's address (else found by discovery)")
    ap.add_argument("--port", type=int, default=int(os.environ.get("GW_LAN_TCP_PORT") or 6668))
    ap.add_argument("--disc-port", type=int, default=int(os.environ.get("GW_LAN_DISC_PORT") or 6667))
    ap.add_argument("--local-key", help="the device's local key (else from the cloud double's state)")
    ap.add_argument("--state", default=os.path.join(TOP, "build/run/double/state.json"))
    sub = ap.add_subparsers(dest="cmd", required=True)
    d = sub.add_parser("discover")
    d.add_argument("--seconds", type=float, default=12)
    sub.add_parser("heartbeat")
    q = sub.add_parser("query")
    q.add_argument("--cid")
    p = sub.add_parser("dp")
    p.add_argument("values", nargs="+", help="ID=VALUE (JSON value: true, 1, \"text\")")
    qd = sub.add_parser("query-dp")
    qd.add_argument("ids", nargs="+", type=int)
    b = sub.add_parser("bind")
    b.add_argument("token")
    r = sub.add_parser("router")
    r.add_argument("ssid")
    r.add_argument("password", nargs="?")
    w = sub.add_parser("watch")
    w.add_argument("--seconds", type=float, default=30)
    s = sub.add_parser("signal")
    s.add_argument("text", help="signaling JSON, or @FILE")
    s.add_argument("--seconds", type=float, default=5)
    args = ap.parse_args(argv)

    if args.cmd == "discover":
        info, addr = discover(args.disc_port, args.seconds)
        print(json.dumps({"from": addr, "discovery": info}))
        return 0 if info else 1

    host, dev_id = args.host, None
    if not host:
        info, host = discover(args.disc_port)
        if not info:
            print(json.dumps({"error": "no discovery broadcast heard"}))
            return 1
        host, dev_id = info.get("ip") or host, info.get("gwId")
    key = args.local_key.encode() if args.local_key else (local_key_of(dev_id, args.state) if dev_id else None)
    c = LanClient(host, args.port, key, dev_id=dev_id)
    try:
        if args.cmd == "heartbeat":
            out = [c.heartbeat()]
        elif args.cmd == "query":
            out = [c.request(lf.QUERY, {"cid": args.cid} if args.cid else {})]
        elif args.cmd == "dp":
            dps = {}
            for kv in args.values:
                k, _, v = kv.partition("=")
                dps[k] = parse_value(v)
            out = [c.dp(dps)]
        elif args.cmd == "query-dp":
            out = [c.request(lf.QUERY_DP, {"dpId": args.ids})]
        elif args.cmd == "bind":
            out = [c.request(lf.BIND, {"token": args.token})]
        elif args.cmd == "router":
            obj = {"ssid": args.ssid}
            if args.password is not None:
                obj["passwd"] = args.password
            out = [c.request(lf.ROUTER, obj)]
        elif args.cmd == "watch":
            for rep in c.reports(args.seconds):
                print(json.dumps(rep), flush=True)
            return 0
        else:
            text = open(args.text[1:]).read() if args.text.startswith("@") else args.text
            c.send(lf.IPC, text.encode())
            out = []
            end = time.time() + args.seconds
            while time.time() < end:
                f = c.recv(end - time.time(), fr_type=lf.IPC)
                if f is None:
                    break
                out.append({"cmd": lf.IPC, "signal": c.text_of(f)})
        for o in out:
            print(json.dumps(o), flush=True)
        return 0 if all(o.get("reply", 1) is not None and o.get("ret", 0) == 0 for o in out) else 1
    finally:
        c.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
