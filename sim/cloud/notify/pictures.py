"""The encrypted picture of a notification (version 1, 16-character IV, plain length, 40 zero
bytes, AES-128-CBC with PKCS#7) opened with its key, and what a JPEG says about itself."""
import io
import struct

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def decrypt(blob, key):
    """The plain picture; raises ValueError when the head, the key or the padding do not fit."""
    if len(blob) < 80 or (len(blob) - 64) % 16:
        raise ValueError("length %d" % len(blob))
    version, iv, plain_len = struct.unpack("<I16sI", blob[:24])
    if version != 1 or blob[24:64] != bytes(40):
        raise ValueError("head")
    if len(key) != 16:
        raise ValueError("key of %d characters" % len(key))
    d = Cipher(algorithms.AES(key.encode()), modes.CBC(iv)).decryptor()
    padded = d.update(blob[64:]) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    plain = u.update(padded) + u.finalize()
    if len(plain) != plain_len:
        raise ValueError("length %d, head says %d" % (len(plain), plain_len))
    return plain


def jpeg_info(data):
    """{"width", "height"} of a picture that decodes as a JPEG, else {"error"}."""
    try:
        from PIL import Image
        im = Image.open(io.BytesIO(data))
        im.load()
        if im.format != "JPEG":
            return {"error": "not a JPEG but %s" % im.format}
        return {"width": im.size[0], "height": im.size[1]}
    except Exception as e:  # noqa: BLE001 - any decoding failure is reported as such
        return {"error": str(e)}
