#!/usr/bin/python3
"""Control of the emulated board of a running gateway (its socket "/run/board.sock" under the device
root, GW_ROOT as for scripts/run, or --root).

  scripts/board press door1|door2|key [MS]    press (and release after MS ms: returns then, or
                                              once the reset a long hold of the key starts
                                              has begun)
  scripts/board release door1|door2|key
  scripts/board outputs                       relay, chime, locks, LEDs, video power (JSON)
  scripts/board state                         the call state and soft timers (JSON)
  scripts/board bus send 02 10 ... 03         put a frame on the bus as another unit
  scripts/board bus sent                      frames the gateway has sent
  scripts/board rx lock 0|1                   the video receiver's lock
  scripts/board rx format RES [RATE] [SUB]    RES 0 720x240, 1 720x288, 2 1280x720, 3 1920x1080
  scripts/board adc 0-1023|auto               force the door buttons' ADC reading (auto: the buttons')
  scripts/board events                        time-stamped output changes
  scripts/board query cloud                   activation stage and MQTT state (JSON); a
                                              gateway resetting, or that scripts/run is
                                              starting again, is waited for, up to 60 s;
                                              one scripts/run still builds (a first build
                                              takes some minutes), as long as that takes
  scripts/board sd                            the card slot and the gateway's card state (JSON)
  scripts/board sd insert [ro]|remove         put a card in (write-protected) or pull it
  scripts/board sd ro|rw|blank                lock switch on/off; the card loses its file system
  scripts/board sd full|free MIB|auto         free space of the card (auto: its folder's disk)
  scripts/board sd days YYYYMM|files YYYYMMDD
                                              the playback listings
  scripts/board sd play YYYYMMDD HHMMSS [S]|stop
                                              play a recording into dev/playback.h264
  scripts/board provision SSID PASSWORD|-|--password-stdin [--token-file FILE|--token-stdin]
                                              router and binding token, as the phone
                                              hands them over in provisioning (a gateway
                                              whose cloud side is still starting is asked
                                              again, up to 60 s; one whose key is held, one
                                              resetting and one that scripts/run is
                                              starting again, as after a reset, are waited
                                              for, up to 60 s; so is a reset the cloud
                                              still holds for it, which would undo it,
                                              and one the cloud dropped that nobody was
                                              told of is said, once; one scripts/run
                                              still builds, as long as that takes)
  scripts/board scene people [SECONDS] [WxH] [FPS]
                                              the door camera films people walking past
                                              (Debian's opencv-doc footage, 8 s looped;
                                              1920x1080 at 25 frames, the receiver's
                                              default: give the size after "rx format")
  scripts/board scene empty                   back to the empty synthetic scene
  scripts/board wifi state                    the emulated radio and the networks in reach
  scripts/board wifi ap add SSID [PASSPHRASE|-|--password-stdin] [channel N] [quality A/B] [bssid MAC]
  scripts/board wifi ap del SSID | wifi ap clear
  scripts/board wifi module VVVV:PPPP         the Wi-Fi module's USB id (8065:xxxx: ssv6x5x)
  scripts/board eth unplug|plug               the wired port's cable

"-" is an open network. A password or passphrase given as a word shows in anyone's ps while the
command runs: --password-stdin in its place reads it from standard input instead (asked for
without echo on a terminal). The binding token is the one scripts/run's double accepts, in its
folder (R.run/double/token; build/run/double/token for the default root), or read from the first
line of FILE (the user's, reached through no link or folder of another user's: one another user
picked is refused), or from standard input with --token-stdin (not with --password-stdin as well);
never a word of the command line, which anyone's ps shows: one given so is refused, and not echoed.

--root ROOT before the command names another device root. COMMAND --help (or -h) shows that
command and sends nothing; scripts/board alone shows this on standard error, exit status 2. A
gateway that is not running, or a command it refuses (with its reason), is one line on standard
error and exit status 1. A command or value this tool cannot use (a press time that is not a
number, a day that is not in the calendar, an unknown command, no binding token) is one line and
exit status 2, and nothing is sent. Ctrl-C is 130. GW_BOARD_DEBUG=1 shows the traceback of an
unexpected error.
"""
import datetime
import os
import re
import socket
import subprocess
import sys
import time

# The phone's secret readers (standard input, the run's token file) are the board's too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "phone"))

FOOTAGE = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
STILL_STARTING = "error: the cloud side is still starting\n"
STARTING_WAIT_S = 60
# How long provision waits for the board of a gateway scripts/run is starting again (a reboot),
# and for a reset under way or a held key (which may start one) to be over.
BOARD_BACK_WAIT_S = 60
# The gateway's refusals of a provisioning that a reset would wipe: wait, then ask again.
RESET_BEGUN = "error: the gateway is resetting"
KEY_HELD = "error: the key is held"
# A press that waits for its end: the board's answer once the reset its hold started has begun.
PRESS_RESET = "ok: the gateway is resetting\n"
# How long past its time a press waits for the board's answer (a busy board answers late).
PRESS_SLACK_S = 10
PASSWORD_STDIN = "--password-stdin"
DEBUG = "GW_BOARD_DEBUG"
PROG = "scripts/board"


class Failure(Exception):
    """What the user can act on, in one line; status 1, or 2 for a bad command line."""

    def __init__(self, text, status=1):
        super().__init__(text)
        self.status = status


def scene(root, argv):
    """Writes the camera's raw picture file (I420 frames of the input size, read in a loop by the
    emulated camera) from the footage, or removes it."""
    raw = os.path.join(root, "dev", "camera.yuv")
    if argv[:1] == ["empty"]:
        if len(argv) > 1:
            raise Bad("scene", argv[1], "a word this command takes")
        if os.path.exists(raw):
            os.unlink(raw)
        print("scene: empty")
        return 0
    if argv[:1] != ["people"]:
        raise Bad("scene", argv[0] if argv else None, "people or empty")
    if len(argv) > 4:
        raise Bad("scene", argv[4], "a word this command takes")
    secs = argv[1] if len(argv) > 1 else "8"
    size = argv[2] if len(argv) > 2 else "1920x1080"
    fps = argv[3] if len(argv) > 3 else "25"
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", secs) or not 0 < float(secs) <= 600:
        raise Bad("scene", secs, "a length in seconds (more than 0, at most 600, e.g. 8)")
    m = re.fullmatch(r"([0-9]+)x([0-9]+)", size)
    # The camera's frames are I420: even sizes only.
    if not m or not all(0 < int(v) <= 4096 and int(v) % 2 == 0 for v in m.groups()):
        raise Bad("scene", size, "a picture size WxH (even, at most 4096, e.g. 1280x720)")
    w, h = m.groups()
    number("scene", fps, "a frame rate (1 to 60, e.g. 25)", 1, 60)
    if not os.path.exists(FOOTAGE):
        raise Failure("%s is missing (Debian package opencv-doc)" % FOOTAGE)
    import phone_cli
    saves = phone_cli._saves()
    try:
        # The folder looked at (made when missing) and held: ffmpeg writes a new file of a random
        # name there through its descriptor, renamed into place. No scene made, no folder made.
        with saves.look_folder(os.path.dirname(raw), take_back=True) as folder, \
                folder.place(os.path.basename(raw)) as place, place.new_file(0o666) as new:
            r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", "5", "-t", secs, "-i", FOOTAGE,
                                "-vf", "scale=%s:%s,fps=%s" % (w, h, fps), "-pix_fmt", "yuv420p",
                                "-f", "rawvideo", new.path], capture_output=True, text=True, pass_fds=[new.fd])
            if r.returncode != 0:
                raise Failure("ffmpeg could not make the scene: %s" % (r.stderr.strip().splitlines() or ["?"])[-1])
            place.put(new)  # the camera never reads half a file
    except saves.NotReplaced as e:
        raise Failure(str(e)) from None
    except saves.FolderError as e:
        raise Failure("%s: the scene is not made there" % e.why) from None
    print("scene: people walking past (%s s at %s, %s frames/s) in %s" % (secs, size, fps, raw))
    return 0


# The usage of each command, as the help above gives it.
USAGE = {
    "press": "press door1|door2|key [MS]",
    "release": "release door1|door2|key",
    "outputs": "outputs",
    "state": "state",
    "adc": "adc 0-1023|auto",
    "bus": "bus send HEX ... | bus sent | bus clear",
    "rx": "rx lock 0|1 | rx format RES [RATE] [SUB] (RES 0-3, RATE 25|30|50|60, SUB 0-3)",
    "events": "events",
    "query": "query cloud",
    "sd": "sd [insert [ro]|remove|ro|rw|blank|full|free MIB|auto|days YYYYMM|files YYYYMMDD|"
          "play YYYYMMDD HHMMSS [S]|stop]",
    "provision": "provision SSID PASSWORD|-|--password-stdin [--token-file FILE|--token-stdin]",
    "scene": "scene people [SECONDS] [WxH] [FPS] | scene empty",
    "wifi": "wifi state | wifi ap add SSID [PASSPHRASE|-|--password-stdin] [channel N] [quality A/B] [bssid MAC] | "
            "wifi ap del SSID | wifi ap clear | wifi module VVVV:PPPP",
    "eth": "eth unplug|plug",
}


class NoBoard(Failure):
    """No board socket answers under the root: no gateway runs there (now)."""

    def __init__(self, root):
        super().__init__("the gateway is not running under %s (no board socket answers there): start "
                         "scripts/run first (with the same GW_ROOT, or give --root)" % root)


class Ended(Failure):
    """The gateway took the connection and ended before it answered (a reboot, a crash)."""

    def __init__(self, root):
        super().__init__("the gateway under %s ended before it answered (a reset or another reboot? scripts/run's "
                         "output says)" % root)


class Bad(Failure):
    """A word the command cannot use: named, with the command's usage; status 2."""

    def __init__(self, cmd, word, what):
        said = "%s is missing" % what if word is None else "%r is not %s" % (word, what)
        super().__init__("%s: %s" % (said, USAGE[cmd]), 2)


def too_many(cmd):
    """Bad's refusal of words past the last one a command takes, without them: they may be a secret."""
    return Failure("words past the last one this command takes (not shown: one may be a secret): %s"
                   % USAGE[cmd], 2)


def number(cmd, word, what, low, high):
    """A whole decimal number from low to high, or Bad."""
    if word is None or not re.fullmatch(r"-?[0-9]+", word) or not low <= int(word) <= high:
        raise Bad(cmd, word, what)
    return int(word)


def calendar(cmd, word, digits):
    """YYYYMM (6 digits) or YYYYMMDD (8) of the calendar, or Bad."""
    what = "a month (YYYYMM)" if digits == 6 else "a day (YYYYMMDD)"
    try:
        if word is None or not re.fullmatch(r"[0-9]{%d}" % digits, word) or int(word[:4]) < 1970:
            raise ValueError
        datetime.date(int(word[:4]), int(word[4:6]), int(word[6:8]) if digits == 8 else 1)
    except ValueError:
        raise Bad(cmd, word, what)


def wifi_ap_add(words):
    """wifi ap add SSID [PASSPHRASE|-] [channel N] [quality A/B] [bssid MAC]"""
    if len(words) < 4:
        raise Bad("wifi", None, "an SSID")
    if not 0 < len(words[3].encode()) <= 32:
        raise Bad("wifi", words[3], "an SSID (1 to 32 bytes)")
    i = 4
    if i < len(words) and words[i] not in ("channel", "quality", "bssid"):
        pw = words[i]
        if pw != "-" and not (8 <= len(pw) <= 63 and all(0x20 <= ord(c) <= 0x7E for c in pw)):
            # A passphrase is not echoed.
            raise Failure("a passphrase has 8 to 63 printable characters (- for an open network), this "
                          "one %d: %s" % (len(pw), USAGE["wifi"]), 2)
        i += 1
    while i < len(words):
        key, value = words[i], words[i + 1] if i + 1 < len(words) else None
        if key == "channel":
            ch = number("wifi", value, "a channel (1-14 or 36-165)", 1, 165)
            if 14 < ch < 36:
                raise Bad("wifi", value, "a channel (1-14 or 36-165)")
        elif key == "quality":
            m = re.fullmatch(r"([0-9]+)/([0-9]+)", value or "")
            if not m or int(m.group(2)) == 0 or int(m.group(1)) > int(m.group(2)) or int(m.group(2)) > 1000:
                raise Bad("wifi", value, "a quality A/B (A <= B, e.g. 60/70)")
        elif key == "bssid":
            if not re.fullmatch(r"[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}", value or ""):
                raise Bad("wifi", value, "a BSSID (XX:XX:XX:XX:XX:XX)")
        else:
            raise Bad("wifi", key, "channel, quality or bssid")
        i += 2


def command_help(cmd):
    """The help of one command: its lines of the command table, what it takes for a secret (wifi,
    provision), then what every command shares."""
    table, secrets, common = __doc__.strip().split("\n\n")[1:]
    lines, mine = [], False
    for line in table.splitlines():
        m = re.match(r"  scripts/board (\S+)", line)
        mine = m.group(1) == cmd if m else mine
        if mine:
            lines.append(line)
    return "\n\n".join(["usage: %s %s" % (PROG, USAGE[cmd]), "\n".join(lines)] +
                       ([secrets] if cmd in ("provision", "wifi") else []) + [common])


def check(argv):
    """Refuses (Bad, status 2) a command or value the board cannot use, before anything is sent."""
    cmd, args = argv[0], argv[1:]
    if cmd not in USAGE:
        raise Failure("no command %r: %s (scripts/board --help shows each)"
                      % (cmd, ", ".join(USAGE)), 2)
    n = len(args)
    arg = lambda i: args[i] if i < n else None

    def most(count):
        if n > count:
            raise Bad(cmd, args[count], "a word this command takes")

    if cmd in ("press", "release"):
        if arg(0) not in ("door1", "door2", "key"):
            raise Bad(cmd, arg(0), "door1, door2 or key")
        most(2 if cmd == "press" else 1)
        if n == 2:
            number(cmd, args[1], "a time held in ms (0 to 600000)", 0, 600000)
    elif cmd in ("outputs", "state", "events"):
        most(0)
    elif cmd == "adc":
        if arg(0) != "auto":
            number(cmd, arg(0), "an ADC reading (0 to 1023, or auto)", 0, 1023)
        most(1)
    elif cmd == "bus":
        if arg(0) == "send":
            if n < 2 or not re.fullmatch(r"(?:[0-9A-Fa-f]{2}[ :,]*)+", " ".join(args[1:])) or \
                    len(re.findall(r"[0-9A-Fa-f]{2}", " ".join(args[1:]))) > 256:
                raise Bad(cmd, " ".join(args[1:]) or None, "bytes in hex (e.g. 02 18 10 ... 03)")
        elif arg(0) in ("sent", "clear"):
            most(1)
        else:
            raise Bad(cmd, arg(0), "send, sent or clear")
    elif cmd == "rx":
        if arg(0) == "lock":
            if arg(1) not in ("0", "1"):
                raise Bad(cmd, arg(1), "0 or 1")
            most(2)
        elif arg(0) == "format":
            most(4)
            number(cmd, arg(1), "a resolution (0 to 3)", 0, 3)
            if n > 2 and arg(2) not in ("25", "30", "50", "60"):
                raise Bad(cmd, arg(2), "a frame rate (25, 30, 50 or 60)")
            if n > 3:
                number(cmd, arg(3), "a sub-format (0 to 3)", 0, 3)
        else:
            raise Bad(cmd, arg(0), "lock or format")
    elif cmd == "query":
        if arg(0) not in ("cloud", "state", "sd"):
            raise Bad(cmd, arg(0), "cloud")
        most(1)
    elif cmd == "sd":
        sub = arg(0)
        if sub is None:
            return
        if sub == "insert":
            if n > 1 and args[1] != "ro":
                raise Bad(cmd, args[1], '"ro"')
            most(2)
        elif sub in ("remove", "ro", "rw", "blank", "full", "auto", "stop"):
            most(1)
        elif sub == "free":
            number(cmd, arg(1), "a free space in MiB (0 or more)", 0, 1 << 30)
            most(2)
        elif sub in ("days", "files"):
            calendar(cmd, arg(1), 6 if sub == "days" else 8)
            most(2)
        elif sub == "play":
            calendar(cmd, arg(1), 8)
            t = arg(2)
            if t is None or not re.fullmatch(r"([01][0-9]|2[0-3])[0-5][0-9][0-5][0-9]", t):
                raise Bad(cmd, t, "a time of day (HHMMSS)")
            if n > 3:
                number(cmd, args[3], "seconds into the recording (0 to 86400)", 0, 86400)
            most(4)
        else:
            raise Bad(cmd, sub, "an sd command")
    elif cmd == "provision":
        if n < 2:  # the token is in place by now (binding_token)
            raise Bad(cmd, None, ("an SSID", "a password (or -)")[n])
        if n > 3:
            raise too_many(cmd)
        ssid, pw, _ = args  # the token as binding_token read it, a token's 14 letters and digits
        if not 0 < len(ssid.encode()) <= 32:
            raise Bad(cmd, ssid, "an SSID (1 to 32 bytes)")
        if pw != "-" and not 0 < len(pw.encode()) <= 64:
            # The password is a secret: never echoed.
            raise Failure("the password has %d bytes, at most 64 (- for an open network): %s"
                          % (len(pw.encode()), USAGE[cmd]), 2)
    elif cmd == "wifi":
        sub = arg(0)
        if sub in ("state", "radio"):
            most(1)
        elif sub == "module":
            if not re.fullmatch(r"[0-9A-Fa-f]{4}:[0-9A-Fa-f]{4}", arg(1) or ""):
                raise Bad(cmd, arg(1), "a USB id (VVVV:PPPP in hex)")
            most(2)
        elif sub == "ap" and arg(1) == "add":
            wifi_ap_add(argv)
        elif sub == "ap" and arg(1) == "del":
            if n < 3:
                raise Bad(cmd, None, "an SSID")
            most(3)
        elif sub == "ap" and arg(1) == "clear":
            most(2)
        elif sub == "ap":
            raise Bad(cmd, arg(1), "add, del or clear")
        else:
            raise Bad(cmd, sub, "state, ap or module")
    elif cmd == "eth":
        if arg(0) not in ("unplug", "plug"):
            raise Bad(cmd, arg(0), "unplug or plug")
        most(1)


def password_from_stdin(argv):
    """argv with the --password-stdin word, where a password or passphrase goes, replaced by the
    one read from standard input; Failure (2) when none comes."""
    at = {"provision": 2, "wifi": 4}.get(argv[0])
    if at is None or argv[at:at + 1] != [PASSWORD_STDIN] or (argv[0] == "wifi" and argv[1:3] != ["ap", "add"]):
        return argv
    import phone_cli
    try:
        secret = phone_cli.secret_from_stdin("password" if argv[0] == "provision" else "passphrase")
    except ValueError as e:
        raise Failure("%s (- names an open network): %s" % (e, USAGE[argv[0]]), 2)
    return argv[:at] + [secret] + argv[at + 1:]


def binding_token(argv, root):
    """argv of provision with the binding token, where it goes, read as its words name it: from a
    file, from standard input, or from scripts/run's double (GW_RUN_STATE, which scripts/board sets
    for the root) when none is named; Failure (2) when there is none, and for a token given as a
    word (refused unseen: it has shown in anyone's ps). Run before the password is read, so that
    nothing is asked for in vain."""
    if argv[0] != "provision" or len(argv) < 3:
        return argv
    words = argv[3:]
    import phone_cli
    if words[:1] == [phone_cli.TOKEN_FILE]:
        if len(words) < 2:
            raise Bad("provision", None, "a token file")
        path, stdin, rest = words[1], False, words[2:]
    elif words[:1] == [phone_cli.TOKEN_STDIN]:
        if argv[2] == PASSWORD_STDIN:
            raise Failure(phone_cli.BOTH_ON_STDIN, 2)
        path, stdin, rest = None, True, words[1:]
    elif not words:
        path, stdin, rest = None, False, []
    elif words[0].startswith("-"):  # no token starts so: named, as an option this is not
        raise Bad("provision", words[0], "%s or %s" % (phone_cli.TOKEN_FILE, phone_cli.TOKEN_STDIN))
    else:
        raise Failure("%s: %s" % (phone_cli.token_word_text(), USAGE["provision"]), 2)
    if rest:
        raise too_many("provision")
    if path is None and not stdin:  # the run writes it as it starts its double
        run_started(root, "%s provision" % PROG)
    try:
        return argv[:3] + [phone_cli.binding_token(path, stdin)]
    except ValueError as e:
        raise Failure("%s: %s" % (e, USAGE["provision"]), 2)


def quoted(word):
    """A word with blanks or quotes goes in double quotes (an SSID may hold both)."""
    if word and not any(c.isspace() or c in "\"\\" for c in word):
        return word
    return '"' + word.replace("\\", "\\\\").replace('"', '\\"') + '"'


def ask(root, argv, seconds=5):
    """One command to the board's control socket; its answer (within seconds)."""
    path = os.path.join(root, "run", "board.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(seconds)
    try:
        try:
            s.connect(path)
        except (FileNotFoundError, ConnectionRefusedError):
            raise NoBoard(root)
        out = b""
        try:
            s.sendall((" ".join(quoted(a) for a in argv) + "\n").encode())
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except socket.timeout:
            raise Failure("the gateway under %s did not answer within %g s: is it stuck? (its log is "
                          "scripts/run's output)" % (root, seconds))
        except (ConnectionResetError, BrokenPipeError):
            raise Ended(root)
    finally:
        s.close()
    return out.decode(errors="replace")


def run_holder():
    """The pid of the scripts/run that holds this root's run.lock, or None when no run holds it."""
    import phone_cli
    return phone_cli.run_holder()


def run_started(root, what):
    """Waits while the scripts/run holding this root builds or starts its first gateway (it says so
    in its run.state), saying so once on standard error, and then for that gateway's board to be
    there (BOARD_BACK_WAIT_S at most; past that provision() says what it finds). A first build
    takes some minutes: it is waited for, however long, as long as that run goes on; Failure when it
    ends first."""
    import phone_cli
    said = None
    while True:
        run_pid = run_holder()
        doing = phone_cli.run_starting(run_pid) if run_pid else None
        if not doing:
            break
        if said is None:
            print("%s: %s; waiting for it to start the gateway under %s" % (what, doing, root), file=sys.stderr,
                  flush=True)
            said = run_pid
        time.sleep(0.5)
    if said is None:
        return
    # A run whose build failed takes its run.state away before it lets go of its lock as it ends:
    # it has ended before its gateway once it holds the root no more and no board came.
    board = os.path.join(root, "run", "board.sock")
    board_at = time.monotonic() + BOARD_BACK_WAIT_S
    while not os.path.exists(board) and time.monotonic() < board_at:
        if run_pid != said:
            raise Failure("scripts/run (pid %d) ended before it started the gateway under %s: nothing was sent; "
                          "its output says why" % (said, root))
        time.sleep(0.2)
        run_pid = run_holder()


def press(root, argv):
    """ask() for a press; one with a time returns when the press is over: at its release, or once
    the reset that a long hold of the key starts has begun (said on standard error). The board
    releases at the time given even if this tool is killed meanwhile."""
    if len(argv) < 3 or int(argv[2]) == 0:
        return ask(root, argv)
    try:
        text = ask(root, argv + ["wait"], int(argv[2]) / 1000 + PRESS_SLACK_S)
    except Ended:
        text = ""
    if text != PRESS_RESET and text:
        return text
    run_pid = run_holder()
    if text:
        print("%s press: the key started the gateway's factory reset: it reboots now, %s" % (PROG, (
            "and scripts/run (pid %d) starts it again; a provisioning or lan bind given meanwhile waits for it"
            % run_pid) if run_pid else "which ends it here (no scripts/run holds the root to start it again)"),
            file=sys.stderr, flush=True)
        return "ok\n"
    raise Failure("the gateway under %s ended before the press was over (%s; its output says why)" % (
        root, "scripts/run (pid %d) starts it again" % run_pid if run_pid else "no scripts/run starts it again"))


def provision(root, argv, what):
    """ask() for provisioning (or the cloud state), as the phone app asks: again while the gateway's
    cloud side is still starting (STARTING_WAIT_S at most); and, while its key is held or a reset is
    under way (either
    would wipe what it took) or its board is gone but a scripts/run holds the root (the gateway
    reboots after a reset, and the run starts it again), again once that is over and its board is
    back (BOARD_BACK_WAIT_S at most in all, said once on standard error). Without a run: NoBoard
    at once, or a line that the gateway reset and ended."""
    give_up_at = starting_by = run_seen = None
    resetting = False

    def wait(why, what_for, given_up):
        nonlocal give_up_at
        if give_up_at is None:
            give_up_at = time.monotonic() + BOARD_BACK_WAIT_S
            print("%s: %s; waiting up to %d s for %s" % (what, why, BOARD_BACK_WAIT_S, what_for),
                  file=sys.stderr, flush=True)
        elif time.monotonic() >= give_up_at:
            raise Failure(given_up)
        time.sleep(0.2)

    while True:
        try:
            # The cloud state of a gateway whose reset has begun is what the reset wipes: the one
            # that tells is the gateway's once it is back.
            if argv[0] == "query" and ask(root, ["query", "reset"]) == "begun\n":
                text = RESET_BEGUN
            else:
                text = ask(root, argv)
            if not text:  # it ended (a reboot) before it answered: asked again once it is back
                raise Ended(root)
        except (NoBoard, Ended) as gone:
            run_pid = run_holder()
            if not run_pid and run_seen:
                raise Failure("scripts/run (pid %d) ended before the gateway under %s was back: nothing was "
                              "sent; start scripts/run again (with the same GW_ROOT, or give --root)"
                              % (run_seen, root))
            if not run_pid and resetting:
                raise Failure("the gateway under %s reset and ended, and no scripts/run starts it again: nothing "
                              "was sent; start scripts/run (with the same GW_ROOT, or give --root) and %s "
                              "then" % (root, "provision" if argv[0] == "provision" else "ask"))
            if not run_pid:
                raise gone
            run_seen = run_pid
            wait("the gateway under %s is starting again (scripts/run pid %d)" % (root, run_pid), "its board",
                 "the gateway under %s did not come back within %d s, though scripts/run (pid %d) runs: nothing "
                 "was sent; its output says why" % (root, BOARD_BACK_WAIT_S, run_pid))
            continue
        if text.startswith(RESET_BEGUN):
            resetting = True
            wait("the gateway under %s is resetting" % root, "it to start again",
                 "the gateway under %s was still resetting after %d s: nothing was sent; its output says why"
                 % (root, BOARD_BACK_WAIT_S))
            continue
        if text.startswith(KEY_HELD):
            wait("the key of the gateway under %s is held (held over 3 s, it resets the gateway)" % root,
                 "its release or the reset",
                 "the key of the gateway under %s was still held after %d s: nothing was sent; release it "
                 "(%s release key) and provision then" % (root, BOARD_BACK_WAIT_S, PROG))
            continue
        if text != STILL_STARTING:
            return text
        starting_by = starting_by or time.monotonic() + STARTING_WAIT_S
        if time.monotonic() >= starting_by:
            return text
        time.sleep(0.5)


def main():
    argv = sys.argv[1:]
    root = os.environ.get("GW_ROOT", "build/run/root")
    if argv[:1] == ["--root"]:
        if len(argv) < 2:
            raise Failure("--root wants a device root", 2)
        root, argv = argv[1], argv[2:]
    if not argv:
        # A missing command is a bad command line, as any other: the usage goes to standard error.
        print(__doc__, file=sys.stderr)
        return 2
    if argv[0] in ("-h", "--help"):
        print(__doc__)
        return 0
    if argv[0] in USAGE and ("-h" in argv or "--help" in argv):
        print(command_help(argv[0]))
        return 0
    argv = binding_token(argv, root)
    argv = password_from_stdin(argv)
    check(argv)
    if argv[0] == "scene":
        return scene(root, argv[1:])
    # Provisioning comes right after a start (as scripts/run's hint says), or after a reset while
    # the gateway reboots: the phone app would keep trying, so does this, for a while.
    if argv[0] == "provision" or argv[:2] == ["query", "cloud"]:
        run_started(root, "%s %s" % (PROG, argv[0]))
        if argv[0] == "provision":
            # A reset the cloud still holds would undo it once the gateway reads it: waited for first.
            import held_reset
            held_reset.wait_taken(PROG + " provision", "provisioning", "provision", Failure)
        text = provision(root, argv, "%s %s" % (PROG, argv[0]))
    elif argv[0] == "press":
        text = press(root, argv)
    else:
        text = ask(root, argv)
    if text.startswith("error"):
        # The gateway's refusal, usage or reason: one line, as any other failure.
        raise Failure(text[len("error"):].lstrip(": ").strip() or "refused")
    sys.stdout.write(text)
    return 0


def run():
    """main() with every known failure in one line on standard error."""
    debug = os.environ.get(DEBUG) == "1"
    cmd = sys.argv[3 if sys.argv[1:2] == ["--root"] else 1:][:1]
    what = PROG + (" " + cmd[0] if cmd and cmd[0] in USAGE else "")
    try:
        rc = main()
    except KeyboardInterrupt:
        rc = 130
    except Failure as e:
        print("%s: %s" % (what, " ".join(str(e).split())), file=sys.stderr)
        rc = e.status
    except Exception as e:  # noqa: BLE001 - the tool's own fault: one line, the traceback on request
        if debug:
            raise
        print("%s: unexpected %s: %s (%s=1 shows where)" % (what, type(e).__name__, e, DEBUG), file=sys.stderr)
        rc = 1
    sys.exit(rc or 0)


if __name__ == "__main__":
    run()
