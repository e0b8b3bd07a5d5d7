"""Frames of the intercom bus as door stations and handsets speak them (12 bytes each)."""

START, END, OFFSET = 0x02, 0x03, 0x10


def checksum(frame):
    return (sum(frame[1:10]) & 0xFF) | 0x80


def talk(order, val1=0, val2=0, target=0, source=1):
    """A talk order (code below 32) from the unit `source` to the unit `target`."""
    f = [START, order + OFFSET, val1 + OFFSET, val2 + OFFSET, OFFSET, OFFSET, OFFSET,
         (target & 0x0F) + OFFSET, OFFSET, (source & 0x0F) + OFFSET, 0, END]
    f[10] = checksum(f)
    return bytes(f)


def base240(n):
    digits = []
    for _ in range(4):
        digits.append(n % 240)
        n //= 240
    return digits


def coded(order, first, second):
    """A coded order (code 32 and above) with two room addresses."""
    f = [START, order + OFFSET] + [d + OFFSET for d in base240(first)] + \
        [d + OFFSET for d in base240(second)] + [0, END]
    f[10] = checksum(f)
    return bytes(f)


def config(mode, value):
    """The configuration form (not checksummed) that pulses the gateway's unlock relay."""
    hi, lo = (value >> 8) & 0xFF, value & 0xFF
    return bytes([START, 0x01, mode, hi, lo, (mode + hi + lo) & 0xFF, 0x55,
                  0x10, 0x10, 0x10, 0x10, END])


class Gatherer:
    """Splits a byte stream into 12-byte frames between start and end bytes."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        frames = []
        for b in data:
            if b == START:
                self.buf = bytearray()
            self.buf.append(b)
            if b == END:
                if len(self.buf) == 12 and self.buf[0] == START:
                    frames.append(bytes(self.buf))
                self.buf = bytearray()
            if len(self.buf) > 12:
                self.buf = bytearray()
        return frames


def describe(frame):
    if len(frame) != 12:
        return "?"
    code = frame[1] - OFFSET
    ok = checksum(frame) == frame[10]
    if frame[1] == 0x01:
        return "config mode=%#x value=%d" % (frame[2], (frame[3] << 8) | frame[4])
    if code >= 32:
        d = [b - OFFSET for b in frame[2:10]]
        x = ((d[3] * 240 + d[2]) * 240 + d[1]) * 240 + d[0]
        y = ((d[7] * 240 + d[6]) * 240 + d[5]) * 240 + d[4]
        return "coded %d %d %d%s" % (code, x, y, "" if ok else " BAD-CHECKSUM")
    return "talk %d val1=%d val2=%d target=%d source=%d%s" % (
        code, frame[2] - OFFSET, frame[3] - OFFSET, (frame[7] - OFFSET) & 0x0F,
        (frame[9] - OFFSET) & 0x0F, "" if ok else " BAD-CHECKSUM")
