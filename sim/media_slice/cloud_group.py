#!/usr/bin/python3
"""Reads one cloud recording group: the slices "<T>_<offset>.media" of group start T, each a run
of frame records (24-byte little-endian head: u32 type, u32 size, u64 ms, u64 pts; then the
payload). I frames and audio are AES-128-CBC with PKCS#7 padding under the group's key and the
format's fixed IV, each record on its own; P frames are plain.

Checks: every record whole and its padding right; the first video record of the group an I
frame; timestamps never going back per type; the names stepping from T_0000 upwards, each slice
after the first beginning at its I frame's second; no slice starting 1800 s or more after T.

  cloud_group.py [--video OUT.h264] [--audio OUT.pcm] KEYHEX SLICE...
prints one JSON line (counts, first and last times, problems); exit status 1 when a check fails,
2 when a slice cannot be read at all (nothing is written then). The outputs are written once the
group was read, each a new file of the owner's alone (0600) renamed into place, never through a
link or into a file or folder of another user's (one there is refused, in one line, status 2); a
device or fifo of the owner's or root's is written into as it is.
"""
import io
import json
import os
import re
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files"))
import owner_saves  # noqa: E402

FIXED_IV = bytes.fromhex("5c19e2a07b43d8f6aa3e01c97d5b2e84")
HEAD = struct.Struct("<IIQQ")
P_FRAME, I_FRAME, AUDIO = 0, 1, 3
GROUP_MAX_S = 1800
NAME = re.compile(r"^(\d+)_(\d{4})\.media$")


class BadSlice(Exception):
    pass


def decrypt(key, data):
    if not data or len(data) % 16:
        raise BadSlice("cipher text of %d bytes is no whole number of blocks" % len(data))
    d = Cipher(algorithms.AES(key), modes.CBC(FIXED_IV)).decryptor()
    plain = d.update(data) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    try:
        return u.update(plain) + u.finalize()
    except ValueError:
        raise BadSlice("bad padding")


def records(data, key):
    off = 0
    while off < len(data):
        if len(data) - off < HEAD.size:
            raise BadSlice("cut head at %d" % off)
        ftype, size, ts, pts = HEAD.unpack_from(data, off)
        off += HEAD.size
        if len(data) - off < size:
            raise BadSlice("record at %d wants %d bytes, %d left" % (off - HEAD.size, size, len(data) - off))
        payload = data[off:off + size]
        off += size
        if ftype in (I_FRAME, AUDIO):
            payload = decrypt(key, payload)
        elif ftype != P_FRAME:
            raise BadSlice("unknown record type %d" % ftype)
        yield ftype, ts, pts, payload


def read_group(key, named_slices, video_out=None, audio_out=None):
    """named_slices: [(name, bytes)]. Returns the summary with its "problems"."""
    s = {"slices": len(named_slices), "video": 0, "iframes": 0, "audio": 0, "audio_bytes": 0,
         "first_ts": None, "last_ts": None, "video_fps": None, "start": None, "offsets": [],
         "problems": []}
    problems = s["problems"]
    last = {}
    seen_video = False
    video_span = [None, None]  # the first and last video record's time
    for i, (name, data) in enumerate(sorted(named_slices, key=lambda n: n[0])):
        m = NAME.match(os.path.basename(name))
        if not m:
            problems.append("%s: not a slice name" % name)
            continue
        start, offset = int(m.group(1)), int(m.group(2))
        if s["start"] is None:
            s["start"] = start
        if start != s["start"]:
            problems.append("%s: another group" % name)
        if i == 0 and offset != 0:
            problems.append("%s: the group does not begin at 0000" % name)
        if s["offsets"] and offset <= s["offsets"][-1]:
            problems.append("%s: offset does not step up" % name)
        if offset >= GROUP_MAX_S:
            problems.append("%s: slice beyond %d s" % (name, GROUP_MAX_S))
        s["offsets"].append(offset)
        first_video = None
        for ftype, ts, _pts, payload in records(data, key):
            kind = "audio" if ftype == AUDIO else "video"
            if ts < last.get(kind, 0):
                problems.append("%s: %s time went back %d < %d" % (name, kind, ts, last[kind]))
            last[kind] = ts
            s["first_ts"] = ts if s["first_ts"] is None else min(s["first_ts"], ts)
            s["last_ts"] = ts if s["last_ts"] is None else max(s["last_ts"], ts)
            if ftype == AUDIO:
                s["audio"] += 1
                s["audio_bytes"] += len(payload)
                if audio_out:
                    audio_out.write(payload)
                continue
            if not seen_video and ftype != I_FRAME:
                problems.append("%s: the first video record is no I frame" % name)
            seen_video = True
            if first_video is None:
                first_video = ts
            video_span = [ts if video_span[0] is None else video_span[0], ts]
            s["video"] += 1
            s["iframes"] += ftype == I_FRAME
            if video_out:
                video_out.write(payload)
        if i > 0 and first_video is not None and first_video // 1000 - start != offset:
            problems.append("%s: begins at second %d of the group" % (name, first_video // 1000 - start))
    # The frame rate the video was recorded at (a loaded encoder makes fewer than it declares).
    if s["video"] > 1 and video_span[1] > video_span[0]:
        s["video_fps"] = round((s["video"] - 1) * 1000.0 / (video_span[1] - video_span[0]), 3)
    return s


def main(argv):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
    import command_line  # the tools' one parser, in sim/cloud
    ap = command_line.Parser(description=__doc__)
    ap.add_argument("--video", help="Annex-B output of the video records")
    ap.add_argument("--audio", help="raw output of the audio records")
    ap.add_argument("key", help="the group's 16-byte key, hexadecimal")
    ap.add_argument("slices", nargs="+")
    a = ap.parse_args(argv)
    try:
        key = bytes.fromhex(a.key)
    except ValueError:
        key = b""
    if len(key) != 16:
        print("cloud_group: the key is 16 bytes, in hexadecimal", file=sys.stderr)
        return 2
    try:
        # Each output looked at, its folder held, before anything is read.
        outs = [owner_saves.look(out, into=True) if out else None for out in (a.video, a.audio)]
        named = []
        for p in a.slices:
            with open(p, "rb") as f:
                named.append((os.path.basename(p), f.read()))
        vo, ao = io.BytesIO(), io.BytesIO()
        s = read_group(key, named, vo, ao)
        for out, f in zip(outs, (vo, ao)):
            if out:
                out.write(f.getvalue())
    except BadSlice as e:
        print("cloud_group: %s" % e, file=sys.stderr)
        return 2
    except OSError as e:
        print("cloud_group: %s" % owner_saves.file_trouble(e), file=sys.stderr)
        return 2
    print(json.dumps(s))
    return 1 if s["problems"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
