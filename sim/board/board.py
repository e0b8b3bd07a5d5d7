#!/usr/bin/python3
"""Control of the emulated board of a running gateway (its socket "/run/board.sock" under the device root).

  board.py [--root ROOT] press door1|door2|key [MS]   press (and release after MS ms)
  board.py [--root ROOT] release door1|door2|key
  board.py [--root ROOT] outputs                      relay, chime, locks, LEDs, video power (JSON)
  board.py [--root ROOT] state                        the call state and soft timers (JSON)
  board.py [--root ROOT] bus send 02 10 ... 03        put a frame on the bus as another unit
  board.py [--root ROOT] bus sent                     frames the gateway has sent
  board.py [--root ROOT] rx lock 0|1                  the video receiver's lock
  board.py [--root ROOT] rx format RES [RATE] [SUB]   RES 0 720x240, 1 720x288, 2 1280x720, 3 1920x1080
  board.py [--root ROOT] events                       time-stamped output changes
  board.py [--root ROOT] query cloud                  activation stage and MQTT state (JSON)
  board.py [--root ROOT] sd                           the card slot and the gateway's card state (JSON)
  board.py [--root ROOT] sd insert [ro]|remove        put a card in (write-protected) or pull it
  board.py [--root ROOT] sd ro|rw|blank               lock switch on/off; the card loses its file system
  board.py [--root ROOT] sd full|free MIB|auto        free space of the card (auto: its folder's disk)
  board.py [--root ROOT] sd days YYYYMM|files YYYYMMDD   the playback listings
  board.py [--root ROOT] sd play YYYYMMDD HHMMSS [S]|stop  play a recording into dev/playback.h264
  board.py [--root ROOT] provision SSID PASSWORD|- TOKEN
                                                      router and binding token, as the phone
                                                      hands them over in provisioning
  board.py [--root ROOT] scene people [SECONDS] [WxH] [FPS]
                                                      the door camera films people walking past
                                                      (Debian's opencv-doc footage, 8 s looped;
                                                      1920x1080 at 25 frames, the receiver's
                                                      default: give the size after "rx format")
  board.py [--root ROOT] scene empty                  back to the empty synthetic scene
  board.py [--root ROOT] wifi state                   the emulated radio and the networks in reach
  board.py [--root ROOT] wifi ap add SSID [PASSPHRASE|-] [channel N] [quality A/B] [bssid MAC]
  board.py [--root ROOT] wifi ap del SSID | wifi ap clear
  board.py [--root ROOT] wifi module VVVV:PPPP        the Wi-Fi module's USB id (8065:xxxx: ssv6x5x)
  board.py [--root ROOT] eth unplug|plug              the wired port's cable
"""
import os
import socket
import subprocess
import sys

FOOTAGE = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


def scene(root, argv):
    """Writes the camera's raw picture file (I420 frames of the input size, read in a loop by the
    emulated camera) from the footage, or removes it."""
    raw = os.path.join(root, "dev", "camera.yuv")
    if argv[:1] == ["empty"]:
        if os.path.exists(raw):
            os.unlink(raw)
        print("scene: empty")
        return 0
    if argv[:1] != ["people"]:
        print("error: scene people [SECONDS] [WxH] [FPS] | scene empty", file=sys.stderr)
        return 2
    secs = argv[1] if len(argv) > 1 else "8"
    size = argv[2] if len(argv) > 2 else "1920x1080"
    fps = argv[3] if len(argv) > 3 else "25"
    if not os.path.exists(FOOTAGE):
        print("error: %s is missing (Debian package opencv-doc)" % FOOTAGE, file=sys.stderr)
        return 1
    w, _, h = size.partition("x")
    tmp = raw + ".part"
    os.makedirs(os.path.dirname(raw), exist_ok=True)
    r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", "5", "-t", secs, "-i", FOOTAGE,
                        "-vf", "scale=%s:%s,fps=%s" % (w, h, fps), "-pix_fmt", "yuv420p",
                        "-f", "rawvideo", tmp])
    if r.returncode != 0:
        return 1
    os.replace(tmp, raw)  # the camera never reads half a file
    print("scene: people walking past (%s s at %s, %s frames/s) in %s" % (secs, size, fps, raw))
    return 0


def quoted(word):
    """A word with blanks or quotes goes in double quotes (an SSID may hold both)."""
    if word and not any(c.isspace() or c in "\"\\" for c in word):
        return word
    return '"' + word.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    argv = sys.argv[1:]
    root = os.environ.get("GW_ROOT", "build/run/root")
    if len(argv) >= 2 and argv[0] == "--root":
        root, argv = argv[1], argv[2:]
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if argv else 2
    if argv[0] == "scene":
        return scene(root, argv[1:])
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(os.path.join(root, "run/board.sock"))
    except OSError as e:
        print("board: the gateway is not running under %s (%s)" % (root, e), file=sys.stderr)
        return 1
    s.settimeout(5)
    s.sendall((" ".join(quoted(a) for a in argv) + "\n").encode())
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    text = out.decode(errors="replace")
    sys.stdout.write(text)
    return 1 if text.startswith("error") else 0


if __name__ == "__main__":
    sys.exit(main())
