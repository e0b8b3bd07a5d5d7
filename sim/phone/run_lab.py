"""The phone beside the gateway of scripts/run. When scripts/run put the gateway in its network
lab, the phone's sessions run in the router's namespace (the gateway's host candidates are lab
addresses) and reach the double's broker at the lab's cloud address; the device, key and password
are read from the double first, on the host. LAN control runs on the lab's phone, which is on the
home network as a phone in the household is."""
import json
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
IN_LAB = "GW_PHONE_MQTT_HOST"
ENTERED = "GW_PHONE_LAB"  # the name of the lab this program runs in, once it entered it
HANDED = "GW_PHONE_HANDED_FD"  # the descriptor the options resolved outside the lab come on


def lab():
    """The lab of scripts/run while it is up, else None."""
    d = os.environ.get("GW_RUN_LAB") or os.path.join(HERE, "..", "..", "build", "run", "lab")
    try:
        with open(os.path.join(d, "lab.json")) as f:
            info = json.load(f)
    except (OSError, ValueError):
        return None
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    return info if info["namespaces"]["rt"] in names else None


STOPS = {signal.SIGINT, signal.SIGTERM}


def _exec_in(argv):
    """Runs argv in place of this program with Ctrl-C and SIGTERM held until phone_cli.run takes
    them: the program loads its modules again first (seconds on a loaded machine), and a signal
    meanwhile ended it with a traceback or silently rather than as every command ends."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    saves = sys.modules.get("owner_saves")
    if saves:  # the program's end for the names its saves held: it looks at them again in the lab
        saves.let_go_all()
    try:
        os.execvp("ip", argv)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)


def enter(resolved):
    """Runs this program again in the lab's router namespace, the resolved options (the device's
    keys among them) handed over on an inherited pipe, never on the command line that anyone's ps
    shows; handed() takes them there. Returns only when there is no lab, or when already inside."""
    if os.environ.get(IN_LAB):
        return
    info = lab()
    if not info:
        return
    r, w = os.pipe()
    os.write(w, json.dumps(resolved).encode())  # a few hundred bytes: the pipe holds them
    os.close(w)
    os.set_inheritable(r, True)
    os.environ[HANDED] = str(r)
    os.environ[IN_LAB] = info["cloud_ip"]
    os.environ[ENTERED] = info["name"]
    _exec_in(["ip", "netns", "exec", info["namespaces"]["rt"], sys.executable] + sys.argv)


def handed():
    """The options enter() resolved before this program entered the lab ({} when none came); read
    once, the descriptor closed."""
    fd = os.environ.pop(HANDED, None)
    if not fd:
        return {}
    try:
        with os.fdopen(int(fd), "rb") as f:
            return json.loads(f.read() or b"{}")
    except (OSError, ValueError):
        return {}


def in_named_network():
    """True inside one of the network namespaces `ip netns` names (a lab's, for one)."""
    try:
        mine = os.stat("/proc/self/ns/net")
        names = os.listdir("/run/netns")
    except OSError:
        return False
    for n in names:
        try:
            st = os.stat(os.path.join("/run/netns", n))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (mine.st_dev, mine.st_ino):
            return True
    return False


def enter_phone():
    """Runs this program again on the lab's phone while the lab of scripts/run (GW_RUN_LAB, which
    scripts/phone sets) is up; returns when there is none, or when already in a namespace."""
    if not os.environ.get("GW_RUN_LAB") or in_named_network():
        return
    info = lab()
    if not info:
        return
    os.environ[ENTERED] = info["name"]
    _exec_in(["ip", "netns", "exec", info["namespaces"]["ph"], sys.executable] + sys.argv)


# The lab router's wired and Wi-Fi networks (sim/net/netlab.py), which the lab's phone reaches.
ROUTER_NETS = ("198.18.0.0/24", "198.18.1.0/24")


def gateway_address():
    """The address the lab's router gave scripts/run's gateway (its wired link's, else its Wi-Fi
    station's), where its LAN control is whether or not it sends a broadcast; None when the lab is
    not up or the gateway has none now (it is starting again, or on its access point alone)."""
    import ipaddress
    info = lab()
    if not info:
        return None
    r = subprocess.run(["ip", "-n", info["namespaces"]["gw"], "-4", "-j", "addr", "show"], capture_output=True,
                       text=True)
    try:
        links = {link.get("ifname"): link.get("addr_info", []) for link in json.loads(r.stdout or "[]")}
    except (ValueError, AttributeError):
        return None
    nets = [ipaddress.ip_network(n) for n in ROUTER_NETS]
    for dev in ("eth0", "wlan0"):
        for a in links.get(dev, []):
            try:
                if any(ipaddress.ip_address(a.get("local", "")) in n for n in nets):
                    return a["local"]
            except ValueError:
                continue
    return None


def went_away():
    """True when this program runs in scripts/run's lab and that lab is no longer up: the run
    stopped (its lab's end is what sent the SIGTERM that came), and the gateway with it."""
    name = os.environ.get(ENTERED)
    if not name:
        return False
    info = lab()
    return not info or info.get("name") != name


GONE = ("the network lab of scripts/run went away (scripts/run stopped, and the gateway with it): "
        "the session ended; start scripts/run again")
