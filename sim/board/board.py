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
"""
import os
import socket
import sys


def main():
    argv = sys.argv[1:]
    root = os.environ.get("GW_ROOT", "build/run/root")
    if len(argv) >= 2 and argv[0] == "--root":
        root, argv = argv[1], argv[2:]
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if argv else 2
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(os.path.join(root, "run/board.sock"))
    except OSError as e:
        print("board: the gateway is not running under %s (%s)" % (root, e), file=sys.stderr)
        return 1
    s.settimeout(5)
    s.sendall((" ".join(argv) + "\n").encode())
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
