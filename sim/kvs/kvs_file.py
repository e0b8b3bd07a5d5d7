#!/usr/bin/python3
"""Reads and writes the key-value store's files ("vexo_user.db", "vexo_enckey.db").

An independent implementation of the file format, used to check the gateway's store from
outside: it reads what the store writes and makes files (format versions 0, 1 and 2) for the
store to open. Reading replays the store's journal ("vexo_user.db_jnl") in memory first, as
the store does when it opens after a crash; the files are not changed.

  kvs_file.py read DIR [--key HEX]     prints {"version":..,"wr_count":..,"records":[..]}
  kvs_file.py write DIR < spec.json    writes the data file (and the key file) from a spec:
      {"version": 2, "key_hex": "00..", "keyfile": true, "wr_count": 0,
       "records": [{"key": "a", "value_hex": "..", "valid": 1}, ...]}

Values travel as hex. Exit status 0 on success, 1 on a damaged file, 2 on JSON that makes no store
or a folder or file it writes nothing into (a message on stderr, one line).
"""
import json
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files"))
import owner_saves  # noqa: E402

DATA_FILE = "vexo_user.db"
JNL_FILE = "vexo_user.db_jnl"
JNL_HEAD_LEN = 64
JNL_MAGIC_HEAD = 0x484A564B  # "KVJH"
JNL_MAGIC_REC = 0x524A564B   # "KVJR"
KEY_FILE = "vexo_enckey.db"
MAGIC = 0x55AA55AA
REC_MAX = 512
HD_LEN = 28
REC_LEN = 56
DATA_HD_SIZE = HD_LEN + REC_MAX * REC_LEN  # 28700
V0_DATA_HD_SIZE = 2048
HD_FMT = "<7I"        # crc32 version wr_count data_hd_size magic mag_rec_max mag_rec_cnt
REC_FMT = "<I36sIIHHI"  # valid key[36] size start datalen padding crc32
assert struct.calcsize(HD_FMT) == HD_LEN and struct.calcsize(REC_FMT) == REC_LEN


class Damaged(Exception):
    pass


def swap_key(b):
    """Exchanges the bytes of every pair, then the two 8-byte halves (its own inverse)."""
    p = bytearray(b)
    for i in range(0, 16, 2):
        p[i], p[i + 1] = p[i + 1], p[i]
    return bytes(p[8:] + p[:8])


def crc32(b):
    return zlib.crc32(b) & 0xFFFFFFFF


def header_crc(table_bytes, cnt):
    """CRC of the bytes from offset 4, length (cnt * 56 + 24) & 0xFFF8."""
    n = (cnt * REC_LEN + 24) & 0xFFF8
    return crc32(table_bytes[4:4 + n])


def ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def pad(b):
    n = 16 - len(b) % 16
    return b + bytes([n]) * n


def unpad(b):
    if not b or len(b) % 16:
        raise Damaged("cipher text not whole blocks")
    n = b[-1]
    if not 1 <= n <= 16 or b[-n:] != bytes([n]) * n:
        raise Damaged("bad padding")
    return b[:-n]


def read_key(folder):
    with open(os.path.join(folder, KEY_FILE), "rb") as f:
        raw = f.read()
    if len(raw) != 16:
        raise Damaged("key file is %d bytes" % len(raw))
    return swap_key(raw)


def replay_journal(folder, data):
    """The data file with the journal's whole records applied in order.

    Journal: a 64-byte head (u32 magic, u64 salt, u32 CRC-32 of the 12 bytes before it), then
    records: u32 magic, u32 seq (1, 2, ...), u64 salt, u32 length, u32 range count, ranges of
    (u32 offset, u32 length, bytes), u32 CRC-32 of the record before it. Replay stops at the
    first record that is torn, out of sequence or of another salt.
    """
    try:
        with open(os.path.join(folder, JNL_FILE), "rb") as f:
            jnl = f.read()
    except FileNotFoundError:
        return data
    if len(jnl) < JNL_HEAD_LEN:
        return data
    magic, salt, hcrc = struct.unpack_from("<IQI", jnl, 0)
    if magic != JNL_MAGIC_HEAD or crc32(jnl[:12]) != hcrc:
        return data
    out = bytearray(data)
    off, seq = JNL_HEAD_LEN, 1
    while off + 28 <= len(jnl):
        rmagic, rseq, rsalt, rlen, count = struct.unpack_from("<IIQII", jnl, off)
        if rmagic != JNL_MAGIC_REC or rseq != seq or rsalt != salt or rlen < 28 or off + rlen > len(jnl):
            break
        rec = jnl[off:off + rlen]
        if crc32(rec[:-4]) != struct.unpack_from("<I", rec, rlen - 4)[0]:
            break
        pos, writes = 24, []
        for _ in range(count):
            if pos + 8 > rlen - 4:
                break
            woff, wlen = struct.unpack_from("<II", rec, pos)
            pos += 8
            if pos + wlen > rlen - 4:
                break
            writes.append((woff, rec[pos:pos + wlen]))
            pos += wlen
        if len(writes) != count or pos != rlen - 4:
            break
        for woff, b in writes:
            if len(out) < woff + len(b):
                out.extend(bytes(woff + len(b) - len(out)))
            out[woff:woff + len(b)] = b
        off += rlen
        seq += 1
    return bytes(out)


def read_store(folder, key=None):
    with open(os.path.join(folder, DATA_FILE), "rb") as f:
        data = replay_journal(folder, f.read())
    if len(data) < HD_LEN:
        raise Damaged("shorter than a header")
    crc, version, wr_count, hd_size, magic, rec_max, cnt = struct.unpack_from(HD_FMT, data)
    if magic != MAGIC:
        raise Damaged("magic 0x%X" % magic)
    if version > 2:
        raise Damaged("version %d" % version)
    old = version == 0 or hd_size == V0_DATA_HD_SIZE
    table_len = V0_DATA_HD_SIZE if old else DATA_HD_SIZE
    if not old and (hd_size != DATA_HD_SIZE or rec_max != REC_MAX):
        raise Damaged("table size %d/%d" % (hd_size, rec_max))
    limit = (V0_DATA_HD_SIZE - HD_LEN) // REC_LEN if old else REC_MAX
    if cnt > limit or len(data) < table_len:
        raise Damaged("count %d, file %d bytes" % (cnt, len(data)))
    if not old and header_crc(data, cnt) != crc:
        raise Damaged("header crc")
    if version == 2 and key is None:
        key = read_key(folder)
    records = []
    for i in range(cnt):
        valid, rkey, size, start, datalen, _pad, rcrc = struct.unpack_from(
            REC_FMT, data, HD_LEN + i * REC_LEN)
        name = rkey.split(b"\0", 1)[0].decode("latin-1")
        rec = {"index": i, "key": name, "valid": valid, "size": size, "start": start,
               "datalen": datalen}
        if valid == 1:
            if start < table_len or datalen > size or start + datalen > len(data):
                raise Damaged("record %d out of bounds" % i)
            stored = data[start:start + datalen]
            if crc32(stored) != rcrc:
                raise Damaged("record %d crc" % i)
            value = unpad(ecb(key, stored, False)) if version == 2 else stored
            rec["value_hex"] = value.hex()
        records.append(rec)
    return {"version": version, "wr_count": wr_count, "data_hd_size": hd_size,
            "mag_rec_cnt": cnt, "records": records}


def build_store(spec):
    """The bytes of a data file of the given version from a spec (see the module text)."""
    version = spec.get("version", 2)
    key = bytes.fromhex(spec.get("key_hex", "00" * 16))
    old = version == 0
    table_len = V0_DATA_HD_SIZE if old else DATA_HD_SIZE
    table = bytearray(table_len)
    values = bytearray()
    recs = spec.get("records", [])
    start = table_len
    for i, r in enumerate(recs):
        plain = bytes.fromhex(r["value_hex"])
        stored = ecb(key, pad(plain), True) if version == 2 else plain
        size = (len(stored) & ~3) + 68
        slot = stored + bytes(size - len(stored))
        struct.pack_into(REC_FMT, table, HD_LEN + i * REC_LEN, r.get("valid", 1),
                         r["key"].encode()[:32], size, start, len(stored), 0, crc32(stored))
        values += slot
        start += size
    struct.pack_into(HD_FMT, table, 0, 0, version, spec.get("wr_count", 0), table_len, MAGIC,
                     REC_MAX, len(recs))
    struct.pack_into("<I", table, 0, header_crc(table, len(recs)))
    return bytes(table) + bytes(values)


def write_store(folder, spec):
    """The files a spec makes, in the folder looked at once and held (owner_saves.look_folder,
    missing folders made the owner's alone): each the owner's alone (0600, as the store makes its
    own), renamed into place, never written through a link or into another user's file or folder."""
    files = [(DATA_FILE, build_store(spec))]
    if spec.get("keyfile", True):
        files.append((KEY_FILE, swap_key(bytes.fromhex(spec.get("key_hex", "00" * 16)))))
    with owner_saves.look_folder(folder) as f:
        for name, data in files:
            f.write(name, data)


USAGE = "read DIR [--key HEX] | write DIR < spec.json"


def main(argv):
    if argv[1:] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    if len(argv) in (3, 5) and argv[1] == "read" and argv[3:4] in ([], ["--key"]):
        key = None
        if len(argv) == 5:
            try:
                key = bytes.fromhex(argv[4])
            except ValueError:
                print("kvs_file.py: %r is not a key in hex (kvs_file.py --help shows more)" % argv[4],
                      file=sys.stderr)
                return 2
        try:
            print(json.dumps(read_store(argv[2], key)))
        except (Damaged, OSError) as e:
            print("damaged: %s" % e, file=sys.stderr)
            return 1
        return 0
    if len(argv) == 3 and argv[1] == "write":
        try:
            write_store(argv[2], json.load(sys.stdin))
        except owner_saves.FolderError as e:
            print("kvs_file.py: %s" % e, file=sys.stderr)
            return 2
        except OSError as e:
            print("kvs_file.py: %s" % owner_saves.file_trouble(e), file=sys.stderr)
            return 2
        except (ValueError, KeyError, TypeError, AttributeError, IndexError, struct.error) as e:
            print("kvs_file.py: the JSON on standard input makes no store (%s: %s): kvs_file.py --help shows one"
                  % (type(e).__name__, e), file=sys.stderr)
            return 2
        return 0
    print("kvs_file.py: usage: kvs_file.py %s (kvs_file.py --help shows more)" % USAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
