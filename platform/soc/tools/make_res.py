#!/usr/bin/python3
"""Builds the board's resource files (/customer/res): bitmap fonts, status icons, prompt sounds, logo.

Usage: make_res.py OUTDIR. Fonts come from DejaVu Sans Mono where it is installed (else PIL's built-in
font); the GB2312 files hold boxes for the symbol rows only, as no CJK font is installed here.
"""
import os
import subprocess
import sys

from PIL import Image, ImageDraw, ImageFont

MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"


def glyph_bits(img, w, h):
    out = bytearray()
    px = img.load()
    for y in range(h):
        for xb in range((w + 7) // 8):
            b = 0
            for bit in range(8):
                x = xb * 8 + bit
                if x < w and px[x, y] > 127:
                    b |= 0x80 >> bit
            out.append(b)
    return bytes(out)


def ascii_font(w, h):
    try:
        font = ImageFont.truetype(MONO, int(h * 0.8))
    except OSError:
        font = ImageFont.load_default()
    data = bytearray()
    for code in range(256):
        img = Image.new("L", (w, h), 0)
        if 0x20 < code < 0x7F:
            d = ImageDraw.Draw(img)
            box = d.textbbox((0, 0), chr(code), font=font)
            x = (w - (box[2] - box[0])) // 2 - box[0]
            y = (h - int(h * 0.8)) // 2 - int(h * 0.05)
            d.text((x, y), chr(code), fill=255, font=font)
        data += glyph_bits(img, w, h)
    return bytes(data)


def hanzi_font(n):
    # Rows 0xA1..0xA9 (symbols) only: a hollow box per glyph; later rows are beyond the file's end.
    img = Image.new("L", (n, n), 0)
    ImageDraw.Draw(img).rectangle([1, 1, n - 2, n - 2], outline=255)
    g = glyph_bits(img, n, n)
    return g * (9 * 94)


def icon(path, size, kind):
    img = Image.new("RGB", (size, size), (255, 0, 0))  # pure red is shown transparent
    d = ImageDraw.Draw(img)
    s = size / 100.0
    white, dark = (255, 255, 255), (40, 40, 40)
    if kind == "LOCK":
        d.rectangle([20 * s, 45 * s, 80 * s, 92 * s], fill=white, outline=dark)
        d.arc([30 * s, 10 * s, 70 * s, 60 * s], 180, 360, fill=white, width=max(1, int(8 * s)))
        d.ellipse([45 * s, 60 * s, 55 * s, 70 * s], fill=dark)
    else:
        for x in range(15, 90, 15):
            d.rectangle([x * s, 20 * s, (x + 6) * s, 90 * s], fill=white)
        d.rectangle([10 * s, 35 * s, 90 * s, 42 * s], fill=white)
        d.rectangle([10 * s, 70 * s, 90 * s, 77 * s], fill=white)
    img.save(path, "BMP")


# At 16 kHz an AAC frame (1024 samples) lasts 64 ms, less than the 100 ms the player gives the
# audio output to take it; at 8 kHz (128 ms) the output would turn every other frame away.
def prompt(path, expr, secs):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc='%s':s=16000:d=%s" % (expr, secs), "-ar", "16000", "-ac", "1",
                    "-c:a", "aac", "-b:a", "32k", "-f", "adts", path], check=True)


def main():
    out = os.path.join(sys.argv[1], "customer", "res")
    os.makedirs(os.path.join(out, "font"), exist_ok=True)
    for (w, h) in [(8, 16), (16, 32), (24, 48), (32, 64)]:
        with open(os.path.join(out, "font", "ascii_%dx%d" % (w, h)), "wb") as f:
            f.write(ascii_font(w, h))
    for n in (16, 32, 48, 64):
        with open(os.path.join(out, "font", "hanzi_%dx%d" % (n, n)), "wb") as f:
            f.write(hanzi_font(n))
    for kind in ("LOCK", "GATE"):
        icon(os.path.join(out, kind + "_L.bmp"), 100, kind)
        icon(os.path.join(out, kind + "_S.bmp"), 50, kind)
    # Two-tone chime for the ring prompt, a short rising beep for the unlock prompt.
    prompt(os.path.join(out, "Ringbell.aac"),
           "0.4*sin(2*PI*(if(lt(mod(t,1),0.5),660,550))*t)", "2")
    prompt(os.path.join(out, "Unlock.aac"), "0.4*sin(2*PI*(800+400*t)*t)", "0.6")
    logo = Image.new("RGB", (640, 360), (30, 60, 110))
    ImageDraw.Draw(logo).rectangle([240, 110, 400, 250], outline=(255, 255, 255), width=6)
    logo.save(os.path.join(out, "logo.jpg"), "JPEG", quality=85)


if __name__ == "__main__":
    main()
