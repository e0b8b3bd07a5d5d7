"""The phone on the gateway's LAN: finds it by its discovery broadcast (UDP 6667) and talks LAN
control to it on TCP 6668: heart beat, data-point queries and commands, reports, token binding,
router change and peer-to-peer signaling (command 32).

  scripts/phone lan discover [--seconds 12]
  scripts/phone lan [--host HOST[:PORT]] [--port 6668] [--local-key-file FILE] COMMAND ...
      heartbeat | query [--cid ID] | dp ID=VALUE ... | query-dp ID ... |
      bind [--token-file FILE|--token-stdin] | router SSID [PASSWORD|--password-stdin] |
      watch [--seconds N] | signal TEXT [--seconds N]

Without --host the gateway is found by its discovery broadcast; the phone keeps the address it
heard for this root's gateway (in its folder, GW_RUN_PHONE). When no broadcast comes within 12 s
(a gateway stopped, or frozen, sends none) a command goes to the address scripts/run gave this
root's gateway off its lab (127.0.0.1), else to the one last heard, and says so in a line. To an
address of this host, given with --host or found, the phone sends nothing unless the socket there
is the user's or root's (while the gateway is down another user may hold its port): one line,
status 1. The owner of an address off this host (in scripts/run's lab) cannot be looked at: it is
taken as given.

Without a local key (--local-key-file FILE or --local-key-stdin; --local-key K as well, but a word
of the command line shows in anyone's ps) the key is taken from the cloud double's record of
activated devices (GW_RUN_STATE's state.json) for the discovered device, as the phone app would
have it from the cloud; with --host, for this root's gateway (GW_ROOT's device id): a gateway
there that answers under another key is another one, and wants its own local key. A device that
is not activated speaks under the default LAN key. A reply under another key than the phone's (a
wrong local key, or another gateway) is one line naming the gateway that answered, exit status 1.

bind hands over the binding token scripts/run's double accepts (GW_RUN_STATE's token file), or one
read from the first line of --token-file FILE (the user's, reached through no link or folder of
another user's) or from standard input (--token-stdin): never a word of the command line, which
anyone's ps shows. It goes at once to the address scripts/run gave the gateway off the lab, or the
lab's router gave it in scripts/run's lab, never waiting for a broadcast. While
the gateway's key is held, while it resets, or while it is gone and scripts/run holds its root (a
reboot), bind waits for it to be back, up to 60 s, said in a line; before that, as long, for a
reset the cloud still holds for it, which would undo the binding (held_reset.py). In scripts/run's
lab a gateway on its own access point instead (on Wi-Fi after a reset, or never provisioned) is
off the home network: one line as soon as its board says so, status 1, nothing sent (provision it
through its access point: scripts/phone provision ap). A binding it refuses is one line saying
what to do. dp, bind and router the gateway did not answer within 5 s were sent all
the same: a stopped or slow gateway carries them out once it reads them. watch asks the gateway
once (command 10) before it watches: a wrong local key, or a local key where the gateway is not
activated (it answers under the default key), is one line at once, exit status 1.
Output: one JSON line per answer.

While scripts/run's network lab is up, the command runs on the lab's phone, which is on the home
network (the router's DHCP lease on its link "home"), whether the gateway is wired or on Wi-Fi.
discover shows every gateway it hears with its device id, "this_root" false for one that is not
the gateway of GW_ROOT (another gateway on the same host, off the lab).
"""
import json
import os
import queue
import socket
import stat
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
import control  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files"))
import owner_saves  # noqa: E402
import device_conf  # noqa: E402
import held_reset  # noqa: E402
import lan_frame as lf  # noqa: E402
import phone_cli  # noqa: E402
import run_lab  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def hear(port, seconds, bind="0.0.0.0"):
    """Discovery broadcasts as they come, for a while: (their JSON as a dict, the sender's address)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    end = time.time() + seconds
    try:
        with phone_cli.reaching("the discovery port (UDP %d)" % port, "--disc-port names another"):
            s.bind((bind, port))
        while time.time() < end:
            s.settimeout(max(0.05, end - time.time()))
            try:
                data, addr = s.recvfrom(1024)
            except socket.timeout:
                return
            frames, _ = lf.scan_device_frames(data)
            for f in frames:
                if f.fr_type == lf.DISCOVERY:
                    try:
                        yield json.loads(lf.decrypt(lf.key("discovery"), f.payload)), addr[0]
                    except ValueError:
                        continue  # not under the discovery key: not a gateway of this kind
    finally:
        s.close()


def discover(port=6667, seconds=12.0, mine=None, seen=None):
    """This root's gateway by its broadcast (any gateway when mine is None): (its JSON, the
    sender's address), or (None, None). seen(info, address) is called for each gateway heard."""
    heard = set()
    for info, addr in hear(port, seconds):
        gw = info.get("gwId")
        if (gw, addr) not in heard:
            heard.add((gw, addr))
            if seen:
                seen(info, addr)
        if mine is None or gw in mine:
            return info, addr
    return None, None


def this_root(state_file):
    """The ids this root's gateway goes by in its broadcast: its device id once activated, its
    uuid before (and again after a reset), from the device root's own store and identity (GW_ROOT,
    which scripts/phone always sets); else the devices the double activated. An empty set when the
    root's gateway has never run, None when nothing says which root this is (any gateway will do)."""
    activated = None
    try:
        with open(state_file) as f:
            activated = set(json.load(f)["activated"])
    except (OSError, ValueError, KeyError, TypeError):
        pass
    root = os.environ.get("GW_ROOT")
    if not root:
        return activated or None
    sys.path.insert(0, os.path.join(TOP, "sim", "kvs"))
    import kvs_file
    ids = {}
    try:
        for r in kvs_file.read_store(os.path.join(root, "DeviceInfo", "vexo"))["records"]:
            if r["valid"] and r["key"] in ("gw_bi", "gw_di"):
                ids[r["key"]] = json.loads(bytes.fromhex(r["value_hex"]).decode())
    except (OSError, ValueError, KeyError):
        ids = {}
    found = {(ids.get("gw_di") or {}).get("id"), (ids.get("gw_bi") or {}).get("uuid"), conf_uuid(root)}
    return (found - {None, ""}) or activated or set()


def conf_uuid(root):
    """The uuid of the root's own identity (DeviceInfo/device.conf, which scripts/run makes): what
    the gateway goes by before its activation, and after a reset, whose removals leave it, while
    the store the uuid is also in is gone. None without one."""
    if not os.path.exists(os.path.join(root, "DeviceInfo", "device.conf")):
        return None
    try:
        return device_conf.root_identity(root)[0]
    except device_conf.Unusable:
        return None


def roots_keys(mine, state_file, by_uuid=False):
    """{device id: local key} of the devices the double activated under one of the root's ids: its
    device id, or (by_uuid) its uuid too (the store that names the device id goes at a reset's
    start, while the gateway still runs under it)."""
    try:
        with open(state_file) as f:
            activated = json.load(f)["activated"]
        return {dev: rec["localKey"].encode() for dev, rec in activated.items()
                if dev in mine or (by_uuid and rec.get("uuid") in mine)}
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return {}


def local_key_of(dev_id, state_file):
    try:
        with open(state_file) as f:
            return json.load(f)["activated"][dev_id]["localKey"].encode()
    except (OSError, ValueError, KeyError):
        return None


def open_text(k, cipher):
    """The text of a payload under the key k: its PKCS#7 padding checked, then cut after its last
    "}" as the gateway cuts its own; ValueError under another key. Without the padding's check a
    payload under a wrong key would pass for text about one time in sixty."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    if not cipher or len(cipher) % 16:
        raise ValueError("not whole blocks")
    dec = Cipher(algorithms.AES(k), modes.ECB()).decryptor()
    unpad = padding.PKCS7(128).unpadder()
    text = (unpad.update(dec.update(cipher) + dec.finalize()) + unpad.finalize()).decode()
    return text[:text.rfind("}") + 1] if "}" in text else text


class NotTheGateway(phone_cli.Failure):
    """The gateway's port, at an address of this host, is held by another user's program
    (control.NotOwners said so): the gateway is not there, and nothing is sent."""

    def __init__(self, refused, found):
        if found:
            super().__init__("%s: it is not this root's gateway (is the gateway down? scripts/run's output says), and "
                             "nothing was sent to it; --host names the gateway's address" % refused.held)
        else:
            super().__init__("%s: it is not a gateway of yours (is the gateway down? another user may hold its port "
                             "meanwhile), and nothing was sent to it" % refused.held)


class LanClient:
    def __init__(self, host, port, local_key=None, timeout=5.0, dev_id=None, found=False):
        """At an address of this host, whichever way it came, the socket that took the connection
        must be this user's or root's, or NotTheGateway is raised before anything is sent: while
        the gateway is down another local user may hold its port, and the frames carry the token,
        the local key's commands and signaling. An address off this host (in scripts/run's lab) is
        taken as given: no owner of it can be looked at here. found: the address is one the phone
        found itself (a broadcast, scripts/run's, the one last heard), not one the user gave."""
        with phone_cli.reaching("the gateway's LAN control (%s:%d)" % (host, port),
                                "is the gateway running there? (scripts/phone lan discover finds it)"):
            self.sock = socket.create_connection((host, port), timeout=timeout)
        try:
            control.owners_end(self.sock)
        except control.NotOwners as e:
            raise NotTheGateway(e, found) from None
        self.local_key = local_key
        self.dev_id = dev_id
        self.fr_num = 0
        self.seq = 0
        self.buf = b""
        self.last_key = None
        self.foreign = False  # a reply came under a key this client does not have
        self.closed = False  # the gateway closed the connection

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
                self.closed = True
                return None
            self.buf += data

    def text_of(self, f):
        """The reply's text; a gateway that is not activated (yet) answers under the default key."""
        if not f.payload:
            return ""
        for name, k in (("local" if self.local_key else "default", self.payload_key()),
                        ("default", lf.key("lan_default"))):
            try:
                text = open_text(k, f.payload)
            except ValueError:  # UnicodeDecodeError among them
                continue
            self.last_key = name
            return text
        self.foreign = True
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
            raise phone_cli.Failure("dp needs the device's local key: give --local-key, or activate the "
                                    "gateway first (the key is then the double's)", 2)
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
                try:
                    if len(f.payload) < 15:
                        raise ValueError("envelope too short")
                    seq = int.from_bytes(f.payload[7:11], "big")
                    report = json.loads(open_text(self.local_key[:16], f.payload[15:]))
                except ValueError:
                    self.foreign = True  # not under this key: the caller says whose it may be
                    return
                yield {"cmd": lf.REPORT, "seq": seq, "report": report}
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


def main(argv):
    ap = phone_cli.Parser(prog="scripts/phone lan", description=__doc__ + "\n" + phone_cli.DEBUG_HELP)
    ap.add_argument("--host", metavar="HOST[:PORT]", type=phone_cli.host_port,
                    help="the gateway's IPv4 address or name, with its LAN control port when not --port's "
                         "(else found by its discovery broadcast)")
    ap.add_argument("--port", type=phone_cli.port, default=phone_cli.env_port("GW_LAN_TCP_PORT", 6668),
                    help="the gateway's LAN control port (GW_LAN_TCP_PORT, 6668)")
    ap.add_argument("--disc-port", type=phone_cli.port, default=phone_cli.env_port("GW_LAN_DISC_PORT", 6667),
                    help="the discovery broadcast's port (GW_LAN_DISC_PORT, 6667)")
    phone_cli.add_device_secrets(ap, ("local_key",))
    ap.add_argument("--state", default=os.path.join(phone_cli.run_state(), "state.json"),
                    help="the cloud double's record of activated devices (GW_RUN_STATE's state.json)")
    sub = ap.add_subparsers(dest="cmd", required=True, metavar="COMMAND")
    d = sub.add_parser("discover", help="the gateways heard on the discovery port, each with its device id")
    d.add_argument("--seconds", type=phone_cli.SECONDS, default=12,
                   help="seconds to listen at most (12; one broadcast in 5 s)")
    sub.add_parser("heartbeat", help="a heart beat (no key needed)")
    q = sub.add_parser("query", help="the values the cloud has not acknowledged (command 10)")
    q.add_argument("--cid", help="a sub-device's id")
    p = sub.add_parser("dp", help="set data points: ID=VALUE ...")
    p.add_argument("values", nargs="+", metavar="ID=VALUE", help="JSON value: true, 1, \"text\"")
    qd = sub.add_parser("query-dp", help="ask for data points: ID ...")
    qd.add_argument("ids", nargs="+", type=phone_cli.DP_ID, metavar="ID", help="data point")
    b = sub.add_parser("bind", help="hand over a binding token (scripts/run's double's by default)")
    phone_cli.add_binding_token(b, word=False)
    r = sub.add_parser("router", help="change the router the gateway joins")
    r.add_argument("ssid", type=phone_cli.ssid, help="the router's network name")
    r.add_argument("password", nargs="?", type=phone_cli.password,
                   help="its password (none for an open network; a word of the command line shows in "
                        "anyone's ps: %s keeps it off)" % phone_cli.PASSWORD_STDIN)
    r.add_argument(phone_cli.PASSWORD_STDIN, dest="password_stdin", action="store_true",
                   help="read the password from standard input (asked for without echo on a terminal)")
    w = sub.add_parser("watch", help="data-point reports as they come")
    w.add_argument("--seconds", type=phone_cli.SECONDS, default=30, help="seconds to watch (30)")
    s = sub.add_parser("signal", help="send RTC signaling (command 32) and show what comes back")
    s.add_argument("text", help="signaling JSON, or @FILE")
    s.add_argument("--seconds", type=phone_cli.SECONDS, default=5, help="seconds to wait for answers (5)")
    args = ap.parse_args(argv)
    if args.host:
        args.host, args.port = phone_cli.split_host_port(args.host, args.port)
    dps = {}
    for kv in getattr(args, "values", None) or []:
        k, eq, v = kv.partition("=")
        if not eq:
            raise phone_cli.Failure("dp wants ID=VALUE, e.g. 148=true, not %r" % kv, 2)
        key, value = phone_cli.dp_pair(k, v)
        dps[key] = value
    stdin_password = getattr(args, "password_stdin", False)
    if stdin_password and args.password is not None:
        ap.error("router takes its password as a word or with %s, not both" % phone_cli.PASSWORD_STDIN)
    phone_cli.token_word_refused(args)
    if args.cmd == "bind" and not os.environ.get(run_lab.ENTERED):
        # A reset the cloud still holds would undo the binding once the gateway reads it: waited for
        # first, on the host, where the double is (in the lab this program runs again, not asking).
        held_reset.wait_taken("scripts/phone lan", "binding", "bind")
    # In scripts/run's lab the gateway is on the lab's home network: so is the lab's phone (the
    # password and the token are read there, from the same standard input).
    run_lab.enter_phone()
    given_key = bool(args.local_key or args.local_key_file or args.local_key_stdin)
    phone_cli.device_secrets_of(args)
    if stdin_password:
        args.password = phone_cli.password_of(args)
    if args.cmd == "bind":
        args.token = phone_cli.token_of(args)

    mine = this_root(args.state)

    def seen(info, addr):
        gw = info.get("gwId")
        line = {"from": addr, "gwId": gw, "this_root": None if mine is None else gw in mine, "discovery": info}
        if mine is not None and gw not in mine:
            line["note"] = "another gateway, not the one of %s (%s)" % (
                os.environ.get("GW_ROOT") or "this root", ", ".join(sorted(mine)) or "never started")
        print(json.dumps(line), flush=True)

    if mine == set() and (args.cmd == "discover" or not args.host):
        # Nothing to know this root's gateway by: listening would say so only at its end.
        raise phone_cli.Failure(not_heard(args, mine) + ("" if args.cmd == "discover" else "; or give --host"))
    if args.cmd == "discover":
        info, addr = discover(args.disc_port, args.seconds, mine, seen)
        if not info:
            raise phone_cli.Failure(not_heard(args, mine))
        keep_heard(info, addr, mine)
        return 0

    if args.cmd == "bind":
        return bind(args, given_key, mine)
    host, dev_id, key, roots_key = locate(args, mine)
    c = LanClient(host, args.port, key, dev_id=dev_id, found=not args.host)
    try:
        if args.cmd == "heartbeat":
            out = [c.heartbeat()]
        elif args.cmd == "query":
            out = [c.request(lf.QUERY, {"cid": args.cid} if args.cid else {})]
        elif args.cmd == "dp":
            out = [c.dp(dps)]
        elif args.cmd == "query-dp":
            out = [c.request(lf.QUERY_DP, {"dpId": args.ids})]
        elif args.cmd == "router":
            obj = {"ssid": args.ssid}
            if args.password is not None:
                obj["passwd"] = args.password
            out = [c.request(lf.ROUTER, obj)]
        elif args.cmd == "watch":
            # Reports go to the connections the gateway has taken: its answer to a heartbeat says
            # this one is among them, so a command sent after the line below is seen here.
            if c.heartbeat().get("reply", 1) is None:
                unanswered(c, host, args.port)
            if c.local_key:
                # Reports come only as values change, and one under another key would say only
                # then that the key is wrong: a query (command 10, which changes nothing) is
                # answered under the gateway's key at once.
                asked = c.request(lf.QUERY, {})
                if asked.get("reply", 1) is None:
                    unanswered(c, host, args.port)
                if c.foreign:
                    raise phone_cli.Failure(foreign(host, args.port, dev_id, given_key, roots_key, key))
                if asked.get("ret") == 1 and asked.get("key") == "default":
                    # Not activated (any more): what it read of the query was noise, and no report
                    # comes under the phone's key: a watch of nothing. (An activated gateway may
                    # refuse the query itself, "json obj data unvalid", and report all the same.)
                    raise phone_cli.Failure(not_activated(host, args.port, dev_id, given_key, asked["text"]))
            print("watching the data-point reports of %s:%d for %d s" % (host, args.port, args.seconds),
                  file=sys.stderr, flush=True)
            for rep in c.reports(args.seconds):
                print(json.dumps(rep), flush=True)
            if c.foreign:
                raise phone_cli.Failure(foreign(host, args.port, dev_id, given_key, roots_key, key))
            if c.closed:
                lost(host, args.port)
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
        if c.foreign:
            # What came cannot be read: which gateway answered, and why, in place of the bytes.
            raise phone_cli.Failure(foreign(host, args.port, dev_id, given_key, roots_key, key))
        for o in out:
            if o.get("reply", 1) is not None:  # one not answered is a failure: its line goes to standard error
                print(json.dumps(o), flush=True)
        if any(o.get("reply", 1) is None for o in out):
            unanswered(c, host, args.port, args.cmd in CHANGES)
        return 0 if all(o.get("ret", 0) == 0 for o in out) else 1
    finally:
        c.close()


class NotHeard(phone_cli.Failure):
    """No broadcast from this root's gateway, and no address to try in its place."""


class NoLabAddress(phone_cli.Failure):
    """In scripts/run's lab, the run's gateway has no address on the lab's home network now."""


def locate(args, mine, quiet=False, run_first=False):
    """Where this root's gateway is, and the key to speak under: (address, its device id or None,
    the local key or None, True when that key is the one the double has for this root). The
    address given, else the one its broadcast names, else (a frozen gateway sends none, but its
    port still takes what is sent) scripts/run's or the one last heard, said in a line; NotHeard
    when there is none. run_first: scripts/run's address, while a run holds the root, at once,
    without listening for a broadcast (off the lab a gateway back from a reset sends none until it
    is provisioned; in the lab one resetting or starting again sends none for seconds): off its lab
    127.0.0.1, in its lab the one the lab's router gave it (NoLabAddress while there is none)."""
    host, dev_id = args.host, None
    if not host and run_first:
        host, run_pid = run_address(mine)
        if not host and mine and run_pid and os.environ.get(run_lab.ENTERED):
            # In its lab the run's gateway is where the lab's router put it, whether it broadcasts
            # or not: one resetting, or starting again, sends nothing for seconds.
            host = run_lab.gateway_address()
            if not host:
                raise NoLabAddress("this root's gateway has no address on the lab's home network (scripts/run pid %d "
                                   "starts it again, or it is on its access point alone)" % run_pid)
    if not host:
        info, host = discover(args.disc_port, DISCOVERY_WAIT_S, mine)
        if info:
            keep_heard(info, host, mine)
            host, dev_id = info.get("ip") or host, info.get("gwId")
        else:
            host, dev_id, where = known_address(mine)
            if not host:
                raise NotHeard(not_heard(args, mine) + "; or give --host")
            if not quiet:
                say("no broadcast from this root's gateway within %d s; trying %s, %s:%d"
                    % (DISCOVERY_WAIT_S, where, host, args.port))
    key, roots_key = args.local_key.encode() if args.local_key else None, False
    if not key and not dev_id and mine:
        # The address is taken to be this root's gateway's: its key, as the phone app has it. A
        # binding goes under the key of the device once activated under the root's uuid as well:
        # a gateway resetting still reads that one alone (bind takes the default key to one that
        # turns out not activated any more).
        keyed = roots_keys(mine, args.state, by_uuid=args.cmd == "bind")
        if len(keyed) == 1:
            (dev_id, key), roots_key = keyed.popitem(), True
    elif not key and dev_id:
        key = local_key_of(dev_id, args.state)
    return host, dev_id, key, roots_key


# How long bind waits, in all, for a gateway that is resetting, whose key is held (a reset may
# follow), or that is gone while scripts/run holds its root, to be back; and how often it looks.
BACK_WAIT_S = 60
BACK_POLL_S = 0.2
# The gateway's refusals of a binding that a reset would wipe.
RESETTING = {"device is resetting": "the gateway is resetting",
             "device key is held": "the gateway's key is held (held over 3 s, it resets the gateway)"}


def bind(args, given_key, mine):
    """Hands over the binding token, as the phone app does: through a reset under way, a held key
    or a gateway that scripts/run is starting again, it waits (BACK_WAIT_S in all, said once) and
    goes once the gateway is back, as provisioning does; a reply it cannot use is one line saying
    what to do, never the raw reply. A gateway that reads nothing under the phone's local key is
    not activated (it was reset): the token goes again under the default key. scripts/run's
    gateway is at the address the run gave it off its lab, or the lab's router gave it in its lab:
    bind goes there at once (locate's run_first), and a gateway away is waited for as its port is
    tried again, never for a broadcast, which one resetting or back from a reset does not send for
    a while."""
    give_up_at, run_pid = None, None

    def wait(why):
        """Waits a turn, then reads again which ids the root's gateway goes by (a reset changes them)."""
        nonlocal give_up_at, mine
        if give_up_at is None:
            give_up_at = time.monotonic() + BACK_WAIT_S
            say("%s; waiting up to %d s for it to be back" % (why, BACK_WAIT_S))
        elif time.monotonic() >= give_up_at:
            raise phone_cli.Failure("this root's gateway was not back within %d s (%s): nothing was bound; %s"
                                    % (BACK_WAIT_S, why, "scripts/run's output says why" if run_pid else
                                       "is it running? then bind again"))
        time.sleep(BACK_POLL_S)
        mine = this_root(args.state) or mine

    while True:
        run_pid = phone_cli.run_holder()
        waiting = give_up_at is not None or run_pid
        try:
            host, dev_id, key, roots_key = locate(args, mine, quiet=give_up_at is not None, run_first=True)
        except NoLabAddress as e:
            # Off the home network: one that opened its own access point instead is not waited for.
            # (Off the lab its listeners are the host's, on its access point too, where its LAN
            # control takes the binding.)
            ap = on_its_access_point()
            if ap is not None:
                raise phone_cli.Failure(
                    "this root's gateway is not on the home network: on Wi-Fi, after a reset (or before it was "
                    "ever provisioned), it waits for the phone on its own access point%s, where it takes the "
                    "router and the token together; nothing was bound: provision it through its access point "
                    "instead: scripts/phone provision ap (docs/household.md)"
                    % (" (%s)" % json.dumps(ap) if ap else ""))
            wait(str(e))
            continue
        except NotHeard:
            if not give_up_at:
                raise
            wait("no broadcast")
            continue
        try:
            c = LanClient(host, args.port, key, dev_id=dev_id, found=not args.host)
        except OSError as e:
            if not waiting:
                raise
            wait("its LAN control %s:%d is not there%s" % (
                host, args.port, " yet (scripts/run pid %d starts this root's gateway)" % run_pid if run_pid
                else " (%s)" % (e.strerror or e)))
            continue
        try:
            reply = c.request(lf.BIND, {"token": args.token})
            if reply.get("ret") == 1 and c.local_key and reply.get("key") == "default":
                # Not activated (any more): it reads the default key alone, so what it read of ours
                # was noise. Mostly that is "parse data error", but noise that happens to hold a "}"
                # and begin like a number reads as JSON without a token: "data format error".
                c.local_key = None
                reply = c.request(lf.BIND, {"token": args.token})
        except (ConnectionResetError, BrokenPipeError):
            if not waiting:
                raise
            reply, c.closed = {"cmd": lf.BIND, "reply": None}, True
        finally:
            c.close()
        if c.foreign:
            raise phone_cli.Failure(foreign(host, args.port, dev_id, given_key, roots_key, key))
        if reply.get("reply", 1) is None and c.closed and waiting:
            wait("its LAN control %s:%d closed the connection" % (host, args.port))
            continue
        if reply.get("reply", 1) is None:
            unanswered(c, host, args.port, True)
        if reply.get("ret") == 1 and reply.get("text") in RESETTING:
            wait(RESETTING[reply["text"]])
            continue
        if reply.get("ret") != 0:
            raise phone_cli.Failure(bind_refused(host, args.port, reply.get("text")))
        print(json.dumps(reply), flush=True)
        return 0


def on_its_access_point():
    """The name of the access point this root's gateway (GW_ROOT) has open while its cable is out,
    as its board says ("" when it gives none): on Wi-Fi, a gateway reset or never provisioned opens
    it and leaves the home network, and takes a provisioning only through it. None while it is on
    a network (or wired: a wired gateway opens none), and while its board does not answer (it is
    starting again: what it opens is not known yet)."""
    root = phone_cli.device_root()
    tools = os.path.join(TOP, "sim", "board")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    import board
    try:
        said = json.loads(board.ask(root, ["wifi", "state"], BOARD_ASK_S).partition("\n")[0])
    except (board.Failure, ValueError, OSError):
        return None
    if not isinstance(said, dict) or said.get("access_point") is not True or said.get("cable") is not False:
        return None
    name = said.get("access_point_ssid")
    return name if isinstance(name, str) else ""


# How long bind waits for the board's answer to whether the gateway has its access point open (a
# frozen gateway answers nothing: bind goes on waiting for it to be back).
BOARD_ASK_S = 2


def bind_refused(host, port, text):
    """The line for a binding the gateway refused, by its reason."""
    at = "the gateway at %s:%d" % (host, port)
    if text == "parse data error":
        return ("%s could not read the binding token under the key it went under: give the gateway's local "
                "key (--local-key-file FILE), or reset it (scripts/board press key 3600) and bind again" % at)
    if text == "inner process failed":
        return "%s could not take the binding token (\"inner process failed\"): its output says why" % at
    return "%s refused the binding token (%s): its output says why" % (at, json.dumps(text))


# The commands that change something on the gateway: one it has not answered may yet be carried out.
CHANGES = ("dp", "bind", "router")
# How long a command listens for this root's gateway's broadcast (one comes every 5 s).
DISCOVERY_WAIT_S = 12
# Where the phone keeps the address it last heard this root's gateway at, in its folder.
HEARD_FILE = "lan-gateway.json"


def foreign(host, port, dev_id, given, roots_key, key):
    """The line for a reply under a key this phone does not have."""
    who = "the gateway at %s:%d%s" % (host, port, " (device %s)" % dev_id if dev_id else "")
    if given:
        return "%s answered under another key: the local key given is not its local key" % who
    if roots_key:
        return ("%s answered under another key than this root's gateway's: it is another gateway; give its "
                "local key (--local-key-file FILE)" % who)
    if key:
        return ("%s answered under another key than the double's local key for it (%s): give its local key "
                "(--local-key-file FILE)" % (who, os.path.join(phone_cli.run_state(), "state.json")))
    return ("%s answered under its local key, which the phone does not have: give it (--local-key-file FILE or "
            "--local-key-stdin)" % who)


def not_activated(host, port, dev_id, given, text):
    """The line for a gateway that answered a request under a local key with an error under the
    default key: it is not activated (any more), and what it read was noise."""
    who = "the gateway at %s:%d%s" % (host, port, " (device %s)" % dev_id if dev_id else "")
    if given:
        return ("%s is not activated: it answered under the default LAN key (%s), and reads nothing under the local "
                "key given; watch it without one, or activate it first (scripts/phone lan bind)"
                % (who, json.dumps(text)))
    return ("%s is not activated (any more): it answered under the default LAN key (%s), and reads nothing under "
            "the double's local key for it; activate it again first (scripts/phone lan bind)" % (who, json.dumps(text)))


def say(text):
    """A line on standard error beside what the command prints (a failure is phone_cli's)."""
    print("scripts/phone lan: " + text, file=sys.stderr, flush=True)


def an_address(text):
    """True for a numeric IP address: what the phone keeps, and connects to, is never a name."""
    import ipaddress
    if not isinstance(text, str):
        return False
    try:
        ipaddress.ip_address(text)
        return True
    except ValueError:
        return False


def heard_path():
    return os.path.join(phone_cli.phone_dir(), HEARD_FILE)


def own_folder(path):
    """True for a folder of this user's, reached through no link: what the phone keeps there, and
    reads back, is no one else's."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid() and not st.st_mode & 0o022


def keep_heard(info, addr, mine):
    """Keeps where this root's gateway was heard (its address, its id) in the phone's folder, the
    owner's alone: the address a command tries when the broadcast does not come. A failure to
    keep it is a line, and the command goes on."""
    gw = info.get("gwId")
    ip = info.get("ip") or addr
    if not mine or gw not in mine or not isinstance(gw, str) or not an_address(ip):
        return
    path = heard_path()
    text = json.dumps({"ip": ip, "gwId": gw}) + "\n"
    try:
        phone_cli.out_folder(os.path.dirname(path))
        if not own_folder(os.path.dirname(path)):
            raise OSError("%s is not a folder of this user's alone" % os.path.dirname(path))
        if read_heard(path, quiet=True) == (ip, gw):
            return
        owner_saves.write_private(path, text)
    except OSError as e:
        say("could not keep the gateway's address in %s: %s" % (path, e))


def read_heard(path, quiet=False):
    """(address, device id) the phone last heard this root's gateway at, or None: a file of this
    user's, in a folder of this user's, read through no link. One that is not so, or holds no such
    record, is said in a line (quiet: not) and left alone."""
    folder = os.path.dirname(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    except OSError as e:
        why = "cannot be read (%s)" % (e.strerror or e).lower()
    else:
        with os.fdopen(fd, "rb") as f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode) or st.st_uid != os.getuid() or not own_folder(folder):
                why = "is not a file of this user's, in a folder of this user's alone"
            else:
                try:
                    rec = json.loads(f.read(4096).decode())
                    ip, gw = rec["ip"], rec["gwId"]
                    if an_address(ip) and isinstance(gw, str) and gw:
                        return ip, gw
                except (ValueError, UnicodeDecodeError, KeyError, TypeError):
                    pass
                why = "holds no address the phone kept"
    if not quiet:
        say("left %s alone: it %s" % (path, why))
    return None


def run_address(mine):
    """(127.0.0.1, the run's pid) while a scripts/run holds this root off its lab: it runs the
    gateway on this host (its LAN control port is in R.run/lan-ports, which scripts/phone reads);
    else (None, the run's pid or None)."""
    run_pid = phone_cli.run_holder()
    if mine and run_pid and not os.environ.get(run_lab.ENTERED) and not run_lab.lab():
        return "127.0.0.1", run_pid
    return None, run_pid


def known_address(mine):
    """Where this root's gateway is when it sends no broadcast: (address, device id or None, what
    that address is), or (None, None, None). Off its lab scripts/run runs the gateway on this host
    (run_address); else the address the phone last heard it at."""
    if not mine:
        return None, None, None
    host, run_pid = run_address(mine)
    if host:
        return host, None, "the address scripts/run (pid %d) gave it" % run_pid
    heard = read_heard(heard_path())
    if heard and heard[1] in mine:
        return heard[0], heard[1], "the address last heard"
    return None, None, None


def unanswered(c, host, port, change=False):
    """A request the gateway did not answer: its connection closed, or no answer within 5 s (a
    change still sits in its socket, carried out once a stopped gateway reads it)."""
    if c.closed:
        lost(host, port)
    raise phone_cli.Failure("the gateway's LAN control (%s:%d) did not answer within 5 s%s"
                            % (host, port, "; " + phone_cli.MAY_STILL if change else ""))


def lost(host, port):
    """The gateway closed the connection. In scripts/run's lab that is the run stopping: its lab
    goes a moment after the gateway (and its SIGTERM then says so)."""
    if os.environ.get(run_lab.ENTERED):
        end = time.time() + 5
        while time.time() < end and not run_lab.went_away():
            time.sleep(0.2)
        if run_lab.went_away():
            raise phone_cli.Failure(run_lab.GONE)
    raise phone_cli.Failure("the gateway's LAN control (%s:%d) closed the connection: did it stop or restart? "
                            "(scripts/run's output says)" % (host, port))


def not_heard(args, mine):
    where = "on the lab's home network" if os.environ.get("GW_RUN_LAB") and run_lab.lab() else "here"
    seconds = args.seconds if args.cmd == "discover" else DISCOVERY_WAIT_S
    if mine == set():
        return ("the gateway of %s has never started (no device id to know it by): start it with "
                "scripts/run and the same GW_ROOT" % os.environ.get("GW_ROOT"))
    if mine:
        return ("this root's gateway (%s) was not heard %s on UDP %d within %g s: is it running and on "
                "the network?" % (", ".join(sorted(mine)), where, args.disc_port, seconds))
    return ("no discovery broadcast heard %s on UDP %d within %g s: is the gateway running and on the "
            "network?" % (where, args.disc_port, seconds))


if __name__ == "__main__":
    phone_cli.run(lambda: main(sys.argv[1:]), "scripts/phone lan")
