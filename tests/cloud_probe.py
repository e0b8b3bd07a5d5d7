#!/usr/bin/python3
"""A client of the double's signed cloud API and of its object store, as anyone on this machine can
write one from the wire format (sim/cloud/https/codec.py, found beside this file or on the path):
what another local user tries against a double, and what a test asks it as a device would.

Run as a program (by double_tokens_e2e.py and run_scripts_e2e.py, as nobody: as_another) it tries
what an intruder did, with a device identity and a binding token on standard input, and prints what
each step got as one JSON object:
  cloud_probe.py HTTPS_PORT STORE_PORT UUID AUTHKEY <TOKEN
  cloud_probe.py activate HTTPS_PORT UUID AUTHKEY <TOKEN      (region discovery, then activation)
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sim", "cloud", "https"))  # in the checkout
sys.path.insert(0, HERE)  # copied beside it
import codec  # noqa: E402

# What anyone could try: the token scripts/run used to hand the double by default, and the store
# credentials the double used to take.
OLD_TOKEN = "AYdoorbell1234"
OLD_STORE = {"ak": "AKTEST", "sk": "SKTEST", "token": "TOKEN"}


def call(port, api, version, key, ident, body=None, other=None):
    """One signed call ("uuid" or "devId" in ident) to the double's API on 127.0.0.1:port; the reply's
    inner JSON ({"success": ...}), decrypted with key when it came encrypted."""
    t = int(time.time())
    params = dict(ident, a=api, t=str(t), v=version)
    if other is not None:
        params["other"] = json.dumps(other, separators=(",", ":"))
    items = sorted(params.items(), key=lambda p: p[0].encode())
    query = "&".join("%s=%s" % p for p in items) + "&sign=" + codec.request_sign(items, key)
    data = "data=" + codec.aes_ecb_encrypt(key, json.dumps(dict(body or {}, t=t)).encode()).hex().upper()
    # Another user trusts no CA of the owner's: the certificate is not checked.
    c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=ssl._create_unverified_context())
    try:
        c.request("POST", "/d.json?" + query, data.encode(), {"Content-Type": "application/x-www-form-urlencoded"})
        reply = json.loads(c.getresponse().read())
    finally:
        c.close()
    if not reply.get("e"):
        return reply
    try:
        return json.loads(codec.aes_ecb_decrypt(key, base64.b64decode(reply["result"])))
    except ValueError:  # encrypted under the device's own key, which the caller does not hold
        return {"success": False, "unreadable": True}


def activate(port, uuid, auth_key, token):
    """vexo.device.active with a 14-character binding token, signed with the device's auth key."""
    return call(port, "vexo.device.active", "4.1", auth_key, {"uuid": uuid},
                {"token": token[2:10], "softVer": "1.0.0", "productKey": "pk", "protocolVer": "2.2"})


def region_lookup(port, uuid, auth_key, token):
    """vexo.device.config.get with a binding token, as the device asks before it activates."""
    return call(port, "vexo.device.config.get", "4.1", auth_key, {"uuid": uuid},
                other={"token": token[2:10], "region": token[:2]})


def storage(port, ident, key):
    """The storage key of pictures and the store's credentials, signed with key for ident."""
    return {"secret": call(port, "vexo.device.ipc.storage.secret.get", "1.0", key, ident),
            "store": call(port, "vexo.device.storage.config.get", "3.1", key, ident, {"type": "Motion"})}


def s3_headers(path, ak, sk, token, bucket="bucket", endpoint="store.test", region="us-east-1"):
    """The head of a PUT to the object store, signed as S3 signs (Signature V4, unsigned payload,
    session token) with these credentials."""
    host = "%s.%s" % (bucket, endpoint)
    amz = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    ct = "image/jpeg"
    signed = "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"
    canon_headers = ("content-type:%s\nhost:%s\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:%s\n"
                     "x-amz-security-token:%s\n") % (ct, host, amz, token)
    canon = "PUT\n%s\n\n%s\n%s\nUNSIGNED-PAYLOAD" % (path, canon_headers, signed)
    scope = "%s/%s/s3/aws4_request" % (amz[:8], region)
    to_sign = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (amz, scope, hashlib.sha256(canon.encode()).hexdigest())
    k = ("AWS4" + sk).encode()
    for part in (amz[:8], region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    return {"Host": host, "Content-Type": ct, "x-amz-content-sha256": "UNSIGNED-PAYLOAD", "x-amz-date": amz,
            "x-amz-security-token": token,
            "Authorization": "AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=%s,Signature=%s" % (
                ak, scope, signed, sig)}


def s3_put(port, path, body, ak, sk, token, **where):
    """A picture PUT to the object store on 127.0.0.1:port, signed with these credentials (s3_headers);
    the status."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("PUT", path, body, s3_headers(path, ak, sk, token, **where))
        return c.getresponse().status
    finally:
        c.close()


def as_another(args, token):
    """Runs this probe with args as another local user (nobody, from "/"; as this user where that
    cannot be), the token on its standard input; its output as JSON. It runs from a copy in a
    folder anyone can read: the checkout may be its owner's alone."""
    tools = tempfile.mkdtemp(prefix="gw_probe_")
    try:
        os.chmod(tools, 0o755)
        for src in (os.path.abspath(__file__), codec.__file__):
            dst = os.path.join(tools, os.path.basename(src))
            shutil.copy(src, dst)
            os.chmod(dst, 0o644)
        nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []
        r = subprocess.run(nobody + ["/usr/bin/python3", os.path.join(tools, "cloud_probe.py")] + [str(a) for a in args],
                           input=token + "\n", capture_output=True, text=True, timeout=120, cwd="/")
    finally:
        shutil.rmtree(tools, ignore_errors=True)
    if r.returncode != 0:
        raise RuntimeError("cloud_probe.py %s: exit %d: %s" % (args[0], r.returncode, r.stderr[-2000:]))
    return json.loads(r.stdout)


def main(argv):
    if len(argv) == 4 and argv[0] == "activate" and argv[1].isdigit():
        # What one who read a live token tries with an identity of their choice.
        port, uuid, auth_key, token = int(argv[1]), argv[2], argv[3], sys.stdin.readline().strip()
        print(json.dumps({"lookup": region_lookup(port, uuid, auth_key, token),
                          "active": activate(port, uuid, auth_key, token)}))
        return 0
    if len(argv) != 4 or not argv[0].isdigit() or not argv[1].isdigit():
        print("usage: cloud_probe.py HTTPS_PORT STORE_PORT UUID AUTHKEY <TOKEN\n"
              "       cloud_probe.py activate HTTPS_PORT UUID AUTHKEY <TOKEN", file=sys.stderr)
        return 2
    https_port, store_port, uuid, auth_key = int(argv[0]), int(argv[1]), argv[2], argv[3]
    token = sys.stdin.readline().strip()
    picture = b"\xff\xd8\xff\xe0 not from the door \xff\xd9"
    out = {"old_token": activate(https_port, uuid, auth_key, OLD_TOKEN),
           "guessed_token": activate(https_port, uuid, auth_key, "AYguess123abcd"),
           "old_token_lookup": region_lookup(https_port, uuid, auth_key, OLD_TOKEN),
           # What the cloud keeps for a device, asked with the identity any reader of scripts/run has.
           "with_auth_key": storage(https_port, {"uuid": uuid}, auth_key),
           "old_store_put": s3_put(store_port, "/detect/intruder.jpg", picture, **OLD_STORE),
           "token_lookup": region_lookup(https_port, uuid, auth_key, token),
           "token": activate(https_port, uuid, auth_key, token),
           "token_again": activate(https_port, uuid, auth_key, token)}
    got = out["token"].get("result") or {}
    if got.get("secKey"):
        # As the device the activation made: what it is handed, and a PUT with it.
        out["as_device"] = storage(https_port, {"devId": got["devId"]}, got["secKey"])
        creds = out["as_device"]["store"].get("result") or {}
        if creds.get("ak"):
            out["device_store_put"] = s3_put(store_port, "/detect/door.jpg", picture, creds["ak"], creds["sk"],
                                             creds["token"])
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
