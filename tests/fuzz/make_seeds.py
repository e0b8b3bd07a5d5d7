#!/usr/bin/python3
"""Writes the fuzz targets' seed inputs (seeds/<target>/) and dictionaries (dicts/<target>.dict).

Each target starts from a few well-formed inputs of its format, so that the fuzzer begins deep
inside the parser instead of having to find its structure by chance. Run it again after a
format changes: python3 tests/fuzz/make_seeds.py
"""
import base64
import json
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "seeds")
DICTS = os.path.join(HERE, "dicts")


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
    "media_bmp": ([bmp(4, 3), bmp(8, 2, 8), bmp(3, 3, 32)], ["BM", "\\x28\\x00\\x00\\x00", "\\x18\\x00", "\\x20\\x00"]),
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
        with open(os.path.join(DICTS, target + ".dict"), "w") as f:
            for w in words:
                f.write('"%s"\n' % w.replace('"', '\\"') if not w.startswith("\\x") and "\\x" not in w
                        else '"%s"\n' % w)
    print("seeds for %d targets" % len(TARGETS))


if __name__ == "__main__":
    main()
