#!/usr/bin/python3
"""A unit's cloud identity, as the factory leaves it in the device root's DeviceInfo/device.conf
(section "Vexo", keys "UUID" and "AUTHKEY"), and the double's device file that names it.

  device_conf.py ROOT [--make] [--device-file FILE]

The gateway reads the file this way (GetConfigValue, LoadCloudIdentity): a key missing takes the
built-in value, on its own; no file at all gives both built-in values, the fall-back every unit
without factory data shares, which anyone can read in the project. A unit with its own identity is
told apart by its AUTHKEY: a binding token alone activates nothing.

--make writes ROOT/DeviceInfo/device.conf, as a factory would, where the root has neither it nor a
DeviceInfo/device.bin: a random UUID ("vexo" and 16 hex digits) and AUTHKEY (32 letters and
digits) from the kernel's random source, in a file created with mode 0600 (its folder made 0700).
--given FILE makes it hold the UUID:AUTHKEY line of FILE instead (scripts/run's GW_CLOUD_DEVICE).
--device-file FILE then writes the root's identity, one UUID:AUTHKEY line, to FILE (mode 0600), for
the double (scripts/run's R.run/double/device). A device.conf that cannot be read, or that names an
identity the double cannot take, is said in one line (exit status 1); its values never are.
"""
import argparse
import os
import re
import secrets
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import control  # noqa: E402

BUILT_IN_UUID = "vexo5a21c7d9e04b3f68"
BUILT_IN_AUTH_KEY = "Qm4TzWb7Lr2KxPn9VdHs6GcYf3JuEa8N"
SECTION = "Vexo"
CONF = os.path.join("DeviceInfo", "device.conf")
BIN = os.path.join("DeviceInfo", "device.bin")
# The gateway's buffers: lines read in pieces of 99 bytes, values of up to 127, the UUID kept to
# 25 bytes and the key to 58.
PIECE = 99
VALUE_MAX = 127
UUID_MAX = 25
AUTH_KEY_MAX = 58


class Unusable(Exception):
    """A device.conf the double cannot take, in one line."""


def make():
    """A new identity of the built-in one's shape: (uuid, auth key)."""
    return "vexo" + secrets.token_hex(8), control.random_text(32)


def text(uuid, auth_key):
    return "[%s]\nUUID=%s\nAUTHKEY=%s\n" % (SECTION, uuid, auth_key)


def _cut(value, n):
    """A value cut to n bytes, never inside a UTF-8 character."""
    if len(value) > n:
        while n > 0 and value[n] & 0xC0 == 0x80:
            n -= 1
        value = value[:n]
    return value


def config_value(data, section, key):
    """The value of key in [section] of a configuration file's bytes, as the gateway finds it
    (None where it finds none)."""
    header = b"[" + section.encode() + b"]"
    in_section = False
    pieces = (line[i:i + PIECE] for line in data.splitlines(keepends=True) for i in range(0, len(line), PIECE))
    for raw in pieces:
        line = raw.lstrip(b" \t\n\v\f\r")
        if not line:
            continue
        if not in_section:
            in_section = line.startswith(header)
            continue
        if line[:1] == b"#":
            continue
        if line[:1] == b"[":
            break
        eq = line.find(b"=")
        if eq < 0:
            continue
        name = re.match(rb"[^=|^ \t\0]*", line).group()
        if name != key.encode():
            continue
        rest = line[eq + 1:].split(b"\0", 1)[0]
        value = rest.strip(b" \t\n\v\f\r") or rest
        return value[:VALUE_MAX]
    return None


def identity(data):
    """(uuid, auth key) of a device.conf's bytes, each missing key the built-in one's."""
    uuid = config_value(data, SECTION, "UUID")
    key = config_value(data, SECTION, "AUTHKEY")
    uuid = BUILT_IN_UUID.encode() if uuid is None else _cut(uuid, UUID_MAX)
    key = BUILT_IN_AUTH_KEY.encode() if key is None else _cut(key, AUTH_KEY_MAX)
    return uuid.decode(errors="replace"), key.decode(errors="replace")


def write_conf(root, given=None):
    """A new device.conf in root (the identity given as (uuid, auth key), else a new one): its folder
    made 0700 where none is, the file created with mode 0600 and never through one that is there."""
    folder = os.path.join(root, "DeviceInfo")
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    fd = os.open(os.path.join(root, CONF), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text(*(given or make())))


def root_identity(root):
    """(uuid, auth key) the gateway on root takes: its device.conf's, else the built-in one."""
    path = os.path.join(root, CONF)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return BUILT_IN_UUID, BUILT_IN_AUTH_KEY
    except OSError as e:
        raise Unusable("%s: %s" % (path, e.strerror or e)) from None
    uuid, key = identity(data)
    # The double's device file holds one UUID:AUTHKEY a line.
    for name, v in (("UUID", uuid), ("AUTHKEY", key)):
        if not v or any(c.isspace() for c in v) or (name == "UUID" and ":" in v):
            raise Unusable("%s: its %s is not one the cloud double can take (no spaces%s)"
                           % (path, name, ", no ':'" if name == "UUID" else ""))
    return uuid, key


def given_identity(path):
    """(uuid, auth key) of the UUID:AUTHKEY line of a file; Unusable, without its values, when it
    holds none."""
    with open(path) as f:
        uuid, sep, key = f.readline().strip().partition(":")
    if not sep or not uuid or not key or any(c.isspace() for c in uuid + key):
        raise Unusable("%s: not UUID:AUTHKEY" % path)
    return uuid, key


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("root")
    p.add_argument("--make", action="store_true", help="write a new device.conf where the root has no factory data")
    p.add_argument("--device-file", help="write the root's UUID:AUTHKEY to this file (mode 0600)")
    p.add_argument("--given", metavar="FILE",
                   help="with --make: the identity to write, the UUID:AUTHKEY line of FILE (GW_CLOUD_DEVICE's)")
    args = p.parse_args(argv)
    try:
        if args.make and not any(os.path.lexists(os.path.join(args.root, f)) for f in (CONF, BIN)):
            write_conf(args.root, given_identity(args.given) if args.given else None)
        if args.device_file:
            control.write_private(args.device_file, "%s:%s\n" % root_identity(args.root))
    except Unusable as e:
        print("run: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("run: %s: %s" % (e.filename or args.root, e.strerror or e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
