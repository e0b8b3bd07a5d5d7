#!/usr/bin/python3
"""Control of the emulated board of a running gateway (its socket "/run/board.sock" under the device
root, GW_ROOT as for scripts/run, or --root).

  scripts/board press door1|door2|key [MS]    press (and release after MS ms)
  scripts/board release door1|door2|key
  scripts/board outputs                       relay, chime, locks, LEDs, video power (JSON)
  scripts/board state                         the call state and soft timers (JSON)
  scripts/board bus send 02 10 ... 03         put a frame on the bus as another unit
  scripts/board bus sent                      frames the gateway has sent
  scripts/board rx lock 0|1                   the video receiver's lock
  scripts/board rx format RES [RATE] [SUB]    RES 0 720x240, 1 720x288, 2 1280x720, 3 1920x1080
  scripts/board events                        time-stamped output changes
  scripts/board query cloud                   activation stage and MQTT state (JSON)
  scripts/board sd                            the card slot and the gateway's card state (JSON)
  scripts/board sd insert [ro]|remove         put a card in (write-protected) or pull it
  scripts/board sd ro|rw|blank                lock switch on/off; the card loses its file system
  scripts/board sd full|free MIB|auto         free space of the card (auto: its folder's disk)
  scripts/board sd days YYYYMM|files YYYYMMDD
                                              the playback listings
  scripts/board sd play YYYYMMDD HHMMSS [S]|stop
                                              play a recording into dev/playback.h264
  scripts/board provision SSID PASSWORD|- TOKEN
                                              router and binding token, as the phone
                                              hands them over in provisioning (a gateway
                                              whose cloud side is still starting is asked
                                              again, up to 60 s)
  scripts/board scene people [SECONDS] [WxH] [FPS]
                                              the door camera films people walking past
                                              (Debian's opencv-doc footage, 8 s looped;
                                              1920x1080 at 25 frames, the receiver's
                                              default: give the size after "rx format")
  scripts/board scene empty                   back to the empty synthetic scene
  scripts/board wifi state                    the emulated radio and the networks in reach
  scripts/board wifi ap add SSID [PASSPHRASE|-] [channel N] [quality A/B] [bssid MAC]
  scripts/board wifi ap del SSID | wifi ap clear
  scripts/board wifi module VVVV:PPPP         the Wi-Fi module's USB id (8065:xxxx: ssv6x5x)
  scripts/board eth unplug|plug               the wired port's cable

--root ROOT before the command names another device root. A gateway that is not running, or a
command it refuses (with its reason or usage), is one line on standard error and exit status 1;
a bad scene or --root, status 2. GW_BOARD_DEBUG=1 shows the traceback of an unexpected error.
"""
import os
import socket
import subprocess
import sys
import time

FOOTAGE = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
STILL_STARTING = "error: the cloud side is still starting\n"
STARTING_WAIT_S = 60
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
        if os.path.exists(raw):
            os.unlink(raw)
        print("scene: empty")
        return 0
    usage = "scene people [SECONDS] [WxH] [FPS] | scene empty"
    if argv[:1] != ["people"] or len(argv) > 4:
        raise Failure(usage, 2)
    secs = argv[1] if len(argv) > 1 else "8"
    size = argv[2] if len(argv) > 2 else "1920x1080"
    fps = argv[3] if len(argv) > 3 else "25"
    w, _, h = size.partition("x")
    try:
        if float(secs) <= 0 or not (w.isdigit() and h.isdigit() and fps.isdigit()):
            raise ValueError
    except ValueError:
        raise Failure("%s (SECONDS > 0, e.g. 8; WxH e.g. 1280x720; FPS e.g. 25)" % usage, 2)
    if not os.path.exists(FOOTAGE):
        raise Failure("%s is missing (Debian package opencv-doc)" % FOOTAGE)
    tmp = raw + ".part"
    os.makedirs(os.path.dirname(raw), exist_ok=True)
    r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", "5", "-t", secs, "-i", FOOTAGE,
                        "-vf", "scale=%s:%s,fps=%s" % (w, h, fps), "-pix_fmt", "yuv420p",
                        "-f", "rawvideo", tmp], capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure("ffmpeg could not make the scene: %s" % (r.stderr.strip().splitlines() or ["?"])[-1])
    os.replace(tmp, raw)  # the camera never reads half a file
    print("scene: people walking past (%s s at %s, %s frames/s) in %s" % (secs, size, fps, raw))
    return 0


def quoted(word):
    """A word with blanks or quotes goes in double quotes (an SSID may hold both)."""
    if word and not any(c.isspace() or c in "\"\\" for c in word):
        return word
    return '"' + word.replace("\\", "\\\\").replace('"', '\\"') + '"'


def ask(root, argv):
    """One command to the board's control socket; its answer."""
    path = os.path.join(root, "run", "board.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        try:
            s.connect(path)
        except (FileNotFoundError, ConnectionRefusedError):
            raise Failure("the gateway is not running under %s (no board socket answers there): start "
                          "scripts/run first (with the same GW_ROOT, or give --root)" % root)
        s.sendall((" ".join(quoted(a) for a in argv) + "\n").encode())
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                raise Failure("the gateway under %s did not answer within 5 s: is it stuck? (its log is "
                              "scripts/run's output)" % root)
            if not chunk:
                break
            out += chunk
    finally:
        s.close()
    return out.decode(errors="replace")


def main():
    argv = sys.argv[1:]
    root = os.environ.get("GW_ROOT", "build/run/root")
    if argv[:1] == ["--root"]:
        if len(argv) < 2:
            raise Failure("--root wants a device root", 2)
        root, argv = argv[1], argv[2:]
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if argv else 2
    if argv[0] == "scene":
        return scene(root, argv[1:])
    text = ask(root, argv)
    # Provisioning right after the start (as scripts/run's hint says) can come before the cloud
    # side has started: the phone app would keep trying, so does this, for a while.
    deadline = time.monotonic() + STARTING_WAIT_S
    while argv[0] == "provision" and text == STILL_STARTING and time.monotonic() < deadline:
        time.sleep(0.5)
        text = ask(root, argv)
    if text.startswith("error"):
        # The gateway's refusal, usage or reason: one line, as any other failure.
        raise Failure(text[len("error"):].lstrip(": ").strip() or "refused")
    sys.stdout.write(text)
    return 0


def run():
    """main() with every known failure in one line on standard error."""
    debug = os.environ.get(DEBUG) == "1"
    what = PROG + ((" " + sys.argv[1]) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "")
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
