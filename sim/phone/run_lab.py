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
