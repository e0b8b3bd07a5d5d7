#!/usr/bin/python3
"""Reads media slices: the files of the SD card's event directories and the cloud storage's
uploaded slices. A slice is a plain run of frame records, each a 24-byte little-endian head
(u32 type, u32 payload size, u64 timestamp in ms, u64 pts) followed by the payload; no file
head or trail. Types: 0 P frame, 1 I frame, 3 audio.

Cloud slices carry I frames and audio as AES-128-CBC cipher text with PKCS#7 padding under a
key and a fixed IV: give --key and --iv (hexadecimal) to read those payloads in the clear.

  slice_reader.py records FILE...        one JSON line per record
  slice_reader.py summary FILE...        one JSON line per file
  slice_reader.py video OUT FILE...      the video payloads of all files, in order, into OUT

Exit status 2 with a message on standard error when a file holds a cut record; OUT is written only
once every file was read, as a new file of the owner's alone (0600) renamed into place, never
through a link or into a file or folder of another user's (one there is refused, in one line,
status 2); a device or fifo of the owner's or root's is written into as it is.
"""
import hashlib
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files"))
import owner_saves  # noqa: E402

HEAD = struct.Struct("<IIQQ")
P_FRAME, I_FRAME, AUDIO = 0, 1, 3


class SliceError(Exception):
    pass


def make_decryptor(key_hex, iv_hex):
    if not key_hex:
        return None
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    key, iv = bytes.fromhex(key_hex), bytes.fromhex(iv_hex or "")
    if len(key) != 16 or len(iv) != 16:
        raise SliceError("key and IV are 16 bytes each")

    def decrypt(data):
        if len(data) % 16:
            raise SliceError("cipher text of %d bytes is not whole blocks" % len(data))
        d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        plain = d.update(data) + d.finalize()
        u = padding.PKCS7(128).unpadder()
        return u.update(plain) + u.finalize()

    return decrypt


def records(path, decrypt=None):
    """Yields (type, timestamp, pts, payload) of each record of the file."""
    with open(path, "rb") as f:
        data = f.read()
    off = 0
    while off < len(data):
        if len(data) - off < HEAD.size:
            raise SliceError("%s: cut head at offset %d" % (path, off))
        ftype, size, ts, pts = HEAD.unpack_from(data, off)
        off += HEAD.size
        if len(data) - off < size:
            raise SliceError("%s: record at offset %d wants %d bytes, %d left" % (path, off - HEAD.size, size,
                                                                                    len(data) - off))
        payload = data[off:off + size]
        off += size
        if decrypt and ftype in (I_FRAME, AUDIO):
            payload = decrypt(payload)
        yield ftype, ts, pts, payload


def summary(path, decrypt=None):
    s = {"file": path, "records": 0, "video": 0, "iframes": 0, "audio": 0, "first_type": None,
         "first_ts": None, "last_ts": None, "last_video_ts": None, "audio_zero": True, "ts_ordered": True}
    last_video = None
    for ftype, ts, _pts, payload in records(path, decrypt):
        s["records"] += 1
        if s["first_type"] is None:
            s["first_type"], s["first_ts"] = ftype, ts
        s["last_ts"] = ts
        if ftype == AUDIO:
            s["audio"] += 1
            if any(payload):
                s["audio_zero"] = False
        else:
            s["video"] += 1
            s["iframes"] += ftype == I_FRAME
            if last_video is not None and ts < last_video:
                s["ts_ordered"] = False
            last_video = ts
            s["last_video_ts"] = ts
    return s


def main(argv):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
    import command_line  # the tools' one parser, in sim/cloud
    ap = command_line.Parser(description=__doc__)
    ap.add_argument("--key", help="AES-128 key, hexadecimal")
    ap.add_argument("--iv", help="fixed IV, hexadecimal")
    ap.add_argument("command", choices=["records", "summary", "video"])
    ap.add_argument("args", nargs="+")
    a = ap.parse_args(argv)
    try:
        decrypt = make_decryptor(a.key, a.iv)
        if a.command == "records":
            for path in a.args:
                for ftype, ts, pts, payload in records(path, decrypt):
                    print(json.dumps({"file": path, "type": ftype, "size": len(payload), "timestamp": ts,
                                      "pts": pts, "sha1": hashlib.sha1(payload).hexdigest()}))
        elif a.command == "summary":
            for path in a.args:
                print(json.dumps(summary(path, decrypt)))
        else:
            out, video = owner_saves.look(a.args[0], into=True), []
            for path in a.args[1:]:
                video += [payload for ftype, _ts, _pts, payload in records(path, decrypt)
                          if ftype in (P_FRAME, I_FRAME)]
            out.write(b"".join(video))
            print(json.dumps({"video_frames": len(video)}))
    except (SliceError, ValueError) as e:
        print("slice_reader: %s" % e, file=sys.stderr)
        return 2
    except OSError as e:
        print("slice_reader: %s" % owner_saves.file_trouble(e), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
