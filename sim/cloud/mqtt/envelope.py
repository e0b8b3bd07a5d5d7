"""The payload envelope as the cloud speaks it: "2.2" frames (CRC-32 over sequence, source
and AES-128-ECB cipher text under the first 16 bytes of the device's local key)."""
import json
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def _cipher(local_key):
    return Cipher(algorithms.AES(local_key[:16].encode()), modes.ECB())


def pack22(text, local_key, seq, src=1):
    p = padding.PKCS7(128).padder()
    pt = p.update(text.encode()) + p.finalize()
    ct = _cipher(local_key).encryptor().update(pt)
    body = seq.to_bytes(4, "big") + src.to_bytes(4, "big") + ct
    return b"2.2" + zlib.crc32(body).to_bytes(4, "big") + body


def message(protocol, data, t, ack_id=None):
    m = {"protocol": protocol, "t": t, "data": data}
    if ack_id is not None:
        m["ackId"] = ack_id
    return json.dumps(m, separators=(",", ":"))


def unpack22(frame, local_key):
    """Returns the decoded JSON object; raises ValueError on a bad frame."""
    if len(frame) < 15 or (len(frame) - 15) % 16:
        raise ValueError("frame length %d" % len(frame))
    if zlib.crc32(frame[7:]) != int.from_bytes(frame[3:7], "big"):
        raise ValueError("crc")
    pt = _cipher(local_key).decryptor().update(frame[15:])
    end = pt.rindex(b"}")
    return json.loads(pt[:end + 1])
