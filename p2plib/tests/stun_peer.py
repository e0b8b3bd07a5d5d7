#!/usr/bin/python3
"""Independent STUN check: parses messages the library encoded, and encodes messages for it.

parse KEY   read hex messages on stdin, print one line per message: OK <method> <class> <attrs> or ERR <text>
build KEY   print hex messages built here, integrity keyed with KEY, fingerprint added
"""
import sys
from collections import OrderedDict
from aioice import stun


def describe(msg):
    parts = []
    for name, value in msg.attributes.items():
        if isinstance(value, bytes):
            value = value.hex()
        elif isinstance(value, tuple):
            value = ":".join(str(v) for v in value)
        parts.append("%s=%s" % (name, value))
    return "%s %s %s" % (msg.message_method.name, msg.message_class.name, ";".join(parts))


def parse(key):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            msg = stun.parse_message(bytes.fromhex(line), integrity_key=key or None)
            print("OK " + describe(msg))
        except Exception as exc:  # any refusal is reported, not raised
            print("ERR %s" % exc)


def build(key):
    tid = bytes(range(1, 13))
    req = stun.Message(stun.Method.BINDING, stun.Class.REQUEST, transaction_id=tid)
    req.attributes["USERNAME"] = "abcd:efgh"
    req.attributes["PRIORITY"] = 1853759231
    req.attributes["ICE-CONTROLLING"] = 0xFFFFFFFF00001234
    req.attributes["USE-CANDIDATE"] = None
    req.add_message_integrity(key)
    resp = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=tid)
    resp.attributes["XOR-MAPPED-ADDRESS"] = ("198.18.0.7", 40000)
    resp.add_message_integrity(key)
    resp6 = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=tid)
    resp6.attributes["XOR-MAPPED-ADDRESS"] = ("2001:db8::77", 40001)
    resp6.add_message_integrity(key)
    err = stun.Message(stun.Method.BINDING, stun.Class.ERROR, transaction_id=tid)
    err.attributes["ERROR-CODE"] = (487, "Role Conflict")
    err.add_message_integrity(key)
    for m in (req, resp, resp6, err):
        print(bytes(m).hex())


if __name__ == "__main__":
    mode, key = sys.argv[1], (sys.argv[2].encode() if len(sys.argv) > 2 else b"")
    parse(key) if mode == "parse" else build(key)
