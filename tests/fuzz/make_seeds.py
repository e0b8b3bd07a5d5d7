#!/usr/bin/python3
"""Writes the fuzz targets' seed inputs (seeds/<target>/) and dictionaries (dicts/<target>.dict).

Each target starts from a few well-formed inputs of its format, so that the fuzzer begins deep
inside the parser instead of having to find its structure by chance. Run it again after a
format changes: python3 tests/fuzz/make_seeds.py
"""
import base64
import hashlib
import json
import os
import shutil
import struct
import sys
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "seeds")
DICTS = os.path.join(HERE, "dicts")
# The phone's own writers of the LAN, provisioning and transfer records (written from the wire
# formats, apart from the gateway's code), with their default keys.
sys.path.insert(0, os.path.join(HERE, "..", "..", "sim", "phone"))
for setting in ("GW_LAN_KEY_SEED", "GW_LAN_DISC_KEY_SEED", "GW_LAN_AP_KEY_SEED"):
    os.environ.pop(setting, None)
import lan_frame  # noqa: E402
import p2p_transfer  # noqa: E402
import smart_air  # noqa: E402


def be16(v):
    return struct.pack(">H", v)


def be32(v):
    return struct.pack(">I", v)


def le32(v):
    return struct.pack("<I", v)


def js(o):
    return json.dumps(o, separators=(",", ":")).encode()


def mqtt_len(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def mqtt_publish(topic, payload, qos=1, msg_id=7):
    var = be16(len(topic)) + topic + (be16(msg_id) if qos else b"")
    body = var + payload
    return bytes([0x30 | (qos << 1)]) + mqtt_len(len(body)) + body


def stun(msg_type, attrs, cookie=True):
    body = b""
    for t, v in attrs:
        body += be16(t) + be16(len(v)) + v + b"\0" * ((4 - len(v) % 4) % 4)
    tid = bytes(range(12))
    return be16(msg_type) + be16(len(body)) + (be32(0x2112A442) if cookie else b"\0\0\0\0") + tid + body


def xor_addr(ip, port):
    a = bytes(int(x) for x in ip.split("."))
    cookie = be32(0x2112A442)
    return b"\0\x01" + be16(port ^ 0x2112) + bytes(x ^ y for x, y in zip(a, cookie))


def rtp(pt, seq, ts, ssrc, payload, marker=False, ext=None):
    b0 = 0x80 | (0x10 if ext else 0)
    hdr = bytes([b0, (0x80 if marker else 0) | pt]) + be16(seq) + be32(ts) + be32(ssrc)
    if ext:
        hdr += be16(0xBEDE) + be16(len(ext) // 4) + ext
    return hdr + payload


def rtcp_nack(sender, media, pid, blp):
    body = be32(sender) + be32(media) + be16(pid) + be16(blp)
    return bytes([0x81, 205]) + be16(len(body) // 4) + body


def rtcp_sr(ssrc):
    body = be32(ssrc) + be32(0xE0000000) + be32(0) + be32(90000) + be32(10) + be32(1000)
    return bytes([0x80, 200]) + be16(len(body) // 4) + body


def kcp_seg(conv, cmd, sn, una, data=b"", frg=0, wnd=32, ts=100):
    return struct.pack("<IBBHIII I", conv, cmd, frg, wnd, ts, sn, una, len(data)) + data


def bmp(w, h, bpp=24):
    row = ((w * bpp + 31) // 32) * 4
    pixels = bytes((x * 7 + y * 3) & 0xFF for y in range(h) for x in range(row))
    palette = b"".join(bytes([i, i, i, 0]) for i in range(256)) if bpp == 8 else b""
    off = 14 + 40 + len(palette)
    head = b"BM" + le32(off + len(pixels)) + le32(0) + le32(off)
    info = le32(40) + le32(w) + le32(h) + struct.pack("<HH", 1, bpp) + le32(0) + le32(len(pixels)) + le32(2835) * 2
    info += le32(256 if bpp == 8 else 0) + le32(0)
    return head + info + palette + pixels


def adts(payload, sr_index=11, channels=1):
    n = len(payload) + 7
    h = bytearray(7)
    h[0] = 0xFF
    h[1] = 0xF1
    h[2] = (1 << 6) | (sr_index << 2) | (channels >> 2)
    h[3] = ((channels & 3) << 6) | (n >> 11)
    h[4] = (n >> 3) & 0xFF
    h[5] = ((n & 7) << 5) | 0x1F
    h[6] = 0xFC
    return bytes(h) + payload


def intercom(code, door=0x10):
    f = bytearray([0x02, code] + [0x10] * 7 + [door, 0, 0x03])
    f[10] = sum(f[1:10]) & 0xFF
    return bytes(f)


def tlv(t, v):
    return be16(t) + be16(len(v)) + v


SDP_OFFER = (
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=msid-semantic: WMS s\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendrecv\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef012345\r\na=fingerprint:sha-256 AA:BB:CC\r\n"
    "a=setup:actpass\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=ssrc:1111 cname:x\r\na=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\na=ssrc-group:FID 2222 3333\r\n"
    "a=ssrc:2222 cname:x\r\na=ssrc:3333 cname:x\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:2\r\na=sctp-port:5000\r\n")

SCHEDULE = {"timers": [
    {"time": "07:30", "loops": 0, "date": "20240315", "dps": {"1": True}, "id": "t1"},
    {"time": "23:59", "loops": 127, "dps": {"101": "open", "2": 5}, "id": "t2"},
    {"time": "00:00", "loops": 1, "dps": {}, "id": 3}]}

P2P_SDP = ("v=0\r\na=group:BUNDLE vexo0\r\nm=application 9 vexo 6001\r\na=mid:vexo0\r\n"
           "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
           "a=aes-key:00112233445566778899aabbccddeeff\r\n"
           "a=candidate:1 1 udp 2130706431 198.18.0.2 5000 typ host\r\n")


def signal(mtype, session, msg):
    return js({"header": {"from": "phone1", "to": "dev", "sub_dev_id": "", "sessionid": session,
                          "moto_id": "", "type": mtype, "trace_id": "t1"}, "msg": msg})


STORE_CFG = {"ak": "AKID", "sk": "secret", "token": "tok", "expiration": "2026-12-13T12:00:00Z",
             "bucket": "b1", "endpoint": "store.example", "region": "r1", "provider": "s3", "msgType": 1,
             "pathConfig": {"detect": "/d1/detect", "log": "/d1/log", "mediaStor": "/d1/media"}}

def cbc(key, iv, plain):
    """AES-128-CBC with PKCS#7 padding, with a fixed IV so that the seeds stay the same."""
    p = padding.PKCS7(128).padder()
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(p.update(plain) + p.finalize()) + e.finalize()


def le64(v):
    return struct.pack("<Q", v)


def mac(text):
    return bytes(int(x, 16) for x in text.split(":"))


def dot11_data(da, sa, bssid, payload_len, to_ds=True, seq=5):
    """An 802.11 data frame as the sniffer gets it (radio header removed)."""
    if to_ds:
        head = b"\x08\x01\x00\x00" + mac(bssid) + mac(sa) + mac(da)
    else:
        head = b"\x08\x02\x00\x00" + mac(da) + mac(bssid) + mac(sa)
    return head + struct.pack("<H", seq << 4) + b"\xaa" * payload_len


def beacon(ssid, channel, bssid="02:aa:bb:cc:dd:06"):
    head = b"\x80\x00\x00\x00" + b"\xff" * 6 + mac(bssid) + mac(bssid) + b"\x10\x00"
    fixed = bytes(8) + struct.pack("<HH", 100, 0x0401)
    return head + fixed + bytes([0, len(ssid)]) + ssid + b"\x01\x04\x82\x84\x8b\x96" + bytes([3, 1, channel])


def mimo_record(rssi, window, length, channel):
    return b"\xff" + struct.pack("<b3xiHBB", rssi, window, length, channel, 0)


def length_pairs(values, direction=0):
    """The frame lengths of the broadcast decoders as the netcfg_decoders target reads them: a
    pair of bytes per frame, 60 + a 10-bit value, the direction in bit 2."""
    return b"".join(bytes([(v >> 8) & 3 | direction << 2, v & 0xFF]) for v in values)


def ez_triples(entries):
    """EZ multicast entries (b1, b2, b3) as the netcfg_decoders target reads them."""
    return b"".join(bytes(e) for e in entries)


def sniffed(frames):
    """The sniffer_frames target's input: each frame behind its length byte."""
    return b"".join(bytes([len(f)]) + f for f in frames)


def slice_record(ftype, payload, ts, pts):
    return struct.pack("<II", ftype, len(payload)) + le64(ts) + le64(pts) + payload


def avcc(nals, size=4):
    return b"".join(len(n).to_bytes(size, "big") + n for n in nals)


SPS = b"\x67\x42\xc0\x1f\xda\x01\x40\x16\xec\x04\x40\0\0\3\0\x40\0\0\x0f\x23\xc6\x0c\x92"
PPS = b"\x68\xce\x3c\x80"
IDR = b"\x65\x88\x84\x00\x33\xff"
P_SLICE = b"\x41\x9a\x02\x04\x00"
SEI = b"\x06\x05\x01\x80"

# The lan_frames target opens payloads with this key; the rtc_datagram target's session has this one.
LAN_FUZZ_KEY = bytes(range(1, 17))
SESSION_KEY = bytes(range(16))
IV = bytes(range(0x40, 0x50))


def kcp_piece(conv, cmd, sn, piece, una=0, frg=0):
    """A KCP segment of a P2P session carrying IV + AES-CBC(piece) under the session key."""
    data = IV + cbc(SESSION_KEY, IV, piece) if piece is not None else b""
    return kcp_seg(conv, cmd, sn, una, data, frg=frg)


def info_file(version, event_type, codec):
    """The SD event's ".info" as the gateway writes it (formatted: one member a line, tabs)."""
    return ('{\n\t"version":\t%d,\n\t"eventType":\t%d,\n\t"codec":\t%d\n}' % (version, event_type, codec)).encode()


SCAN = (b"wlan0     Scan completed :\n"
        b"          Cell 01 - Address: 02:5A:D2:C8:C2:8E\n"
        b"                    Channel:6\n"
        b"                    Frequency:2.437 GHz (Channel 6)\n"
        b"                    Quality=70/70  Signal level=-40 dBm  \n"
        b"                    Encryption key:off\n"
        b'                    ESSID:"home"\n'
        b"                    Mode:Master\n"
        b"          Cell 02 - Address: 02:11:22:33:44:0B\n"
        b"                    Channel:11\n"
        b"                    Frequency:2.462 GHz (Channel 11)\n"
        b"                    Quality=35/70  Signal level=-70 dBm  \n"
        b"                    Encryption key:on\n"
        b'                    ESSID:"caf\\xC3\\xA9 \\x22net\\x22"\n'
        b"                    Mode:Master\n"
        b"                    IE: IEEE 802.11i/WPA2 Version 1\n\n")
CHANNELS = (b"wlan0     14 channels in total; available frequencies :\n"
            b"          Channel 01 : 2.412 GHz\n          Channel 06 : 2.437 GHz\n"
            b"          Current Frequency:2.437 GHz (Channel 6)\n\n")
IWCONFIG = (b'wlan0     IEEE 802.11bgn  ESSID:"home"  Nickname:"<WIFI>"\n'
            b"          Mode:Managed  Frequency:2.437 GHz  Access Point: 02:5A:D2:C8:C2:8E   \n"
            b"          Link Quality=100/100  Signal level=-45 dBm  Noise level=0 dBm\n\n")
IFCONFIG = (b"wlan0     Link encap:Ethernet  HWaddr 02:4E:EF:53:E6:45  \n"
            b"          inet addr:198.18.1.20  Bcast:198.18.1.255  Mask:255.255.255.0\n"
            b"          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n\n")
IP_ADDR = (b"wlan0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
           b"        inet 198.18.1.20  netmask 255.255.255.0  broadcast 198.18.1.255\n"
           b"        ether 02:4e:ef:53:e6:45  txqueuelen 1000  (Ethernet)\n")
ROUTE = (b"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
         b"wlan0\t00000000\t010112C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         b"wlan0\t000112C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n")
WPA_STATUS = b"bssid=02:5a:d2:c8:c2:8e\nssid=home\nid=0\nmode=station\nwpa_state=COMPLETED\naddress=02:00:00:5a:00:01\n"
LSUSB = (b"Bus 001 Device 001: ID 1d6b:0002 USB 2.0 root hub\n"
         b"Bus 001 Device 002: ID 0bda:8065 802.11n WLAN Adapter\n")
MOUNTS = (b"rootfs / rootfs rw 0 0\nproc /proc proc rw,relatime 0 0\n"
          b"/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime,fmask=0022,dmask=0022,codepage=437,"
          b"iocharset=iso8859-1,shortname=mixed,errors=remount-ro 0 0\n")

AK_GUIDE, AK_MAGIC, AK_PREFIX, AK_SEQS = smart_air.airkiss_values("home", "secret-pass-1", 0x5A)
PL_GUIDE, PL_HEAD, PL_SEQS = smart_air.plen_values("home", "secret-pass-1", "AYdoorbell1234")
EZ_HEAD, EZ_ITEMS = smart_air.ez_entries("home", "secret-pass-1", "AYdoorbell1234")


def flat(groups):
    return [v for g in groups for v in g]


TARGETS = {
    "base64_decode": ([b"aGVsbG8gd29ybGQ=", b"/w==", b"AAECAwQFBgcICQoLDA0ODw==", b"YWJj\nZGVm"],
                      ["=", "==", "+", "/", "A", "Zg=="]),
    "camera_protocols": ([js({"protocol": "EchoShow", "url": "rtsp://cam/1"}),
                          js({"action": "store", "storeMode": "event"}), js({"action": "ai", "mode": "video"}),
                          js({"action": "start", "duration": 30, "ext": {"a": 1, "b": "x"}}),
                          js({"type": "ac_doorbell", "data": {"event": "accept"}}),
                          js({"action": "add", "faceIds": [3, 4]}), js({"sdp": "v=0"}),
                          js({"msg": {"mode": "m1"}}),
                          js({"reqType": "wifiConnect", "tId": "t1",
                              "data": {"devId": "d1", "ssid": "home", "pwd": "cGF3", "iv": "0102"}}),
                          js({"reqType": "wifiList", "tId": "t2", "data": {"devId": "d1"}})],
                         ["\"protocol\"", "\"url\"", "\"action\"", "\"storeMode\"", "\"mode\"", "\"duration\"",
                          "\"ext\"", "\"type\"", "\"data\"", "\"event\"", "\"faceIds\"", "\"sdp\"", "\"msg\"",
                          "EchoShow", "ChromeCast", "abort", "store", "event", "alltime", "pause", "aiAbort",
                          "start", "ac_doorbell", "accept", "add", "delete", "update", "\"reqType\"", "\"tId\"",
                          "\"devId\"", "\"ssid\"", "\"pwd\"", "\"iv\"", "wifiConnect", "wifiList", "wifiInfo"]),
    "cloud_storage_orders": ([js({"needUpdate": True, "encryptKey": "Kq3vX8mZt1Lw9Rb2"}),
                              js({"needUpdate": False, "mode": "alltime"}),
                              js({"action": "store", "storeMode": "event"}), js({"action": "abort"}),
                              js({"action": "record", "duration": 1800, "ext": {"sourceId": "x"}}),
                              js({"action": "pic_v", "duration": 60, "ext": "x" * 40})],
                             ["\"needUpdate\"", "\"encryptKey\"", "\"mode\"", "\"action\"", "\"storeMode\"",
                              "\"duration\"", "\"ext\"", "\"alltime\"", "\"event\"", "\"store\"", "\"abort\"",
                              "\"record\"", "\"pic\"", "\"pic_v\"", "1800", "1801", "-1", "true", "false"]),
    "cloud_reply": ([js({"result": {"success": True, "t": 1700000000, "result": {"uuid": "u1", "devId": "d1"}}}),
                     js({"success": False, "errorCode": "SING_VALIDATE_FALED", "errorMsg": "sign", "t": 1}),
                     js({"result": "cGxhaW4=", "t": 1700000000, "sign": "0123456789abcdef"}),
                     js({"success": True, "t": 1700000000, "result": [1, 2, {"a": None}]}),
                     # A time of 1E700 once made an undefined conversion.
                     b'{"result":"","t":1E700,"sign":"0123456789abcdef"}'],
                    ["\"result\"", "\"success\"", "\"t\"", "\"sign\"", "\"errorCode\"", "\"errorMsg\"",
                     "\"uuid\"", "\"devId\"", "\"et\"", "\"v\"", "true", "false", "null", "{", "}", "[", "]"]),
    "dp_command": ([js({"1": True}), js({"2": 55, "3": "abc"}), js({"4": "b", "5": "AAEC", "6": 3}),
                    js({"dps": {"1": False, "2": 101}, "devId": "gw1", "cid": "c1", "t": 1}),
                    js({"data": {"dps": {"3": "toolongtext"}}, "devId": "gw1"}),
                    js({"dps": {"2": "x", "4": "c", "6": -1}, "ctype": 1, "cid": ""}),
                    # A bitmap outside 32 bits once made an undefined conversion.
                    js({"dps": {"6": -1}}), js({"dps": {"6": 4294967296}})],
                   ["\"dps\"", "\"devId\"", "\"cid\"", "\"ctype\"", "\"t\"", "\"data\"", "\"1\"", "\"2\"", "\"3\"",
                    "\"4\"", "\"5\"", "\"6\"", "\"7\"", "true", "false", "null", "\"a\"", "\"b\"", "100", "-1"]),
    "envelope": ([b"2.2" + be32(0) + be32(1) + be32(2) + bytes(16),
                  b"3.3" + be32(0) + be32(5) + be32(0) + bytes(32),
                  b"2.1" + b"0123456789abcdef" + base64.b64encode(bytes(16)),
                  b"3.1" + b"fedcba9876543210" + base64.b64encode(bytes(32)),
                  js({"protocol": 5, "t": 1700000000, "data": {"dps": {"1": True}}})],
                 ["2.2", "3.3", "2.1", "3.1", "{", "}", "\"protocol\"", "\"data\"", "\"t\""]),
    "h264_frames": ([b"\0\0\0\1\x67\x42\xc0\x1f\xda\x01\x40\x16\xec\x04\x40\0\0\3\0\x40\0\0\x0f\x23\xc6\x0c\x92"
                     b"\0\0\0\1\x68\xce\x3c\x80\0\0\0\1\x65\x88\x84\x00\x33\xff",
                     b"\0\0\1\x41\x9a\x02\x04\x00\0\0\1\x41\x9a\x04"],
                    ["\\x00\\x00\\x00\\x01", "\\x00\\x00\\x01", "\\x67", "\\x68", "\\x65", "\\x41", "\\x06"]),
    "http_date": ([b"Sun, 06 Nov 1994 08:49:37 GMT", b"Thu, 01 Jan 1970 00:00:00 GMT",
                   b"Tue, 29 Feb 2028 23:59:59 GMT"],
                  ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Jan", "Feb", "Dec", "GMT", ", ", ":"]),
    "http_reply": ([b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
                    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1a\r\n"
                    b"abcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
                    b"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1/\r\nConnection: close\r\n\r\n",
                    b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"],
                   ["HTTP/1.1", "HTTP/1.0", "\\x0d\\x0a", "Content-Length: ", "Transfer-Encoding: chunked",
                    "Connection: close", "Location: ", "200", "0\\x0d\\x0a\\x0d\\x0a", ": "]),
    "intercom_frames": ([b"\x03" + intercom(0x15) + intercom(0x18), b"\x0b" + intercom(0x1D) + intercom(0x19, 0x11),
                         b"\x00" + intercom(0x10) + b"\x02\x02" + intercom(0x20),
                         # A building-configuration frame with floor byte 225 once overflowed the
                         # door address.
                         base64.b64decode("AAM7AoACP/EQEBAQEBAQoAMCMIAwEBAQEBAQoAM=")],
                        ["\\x02", "\\x03", "\\x10", "\\x11", "\\x15", "\\x18", "\\x19", "\\x1d"]),
    "kcp_input": ([kcp_seg(7, 81, 0, 0, b"hello"), kcp_seg(7, 82, 0, 0) + b"\xff\xfe" + kcp_seg(7, 81, 1, 0, b"x"),
                   kcp_seg(7, 83, 0, 0) + b"\xff\xfe" + kcp_seg(7, 84, 0, 0),
                   kcp_seg(7, 81, 0, 0, b"ab", frg=1) + b"\xff\xfe" + kcp_seg(7, 81, 1, 0, b"cd", frg=0)],
                  ["\\x07\\x00\\x00\\x00", "\\x51", "\\x52", "\\x53", "\\x54", "\\xff\\xfe", "\\xee"]),
    "kvs_open": ([b"\x01\x00", b"\x01\x01\x00\x05\x00\x00\x10\xff", b"\x02\x02\x00\x00\x08abcdefgh\x00\x01\x04wxyz",
                  b"\x06\x01KVJR\x01\x00\x00\x00", b"\x00\x02" + bytes(64)],
                 ["\\xaa\\x55\\xaa\\x55", "\\x02\\x00\\x00\\x00", "\\x01\\x00\\x00\\x00", "KVJR", "KVJH",
                  "\\x1c\\x70\\x00\\x00", "\\x00\\x08\\x00\\x00", "\\x00\\x02\\x00\\x00"]),
    "media_adts": ([adts(bytes(range(40))) + adts(bytes(20), 4, 2), adts(b"\x21\x00\x49\x90\x02\x19\x00\x23\x80")],
                   ["\\xff\\xf1", "\\xff\\xf9", "\\xfc"]),
    # The first byte picks the surface's pixel format, the BMP file follows.
    "media_bmp": ([b"\x00" + bmp(4, 3), b"\x07" + bmp(8, 2, 8), b"\x08" + bmp(3, 3, 32), b"\x03" + bmp(5, 4)],
                  ["BM", "\\x28\\x00\\x00\\x00", "\\x18\\x00", "\\x20\\x00"]),
    "media_osd_text": ([b"12-05-2024 08:00:09", "门口 Door 1".encode(), "开锁 ①②".encode(), b"\xa1\xa1 \xb0\xa1"],
                       ["-", ":", " ", "\\xe4\\xb8\\x80", "\\xe2\\x91\\xa0", "\\xa1\\xa1"]),
    "mqtt_packet": ([mqtt_publish(b"smart/device/in/d1", b"2.2" + bytes(20)),
                     mqtt_publish(b"t", b"payload", qos=0), bytes([0x40, 2]) + be16(7), bytes([0x90, 3]) + be16(1) + b"\x01",
                     bytes([0x20, 2, 0, 0])],
                    ["\\x30", "\\x32", "\\x40", "\\x90", "\\x20", "smart/device/in/", "\\xff\\xff\\xff\\x7f"]),
    "notify_config": ([js(STORE_CFG), js(dict(STORE_CFG, provider="azure")),
                       js(dict(STORE_CFG, provider="oss", token="t" * 300)),
                       js({"errorCode": "ORDER_EXPIRED"}), js({"errorCode": "REMOTE_API_RUN_UNKNOW_FAILED"})],
                      ["\"ak\"", "\"sk\"", "\"token\"", "\"expiration\"", "\"bucket\"", "\"endpoint\"",
                       "\"region\"", "\"provider\"", "\"msgType\"", "\"pathConfig\"", "\"detect\"",
                       "\"log\"", "\"mediaStor\"", "\"errorCode\"", "s3", "azure", "oss"]),
    "p2p_address": ([b"127.0.0.1", b"[::1]:3478", b"64:ff9b::c000:201",
                     b"a=candidate:1 1 udp 2130706431 198.18.0.5 50000 typ host",
                     b"a=candidate:2 1 UDP 1694498815 198.18.1.9 3478 typ srflx",
                     b"a=candidate:3 1 udp 16777215 [2001:db8::1] 40000 typ relay",
                     js([{"urls": "stun:198.18.0.1:3478"}, {"urls": "turn:198.18.0.1:3478?transport=tcp",
                                                            "username": "u", "credential": "p"},
                         {"urls": ["nat:198.18.0.2:3478", "turn:[2001:db8::2]:3478"]}])],
                    ["a=candidate:", " 1 udp ", " typ host", " typ srflx", " typ relay", "stun:", "turn:", "nat:",
                     "?transport=", "tcp", "TCP", "\"urls\"", "\"username\"", "\"credential\"", "[", "]", "::"]),
    "relay_tlv": ([b"\x01" + js({"statuscode": 200, "authorization": "signature=" + "a" * 64 + ",random=r1"}),
                   b"\x03" + js({"method": "complete", "statuscode": 200}),
                   b"\x01" + js({"statuscode": 1000}),
                   tlv(0xF600, tlv(7, b"datagram")), tlv(0xF400, tlv(1, be16(1)) + tlv(2, bytes(16)) + tlv(7, bytes(32))),
                   tlv(0xF500, b"")],
                  ["\\xf4\\x00", "\\xf5\\x00", "\\xf6\\x00", "\\x00\\x01", "\\x00\\x07", "\\x00\\x08",
                   "\"statuscode\"", "\"authorization\"", "\"method\"", "\"complete\"", "signature=", ",random=",
                   "200", "400", "1000", "1001"]),
    "rtc_signaling": ([signal("offer", "s1", {"sdp": P2P_SDP, "token": [{"urls": "stun:127.0.0.1:9"}]}),
                       signal("offer", "s2", {"sdp": SDP_OFFER, "mode": "webrtc", "auth": "QUJD",
                                              "token": [{"urls": "stun:127.0.0.1:9"},
                                                        {"urls": "turn:127.0.0.1:9", "username": "u",
                                                         "credential": "p"}]}),
                       signal("candidate", "s1", {"candidate": "a=candidate:2 1 udp 1694498815 198.18.0.3 "
                                                               "6000 typ srflx\r\n"}),
                       signal("candidate", "s1", {"candidate": ""}), signal("answer", "s1", {"sdp": P2P_SDP}),
                       signal("disconnect", "s1", {"close_reason": 4})],
                      ["\"header\"", "\"msg\"", "\"from\"", "\"to\"", "\"sessionid\"", "\"type\"",
                       "\"moto_id\"", "\"trace_id\"", "\"sdp\"", "\"token\"", "\"urls\"", "\"mode\"",
                       "\"auth\"", "\"candidate\"", "\"close_reason\"", "offer", "answer", "candidate",
                       "disconnect", "webrtc", "stun:", "turn:", "a=aes-key:", "a=ice-ufrag:", "a=ice-pwd:",
                       "a=candidate:", "a=group:BUNDLE ", "m=application 9 vexo 6001", "typ host", "typ relay"]),
    "rtp_rtcp": ([rtp(96, 1, 3000, 0x1234, b"\x7c\x85" + bytes(30), True),
                  rtp(0, 65535, 160, 0x99, bytes(160), ext=b"\x10\xff\x00\x00"),
                  rtcp_nack(1, 2, 100, 0x8001), rtcp_sr(5) + rtcp_nack(5, 6, 7, 0)],
                 ["\\x80", "\\x90", "\\xc8", "\\xc9", "\\xcd", "\\xce", "\\xbe\\xde"]),
    "schedule": ([js(SCHEDULE), js(SCHEDULE["timers"][0]), js(SCHEDULE["timers"][1]),
                  js({"timers": [{"time": "12:00", "loops": 0, "date": "20241231", "dps": [1, "x"]}]})],
                 ["\"timers\"", "\"time\"", "\"loops\"", "\"date\"", "\"dps\"", "\"id\"", "\"00:00\"", "\"23:59\"",
                  "\"20240101\"", "127", "0", "true", "{", "}", "[", "]"]),
    "sdp_parse": ([SDP_OFFER.encode(), b"v=0\r\nm=audio 9 RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\n"],
                  ["\\x0d\\x0a", "m=audio ", "m=video ", "m=application ", "a=rtpmap:", "a=fmtp:", "apt=", "a=ssrc:",
                   "a=ssrc-group:FID ", "a=candidate:", "a=ice-ufrag:", "a=ice-pwd:", "a=fingerprint:sha-256 ",
                   "a=setup:", "a=mid:", "a=msid-semantic: WMS", " UDP/TLS/RTP/SAVPF ", "PCMU/8000", "H264/90000",
                   "rtx/90000", "profile-level-id=42e01f", "packetization-mode=1", " cname:"]),
    "stun_decode": ([stun(0x0001, [(0x0006, b"abcd:efgh"), (0x0024, be32(0x6E0001FF)), (0x8029, bytes(8)),
                                   (0x0008, bytes(20)), (0x8028, be32(0))]),
                     stun(0x0101, [(0x0020, xor_addr("198.18.0.5", 5000))]),
                     stun(0x0103, [(0x0016, xor_addr("198.18.0.7", 49152)), (0x000D, be32(600))]),
                     stun(0x0113, [(0x0009, be32(0x0401) + b"Unauthorized"), (0x0014, b"realm"),
                                   (0x0015, b"nonce123")])],
                    ["\\x21\\x12\\xa4\\x42", "\\x00\\x01", "\\x01\\x01", "\\x01\\x13", "\\x00\\x03", "\\x00\\x06",
                     "\\x00\\x08", "\\x00\\x09", "\\x00\\x14", "\\x00\\x15", "\\x00\\x16", "\\x00\\x20", "\\x80\\x28",
                     "\\x80\\x29", "\\x00\\x24"]),
    "ss_info": ([info_file(1, 0, 2), info_file(1, 1, 4), info_file(1, 3, 2),
                 b'{"version":2,"eventType":4294967295,"codec":4}', b'{"eventType":"1","codec":-1}',
                 b'{"version":1.5,"eventType":1e3,"codec":null}', b'["version", 1]'],
                ["\"version\"", "\"eventType\"", "\"codec\"", ":", ",", "{", "}", "\\x09", "4294967296", "-1"]),
    # A data point command as the cloud sends it, its "dps" alone, and the ids of a query.
    "dp_handlers": ([js({"134": True, "106": "2"}), js({"dps": {"150": True, "151": "0"}, "devId": "gw1"}),
                     js({"dps": {"136": "Door 1", "109": "Front"}}), js({"dps": {"145": 30, "147": 5}}),
                     js({"148": True}), js({"190": "9", "199": "3", "239": "1"}), js([101, 106, 110, 150]),
                     js({"dps": {"117": 1000001, "119": "8", "178": "x" * 300}})],
                    ["\"dps\"", "\"devId\"", "\"101\"", "\"106\"", "\"110\"", "\"134\"", "\"136\"",
                     "\"145\"", "\"148\"", "\"150\"", "\"151\"", "\"190\"", "\"232\"", "true", "false",
                     "\"0\"", "\"1\"", "\"2\""]),
    # Whole datagrams (the first pass), then a type byte and the payload the second pass frames.
    "lan_ap_datagram": ([lan_frame.phone_frame(1, lan_frame.AP_PLAIN,
                                               js({"ssid": "office", "passwd": "secret-pass-1", "token": "AYdoorbell1234"})),
                         lan_frame.phone_frame(2, lan_frame.AP_ENC, lan_frame.encrypt(
                             lan_frame.key("ap"), js({"ssid": "home", "token": "AYdoorbell1234"}))),
                         b"\x00" + js({"ssid": "home", "passwd": "secret-pass-1", "token": "AYdoorbell1234"}),
                         b"\x01" + lan_frame.encrypt(lan_frame.key("ap"),
                                                     js({"ssid": "o" * 33, "passwd": "p", "token": "t"})),
                         b"\x00" + js({"ssid": "home", "token": 5})],
                        ["\"ssid\"", "\"passwd\"", "\"token\"", "\\x00\\x00\\x55\\xaa", "\\x00\\x00\\xaa\\x55"]),
    # A phone's stream: frames one after another, with noise between, payloads under the target's key.
    "lan_frames": ([lan_frame.phone_frame(1, lan_frame.CONTROL, lan_frame.encrypt(LAN_FUZZ_KEY, js({"dps": {"148": True}}))),
                    lan_frame.phone_frame(2, lan_frame.HEART_BEAT) + lan_frame.phone_frame(3, lan_frame.QUERY,
                        lan_frame.encrypt(LAN_FUZZ_KEY, js({"devId": "d1", "gwId": "d1"}))),
                    b"noise" + lan_frame.phone_frame(4, lan_frame.QUERY_DP, lan_frame.encrypt(LAN_FUZZ_KEY, b"{}"))
                    + lan_frame.phone_frame(5, lan_frame.CONTROL_NEW, b"3.3" + bytes(12))[:30],
                    lan_frame.phone_frame(6, lan_frame.BIND, lan_frame.encrypt(LAN_FUZZ_KEY, b"no closing brace"))],
                   ["\\x00\\x00\\x55\\xaa", "\\x00\\x00\\xaa\\x55", "\\x00\\x00\\x00\\x07", "\\x00\\x00\\x00\\x09"]),
    # Key, IV, then the cipher text of a padded plain text (and one whose padding is wrong).
    "media_decrypt": ([LAN_FUZZ_KEY + IV + cbc(LAN_FUZZ_KEY, IV, b"a door bell picture"),
                       SESSION_KEY + IV + cbc(SESSION_KEY, IV, bytes(32)),
                       SESSION_KEY + IV + cbc(SESSION_KEY, IV, b"")[:16],
                       LAN_FUZZ_KEY + IV + Cipher(algorithms.AES(LAN_FUZZ_KEY), modes.CBC(IV)).encryptor().update(
                           b"0123456789abcde\x05")], []),
    # AirKiss and packet-length rounds (a frame length a pair of bytes), EZ rounds (an entry a triple).
    "netcfg_decoders": ([length_pairs(flat([AK_GUIDE] * 4 + [AK_MAGIC] * 2 + [AK_PREFIX] * 2 + AK_SEQS * 2)),
                         length_pairs(flat([PL_GUIDE] * 4 + [PL_HEAD] * 3 + PL_SEQS * 2), 1),
                         ez_triples(EZ_HEAD * 4 + flat(EZ_ITEMS) * 2),
                         length_pairs(flat([AK_GUIDE] * 2 + [AK_MAGIC])) + length_pairs(flat(PL_SEQS[:2]), 1)], []),
    # Sizes, threshold and modes of the picture helpers: small square and oblong pictures.
    "qrcode_img": ([bytes([64, 64, 32, 32, 0, 10, 0, 0x80, 0x40, 0, 8, 8]),
                    bytes([100, 60, 50, 30, 1, 40, 1, 0xFF, 0x10, 1, 20, 12]),
                    bytes([33, 17, 90, 45, 2, 59, 2, 0x00, 0x90, 0, 129, 5]),
                    bytes([8, 8, 16, 16, 0, 0, 1, 0x7F, 0x7F, 1, 0, 0])], []),
    # KCP segments of the session's channels, each piece IV + AES-CBC under the session key.
    "rtc_datagram": ([kcp_piece(0, 81, 0, b"hello"),
                      kcp_piece(1, 81, 0, b"ab", frg=1) + kcp_piece(1, 81, 1, b"cd"),
                      kcp_piece(0, 82, 0, None) + kcp_piece(1, 83, 0, None) + kcp_piece(0, 84, 0, None),
                      kcp_piece(2, 81, 0, struct.pack(">HH", 1, 12) + b'{"type":"x"}'),
                      kcp_piece(0, 81, 5, b"later") + kcp_piece(0, 81, 4, b"first")],
                     ["\\x00\\x00\\x00\\x00\\x51", "\\x01\\x00\\x00\\x00\\x51", "\\x52", "\\x53", "\\x54"]),
    # A piece size byte, then signaling frames: {type 1, length, text, padding}, other types skipped.
    "rtc_relay_frames": ([b"\x03" + struct.pack(">HH", 1, 14) + b'{"a":"offer"}\n' + b"\0\0",
                          b"\x00" + struct.pack(">HH", 2, 4) + b"skip" + struct.pack(">HH", 1, 2) + b"{}\0\0",
                          b"\x60" + struct.pack(">HH", 1, 300) + b"x" * 300,
                          b"\x10" + struct.pack(">HH", 7, 20000) + b"y" * 64], []),
    # A date (year, month, day, offset bytes) and a name of the card's layout.
    "sd_day_list_name": ([bytes([64, 12, 13, 128]) + b"120000_120130.mp4", bytes([64, 12, 13, 132]) + b"20241213",
                          bytes([65, 2, 29, 100]) + b"080910.BMP", bytes([60, 1, 1, 128]) + b"235959_000010.mp4",
                          bytes([64, 6, 30, 140]) + b"101010.mp4", bytes([64, 12, 31, 128]) + b"000000_000159.MP4"],
                         ["_", ".mp4", ".BMP", ".jpg", "20241213", "235959"]),
    "sd_mount_table": ([MOUNTS, MOUNTS.replace(b"vfat rw", b"vfat ro"), MOUNTS + MOUNTS.replace(b"mmcblk0p1", b"sda1"),
                        b"/dev/mmcblk0p1 /mnt/sdcard ext4 rw 0 0\n/dev/mmcblk1 /mnt/sdcard vfat rw,sync 0 0"],
                       ["/mnt/sdcard", "/dev/mmcblk", "vfat", " rw", " ro,", "\\x0a", " 0 0"]),
    # The length size (the first byte mod 5), then NAL units behind their lengths.
    "sd_sample_annexb": ([b"\x04" + avcc([SPS, PPS, IDR]), b"\x04" + avcc([SEI, P_SLICE]),
                          b"\x02" + avcc([P_SLICE], 2), b"\x01" + avcc([IDR], 1), b"\x04" + avcc([SPS])[:9]], []),
    # Records of a slice: an I frame, audio, a P frame.
    "slice_record": ([slice_record(1, b"\0\0\0\1" + SPS + b"\0\0\0\1" + IDR, 1765627200000, 0)
                      + slice_record(3, bytes(160), 1765627200020, 20000)
                      + slice_record(0, b"\0\0\0\1" + P_SLICE, 1765627200040, 40000),
                      slice_record(3, b"", 0, 0), slice_record(1, b"x" * 40, 1, 2)[:30]], []),
    # Beacons, the provisioning phone's broadcasts and multicasts both ways, MIMO records.
    "sniffer_frames": ([sniffed([beacon(b"home", 6), dot11_data("ff:ff:ff:ff:ff:ff", smart_air.PHONE, smart_air.BSSID, 40),
                                 dot11_data("01:00:5e:78:5a:51", smart_air.PHONE, smart_air.BSSID, 1, to_ds=False)]),
                        sniffed([mimo_record(-40, 1, 120, 6), beacon(b"", 1), beacon(b"x" * 32, 11)]),
                        sniffed([dot11_data("ff:ff:ff:ff:ff:ff", smart_air.PHONE, smart_air.BSSID, 100, False, 4095)])],
                       ["\\x80\\x00", "\\x08\\x01", "\\x08\\x02", "\\xff\\xff\\xff\\xff\\xff\\xff", "\\x01\\x00\\x5e"]),
    # A read size byte, then requests (header and payload) as the phone sends them.
    "transfer_command": ([b"\x07" + p2p_transfer.command(1, 0, (1, 2), 1) + p2p_transfer.command(5, 1, (), 2),
                          b"\x3f" + p2p_transfer.command(10, 0, tuple(range(59)), 3),
                          b"\x00" + p2p_transfer.command(3, 2, tuple(range(70)), 4) + p2p_transfer.command(4, 0, (9,), 5)],
                         ["\\x78\\x56\\x34\\x12"]),
    # The login record: the right password and key, a wrong one, another user.
    "transfer_login": ([p2p_transfer.login("ad0a1b2c", "0123456789abcdef"), p2p_transfer.login("ad000000", "0123456789abcdef"),
                        p2p_transfer.login("ad0a1b2c", "0123456789abcdef", "guest"),
                        p2p_transfer.login("ad0a1b2c", "0123456789abcdef")[:60]], []),
    # Talk-back frames one after another, each behind its 32-byte header.
    "transfer_speaker_head": ([p2p_transfer.speaker_frame(1, bytes(320), 40) + p2p_transfer.speaker_frame(1, bytes(160), 80),
                               p2p_transfer.speaker_frame(2, b"\xff" * 64, 0, codec=132, rate=1, bits=0, channels=1),
                               p2p_transfer.speaker_frame(3, b"", 0, codec=137, rate=3)], []),
    "wifi_scan": ([SCAN, CHANNELS, SCAN.replace(b"Quality=70/70", b"Quality=0/0"), b"wlan0     No scan results\n\n"],
                  [" - Address: ", "Quality=", "(Channel ", "ESSID:\\x22", "\\x5cx", "\\x0a"]),
    "wifi_status": ([WPA_STATUS, IWCONFIG, IWCONFIG.replace(b"Managed", b"Master"), IFCONFIG, IP_ADDR, ROUTE, LSUSB,
                     IWCONFIG.replace(b"Managed", b"Monitor") + ROUTE.replace(b"wlan0", b"eth0")],
                    ["wpa_state=", "Mode:", "Quality=", "ESSID:", "inet addr:", "Mask:", "inet ", "netmask ",
                     "wlan0\\x09", "\\x0a", "8065"]),
}


def main():
    for target, (seeds, words) in TARGETS.items():
        folder = os.path.join(SEEDS, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for i, s in enumerate(seeds):
            with open(os.path.join(folder, "seed_%02d" % i), "wb") as f:
                f.write(s)
        os.makedirs(DICTS, exist_ok=True)
        if not words:  # a binary format whose seeds say enough
            continue
        with open(os.path.join(DICTS, target + ".dict"), "w") as f:
            for w in words:
                f.write('"%s"\n' % w.replace('"', '\\"') if not w.startswith("\\x") and "\\x" not in w
                        else '"%s"\n' % w)
    print("seeds for %d targets" % len(TARGETS))


if __name__ == "__main__":
    main()
