"""Wire format of the signed cloud API, as the cloud sees it.

Request: POST <base>?<name=value>&...&sign=<md5hex> with the values not escaped, sorted by
name; sign = md5("n=v||" for each, then the key text). Body "data=" + HEX(AES-128-ECB(key16,
json)), json carrying the same "t" as the query.
Reply: {"result": b64(AES-128-ECB(key16, inner)), "t": t, "sign": hex(md5(...)[4:12]), "e": true}.
"""
import base64
import hashlib
import json

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def key16(key):
    k = key.encode()[:16]
    return k + b"\0" * (16 - len(k))


def aes_ecb_encrypt(key, data):
    p = padding.PKCS7(128).padder()
    data = p.update(data) + p.finalize()
    e = Cipher(algorithms.AES(key16(key)), modes.ECB()).encryptor()
    return e.update(data) + e.finalize()


def aes_ecb_decrypt(key, data):
    d = Cipher(algorithms.AES(key16(key)), modes.ECB()).decryptor()
    plain = d.update(data) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    return u.update(plain) + u.finalize()


class TooManyParameters(ValueError):
    pass


def split_query(raw, most=None):
    """Splits the raw query text on '&' and the first '=' only; nothing is decoded. With most, a
    query of more parts than that raises TooManyParameters before it is split: split, each short
    parameter holds some 24 times its length (a stranger's 59 KB query, 3 MB while it is served)."""
    if most is not None and raw.count("&") >= most:
        raise TooManyParameters("more than %d parameters" % most)
    params = []
    for part in raw.split("&"):
        if not part:
            continue
        name, _, value = part.partition("=")
        params.append((name, value))
    return params


def first_value(raw, name):
    """The value of the first parameter name in the raw query ("" when none), found without
    splitting the query."""
    key, at = name + "=", 0
    while at >= 0:
        if raw.startswith(key, at):
            end = raw.find("&", at)
            return raw[at + len(key):end if end >= 0 else len(raw)]
        at = raw.find("&", at)
        if at >= 0:
            at += 1
    return ""


def request_sign(params, key):
    """Signature over the sorted parameters other than 'sign'."""
    src = "".join("%s=%s||" % (n, v) for n, v in sorted((p for p in params if p[0] != "sign"),
                                                          key=lambda p: p[0].encode()))
    return hashlib.md5((src + key).encode()).hexdigest()


def decrypt_form(body, key):
    text = body.decode()
    if not text.startswith("data="):
        raise ValueError("body is not data=")
    hexpart = text[5:]
    if hexpart != hexpart.upper():
        raise ValueError("cipher text not upper-case hex")
    return json.loads(aes_ecb_decrypt(key, bytes.fromhex(hexpart)).decode())


def reply_sign(b64, t, key):
    return hashlib.md5(("result=%s||t=%d||%s" % (b64, t, key)).encode()).hexdigest()[8:24]


def encrypt_reply(inner, t, key):
    b64 = base64.b64encode(aes_ecb_encrypt(key, json.dumps(inner, separators=(",", ":")).encode())).decode()
    return {"result": b64, "t": t, "sign": reply_sign(b64, t, key), "e": True}


def firmware_hmac(data, api_key):
    import hmac
    digest = hashlib.sha256(data).hexdigest().upper()
    return hmac.new(api_key.encode(), digest.encode(), hashlib.sha256).hexdigest().upper()
