#!/usr/bin/python3
"""The network lab the gateway runs in: network namespaces with veth links, all addresses from
198.18.0.0/15.

  <name>-gw   the gateway: eth0 (a veth to the router) and wlan0 (a veth into the air)
  <name>-rt   the router: "eth" 198.18.0.1/24 and "wifi" 198.18.1.1/24, each with a DHCP server
              (busybox udhcpd), and the cloud's address 198.18.255.1, where the ports given
              with --forward reach the same ports on the host's 127.0.0.1 (the cloud double)
  <name>-ph   the phone: "wlan", its Wi-Fi
  <name>-air  the radio's medium: a bridge with ports "gw" (the gateway's wlan0), "rt" (the
              router's access point) and "ph" (the phone). The gateway's emulated radio sets
              "rt" up while its station is associated and "ph" up while its access point runs.
  A pulled cable is the router's "eth" set down.

  netlab.py up NAME --dir DIR [--forward PORT]...   make the lab, stay until SIGTERM/SIGINT,
                                                    then remove it; DIR/lab.json says it is ready
  netlab.py down NAME                               remove what is left of a lab
  netlab.py exec NAME --dir DIR -- PROGRAM ARGS...  run the gateway in <name>-gw, in its own
                                                    mount and PID namespaces (its killall sees
                                                    only its own daemons), with the cloud's name
                                                    in its /etc/hosts and the lab's resolver
  netlab.py phone NAME -- PROGRAM ARGS...           run a program on the phone

Exit status 3 from "up" when namespaces cannot be made here (no root, no iproute2).
"""
import argparse
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import threading

CLOUD_IP = "198.18.255.1"
CLOUD_NAME = "cloud.test"
ROLES = ("gw", "rt", "ph", "air")
CLONE_NEWNET = 0x40000000
UDHCPC_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform",
                             "board", "udhcpc_event.sh")


def ns(name, role):
    return "%s-%s" % (name, role)


def ip(*args, check=True):
    r = subprocess.run(["ip"] + list(args), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))
    return r


def lab_exists(name):
    out = ip("netns", "list", check=False).stdout
    return any(line.split()[0] in [ns(name, r) for r in ROLES] for line in out.splitlines() if line.split())


def remove(name):
    """Ends every process left in the lab's namespaces (ours: daemons and the gateway), then the
    namespaces; their links go with them."""
    for role in ROLES:
        n = ns(name, role)
        pids = ip("netns", "pids", n, check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        ip("netns", "del", n, check=False)


def dhcp_conf(d, iface, net):
    path = os.path.join(d, "udhcpd-%s.conf" % iface)
    with open(path, "w") as f:
        f.write("start %s.100\nend %s.149\ninterface %s\n" % (net, net, iface))
        f.write("lease_file %s\npidfile %s\n" % (os.path.join(d, iface + ".leases"),
                                                 os.path.join(d, iface + ".pid")))
        f.write("option subnet 255.255.255.0\noption router %s.1\noption lease 3600\n" % net)
    return path


def build(name, d):
    for role in ROLES:
        ip("netns", "add", ns(name, role))
        ip("-n", ns(name, role), "link", "set", "lo", "up")
        # IPv4 only: no IPv6 announcements of the veths' own on the air the sniffer hears.
        subprocess.run(["ip", "netns", "exec", ns(name, role), "sysctl", "-q", "-w",
                        "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"],
                       check=True)
    gw, rt, ph, air = (ns(name, r) for r in ROLES)
    ip("-n", gw, "link", "add", "name", "eth0", "type", "veth", "peer", "name", "eth", "netns", rt)
    ip("-n", gw, "link", "add", "name", "wlan0", "type", "veth", "peer", "name", "gw", "netns", air)
    ip("-n", rt, "link", "add", "name", "wifi", "type", "veth", "peer", "name", "rt", "netns", air)
    ip("-n", ph, "link", "add", "name", "wlan", "type", "veth", "peer", "name", "ph", "netns", air)
    ip("-n", air, "link", "add", "name", "air", "type", "bridge", "forward_delay", "0")
    for port in ("gw", "rt", "ph"):
        ip("-n", air, "link", "set", port, "master", "air")
    ip("-n", air, "link", "set", "air", "up")
    ip("-n", air, "link", "set", "gw", "up")
    ip("-n", rt, "addr", "add", "198.18.0.1/24", "dev", "eth")
    ip("-n", rt, "addr", "add", "198.18.1.1/24", "dev", "wifi")
    ip("-n", rt, "addr", "add", CLOUD_IP + "/32", "dev", "lo")
    for dev in ("eth", "wifi"):
        ip("-n", rt, "link", "set", dev, "up")
    for dev in ("eth0", "wlan0"):
        ip("-n", gw, "link", "set", dev, "up")
    ip("-n", ph, "link", "set", "wlan", "up")
    daemons = []
    for iface, net in (("eth", "198.18.0"), ("wifi", "198.18.1")):
        log = open(os.path.join(d, "udhcpd-%s.log" % iface), "w")
        daemons.append(subprocess.Popen(["ip", "netns", "exec", rt, "busybox", "udhcpd", "-f",
                                         dhcp_conf(d, iface, net)], stdout=log, stderr=log))
    with open(os.path.join(d, "hosts"), "w") as f:
        f.write("127.0.0.1\tlocalhost\n::1\tlocalhost\n%s\t%s\n" % (CLOUD_IP, CLOUD_NAME))
    # Names the gateway looks up go to the lab's cloud address (nobody answers there), never to
    # the host's resolver.
    with open(os.path.join(d, "resolv.conf"), "w") as f:
        f.write("nameserver %s\noptions timeout:1 attempts:1\n" % CLOUD_IP)
    return daemons


libc = ctypes.CDLL(None, use_errno=True)


def listener_in(namespace, port):
    """A TCP listener on the cloud's address inside a namespace: made on a thread of its own that
    enters the namespace, so the rest of the process stays in the host's."""
    out = {}

    def make():
        fd = os.open("/run/netns/" + namespace, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((CLOUD_IP, port))
            s.listen(16)
            out["sock"] = s
        except OSError as e:
            out["error"] = e
        finally:
            os.close(fd)

    t = threading.Thread(target=make)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["sock"]


def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def forward(listener, port):
    while True:
        try:
            c, _ = listener.accept()
        except OSError:
            return
        try:
            h = socket.create_connection(("127.0.0.1", port), 5)
        except OSError:
            c.close()
            continue
        # The 5 s was for connecting only: an idle MQTT link must not time out in the pump.
        h.settimeout(None)
        threading.Thread(target=pump, args=(c, h), daemon=True).start()
        threading.Thread(target=pump, args=(h, c), daemon=True).start()


def up(args):
    os.makedirs(args.dir, exist_ok=True)
    ready = os.path.join(args.dir, "lab.json")
    if os.path.exists(ready):
        os.remove(ready)
    if lab_exists(args.name):
        remove(args.name)
    daemons = []
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        try:
            ip("netns", "add", ns(args.name, "gw"))
        except (RuntimeError, OSError) as e:
            print("netlab: network namespaces cannot be made here: %s" % e, file=sys.stderr)
            return 3
        ip("netns", "del", ns(args.name, "gw"))
        daemons = build(args.name, args.dir)
        for port in args.forward:
            threading.Thread(target=forward, args=(listener_in(ns(args.name, "rt"), port), port),
                             daemon=True).start()
        info = {"ready": True, "name": args.name, "cloud_ip": CLOUD_IP, "cloud_name": CLOUD_NAME,
                "hosts": os.path.join(args.dir, "hosts"),
                "namespaces": {r: ns(args.name, r) for r in ROLES}}
        with open(ready + ".tmp", "w") as f:
            json.dump(info, f)
        os.replace(ready + ".tmp", ready)
        print(json.dumps(info), flush=True)
        stop.wait()
        return 0
    finally:
        for p in daemons:
            p.terminate()
        remove(args.name)


def exec_gateway(args):
    inner = [sys.executable, os.path.abspath(__file__), "_inside", "--dir", args.dir, "--"] + args.program
    os.execvp("ip", ["ip", "netns", "exec", ns(args.name, "gw"), "unshare", "--mount", "--pid",
                     "--fork", "--mount-proc", "--kill-child=SIGTERM"] + inner)


def inside(args):
    """In the gateway's own mount namespace: the lab's hosts and resolver files, and a private
    folder for the DHCP server's leases."""
    for name in ("hosts", "resolv.conf"):
        subprocess.run(["mount", "--bind", os.path.join(args.dir, name), "/etc/" + name], check=True)
    os.makedirs("/var/lib/misc", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib/misc"], check=True)
    os.execvp(args.program[0], args.program)


def phone(args):
    os.execvp("ip", ["ip", "netns", "exec", ns(args.name, "ph")] + args.program)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    u = sub.add_parser("up")
    u.add_argument("name")
    u.add_argument("--dir", required=True)
    u.add_argument("--forward", type=int, action="append", default=[])
    dn = sub.add_parser("down")
    dn.add_argument("name")
    e = sub.add_parser("exec")
    e.add_argument("name")
    e.add_argument("--dir", required=True)
    i = sub.add_parser("_inside")
    i.add_argument("--dir", required=True)
    ph = sub.add_parser("phone")
    ph.add_argument("name")
    # What follows "--" is the program with its own arguments.
    argv = sys.argv[1:]
    program = argv[argv.index("--") + 1:] if "--" in argv else []
    args = p.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    args.program = program
    if args.cmd in ("exec", "_inside", "phone") and not program:
        p.error("a program to run is needed after --")
    if args.cmd == "up":
        return up(args)
    if args.cmd == "down":
        remove(args.name)
        return 0
    if args.cmd == "exec":
        return exec_gateway(args)
    if args.cmd == "_inside":
        return inside(args)
    return phone(args)


if __name__ == "__main__":
    sys.exit(main())
