#!/usr/bin/python3
"""A unit's cloud identity, as the factory leaves it in the device root's DeviceInfo/device.conf
(section "Vexo", keys "UUID" and "AUTHKEY") or DeviceInfo/device.bin, and the double's device file
that names it.

  device_conf.py ROOT [--make | --activated | --reset] [--given FILE] [--device-file FILE] [--double DIR]

The gateway takes its identity as LoadCloudIdentity does: a device.conf it can open (a key missing
there takes the built-in value, on its own), else a device.bin it can read (two DES-CBC blocks of 64
bytes, under GW_DEVICE_BIN_KEY's key or the built-in one), else both built-in values: the fall-back
every unit without factory data shares, which anyone can read in the project. A unit is told apart
by its AUTHKEY, so one that signs with the built-in AUTHKEY is on that shared identity: a binding
token alone would activate it, and the double of scripts/run activates none such.

--make writes ROOT/DeviceInfo/device.conf, as a factory would, where the root has neither it nor a
DeviceInfo/device.bin: a random UUID ("vexo" and 16 hex digits) and AUTHKEY (32 letters and
digits) from the kernel's random source, in a file created with mode 0600 (its folder made 0700).
--given FILE makes it hold the UUID:AUTHKEY line of FILE instead (scripts/run's GW_CLOUD_DEVICE),
which is then also what the double is told.
--device-file FILE writes the identity the gateway will take, one UUID:AUTHKEY line, to FILE (mode
0600), for the double (scripts/run's R.run/double/device). --double DIR tells the running double
of DIR (its control port, once a process of this user is seen to listen there) that identity too.
Refused in one line (exit status 1), its values never said: a device.conf that is a link to nothing
(it is left as it is), one that cannot be read, an identity the double cannot take, and one on the
shared identity that is not --activated (the double would never activate it). One --activated on
the shared identity keeps it (the double is told it) and is said in one line, with the way to an
identity of its own: --reset, as scripts/run calls it when the gateway starts again not activated
(after a reset), refuses nothing. Factory data that would give the gateway the shared identity, or
one the double cannot be told, is kept aside, renamed beside itself and never removed
(DeviceInfo/device.conf.shared-identity or .unusable, .2 and on where a name is taken; 0600), the
device.conf first; a root then left without factory data gets a new device.conf (--given's identity
where named); both said in a line. What cannot be done is said in one line (exit status 1), and
the gateway starts with what the root holds.
"""
import errno
import json
import os
import re
import secrets
import stat
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import control  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files"))
import owner_saves  # noqa: E402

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
# device.bin: two blocks, each DES-CBC from the same IV, under an 8-byte key (a setting).
BIN_BLOCK = 64
BIN_IV = b"pbnkudvy"
BIN_KEY = bytes([0x5A, 0x31, 0x7C, 0x0E, 0x93, 0x4D, 0xB2, 0x68])
BIN_KEY_ENV = "GW_DEVICE_BIN_KEY"
CONF_MAX = 1 << 20  # a factory's file is a few lines
SPACE = b" \t\n\v\f\r"  # isspace() in the C locale
RESET = "a factory reset (scripts/board press key 3600)"
# What a reset under a running run keeps aside, never removed, beside itself: what gave the gateway
# the shared identity, and what gave it one the double cannot be told.
KEPT_SHARED = "shared-identity"
KEPT_UNUSABLE = "unusable"


class Unusable(Exception):
    """A root whose identity the double cannot take, in one line; what: the fault alone, in a few
    words ("its device.conf ...")."""

    def __init__(self, line, what=None):
        super().__init__(line)
        self.what = what or line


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


def pieces(data):
    """The pieces the gateway's line reader (fgets into 100 bytes) takes a file's bytes in: up to and
    with each "\\n" (the only line end: a lone "\\r" is a byte of the line), a longer line in pieces
    of 99 bytes, and the last line without one."""
    i = 0
    while i < len(data):
        nl = data.find(b"\n", i, i + PIECE)
        end = nl + 1 if nl >= 0 else min(i + PIECE, len(data))
        yield data[i:end]
        i = end


def config_value(data, section, key):
    """The value of key in [section] of a configuration file's bytes, as the gateway finds it
    (None where it finds none). Each piece is a C string: it ends at its first NUL."""
    header = b"[" + section.encode() + b"]"
    in_section = False
    for raw in pieces(data):
        line = raw.split(b"\0", 1)[0].lstrip(SPACE)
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
        if re.match(rb"[^=|^ \t]*", line).group() != key.encode():
            continue
        rest = line[eq + 1:]
        return (rest.strip(SPACE) or rest)[:VALUE_MAX]
    return None


def conf_identity(data):
    """(uuid, auth key, why) bytes the gateway takes from a device.conf's bytes (LoadCloudIdentity):
    each key missing takes the built-in value on its own, each value cut to the gateway's buffer.
    why: where the shared identity's AUTHKEY comes from, in words (None for a key of its own)."""
    uuid = config_value(data, SECTION, "UUID")
    key = config_value(data, SECTION, "AUTHKEY")
    why = None
    if key is None or _cut(key, AUTH_KEY_MAX) == BUILT_IN_AUTH_KEY.encode():
        why = "its device.conf %s" % ("has no AUTHKEY" if key is None else "holds the built-in AUTHKEY")
    uuid = BUILT_IN_UUID.encode() if uuid is None else _cut(uuid, UUID_MAX)
    key = BUILT_IN_AUTH_KEY.encode() if key is None else _cut(key, AUTH_KEY_MAX)
    return uuid, key, why


def bin_key(env=os.environ):
    """The 8-byte key the gateway deciphers device.bin with: GW_DEVICE_BIN_KEY's 16 hex digits,
    each pair read as strtoul(..., 16) reads it whole, else the built-in key."""
    given = env.get(BIN_KEY_ENV, "").encode(errors="surrogateescape")
    if len(given) != 16:
        return BIN_KEY
    key = bytearray()
    for i in range(0, 16, 2):
        m = re.fullmatch(rb"[ \t\n\v\f\r]?([+-]?)([0-9a-fA-F]+)", given[i:i + 2])
        if not m:
            return BIN_KEY
        key.append((-1 if m.group(1) == b"-" else 1) * int(m.group(2), 16) & 0xFF)
    return bytes(key)


def read_file(path, limit):
    """Up to limit + 1 bytes of a file; OSError for anything but a file (a FIFO would hold the
    reader for ever, a device file never end)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a file", path)
        return f.read(limit + 1)


def read_bin(path, env=os.environ):
    """(uuid, auth key) bytes of a device.bin as the gateway reads it; None, and why, where the
    gateway reads none and takes the built-in identity instead."""
    try:
        raw = read_file(path, 2 * BIN_BLOCK)[:2 * BIN_BLOCK]
    except OSError as e:
        return None, "cannot be read (%s)" % (e.strerror or e)
    if len(raw) != 2 * BIN_BLOCK:
        return None, "has %d bytes, not %d" % (len(raw), 2 * BIN_BLOCK)
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    values = []
    for block, n in ((raw[:BIN_BLOCK], UUID_MAX), (raw[BIN_BLOCK:], AUTH_KEY_MAX)):
        # TripleDES with one 8-byte key is DES.
        d = Cipher(algorithms.TripleDES(bin_key(env)), modes.CBC(BIN_IV)).decryptor()
        values.append((d.update(block) + d.finalize()).split(b"\0", 1)[0][:n])
    return tuple(values), None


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


def dangling(root):
    """Unusable for a device.conf that is a link to nothing: the gateway would pass it by (for a
    device.bin or the shared identity), and it may be the unit's own on a card not in yet."""
    path = os.path.join(root, CONF)
    if os.path.islink(path) and not os.path.exists(path):
        to = os.readlink(path)
        raise Unusable("refused: %s is a link to %s, which is not there (the gateway would pass it by); put the "
                       "unit's device.conf there, or remove the link" % (path, to),
                       "its device.conf is a link to %s, which is not there" % to)


def _usable(path, uuid, key, how=""):
    """(uuid, key) as text the double's device file can hold; Unusable, without the values, else."""
    for name, v in (("UUID", uuid), ("AUTHKEY", key)):
        try:
            v = v.decode()
        except UnicodeDecodeError:
            v = ""
        if not v or any(c.isspace() or not c.isprintable() for c in v) or (name == "UUID" and ":" in v):
            raise Unusable("%s: its %s%s is not one the cloud double can take (printable, no spaces%s)"
                           % (path, name, how, ", no ':'" if name == "UUID" else ""),
                           "its %s's %s%s is not one the cloud double can take"
                           % (os.path.basename(path), name, how))
    return uuid.decode(), key.decode()


def root_identity(root, env=os.environ):
    """(uuid, auth key, why) the gateway on root takes: its device.conf's, else its device.bin's,
    else the built-in one. why: where the shared identity's AUTHKEY comes from, in words (None for an
    identity of its own)."""
    dangling(root)
    conf, bin_path = os.path.join(root, CONF), os.path.join(root, BIN)
    try:
        data = read_file(conf, CONF_MAX)
    except FileNotFoundError:
        data = None
    except OSError as e:
        raise Unusable("%s: %s" % (conf, e.strerror or e),
                       "its device.conf cannot be read (%s)" % (e.strerror or e)) from None
    if data is not None and len(data) > CONF_MAX:
        raise Unusable("%s: larger than %d bytes, not a device.conf" % (conf, CONF_MAX),
                       "its device.conf is larger than %d bytes" % CONF_MAX)
    if data is not None:
        uuid, key, why = conf_identity(data)
        return _usable(conf, uuid, key) + (why,)
    if os.path.lexists(bin_path):
        values, unread = read_bin(bin_path, env)
        if values:
            how = ", deciphered with %s," % ("%s's key" % BIN_KEY_ENV if bin_key(env) != BIN_KEY
                                             else "the built-in key (%s names another)" % BIN_KEY_ENV)
            uuid, key = _usable(bin_path, *values, how=how)
            return uuid, key, "its device.bin holds the built-in AUTHKEY" if key == BUILT_IN_AUTH_KEY else None
        return BUILT_IN_UUID, BUILT_IN_AUTH_KEY, "its device.bin %s" % unread
    return BUILT_IN_UUID, BUILT_IN_AUTH_KEY, "no factory data"


def shared(root, why, activated):
    """The one line for a root on the shared identity: said for an activated one, which keeps it,
    a refusal for one that is not (the double would not activate it)."""
    conf, bin_path = os.path.join(root, CONF), os.path.join(root, BIN)
    if os.path.lexists(conf):
        fix, kept = "give %s the unit's own AUTHKEY" % conf, conf
    elif os.path.lexists(bin_path):
        fix, kept = "put the unit's device.bin in %s" % os.path.dirname(bin_path), bin_path
    else:
        fix, kept = "%s gives it one of its own; provision it again then" % RESET, None
    if kept and activated:
        fix += (", or make %s under this run: it keeps that file aside (%s) and gives the root an identity of its "
                "own; provision it again then" % (RESET, os.path.basename(kept) + "." + KEPT_SHARED))
    elif kept:
        fix += ", or move it aside: the run then gives the root an identity of its own"
    if activated:
        return ("run: the gateway on %s is activated with the shared identity (%s: it signs with the built-in "
                "AUTHKEY, which anyone here can read); it keeps working, but the double activates nothing with it "
                "again: %s" % (root, why, fix))
    raise Unusable("refused: the gateway on %s would take the shared identity (%s: it signs with the built-in "
                   "AUTHKEY, which anyone here can read), which the double activates for no unit; %s" % (root, why, fix))


def keep_aside(path, suffix):
    """Renames path, whatever it is (a file, a link, a FIFO), beside itself as path.SUFFIX (.SUFFIX.2,
    ... where that is taken), never onto a name that is there; a file of the owner's is left 0600.
    The name it has now."""
    for n in range(1, 100):
        kept = "%s.%s%s" % (path, suffix, ".%d" % n if n > 1 else "")
        try:
            os.link(path, kept, follow_symlinks=False)
        except FileExistsError:
            continue
        except PermissionError:  # a folder is never linked: renamed where no name is
            if os.path.lexists(kept):
                continue
            os.rename(path, kept)
        else:
            os.unlink(path)
        st = os.lstat(kept)
        if stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid() and st.st_mode & 0o777 != 0o600:
            os.chmod(kept, 0o600)
        return kept
    raise OSError(errno.EEXIST, "no free name beside it to keep it aside", path)


def after_reset(root, kept, given=None, env=os.environ):
    """The identity the gateway on root takes after a reset under a running run (not activated any
    more), once the root has one the double activates: factory data that would give the gateway the
    shared identity, or one the double cannot be told, is kept aside (keep_aside), the device.conf
    first (the gateway reads a device.bin only where it opens no device.conf); a root left without
    factory data gets a new device.conf (given's identity, else a new one). (uuid, auth key, made);
    kept gets (path, its name now, why) of each file kept aside, also when an OSError or Unusable
    then says what could not be done."""
    while True:
        try:
            uuid, key, why = root_identity(root, env)
            if why is None:
                return uuid, key, False
            why, suffix = "%s: the shared identity" % why, KEPT_SHARED
        except Unusable as e:
            why, suffix = e.what, KEPT_UNUSABLE
        entry = next((p for p in (os.path.join(root, f) for f in (CONF, BIN)) if os.path.lexists(p)), None)
        if entry is None:
            break
        kept.append((entry, keep_aside(entry, suffix), why))
    write_conf(root, given)
    return root_identity(root, env)[:2] + (True,)


def given_identity(path):
    """(uuid, auth key) of the UUID:AUTHKEY line of a file; Unusable, without its values, when it
    holds none, or the shared identity's AUTHKEY."""
    with open(path) as f:
        uuid, sep, key = f.readline().strip().partition(":")
    if not sep or not uuid or not key or any(c.isspace() or not c.isprintable() for c in uuid + key):
        raise Unusable("%s: not UUID:AUTHKEY" % path)
    if key == BUILT_IN_AUTH_KEY:
        raise Unusable("refused: GW_CLOUD_DEVICE (%s) names the built-in AUTHKEY, which anyone here can read and "
                       "the double activates for no unit; name one of the unit's own" % path)
    return uuid, key


def tell_double(folder, uuid, key):
    """Tells the running double of folder (its double.json) a device it knows from now on; an
    OSError or ValueError says why it could not. Its secret goes only to a socket of this user's
    (control.Client): another may hold the port of a double that ended."""
    with open(os.path.join(folder, "double.json")) as f:
        info = json.load(f)
    control.Client(info).post("/device", {"uuid": uuid, "auth_key": key}, timeout=20)


def say_kept(root, kept, then="the gateway starts again"):
    """The one line for what a reset kept aside, where it did."""
    if kept:
        print("run: after the reset %s; kept aside in %s, not removed: %s" % (
            then, os.path.join(root, "DeviceInfo"), "; ".join(
                "%s as %s (%s)" % (os.path.basename(path), os.path.basename(now), why) for path, now, why in kept)),
            file=sys.stderr, flush=True)


def main(argv):
    import command_line  # the tools' one parser, in sim/cloud
    p = command_line.Parser(description=__doc__)
    p.add_argument("root")
    p.add_argument("--make", action="store_true", help="write a new device.conf where the root has no factory data")
    p.add_argument("--activated", action="store_true",
                   help="the root's gateway is activated: one on the shared identity keeps it (said once)")
    p.add_argument("--reset", action="store_true",
                   help="the gateway starts again under a running run, not activated (after a reset): factory data "
                        "the double activates nothing with is kept aside and the root gets an identity of its own")
    p.add_argument("--device-file", help="write the identity the gateway takes to this file (mode 0600)")
    p.add_argument("--given", metavar="FILE",
                   help="the identity named instead, the UUID:AUTHKEY line of FILE (GW_CLOUD_DEVICE's): what the "
                        "double is told, and what a device.conf made holds")
    p.add_argument("--double", metavar="DIR", help="tell the running double of DIR the identity too")
    args = p.parse_args(argv)
    made, kept = False, []
    try:
        given = given_identity(args.given) if args.given else None
        if args.reset:
            uuid, key, made = after_reset(args.root, kept, given)
        else:
            dangling(args.root)
            if args.make and not any(os.path.lexists(os.path.join(args.root, f)) for f in (CONF, BIN)):
                write_conf(args.root, given)
                made = True
            if given:
                # The double is told the one named; the gateway still signs with the root's.
                try:
                    why = root_identity(args.root)[2]
                except Unusable:
                    why = None
            else:
                uuid, key, why = root_identity(args.root)
            if why:
                print(shared(args.root, why, args.activated), file=sys.stderr)
        if given:
            uuid, key = given
        if args.device_file and not given:
            owner_saves.write_private(args.device_file, "%s:%s\n" % (uuid, key))
    except (Unusable, OSError) as e:
        if isinstance(e, OSError):
            e = "%s: %s" % (e.filename or args.root, e.strerror or e)
        if args.reset:
            # The run goes on: the gateway starts with what the root holds.
            say_kept(args.root, kept)
            e = ("the gateway on %s starts again as it is, which the double may activate nothing with: %s"
                 % (args.root, str(e).replace("refused: ", "", 1)))
        print("run: %s" % e, file=sys.stderr)
        return 1
    say_kept(args.root, kept, "the root gets an identity the double activates")
    told = ""
    if args.double:
        try:
            tell_double(args.double, uuid, key)
            told = "; the double knows it"
        except (OSError, ValueError, KeyError) as e:
            print("run: the cloud double was not told the root's identity (%s); scripts/double, started again, "
                  "reads it from %s" % (e, args.device_file or args.given), file=sys.stderr)
    if made:
        print("run: the root's identity, as a factory gives one: UUID %s, in %s (mode 0600)%s"
              % (uuid, os.path.join(args.root, CONF), told), flush=True)
    elif kept:
        print("run: the root's identity, its device.bin's: UUID %s%s" % (uuid, told), flush=True)
    return 0

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
