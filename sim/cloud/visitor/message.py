#!/usr/bin/python3
"""Reads a doorbell video message as the cloud stores it: a 56-byte header (little-endian u32s:
version 1, video codec, fps, width, height, video frame count, audio codec, bits, channels, sample
rate, then the 16-byte IV) and frame records (u32 type, u32 size, u64 time stamp in ms, u64 pts,
then size bytes). I frames (type 1) and audio (type 3) are AES-128-CBC with PKCS#7 under the
message's key and the header's IV, each on its own; P frames (type 0) are plain.

Usage: message.py MESSAGE KEY [--video out.h264] [--audio out.pcm]   prints a JSON summary

Exit status 1 when the message breaks the format, 2 when it cannot be read at all (nothing is
written then). The outputs are written once the message was read, each a new file of the owner's
alone (0600) renamed into place, never through a link or into a file or folder of another user's
(one there is refused, in one line, status 2); a device or fifo of the owner's or root's is
written into as it is.
"""
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "files"))
import owner_saves  # noqa: E402

HEAD = struct.Struct("<10I16s")
RECORD = struct.Struct("<IIQQ")
I_FRAME, P_FRAME, AUDIO = 1, 0, 3


def _decrypt(data, key, iv):
    if not data or len(data) % 16:
        raise ValueError("cipher text of %d bytes" % len(data))
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = d.update(data) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    return u.update(padded) + u.finalize()


def read(blob, key):
    """(summary, video bytes, audio bytes); the summary's "errors" lists what breaks the format."""
    if isinstance(key, str):
        key = key.encode()
    out = {"errors": []}
    if len(blob) < HEAD.size:
        out["errors"].append("shorter than the header")
        return out, b"", b""
    f = HEAD.unpack_from(blob)
    out["header"] = dict(zip(("version", "video_codec", "fps", "width", "height", "video_frames",
                              "audio_codec", "audio_bits", "audio_channels", "audio_rate"), f[:10]))
    iv = f[10]
    out["iv"] = iv.hex()
    if f[0] != 1:
        out["errors"].append("version %d" % f[0])
    if len(key) != 16:
        out["errors"].append("key of %d bytes" % len(key))
        return out, b"", b""
    video, audio = [], []
    counts = {I_FRAME: 0, P_FRAME: 0, AUDIO: 0}
    last_ts = {}
    first_video = None
    pos = HEAD.size
    while pos < len(blob):
        if len(blob) - pos < RECORD.size:
            out["errors"].append("truncated record head at %d" % pos)
            break
        typ, size, ts, _pts = RECORD.unpack_from(blob, pos)
        pos += RECORD.size
        if size > len(blob) - pos:
            out["errors"].append("record at %d runs past the end" % (pos - RECORD.size))
            break
        payload = blob[pos:pos + size]
        pos += size
        if typ not in counts:
            out["errors"].append("unknown record type %d" % typ)
            continue
        if typ in (I_FRAME, AUDIO):
            try:
                payload = _decrypt(payload, key, iv)
            except ValueError as e:
                out["errors"].append("record %d does not decrypt: %s" % (sum(counts.values()), e))
                continue
        kind = "audio" if typ == AUDIO else "video"
        if ts < last_ts.get(kind, 0):
            out["errors"].append("%s time stamp goes back at record %d" % (kind, sum(counts.values())))
        last_ts[kind] = ts
        if kind == "video":
            out.setdefault("video_ts", [ts, ts])[1] = ts
        if kind == "video" and first_video is None:
            first_video = typ
            if typ != I_FRAME:
                out["errors"].append("first video record is no I frame")
        counts[typ] += 1
        (audio if kind == "audio" else video).append(payload)
    out["i_frames"], out["p_frames"], out["audio_frames"] = counts[I_FRAME], counts[P_FRAME], counts[AUDIO]
    if "header" in out and out["header"]["video_frames"] != counts[I_FRAME] + counts[P_FRAME]:
        out["errors"].append("header counts %d video frames, %d stored"
                             % (out["header"]["video_frames"], counts[I_FRAME] + counts[P_FRAME]))
    return out, b"".join(video), b"".join(audio)


def main(argv):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import command_line  # the tools' one parser, in sim/cloud
    ap = command_line.Parser(prog="message.py", description=__doc__)
    ap.add_argument("message", help="the stored message")
    ap.add_argument("key", help="its 16-byte key")
    ap.add_argument("--video", help="Annex-B output of its video")
    ap.add_argument("--audio", help="raw output of its audio")
    a = ap.parse_args(argv[1:])
    try:
        # Each output looked at, its folder held, before anything is read.
        outs = [owner_saves.look(out, into=True) if out else None for out in (a.video, a.audio)]
        with open(a.message, "rb") as f:
            blob = f.read()
        summary, video, audio = read(blob, a.key)
        if "i_frames" not in summary:  # no record was read: nothing to write
            print("message.py: %s: %s" % (a.message, "; ".join(summary["errors"])), file=sys.stderr)
            return 2
        for out, data in zip(outs, (video, audio)):
            if out:
                out.write(data)
    except OSError as e:
        print("message.py: %s" % owner_saves.file_trouble(e), file=sys.stderr)
        return 2
    print(json.dumps(summary))
    return 1 if summary["errors"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
