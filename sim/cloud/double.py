#!/usr/bin/python3
"""The local cloud double: one entry for the HTTPS side (API, region discovery, activation,
firmware files) and, when present, the MQTT side (sim/cloud/mqtt/plugin.py with a
`register(double)` function, started after the HTTPS side with the same state object).

Start by hand:  /usr/bin/python3 sim/cloud/double.py --dir "$(mktemp -d)" --device-file DEVICES --token-file TOKENS
where DEVICES holds the devices it knows, one UUID:AUTHKEY a line, and TOKENS the binding tokens it
accepts, one a line (in files, not on the command line, where anyone's ps shows them). As a cloud
does, it takes a token for one activation and for an hour (--token-lifetime), and writes a new one
in the place of each used up or run out (sim/cloud/binding_tokens.py). The keys it hands only to an
activated device, the storage and media keys and the object store's credentials, are made at
random for the folder and kept in <dir>/cloud_keys.json (mode 0600) over restarts, like its CA.
It prints one JSON line ("ready") with its ports and the CA paths, and writes the same to
<dir>/double.json. Tests and the phone script it through the plain-HTTP control port on 127.0.0.1, with the header
in <dir>/control.header (mode 0600; its token is also the broker's password for the user "cloud"):
anyone on this machine can reach the port, only the owner can read the secret (sim/cloud/control.py).
Its CA and keys (<dir>/pki) are made at the first start and kept: a restarted double is trusted
by a gateway that trusted it before. --rotate-ca makes a new CA on purpose (the certificate API
hands it out for the double's own names). What the device uploads is kept in <dir>/store within
--store-size, the oldest dropped first, and found there again at the next start
(sim/cloud/mqtt/object_store.py). Its folder is made the owner's alone (0700); one of
another user, or one others may write, is refused, as is one reached through another user's link
or folder, or a folder above it others may write (a sticky one, as /tmp, only directly above one
of the owner's), and one others may enter is said. A kept private key or cloud_keys.json that is
a link, another user's or open to others is replaced by a new one, saying so. One double per
folder: a second one on the same folder is refused; <dir>/double.lock names the one that runs and
goes when it ends. Its broker ends with it, even when it is killed (SIGKILL); a broker that an
earlier double of the folder left running is stopped at start, saying so. A start that fails says
why in one line. Stopped by a signal, it exits with 128 + the signal (130 for Ctrl-C), as a shell
reports such a command.
"""
import argparse
import atexit
import base64
import ctypes
import errno
import fcntl
import hashlib
import importlib.util
import json
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "files"))

import binding_tokens  # noqa: E402
import bounded  # noqa: E402
import cloud_keys  # noqa: E402
import control  # noqa: E402
import owner_saves  # noqa: E402
import run_ports  # noqa: E402
from https import api as api_mod  # noqa: E402
from https import pki, server  # noqa: E402
from mqtt import broker as mqtt_broker  # noqa: E402
from mqtt import broker_log  # noqa: E402
from mqtt import object_store  # noqa: E402


class Double:
    def __init__(self, args):
        self.verbose = args.verbose
        self.mqtt_ports = (args.mqtt_port, args.mqtts_port)
        self.cloud_keepalive = getattr(args, "cloud_keepalive", 30)
        self.broker_log_size = getattr(args, "broker_log_size", None)
        self.store_size = getattr(args, "store_size", None)  # the store's cap, in <dir>/store
        self.store_tls_port = args.store_port
        self.wg_port = getattr(args, "wg_port", 0)
        self.state_file = args.state
        self.lock = threading.Lock()
        self.heads = bounded.Kept("double: GET /heads", server.HEADS, server.HEADS_SIZE, "GET /state")
        self.dir = os.path.abspath(args.dir)
        # What the control port and the broker's cloud user ask for (control.py).
        self.secret = control.make_secret(self.dir, say)
        # What the cloud hands only to an activated device (storage keys, store credentials).
        self.keys = cloud_keys.load(self.dir, say)
        # The name the device reaches the cloud under (a network lab maps it to its cloud
        # address); certificates also name localhost.
        self.name = args.name
        hosts = ("localhost",) if args.name == "localhost" else ("localhost", args.name)
        self.certs = pki.make_pki(os.path.join(args.dir, "pki"), hosts, rotate_ca=args.rotate_ca, say=say)
        good = server.tls_context(*self.certs["good"])
        self.https = server.start_server((args.host, args.port), server.ApiHandler, good, self)
        self.port = self.https.server_address[1]
        base = "https://%s:%d/d.json" % (self.name, self.port)
        self.api = api_mod.CloudApi(base, self.keys, mqtt_host=self.name, token_lifetime=args.token_lifetime)
        # The certificate API hands out this CA for the double's own names (API and broker), so a
        # gateway that trusted an earlier CA fetches the new one.
        with open(self.certs["ca_der"], "rb") as f:
            own_ca = base64.b64encode(f.read()).decode()
        for h in hosts:
            self.api.cert_store[h] = own_ca
        self.files = server.FileStore()
        # Listeners the device must refuse: other CA, other host name, expired certificate.
        self.bad = {}
        for kind in ("wrong_ca", "wrong_host", "expired"):
            srv = server.start_server((args.host, 0), server.ApiHandler, server.tls_context(*self.certs[kind]), self,
                                      name=kind)
            self.bad[kind] = srv.server_address[1]
        self.control_srv = server.start_control(("127.0.0.1", args.ctl_port), self)
        self.ctl_port = self.control_srv.server_address[1]
        for uuid, key in args.devices:
            self.api.add_device(uuid, key)
        self.api.own_identities_only = getattr(args, "own_identities_only", False)
        if args.token_file:
            # Each good for one activation and an hour; the file gets the next one.
            self.api.tokens.load_file(args.token_file, args.tokens)
        self.api.tokens.watch()
        self.plugins = []

    def info(self):
        return {"ready": True, "https_port": self.port, "ctl_port": self.ctl_port,
                "api_url": "https://%s:%d/d.json" % (self.name, self.port),
                "ca_pem": self.certs["ca_pem"], "ca_der": self.certs["ca_der"],
                "wrong_ca_port": self.bad["wrong_ca"], "wrong_host_port": self.bad["wrong_host"],
                "expired_port": self.bad["expired"], "dir": self.dir,
                "control_header": control.path_in(self.dir),
                "plugins": [p.__name__ for p in self.plugins]}

    def control(self, path, body):
        a = self.api
        if path == "/device":
            a.add_device(body["uuid"], body["auth_key"])
        elif path == "/token":
            a.add_token(body["token"], body.get("region", "AY"))
        elif path == "/fault":
            a.set_fault(body["api"], body.get("fault"))
        elif path == "/firmware":
            data = bytes.fromhex(body["data_hex"]) if "data_hex" in body else \
                hashlib.sha256(str(body.get("seed", 1)).encode()).digest() * (int(body.get("size", 65536)) // 32 + 1)
            data = data[:int(body.get("size", len(data)))]
            name = body.get("name", "fw.bin")
            self.files.files[name] = data
            if body.get("offer", True):
                a.firmware = {"name": name, "version": body.get("version", "1.2.3"), "type": body.get("type", 0),
                              "data": data, "hmac": body.get("hmac")}
            return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        elif path == "/file_fault":
            with self.files.lock:
                self.files.faults.append(body)
        elif path == "/cert":
            a.cert_store[body["domain"]] = body.get("b64") or base64.b64encode(
                open(self.certs["ca_der"], "rb").read()).decode()
        elif path == "/time_offset":
            a.time_offset = int(body.get("offset", 0))
        elif path == "/zone":
            zone = str(body["zone"])
            sign, rest = (zone[0], zone[1:]) if zone[:1] in "+-" else ("+", zone)
            h, m = rest.split(":")
            a.zone = "%s%02d:%02d" % (sign, int(h), int(m))
            if "dst" in body:
                a.dst_intervals = [[int(x), int(y)] for x, y in body["dst"]]
            return {"zone": a.zone, "offset": a.zone_offset()}
        elif path == "/activation":
            return a.activation_of(str(body["uuid"]))
        elif path == "/mqtt_host":
            a.mqtt_host = body["host"]
        elif path == "/clear":
            with a.lock:
                a.records.clear()
                a.faults.clear()
            with self.files.lock:
                self.files.log.clear()
                self.files.faults.clear()
            with self.lock:
                self.heads.clear()
        else:
            raise ValueError("unknown control " + path)
        return None


def keep_state(double):
    """With --state, the activated devices outlive the double: loaded at start (and handed to the
    broker), written after every activation."""
    path = double.state_file
    if not path:
        return
    api = double.api
    try:
        with open(path) as f:
            saved = json.load(f)
    except (OSError, ValueError):
        saved = {}
    for dev_id, d in saved.get("activated", {}).items():
        api.activated[dev_id] = d
        if hasattr(double, "mqtt"):
            double.mqtt.add_device(dev_id, d["secKey"], d["localKey"])
    inner = api.api_vexo_device_active
    inner_pw = api.api_vexo_device_ipc_password_update
    writing = threading.Lock()  # two activations at once: one writer of the file at a time

    def save():
        with writing:
            with api.lock:
                data = {"activated": dict(api.activated)}
            owner_saves.write_private(path, json.dumps(data))  # holds device keys

    def active(q, body):
        r = inner(q, body)
        if isinstance(r, dict) and r.get("devId"):
            save()
        return r

    def password(q, body):
        r = inner_pw(q, body)
        save()
        return r
    api.api_vexo_device_ipc_password_update = password
    api.api_vexo_device_active = active


def load_plugins(double):
    """The MQTT side plugs in first (sim/cloud/mqtt/plugin.py), then every other side that has a
    plugin.py in its folder, by name; each has a `register(double)` function."""
    names = sorted(d for d in os.listdir(HERE) if os.path.exists(os.path.join(HERE, d, "plugin.py")))
    for name in sorted(names, key=lambda n: n != "mqtt"):
        spec = importlib.util.spec_from_file_location("cloud_%s_plugin" % name, os.path.join(HERE, name, "plugin.py"))
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        mod.register(double)
        double.plugins.append(mod)


def say(line):
    print("double: " + line, file=sys.stderr, flush=True)


class StartError(Exception):
    """Why the double cannot start, in one line."""


def port_holder(port):
    """"name (pid N)" of another process listening on a TCP port of this machine, or None."""
    return run_ports.listener(port, exclude=os.getpid())


class FolderLock:
    """One double per folder: an flock on <dir>/double.lock, which names the double's pid. The file
    goes when the double ends, after everything it started (atexit: after the broker); a lock
    taken on a file removed meanwhile is taken again on the new one, and a link found there is
    removed, never opened."""

    def __init__(self, d):
        self.path = os.path.join(d, "double.lock")
        while True:
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
            except OSError as e:
                if e.errno != errno.ELOOP:
                    raise StartError("%s: %s" % (self.path, e.strerror)) from None
                os.remove(self.path)  # a link, not a double's: gone, not written through
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                owner = os.pread(fd, 32, 0).decode(errors="replace").strip() or "?"
                os.close(fd)
                raise StartError("another double (pid %s) uses %s; stop it first" % (owner, d))
            try:
                if os.path.samestat(os.fstat(fd), os.stat(self.path, follow_symlinks=False)):
                    break
            except FileNotFoundError:
                pass
            os.close(fd)
        os.ftruncate(fd, 0)
        os.pwrite(fd, str(os.getpid()).encode(), 0)
        self.fd = fd
        atexit.register(self.release)

    def release(self):
        """Removes the file while still holding the lock, then lets it go; once."""
        if self.fd is None:
            return
        try:
            os.remove(self.path)
        except FileNotFoundError:
            pass
        os.close(self.fd)
        self.fd = None


def read_lines(path, what):
    """The lines of a file of secrets, blank lines and "#" comments skipped, as (number, text)."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise StartError("%s %s: %s" % (what, path, getattr(e, "strerror", None) or e)) from None
    return [(n, line.strip()) for n, line in enumerate(lines, 1)
            if line.strip() and not line.strip().startswith("#")]


def read_devices(path):
    """The (uuid, auth key) pairs of a device file: one UUID:AUTHKEY a line."""
    if not path:
        return []
    devices = []
    for n, line in read_lines(path, "device file"):
        uuid, sep, key = line.partition(":")
        if not sep or not uuid or not key or any(c.isspace() for c in line):
            # The line holds a key: say where it is, not what it says.
            raise StartError("device file %s, line %d: not UUID:AUTHKEY" % (path, n))
        devices.append((uuid, key))
    return devices


def read_tokens(path):
    """The binding tokens of a token file, one a line: region (2), token (8), region key (4)."""
    if not path:
        return []
    tokens = []
    for n, line in read_lines(path, "token file"):
        if len(line) != 14 or not line.isalnum():
            raise StartError("token file %s, line %d: not a binding token (14 letters and digits)" % (path, n))
        tokens.append(line)
    return tokens


def start(args):
    # Its secret, keys and record of devices live there, and the phone believes its double.json:
    # the folder and every one above it are checked (owner_saves.own_folder), and the double works
    # on the resolved path from then on, which no other user can change. The files it writes
    # there are created afresh and renamed into place (owner_saves.write_file), or opened without
    # following a link (double.lock), so a link found there is replaced, never written through.
    # The files it reads or renews outside it (--device-file, --state, --token-file) are reached the
    # same way.
    try:
        args.token_file = args.token_file and owner_saves.checked_file(args.token_file)
        # Whoever can change the way to it picks the identities this cloud trusts.
        args.device_file = args.device_file and owner_saves.checked_file(args.device_file)
    except owner_saves.FolderError as e:
        raise StartError("%s: %sgive a file of your own" % (e.why, e.fix + ", or " if e.fix else "")) from None
    except (OSError, ValueError) as e:
        raise StartError(str(e)) from None
    args.devices = read_devices(args.device_file)
    args.tokens = read_tokens(args.token_file)
    try:
        args.dir, wide = owner_saves.own_folder(args.dir)
        args.state = args.state and owner_saves.checked_file(args.state)
    except (OSError, ValueError) as e:
        raise StartError(str(e)) from None
    if wide:
        say(wide)
    lock = FolderLock(args.dir)
    # A broker still running on this folder's configuration belongs to an earlier double that is
    # gone (the lock says so): it would hold the broker's ports, and a gateway would stay on it.
    for pid in mqtt_broker.stop_left_brokers(os.path.join(args.dir, "mqtt")):
        say("stopped the broker (pid %d) an earlier double of %s left running" % (pid, args.dir))
    try:
        d = Double(args)
        if not args.no_plugins:
            load_plugins(d)
    except owner_saves.FolderError as e:  # one of its own folders (pki/, mqtt/) another's or open to all
        lock.release()
        raise StartError(str(e)) from None
    except (OSError, RuntimeError) as e:  # a listener, or the broker, did not start
        lock.release()
        for p in (args.port, args.mqtt_port, args.mqtts_port, args.store_port, args.wg_port, args.ctl_port):
            holder = p and port_holder(p)
            if holder:
                raise StartError("port %d is in use by %s" % (p, holder)) from None
        if isinstance(e, bounded.PortInUse):  # held by no listener: say by what
            raise StartError("port %d is in use by %s" % (e.port, run_ports.holder(e.port))) from None
        raise StartError(str(e)) from None
    return d, lock


def lifetime(text):
    """An argparse type: seconds above 0 (a token good for no time would be renewed for ever)."""
    try:
        v = float(text)
    except ValueError:
        v = 0
    if not 0 < v < float("inf"):
        raise argparse.ArgumentTypeError("not a number of seconds above 0: %r" % text)
    return v


def log_size(text):
    """An argparse type: a size in bytes, at least 64 KiB (a smaller log holds too little)."""
    try:
        v = int(text)
    except ValueError:
        v = 0
    if v < 1 << 16:
        raise argparse.ArgumentTypeError("not a number of bytes of at least 65536: %r" % text)
    return v


def main():
    import command_line  # the tools' one parser, in sim/cloud
    p = command_line.Parser(description=__doc__)
    p.add_argument("--dir", required=True, help="folder for the CA, certificates and double.json")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--name", default="localhost", help="host name the device uses for the cloud")
    p.add_argument("--port", type=int, default=0, help="HTTPS port (0: a free one)")
    p.add_argument("--ctl-port", type=int, default=0)
    p.add_argument("--device-file", help="file of the devices the cloud knows, one UUID:AUTHKEY a line")
    p.add_argument("--own-identities-only", action="store_true",
                   help="activate no device that signs with the built-in AUTHKEY every unit without factory data "
                        "shares (one activated before keeps working)")
    p.add_argument("--token-file", help="file of the binding tokens it accepts, one a line (14 characters), "
                                        "each for one activation and an hour from the file's last change; "
                                        "the double writes the next one in its place")
    p.add_argument("--token-lifetime", type=lifetime, default=binding_tokens.LIFETIME_S, metavar="SECONDS",
                   help="how long a binding token is good for (%(default)d s)")
    p.add_argument("--mqtt-port", type=int, default=0, help="plain MQTT listener (0: a free one)")
    p.add_argument("--mqtts-port", type=int, default=0, help="TLS MQTT listener (0: a free one)")
    p.add_argument("--store-port", type=int, default=0, help="object store's HTTPS port (0: a free one)")
    p.add_argument("--wg-port", type=int, default=0,
                   help="port of the media-gateway stand-in it orders the device to (0: a free one)")
    p.add_argument("--state", help="file that keeps activated devices across restarts of the double")
    p.add_argument("--rotate-ca", action="store_true",
                   help="make a new CA and certificates (a running gateway fetches the new CA "
                        "through the certificate API; other clients of the old CA are refused)")
    p.add_argument("--cloud-keepalive", type=int, default=30,
                   help="keep-alive of its own MQTT client, in seconds (the broker drops it after 1.5 times that)")
    p.add_argument("--broker-log-size", type=log_size, default=None, metavar="BYTES",
                   help="size at which the broker's log (mqtt/mosquitto.log) is renamed mosquitto.log.1, the one "
                        "before dropped (%d MiB)" % (broker_log.LOG_MOST >> 20))
    p.add_argument("--store-size", type=log_size, default=None, metavar="BYTES",
                   help="bytes of uploads the object store keeps in <dir>/store, the oldest dropped first "
                        "(%d MiB; and at most %d objects)" % (object_store.MOST_BYTES >> 20, object_store.MOST_OBJECTS))
    p.add_argument("--head-timeout", type=float, default=bounded.HEAD_TIMEOUT, metavar="SECONDS",
                   help="seconds a connection has for its TLS handshake and each request's head (%(default)g)")
    p.add_argument("--reply-grace", type=float, default=bounded.REPLY_GRACE, metavar="SECONDS",
                   help="seconds a reply may wait for its reader before the reader must keep up (%(default)g)")
    p.add_argument("--exit-with-parent", action="store_true", help="end when the starting process ends")
    p.add_argument("--no-plugins", action="store_true")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    bounded.tame_allocator()
    bounded.REPLY_GRACE = args.reply_grace
    bounded.Server.head_timeout = args.head_timeout
    stop = []
    stops = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
    for sig in stops:
        signal.signal(sig, lambda s, _f: stop.append(s))
    signal.pthread_sigmask(signal.SIG_UNBLOCK, stops)  # scripts/double holds them until here
    if args.exit_with_parent:
        parent = os.getppid()
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:
            return 1
    try:
        d, _lock = start(args)
    except StartError as e:
        print("double: cannot start: %s" % e, file=sys.stderr)
        return 2
    keep_state(d)
    info = d.info()
    try:
        owner_saves.write_file(os.path.join(args.dir, "double.json"), json.dumps(info), 0o644)  # whole, or not there
    except OSError as e:
        print("double: cannot start: %s" % e, file=sys.stderr)
        return 2
    print(json.dumps(info), flush=True)
    # A flag polled here, not an Event set from the handler: a handler that takes the Event's lock
    # while this thread holds it never returns.
    while not stop:
        time.sleep(0.2)
    return 128 + stop[0]  # as a shell reports a command a signal stopped (Ctrl-C: 130)


if __name__ == "__main__":
    sys.exit(main())
