"""What every scripts/phone command does with a failure it knows: a missing double, a closed,
unreachable or silent address, a bad argument. Each becomes one line on standard error, "scripts/phone
COMMAND: what happened: what to do", and exit status 1 (2 for a bad argument); Ctrl-C is 130. A
command that writes after its reader went (`| head -1`) ends quietly, with 141 as a closed pipe ends
other tools; one that waits long between lines (watch) looks for its reader meanwhile (end_if_unread).
Anything else is a fault of the phone itself: one line too.
GW_PHONE_DEBUG=1 shows the traceback of every failure but a bad argument.

A command marks what it is reaching with `reaching(what, hint)`; the one handler, `run`, words the
failure from it."""
import argparse
import contextlib
import errno
import os
import signal
import socket
import sys
import time
import urllib.error

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
import command_line  # noqa: E402

DEBUG = "GW_PHONE_DEBUG"
START_RUN = "start scripts/run first (with the same GW_ROOT)"
# What a command that changes something says after it was sent and nothing answered: a gateway
# that is stopped or slow carries it out once it reads it, which may be minutes later.
MAY_STILL = "the command was sent and may still be carried out when the gateway answers"
# ... and when the cloud double took it but did not answer: a stopped double relays it once it goes on.
DOUBLE_MAY_STILL = "the command was sent to the double and may still be carried out when the double answers"
DEBUG_HELP = ("Exit status 1 when a peer is missing or out of reach, 2 for a bad argument, 130 after\n"
              "Ctrl-C; %s=1 shows the traceback of an unexpected error." % DEBUG)


class Failure(RuntimeError):
    """A failure the user can act on: text says what to do; status 1, or 2 for bad input."""

    def __init__(self, text, status=1, prog=None):
        super().__init__(text)
        self.status = status
        self.prog = prog


def dp_pair(dp, text):
    """A data point and a person's text for it as the command's (key, JSON value); Failure (2)
    naming what is wrong. The data-point model is sim/cloud/device_model.py."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
    import device_model
    if not dp.isdigit() or not 0 < int(dp) <= 255:
        raise Failure("%r is not a data point (a number from 1 to 255, such as 148)" % dp, 2)
    try:
        return str(int(dp)), device_model.parse_value(dp, text)
    except ValueError as e:
        raise Failure("%s, not %r" % (e, text) if "data point" in str(e) else
                      "data point %s takes a whole number, not %r" % (dp, text), 2)


class Parser(command_line.Parser):
    """The tools' parser (sim/cloud/command_line.py), its bad argument a Failure, which run() says in
    one line in the (sub)command's name."""

    def error(self, message):
        raise Failure(self.line(message), 2, self.prog)

    def parse_args(self, args=None, namespace=None):
        args, extra = self.parse_known_args(args, namespace)
        if hasattr(args, "token_words"):
            # Where a binding token is taken, a stray word may be one: refused unseen, whatever
            # the command goes on to read.
            args.token_words = (args.token_words or []) + [w for w in extra if not w.startswith("-")]
            token_word_refused(args)
        self.refuse_extra(args, extra)
        return args


def day(text):
    """An argparse type: a day as YYYY-MM-DD."""
    import datetime
    try:
        return datetime.date.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a day: give it as YYYY-MM-DD, e.g. %s"
                                         % (text, datetime.date.today().isoformat()))


def number(what, low, high=None, integer=False, above=False):
    """An argparse type: a number from low (above it with above=True) to high, whole with
    integer=True; `what` names it in the refusal ("a count (0 or more)")."""
    def check(text):
        try:
            value = int(text) if integer else float(text)
        except ValueError:
            value = None
        if value is None or value != value or value in (float("inf"), float("-inf")) or value < low or \
                (above and value == low) or (high is not None and value > high):
            raise argparse.ArgumentTypeError("%r is not %s" % (text, what))
        return value
    check.__name__ = what  # argparse names a type by it
    return check


COUNT = number("a count (a whole number, 0 or more)", 0, integer=True)
SECONDS = number("a time in seconds (more than 0)", 0, above=True)
SECONDS_OR_0 = number("a time in seconds (0 or more)", 0)
DP_ID = number("a data point (a number from 1 to 255)", 1, 255, integer=True)


def host_port(text):
    """An argparse type: HOST[:PORT], as given, of the gateway's LAN control. That listens on IPv4
    alone: an IPv6 address (::1, [::1]:6668) is refused at once, as is any other word in brackets."""
    import ipaddress
    bare = text[1:].partition("]")[0] if text.startswith("[") else text
    try:
        v6 = ipaddress.ip_address(bare.split("%")[0]).version == 6
    except ValueError:
        v6 = False
    if v6:
        raise argparse.ArgumentTypeError("%r is an IPv6 address: the gateway's LAN control takes IPv4 alone "
                                         "(e.g. 127.0.0.1 or 198.18.0.2:6668)" % text)
    if text.startswith("[") or text.count(":") > 1:
        raise argparse.ArgumentTypeError("%r is not HOST[:PORT] (e.g. 198.18.0.2:6668)" % text)
    host, _, p = text.rpartition(":") if ":" in text else (text, "", "")
    if not host or (p and not (p.isdigit() and 0 < int(p) < 65536)):
        raise argparse.ArgumentTypeError("%r is not HOST[:PORT] (e.g. 198.18.0.2:6668)" % text)
    return text


def split_host_port(text, port):
    """(host, port) of a HOST[:PORT] that host_port took; port when it names none."""
    host, _, p = text.rpartition(":") if ":" in text else (text, "", "")
    return host, int(p) if p else port


def ip_port(text):
    """An argparse type: a numeric IP:PORT."""
    import ipaddress
    host, _, p = text.rpartition(":")
    try:
        ipaddress.ip_address(host)
    except ValueError:
        host = None
    if not host or not (p.isdigit() and 0 < int(p) < 65536):
        raise argparse.ArgumentTypeError("%r is not a numeric IP:PORT (e.g. 127.0.0.1:3478)" % text)
    return text


def ssid(text):
    """An argparse type: a network name, 1 to 32 bytes."""
    if not 0 < len(text.encode()) <= 32:
        raise argparse.ArgumentTypeError("%r is not a network name (1 to 32 bytes)" % text)
    return text


def password(text):
    """An argparse type: a router password, at most 64 bytes (not echoed: it is a secret)."""
    if len(text.encode()) > 64:
        raise argparse.ArgumentTypeError("a router password has at most 64 bytes, this one %d"
                                         % len(text.encode()))
    return text


PASSWORD_STDIN = "--password-stdin"


def secret_from_stdin(what):
    """A secret read from standard input, kept off every command line (which anyone's ps shows):
    asked for without echo on a terminal, else the first line of what is piped in. ValueError
    when none comes (an empty line is none)."""
    if sys.stdin is None:
        raise ValueError("no standard input to read %s from" % what)
    if sys.stdin.isatty():
        import getpass
        try:
            text = getpass.getpass("%s%s: " % (what[0].upper(), what[1:]))
        except EOFError:
            text = ""
    else:
        text = sys.stdin.readline()
        text = text[:-1] if text.endswith("\n") else text
        text = text[:-1] if text.endswith("\r") else text
    if not text:
        raise ValueError("no %s on standard input" % what)
    return text


def add_router_password(ap):
    """--password P, or --password-stdin to keep it off the command line; password_of reads it."""
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--password", default="", type=password,
                   help="its password (none for an open network); a word of the command line shows in "
                        "anyone's ps: %s keeps it off" % PASSWORD_STDIN)
    g.add_argument(PASSWORD_STDIN, dest="password_stdin", action="store_true",
                   help="read the password from standard input (asked for without echo on a terminal)")


def password_of(args):
    """The router password the command was given, read from standard input with --password-stdin;
    Failure (2) for none or one that is too long, before anything is sent."""
    if not args.password_stdin:
        return args.password
    try:
        return password(secret_from_stdin("router password"))
    except ValueError as e:
        raise Failure("%s (without %s: an open network)" % (e, PASSWORD_STDIN), 2)
    except argparse.ArgumentTypeError as e:
        raise Failure(str(e), 2)


def token(text):
    """An argparse type: a binding token, 14 letters and digits (not echoed)."""
    if not (len(text) == 14 and text.isascii() and text.isalnum()):
        raise argparse.ArgumentTypeError("a binding token is 14 letters and digits (region, token, key), "
                                         "this one has %d characters" % len(text))
    return text


TOKEN_FILE = "--token-file"
TOKEN_STDIN = "--token-stdin"
TOKEN_WAYS = "give %s FILE or %s" % (TOKEN_FILE, TOKEN_STDIN)


def run_token_file():
    """The binding token scripts/run's double accepts, in its folder, mode 0600."""
    return os.path.join(run_state(), "token")


# The refusal of a password and a token both to be read from standard input (the board's too).
BOTH_ON_STDIN = ("%s and %s both read standard input: give the token with %s (or leave it to scripts/run's "
                 "double)" % (PASSWORD_STDIN, TOKEN_STDIN, TOKEN_FILE))


def secret_file(path, what):
    """The secret `what` (a binding token, a local key ...) on the first line of the file path;
    ValueError saying why there is none, never naming what the file holds."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.readline(256).strip()
    except FileNotFoundError:
        raise ValueError("no %s at %s: no such file" % (what, path))
    except OSError as e:
        raise ValueError("cannot read the %s from %s: %s" % (what, path, (e.strerror or str(e)).lower()))
    if not text:
        raise ValueError("%s holds no %s on its first line" % (path, what))
    return text


def own_file(path, named):
    """The resolved path of a file a secret is read from, reached as the phone trusts it: no link
    or folder of another user's on the way, and the file the owner's or root's
    (owner_saves.checked_file). A token in a file another user picked, or behind a link another
    user put in /tmp, would bind the owner's gateway to that user's account: ValueError, naming the
    path as `named` (the option that gave it) and why, and nothing is read."""
    saves = _saves()
    try:
        return saves.checked_file(path)
    except saves.FolderError as e:
        raise ValueError("%s %s: %s: nothing was read from it; give a file of your own" % (named, path, e.why))


def binding_token(path=None, stdin=False):
    """The binding token from the first line of the file path (scripts/run's double's with
    neither), or from standard input: never a word of a command line, which anyone's ps shows.
    ValueError saying why there is none, never naming what a file or the input holds."""
    if stdin:
        text = secret_from_stdin("binding token")
    else:
        default = path is None
        path = run_token_file() if default else path
        try:
            text = secret_file(own_file(path, "the binding token file" if default else TOKEN_FILE), "binding token")
        except ValueError:
            if default and not os.path.lexists(path):
                doing = run_starting()
                if doing:
                    raise ValueError("no binding token at %s yet: %s, and writes it as it starts its double; "
                                     "try again then, or %s" % (path, doing, TOKEN_WAYS))
                raise ValueError("no binding token at %s: scripts/run writes it with its double (not with "
                                 "GW_NO_CLOUD=1): start scripts/run first (with the same GW_ROOT), or %s"
                                 % (path, TOKEN_WAYS))
            raise
    try:
        return token(text)
    except argparse.ArgumentTypeError as e:
        raise ValueError("%s: %s" % ("standard input" if stdin else path, e))


def add_binding_token(ap, what="binding token", word=False):
    """The ways to give the binding token; token_of reads it. scripts/run's double's by default.
    Never a word (`word` is kept for the callers that say so): a token given as one (--token, or a
    word after the command) is refused by Parser.parse_args (token_word_refused), never echoed."""
    g = ap.add_mutually_exclusive_group()
    g.add_argument(TOKEN_FILE, dest="token_file", metavar="FILE",
                   help="read the %s from the first line of FILE (by default from scripts/run's double, "
                        "%s)" % (what, run_token_file().replace("%", "%%")))
    g.add_argument(TOKEN_STDIN, dest="token_stdin", action="store_true",
                   help="read the %s from standard input (asked for without echo on a terminal)" % what)
    # Caught only to be refused: without them argparse would echo the word, or call --token ambiguous.
    ap.add_argument("token_words", nargs="*", help=argparse.SUPPRESS)
    ap.add_argument("--token", dest="token_option", action="append", help=argparse.SUPPRESS)


def token_word_refused(args):
    """Failure (2) for a binding token given as a word where add_binding_token takes one, without
    the word: a token there has already shown in anyone's ps."""
    if getattr(args, "token_words", None) or getattr(args, "token_option", None):
        raise Failure(token_word_text(), 2)


def token_word_text():
    """The refusal of a binding token given as a word (the board's too), which it does not echo."""
    return ("a binding token is 14 letters and digits and never a word of the command line, which anyone's ps "
            "shows (not echoed here): leave it to scripts/run's double (%s), or %s" % (run_token_file(), TOKEN_WAYS))


def token_of(args):
    """The binding token the command was given, read as add_binding_token's options say; Failure
    (2) for none, for one that is not a token, or for one given as a word where none is taken,
    before anything is sent."""
    token_word_refused(args)
    if args.token_stdin and getattr(args, "password_stdin", False):
        raise Failure(BOTH_ON_STDIN, 2)
    try:
        return binding_token(args.token_file, args.token_stdin)
    except ValueError as e:
        raise Failure(str(e), 2)


def port(text):
    """An argparse type: a TCP or UDP port."""
    if not text.isdigit() or not 0 < int(text) < 65536:
        raise argparse.ArgumentTypeError("%r is not a port (1-65535)" % text)
    return int(text)


def env_port(name, default):
    """A port a setting names (GW_LAN_TCP_PORT, ...), else default (also for 0, which lets the
    gateway choose one the phone cannot know); a bad one is refused as a bad argument (status 2),
    naming the setting."""
    text = os.environ.get(name, "").strip()
    if text in ("", "0"):
        text = str(default)
    try:
        return port(text)
    except argparse.ArgumentTypeError as e:
        raise Failure("%s=%s" % (name, e), 2)


def local_key(text):
    """An argparse type: a device's local key, 16 characters (its first 16 are the AES key); a
    short one is counted, not echoed."""
    if len(text.encode()) < 16:
        raise argparse.ArgumentTypeError("a local key has 16 characters, this one has %d" % len(text))
    return text


# The device's keys as the phone app has them from the cloud (scripts/run's double's by default):
# (option's dest, what it is, its argparse type). A word of the command line shows in anyone's ps;
# OPTION-file and OPTION-stdin keep it off.
DEVICE_SECRETS = (("local_key", "local key", local_key), ("p2p_password", "P2P password", None))
# The other readers of standard input a command may have (a router password, a binding token).
OTHER_STDIN = (("password_stdin", PASSWORD_STDIN), ("token_stdin", TOKEN_STDIN))


def add_device_secrets(ap, names=("local_key", "p2p_password")):
    """--local-key K | --local-key-file FILE | --local-key-stdin, and so for --p2p-password (the
    named ones); device_secrets_of reads the file or standard input."""
    for dest, what, kind in DEVICE_SECRETS:
        if dest not in names:
            continue
        opt = "--" + dest.replace("_", "-")
        g = ap.add_mutually_exclusive_group()
        g.add_argument(opt, dest=dest, type=kind,
                       help="the device's %s (from the double by default); a word of the command line shows "
                            "in anyone's ps: %s-file or %s-stdin keep it off" % (what, opt, opt))
        g.add_argument(opt + "-file", dest=dest + "_file", metavar="FILE",
                       help="read the device's %s from the first line of FILE" % what)
        g.add_argument(opt + "-stdin", dest=dest + "_stdin", action="store_true",
                       help="read the device's %s from standard input (asked for without echo on a terminal)"
                            % what)


def device_secrets_of(args):
    """Reads the device's keys given by file or on standard input into args.local_key and
    args.p2p_password (once: the options are cleared); Failure (2), before anything is sent, for
    none, for a key that cannot be one (counted, not echoed), or for two readers of standard input."""
    readers = ["--%s-stdin" % d.replace("_", "-") for d, _, _ in DEVICE_SECRETS if getattr(args, d + "_stdin", False)]
    readers += [opt for d, opt in OTHER_STDIN if getattr(args, d, False)]
    if len(readers) > 1:
        raise Failure("%s and %s read standard input: give only one of them there (a key's -file option "
                      "reads it from a file)" % (", ".join(readers[:-1]), readers[-1]), 2)
    for dest, what, kind in DEVICE_SECRETS:
        path, stdin = getattr(args, dest + "_file", None), getattr(args, dest + "_stdin", False)
        if not path and not stdin:
            continue
        try:
            text = secret_from_stdin(what) if stdin else secret_file(path, what)
            if kind:
                kind(text)
        except ValueError as e:
            raise Failure(str(e), 2)
        except argparse.ArgumentTypeError as e:
            raise Failure("%s: %s" % ("standard input" if stdin else path, e), 2)
        setattr(args, dest, text)
        setattr(args, dest + "_file", None)
        setattr(args, dest + "_stdin", False)


def run_state():
    """The folder of scripts/run's double for the phone's device root (scripts/phone and
    scripts/board set GW_RUN_STATE), build/run/double by default."""
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.environ.get("GW_RUN_STATE") or os.path.join(top, "build", "run", "double")


def phone_dir():
    """Where the phone keeps what it saves: beside the run of its device root (scripts/phone sets
    GW_RUN_PHONE), build/run/phone by default."""
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.environ.get("GW_RUN_PHONE") or os.path.join(top, "build", "run", "phone")


def _control():
    cloud = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud")
    if cloud not in sys.path:
        sys.path.insert(0, cloud)
    import control
    return control


def _saves():
    files = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files")
    if files not in sys.path:
        sys.path.insert(0, files)
    import owner_saves
    return owner_saves


def output_folder(path, option):
    """The folder a command is to save its files in (--out DIR), looked at before anything is asked
    of a peer and held open from then on (owner_saves.look_folder): reached through no link or
    folder of another user's, a folder, and neither another user's nor one others may write that
    is not sticky (they could remove or swap what is saved there); a missing one is made the
    owner's alone (0700), and it is said once when others may enter one that is there. What is
    saved goes into that very folder (Folder.write), whatever is done to its path meanwhile; a
    command that saves nothing there (refused, ended or interrupted first) takes back the empty
    folders the look made. Failure (2) says why not."""
    saves = _saves()
    try:
        folder = saves.look_folder(path, take_back=True)
    except saves.NotAFolder as e:
        raise Failure("%s %s is %s, not a folder: give a folder's path (one that is missing is made)"
                      % (option, path, saves.kind_of(e.st.st_mode)), 2)
    except saves.FolderError as e:
        raise Failure("%s %s: %s: the phone saves nothing there; give a folder of your own" % (option, path, e.why), 2)
    if folder.wide:
        print("phone: " + folder.wide, file=sys.stderr, flush=True)
    return folder


def out_folder(out):
    """Makes a folder the phone keeps its own files in the owner's alone (0700) when missing; says,
    once, when others may enter one that is there."""
    wide = _saves().private_folder(out)
    if wide:
        print("phone: " + wide, file=sys.stderr, flush=True)


def output_path(path, option):
    """Where a command is to save what it receives (--out, --audio, -o, --browser-log), looked at
    once, before anything is asked of the gateway (owner_saves.look): no link or folder of another
    user's on the way, missing folders made the owner's alone, and the file, when there, the
    owner's (a link another user planted in /tmp, leading to a file of the owner's, is refused), or
    a character device or fifo of the owner's or root's, written into as it is. Its folder is held
    open from then on: the Save it returns writes there at the session's end, whatever another user
    did to the path meanwhile; in a folder others may write (as /tmp) its missing name is held too,
    an empty file of the owner's until the save (or gone again without one), and the folders the
    look made go again too when nothing is saved. A path that names a folder (`o/dir/`) is refused
    before anything is made. Failure (2) says why not."""
    saves = _saves()
    try:
        return saves.look(path, into=True, hold_name=True)
    except saves.IsAFolder as e:
        if saves.names_a_folder(path):
            raise Failure("%s %s: %s: give a file's path" % (option, path, e.strerror), 2)
        raise Failure("%s %s is a folder: give a file's path" % (option, path), 2)
    except saves.NotReplaced as e:
        raise Failure("%s %s: %s: the phone saves nothing there; give a path of your own" % (option, path, e.strerror),
                      2)


def save_output(save, data, what):
    """Writes what a command received at the place output_path looked at (a Save): the owner's
    alone (0600) from its first byte, a new file renamed into place, or written into a device or
    fifo; Failure (1) naming what could not be saved, and why."""
    try:
        return save.write(data)
    except OSError as e:
        raise Failure("%s could not be saved at %s: %s" % (what, save.path, (e.strerror or str(e)).lower()))


@contextlib.contextmanager
def reaching(what, hint=""):
    """Marks a failure to reach a peer inside the block with the peer's name and what to do (hint,
    or hint(error) worded when it fails)."""
    try:
        yield
    except OSError as e:
        if not hasattr(e, "peer"):
            e.peer = (what, hint(e) if callable(hint) else hint)
        raise


def lock_holder(path):
    """The process holding an flock on the file path (scripts/run's run.lock, its double's
    double.lock), as the file names it; None when none holds it (/proc/locks). The pid /proc/locks
    gives is the locker's: for scripts/run that is flock(1), long gone."""
    try:
        with open(path) as f:
            st = os.fstat(f.fileno())
            named = f.read(32).strip()
        with open("/proc/locks") as f:
            locks = f.read().splitlines()
    except OSError:
        return None
    inode = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    for line in locks:
        w = line.split()
        # "1: FLOCK  ADVISORY  WRITE 4147 fe:00:10952707 0 EOF"; a waiter's line has "->" after the number.
        if len(w) > 5 and w[1] == "FLOCK" and w[5] == inode and w[4].isdigit():
            return int(named) if named.isdigit() else int(w[4])
    return None


def run_holder():
    """The pid of the scripts/run that holds this root's run.lock (beside its double's folder,
    GW_RUN_STATE, which scripts/phone and scripts/board set for the root), or None when none does."""
    return lock_holder(os.path.join(os.path.dirname(run_state()), "run.lock"))


def device_root():
    """The phone's device root: GW_ROOT (scripts/phone always sets it), build/run/root by default."""
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.environ.get("GW_ROOT") or os.path.join(top, "build", "run", "root")


def root_gateway():
    """The pid of the gateway that holds the device root (a gateway holds a record lock on its
    run/gateway.lock for its whole life, however it was started), None when none holds it, 0 when
    its holder is out of sight (another pid namespace)."""
    import fcntl
    import struct
    try:
        fd = os.open(os.path.join(device_root(), "run", "gateway.lock"), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        flock = "hhqqi4x"  # struct flock: type, whence, start, length, pid
        held = struct.unpack(flock, fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack(flock, fcntl.F_WRLCK, 0, 0, 0, 0)))
    except OSError:
        return None
    finally:
        os.close(fd)
    return None if held[0] == fcntl.F_UNLCK else held[4]


def run_starting(run_pid=None):
    """While the scripts/run holding this root's run.lock (run_pid, looked up when not given) has
    not started its first gateway: what it does, for a line ("scripts/run (pid N) is building the
    gateway (since 22:31:05; a first build takes some minutes)"), from its R.run/run.state; else
    None. A run.state of a run that no longer holds the lock (one killed) says nothing."""
    folder = os.path.dirname(run_state())
    if run_pid is None:
        run_pid = run_holder()
    try:
        fd = os.open(os.path.join(folder, "run.state"), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        with os.fdopen(fd) as f:
            doing, pid, since = f.read(64).split()
        pid, since = int(pid), time.strftime("%H:%M:%S", time.localtime(int(since)))
    except (OSError, ValueError, OverflowError):
        return None
    if not run_pid or pid != run_pid:
        return None
    if doing == "building":
        return "scripts/run (pid %d) is building the gateway (since %s; a first build takes some minutes)" % (pid, since)
    if doing == "starting":
        return "scripts/run (pid %d) is starting the gateway and its cloud double (since %s)" % (pid, since)
    return None


def start_run():
    """What to do where scripts/run's double is missing: start scripts/run (START_RUN), or, while
    the run on this root builds or starts its gateway, try again once it has started."""
    doing = run_starting()
    return "%s; try again once it says \"run: cloud double at ...\"" % doing if doing else START_RUN


def stopped(pid):
    """True when the process is stopped (SIGSTOP, or a debugger)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0] in ("T", "t")
    except (OSError, IndexError):
        return False


def children(pid):
    """The processes pid started (its broker, for the double), as the kernel lists them: by each
    of its threads."""
    found = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(w) for w in f.read().split()]
    except (OSError, ValueError):
        pass
    return found


def double_hint(e=None):
    """What to do when the double of scripts/run's folder or its broker is out of reach (e: how it
    failed): start scripts/run; while that run is going, its double alone ended or stopped, which is
    scripts/double's matter (or kill -CONT's). The double running then may be scripts/double's, not
    the run's: it is named by its pid only."""
    state = run_state()
    run_pid = run_holder()
    if not run_pid:
        return START_RUN
    if run_starting(run_pid):  # its double is not started yet (what is there is an earlier run's)
        return start_run()
    pid = lock_holder(os.path.join(state, "double.lock"))
    again = "start it again with scripts/double (with the same GW_ROOT)"
    if not pid:
        return "scripts/run (pid %d) is running, but its cloud double ended: %s" % (run_pid, again)
    if stopped(pid):
        return "the cloud double (pid %d) is stopped: kill -CONT %d continues it" % (pid, pid)
    if timed_out(e):
        broker = next((c for c in children(pid) if stopped(c)), None)
        if broker:
            return "the cloud double's broker (pid %d) is stopped: kill -CONT %d continues it" % (broker, broker)
        return ("the cloud double (pid %d) does not answer: if it hangs, end it (kill %d) and %s"
                % (pid, pid, again))
    return ("the cloud double (pid %d) runs, but not this port of it: end it (kill %d) and %s"
            % (pid, pid, again))


def _cause(e):
    if isinstance(e, urllib.error.URLError) and isinstance(e.reason, OSError):
        return e.reason
    if isinstance(e, urllib.error.URLError) and isinstance(e.reason, str) and "timed out" in e.reason:
        return TimeoutError(e.reason)
    return e


def started_at():
    """The time.monotonic() at which this process started: a command's stated wait counts from there
    (scripts/phone and scripts/board exec Python in the process the shell started, so the time it
    takes to load counts too)."""
    try:
        with open("/proc/self/stat") as f:
            ticks = int(f.read().rpartition(")")[2].split()[19])  # starttime, field 22
        ago = time.clock_gettime(time.CLOCK_BOOTTIME) - ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        ago = 0.0
    return time.monotonic() - max(0.0, ago)


def timed_out(e):
    """True for a failure that is a peer's silence (as opposed to a refusal or a closed door)."""
    return isinstance(_cause(e), (TimeoutError, socket.timeout))


def explain(e):
    """One line for an OSError."""
    what, hint = getattr(e, "peer", (None, ""))
    c = _cause(e)
    name = what or "the peer"
    if getattr(c, "held", None):  # control.NotOwners: another user's socket, nothing was sent
        text = "%s: %s" % (name, c.strerror)
    elif isinstance(c, ConnectionRefusedError):
        text = "%s refused the connection (nothing listens there)" % name
    elif isinstance(c, socket.gaierror):
        text = "%s: no such host name (%s)" % (name, c.strerror)
    elif c.errno in (errno.ENETUNREACH, errno.EHOSTUNREACH):
        text = "%s is unreachable from here (%s)" % (name, os.strerror(c.errno).lower())
    elif isinstance(c, (TimeoutError, socket.timeout)):
        text = "%s did not answer in time" % name
    elif isinstance(c, (ConnectionResetError, ConnectionAbortedError, BrokenPipeError)):
        text = "%s closed the connection" % name
    elif c.errno == errno.EADDRINUSE:
        text = "%s: the port is taken by another program" % name
    elif c.errno == errno.EACCES or c.errno == errno.EPERM:
        text = "%s: %s (run it as root)" % (what or c.filename or "not allowed", os.strerror(c.errno).lower())
    elif getattr(c, "filename", None):
        text = "%s: %s" % (c.filename, (c.strerror or str(c)).lower())
    else:
        text = "%s: %s" % (name, c.strerror or c)
    return text + (": " + hint if hint else "")


def stdout_closed():
    """True when standard output is a pipe or socket nobody reads any more (`| head -1` ended)."""
    import select
    try:
        p = select.poll()
        p.register(sys.stdout.fileno(), select.POLLOUT)
        return any(ev & (select.POLLERR | select.POLLHUP) for _, ev in p.poll(0))
    except (AttributeError, ValueError, OSError):
        return False


# A command whose standard output is closed ends quietly, as a tool a closed pipe ends (128 + 13).
STDOUT_CLOSED = 141


class ReaderGone(Exception):
    """Standard output has no reader any more: run ends the command quietly (STDOUT_CLOSED)."""


def end_if_unread():
    """Ends the command quietly when its standard output has no reader any more: for a command that
    waits long between lines, which a closed pipe would end only at its next line."""
    if stdout_closed():
        raise ReaderGone()


def _end_quietly():
    """Standard output went: the rest of it, and Python's last flush, go nowhere."""
    try:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, sys.stdout.fileno())
        os.close(fd)
    except (AttributeError, ValueError, OSError):
        pass
    return STDOUT_CLOSED


def _say(prog, text):
    print("%s: %s" % (prog, " ".join(str(text).split())), file=sys.stderr, flush=True)


class LabGone(Exception):
    """SIGTERM from scripts/run's network lab going away, with this command in it."""


def _on_sigterm(sig, frame):
    import run_lab
    raise LabGone() if run_lab.went_away() else KeyboardInterrupt()


def _hung_up(fd):
    """True when fd is a terminal that was closed (hung up): every write to it fails (EIO)."""
    import termios
    try:
        termios.tcgetattr(fd)
    except termios.error as e:
        return e.args[0] == errno.EIO
    except (OSError, ValueError):
        pass
    return False


def terminal_closed():
    """Standard output and error that are a terminal now closed go to the null device: a command
    its SIGHUP ends says what it says on its way out (its summary, a line) into a terminal that is
    gone, and a write there failed it with status 1. A SIGHUP sent with the terminal still there
    (kill -HUP) leaves them as they are. Each stop handler calls it."""
    for stream in (sys.stdout, sys.stderr):
        try:
            fd = stream.fileno()
        except (AttributeError, ValueError, OSError):
            continue
        if _hung_up(fd):
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, fd)
            os.close(null)


def _on_sighup(sig, frame):
    terminal_closed()
    raise KeyboardInterrupt()


def stop_signals():
    """The signals that end a session as a Ctrl-C does, keeping what came: SIGINT, SIGTERM and
    SIGHUP (the terminal closed), but not SIGHUP where it is ignored (nohup)."""
    return (signal.SIGINT, signal.SIGTERM) + (() if signal.getsignal(signal.SIGHUP) == signal.SIG_IGN
                                             else (signal.SIGHUP,))


def run(main, prog):
    """Runs main() and exits with its status, every known failure in one line. In scripts/run's
    lab, the lab's end (a SIGTERM to everything in it) is a lost peer: one line, status 1."""
    import run_lab
    debug = os.environ.get(DEBUG) == "1"
    if os.environ.get(run_lab.ENTERED) or signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        # As a Ctrl-C (off the lab, or in a lab still up), so that what a command held for its
        # saves goes: never an empty file left at a name the look held.
        signal.signal(signal.SIGTERM, _on_sigterm)
    if signal.getsignal(signal.SIGHUP) == signal.SIG_DFL:
        signal.signal(signal.SIGHUP, _on_sighup)  # the terminal closed: as a Ctrl-C
    try:
        # Held while the program started again in the lab (run_lab): one that came meanwhile
        # ends it here, as it would have later.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, run_lab.STOPS)
        rc = main()
        sys.stdout.flush()  # here, where a reader that went is seen
    except LabGone:
        _say(prog, run_lab.GONE)
        rc = 1
    except ReaderGone:
        rc = _end_quietly()
    except KeyboardInterrupt:
        rc = 130
    except Failure as e:
        if debug and e.status != 2:
            raise
        _say(e.prog or prog, e)
        rc = e.status
    except OSError as e:
        if isinstance(_cause(e), BrokenPipeError) and stdout_closed():
            rc = _end_quietly()
        elif debug:
            raise
        else:
            _say(prog, run_lab.GONE if run_lab.went_away() else explain(e))
            rc = 1
    except Exception as e:  # noqa: BLE001 - the phone's own fault: one line, the traceback on request
        if debug:
            raise
        _say(prog, "unexpected %s: %s (%s=1 shows where)" % (type(e).__name__, e, DEBUG))
        rc = 1
    sys.exit(rc or 0)
