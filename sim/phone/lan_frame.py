"""The LAN frame of the gateway's LAN control (TCP 6668), discovery (UDP 6667) and access-point
provisioning (UDP 6669), as the phone speaks it; the payload cipher (AES-128-ECB, PKCS#7), the
"3.3" payload envelope of data-point commands and reports, and the keys.

Phone to device:  00 00 55 AA | fr_num | fr_type | len = n + 8  | payload | crc | 00 00 AA 55
Device to phone:  00 00 55 AA | fr_num | fr_type | len = n + 12 | ret_code | payload | crc | 00 00 AA 55
All integers big-endian; crc is CRC-32 (zlib's) of everything before it."""
import hashlib
import json
import os
import struct
import time
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PREFIX = b"\x00\x00\x55\xaa"
SUFFIX = b"\x00\x00\xaa\x55"

AP_PLAIN, CONTROL, REPORT, HEART_BEAT, QUERY, BIND, CONTROL_NEW = 1, 7, 8, 9, 10, 12, 13
PERMIT_JOIN, ROUTER, QUERY_NEW, QUERY_DP, DISCOVERY, AP_ENC, IPC = 14, 15, 16, 18, 19, 20, 32

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "netcfg_vectors.json")
SEED_SETTINGS = {"lan_default": "GW_LAN_KEY_SEED", "discovery": "GW_LAN_DISC_KEY_SEED", "ap": "GW_LAN_AP_KEY_SEED"}


def load_vectors():
    with open(VECTORS) as f:
        return json.load(f)


def key(name):
    """A 16-byte key by name (lan_default, discovery, ap, ez): MD5 of the seed, which the same
    setting as the gateway's may replace."""
    k = load_vectors()["keys"][name]
    if "seed" not in k:
        return bytes.fromhex(k["key"])
    seed = os.environ.get(SEED_SETTINGS[name]) or k["seed"]
    return hashlib.md5(bytes.fromhex(seed)).digest()


def phone_frame(fr_num, fr_type, payload=b""):
    head = PREFIX + struct.pack(">III", fr_num, fr_type, len(payload) + 8) + payload
    return head + struct.pack(">I", zlib.crc32(head)) + SUFFIX


def device_frame(fr_num, fr_type, ret_code=0, payload=b""):
    head = PREFIX + struct.pack(">IIII", fr_num, fr_type, len(payload) + 12, ret_code) + payload
    return head + struct.pack(">I", zlib.crc32(head)) + SUFFIX


class DeviceFrame:
    def __init__(self, fr_num, fr_type, ret_code, payload):
        self.fr_num, self.fr_type, self.ret_code, self.payload = fr_num, fr_type, ret_code, payload

    def __repr__(self):
        return "DeviceFrame(fr_num=%d, fr_type=%d, ret=%d, %d bytes)" % (
            self.fr_num, self.fr_type, self.ret_code, len(self.payload))


def scan_device_frames(buf):
    """Whole, checked device frames at the start of buf, and the bytes left for later."""
    frames = []
    p = 0
    while len(buf) - p >= 28:
        if buf[p:p + 4] != PREFIX:
            p += 1
            continue
        length = struct.unpack(">I", buf[p + 12:p + 16])[0]
        if length < 12 or length > 4079:
            p += 1
            continue
        total = length + 16
        if len(buf) - p < total:
            break
        frame = buf[p:p + total]
        crc = struct.unpack(">I", frame[length + 8:length + 12])[0]
        if crc != zlib.crc32(frame[:length + 8]) or frame[-4:] != SUFFIX:
            p += 1
            continue
        fr_num, fr_type, _, ret = struct.unpack(">IIII", frame[4:20])
        frames.append(DeviceFrame(fr_num, fr_type, ret, frame[20:length + 8]))
        p += total
    return frames, buf[p:]


def encrypt(k, plain):
    pad = padding.PKCS7(128).padder()
    data = pad.update(plain) + pad.finalize()
    enc = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def decrypt(k, cipher):
    """The plain text; the device cuts its texts after the last "}", so does this."""
    dec = Cipher(algorithms.AES(k), modes.ECB()).decryptor()
    data = dec.update(cipher) + dec.finalize()
    last = data.rfind(b"}")
    if last >= 0:
        return data[:last + 1]
    unpad = padding.PKCS7(128).unpadder()
    return unpad.update(data) + unpad.finalize()


def envelope_pack(local_key, obj, seq, t=None):
    """The "3.3" envelope: "3.3", a zero CRC field, the sequence, 00 00 00 01, then
    AES-128-ECB(local key) of the JSON object with ,"t":<time> added before its last "}"."""
    text = json.dumps(obj, separators=(",", ":"))
    text = text[:text.rfind("}")] + ',"t":%d}' % (int(time.time()) if t is None else t)
    return b"3.3" + b"\x00" * 4 + struct.pack(">II", seq, 1) + encrypt(local_key[:16], text.encode())


def envelope_parse(local_key, data):
    """(sequence, JSON text) of a "3.3" envelope."""
    if len(data) < 15:
        raise ValueError("envelope too short")
    seq = struct.unpack(">I", data[7:11])[0]
    return seq, decrypt(local_key[:16], data[15:]).decode()
