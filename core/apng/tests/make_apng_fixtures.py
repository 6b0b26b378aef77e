#!/usr/bin/python3
"""Writes the animated PNG fixture table into a folder: every colour type (palette with tRNS
alphas 0, 128 and 255, grey with a key), both blend operations, the three disposals (also on the
first frame), sub-rectangles, an interlaced animation, identical consecutive frames, a delay
denominator of 0, play counts 0 and 3, a hidden default image, one frame and 16-bit frames.

Usage: make_apng_fixtures.py FOLDER
Only the standard library is used; every file is built chunk by chunk here.
"""
import struct
import sys
import zlib
from pathlib import Path

W, H = 24, 16


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def filtered(rows, bpp, filter_type):
    """Rows of samples (bytes) as filtered scanlines; filter_type 0 None, 1 Sub, 2 Up, 4 Paeth."""
    out = bytearray()
    prev = None
    for row in rows:
        line = bytearray()
        for i, v in enumerate(row):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i] if prev is not None else 0
            c = prev[i - bpp] if prev is not None and i >= bpp else 0
            if filter_type == 1:
                pred = a
            elif filter_type == 2:
                pred = b
            elif filter_type == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            else:
                pred = 0
            line.append((v - pred) & 0xFF)
        out.append(filter_type)
        out += line
        prev = row
    return bytes(out)


def pack_rows(pixels, w, h, depth, channels):
    """pixels: h rows of w tuples of samples; packs them at the bit depth."""
    rows = []
    for y in range(h):
        if depth == 16:
            row = b"".join(struct.pack(">" + "H" * channels, *px) for px in pixels[y])
        elif depth == 8:
            row = bytes(s for px in pixels[y] for s in px)
        else:
            bits, acc, n = bytearray(), 0, 0
            for px in pixels[y]:
                acc = (acc << depth) | px[0]
                n += depth
                if n == 8:
                    bits.append(acc)
                    acc, n = 0, 0
            if n:
                bits.append(acc << (8 - n))
            row = bytes(bits)
        rows.append(row)
    return rows


def image_data(pixels, w, h, depth, channels, interlace, filter_type):
    bpp = max(1, depth * channels // 8)
    if not interlace:
        return zlib.compress(filtered(pack_rows(pixels, w, h, depth, channels), bpp, filter_type), 9)
    raw = b""
    for x0, y0, dx, dy in ADAM7:
        sub = [[pixels[y][x] for x in range(x0, w, dx)] for y in range(y0, h, dy)]
        sw = len(sub[0]) if sub else 0
        if sw == 0 or not sub:
            continue
        raw += filtered(pack_rows(sub, sw, len(sub), depth, channels), bpp, filter_type)
    return zlib.compress(raw, 9)


class Apng:
    """Frames: dicts with pixels (full rectangle rows), x, y, w, h, delay (num, den), dispose, blend."""

    def __init__(self, colour_type, depth=8, interlace=0, plays=0, plte=None, trns=None):
        self.colour_type, self.depth, self.interlace, self.plays = colour_type, depth, interlace, plays
        self.plte, self.trns = plte, trns
        self.channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
        self.default = None  # pixels of a hidden default image
        self.frames = []

    def frame(self, pixels, x=0, y=0, delay=(1, 10), dispose=0, blend=0, filter_type=0):
        self.frames.append(dict(pixels=pixels, x=x, y=y, w=len(pixels[0]), h=len(pixels), delay=delay,
                                dispose=dispose, blend=blend, filter_type=filter_type))
        return self

    def bytes(self, animated=True):
        out = b"\x89PNG\r\n\x1a\n"
        out += chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, self.depth, self.colour_type, 0, 0, self.interlace))
        if animated:
            out += chunk(b"acTL", struct.pack(">II", len(self.frames), self.plays))
        if self.plte:
            out += chunk(b"PLTE", bytes(self.plte))
        if self.trns:
            out += chunk(b"tRNS", bytes(self.trns))
        seq = 0
        if self.default is not None:
            out += chunk(b"IDAT", image_data(self.default, W, H, self.depth, self.channels, self.interlace, 0))
        for i, f in enumerate(self.frames):
            if animated:
                out += chunk(b"fcTL", struct.pack(">IIIIIHHBB", seq, f["w"], f["h"], f["x"], f["y"], f["delay"][0],
                                                  f["delay"][1], f["dispose"], f["blend"]))
                seq += 1
            data = image_data(f["pixels"], f["w"], f["h"], self.depth, self.channels, self.interlace,
                              f["filter_type"])
            if i == 0 and self.default is None:
                # Two IDAT chunks, as encoders that split their data write them.
                half = len(data) // 2
                out += chunk(b"IDAT", data[:half]) + chunk(b"IDAT", data[half:])
            else:
                out += chunk(b"fdAT", struct.pack(">I", seq) + data)
                seq += 1
        return out + chunk(b"IEND", b"")


def rect(w, h, fn):
    return [[fn(x, y) for x in range(w)] for y in range(h)]


def rgba(seed):
    return lambda x, y: ((x * 10 + seed * 40) & 255, (y * 15 + seed * 7) & 255, (x * y + seed * 3) & 255,
                         255 if (x + y + seed) % 5 else (0 if seed % 2 else 128))


def opaque_rgba(seed):
    return lambda x, y: ((x * 10 + seed * 40) & 255, (y * 15 + seed * 7) & 255, ((x ^ y) * 9 + seed) & 255, 255)


def fixtures():
    f = {}
    # RGBA with every dispose and blend, sub-rectangles and dispose 2 / blend 1 on the first frame.
    a = Apng(6, plays=0)
    a.frame(rect(W, H, rgba(0)), dispose=2, blend=1, filter_type=1)
    a.frame(rect(10, 6, rgba(1)), x=3, y=2, dispose=1, blend=1, filter_type=4)
    a.frame(rect(8, 9, rgba(2)), x=12, y=5, dispose=2, blend=0)
    a.frame(rect(16, 10, opaque_rgba(3)), x=6, y=6, dispose=0, blend=1, filter_type=2)
    a.frame(rect(W, H, rgba(4)), dispose=1, blend=0)
    f["rgba_dispose_blend.png"] = a.bytes()
    # RGB, opaque, dispose 1 on the first frame, plays 3.
    a = Apng(2, plays=3)
    a.frame([[p[:3] for p in row] for row in rect(W, H, opaque_rgba(0))], dispose=1)
    a.frame([[p[:3] for p in row] for row in rect(7, 7, opaque_rgba(5))], x=2, y=3, blend=1)
    a.frame([[p[:3] for p in row] for row in rect(W, H, opaque_rgba(9))])
    f["rgb_plays3.png"] = a.bytes()
    # RGB with a key: keyed pixels are transparent.
    key = (10, 20, 30)
    a = Apng(2, trns=struct.pack(">HHH", *key))
    a.frame(rect(W, H, lambda x, y: key if (x + y) % 4 == 0 else (x * 9, y * 9, 77)))
    a.frame(rect(12, 8, lambda x, y: key if x % 3 == 0 else (200, x * 9, y * 9)), x=4, y=4, blend=1, dispose=1)
    a.frame(rect(W, H, lambda x, y: (x * 9, y * 9, 78)), blend=0)
    f["rgb_key.png"] = a.bytes()
    # Grey and grey with a key.
    a = Apng(0)
    a.frame(rect(W, H, lambda x, y: ((x * 11 + y * 3) & 255,)))
    a.frame(rect(W, H, lambda x, y: ((x * 5 + y * 13) & 255,)), dispose=2)
    a.frame(rect(9, 9, lambda x, y: ((x * 29) & 255,)), x=1, y=1)
    f["grey.png"] = a.bytes()
    a = Apng(0, trns=struct.pack(">H", 7))
    a.frame(rect(W, H, lambda x, y: (7 if x < 4 else (x * 11) & 255,)))
    a.frame(rect(10, 10, lambda x, y: (7 if y % 2 else 200,)), x=5, y=3, blend=1, dispose=1)
    a.frame(rect(W, H, lambda x, y: ((y * 11) & 255,)))
    f["grey_key.png"] = a.bytes()
    # Grey at 4 bits.
    a = Apng(0, depth=4)
    a.frame(rect(W, H, lambda x, y: ((x + y) % 16,)))
    a.frame(rect(W, H, lambda x, y: ((x * y) % 16,)))
    f["grey4.png"] = a.bytes()
    # Grey + alpha.
    a = Apng(4)
    a.frame(rect(W, H, lambda x, y: ((x * 10) & 255, (y * 16) & 255)))
    a.frame(rect(11, 5, lambda x, y: (99, 255 if x % 2 else 0)), x=2, y=8, blend=1)
    a.frame(rect(W, H, lambda x, y: ((y * 10) & 255, 255)), dispose=1)
    a.frame(rect(W, H, lambda x, y: ((x * 3) & 255, 200)))
    f["grey_alpha.png"] = a.bytes()
    # Palette with tRNS alphas 0, 128, 255 (entry 1 half transparent), blend over and dispose 2.
    plte = [0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 40, 80, 120]
    trns = [0, 128, 255, 255]
    a = Apng(3, plte=plte, trns=trns)
    a.frame(rect(W, H, lambda x, y: ((x // 3 + y // 4) % 6,)))
    a.frame(rect(8, 8, lambda x, y: ((x + y) % 3,)), x=4, y=4, blend=1, dispose=2)
    a.frame(rect(12, 6, lambda x, y: (1 if x % 2 else 4,)), x=10, y=2, blend=1, dispose=1)
    a.frame(rect(W, H, lambda x, y: ((x + 2 * y) % 6,)), blend=1)
    f["palette_trns.png"] = a.bytes()
    # Palette at 2 bits, opaque.
    a = Apng(3, depth=2, plte=[255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9])
    a.frame(rect(W, H, lambda x, y: ((x ^ y) % 4,)))
    a.frame(rect(W, H, lambda x, y: ((x + y) % 4,)))
    f["palette2.png"] = a.bytes()
    # Interlaced RGBA with sub-rectangles.
    a = Apng(6, interlace=1)
    a.frame(rect(W, H, opaque_rgba(1)))
    a.frame(rect(13, 11, rgba(3)), x=9, y=4, blend=1)
    a.frame(rect(1, 1, opaque_rgba(7)), x=23, y=15)
    f["interlaced.png"] = a.bytes()
    # Identical consecutive frames (also one delay with denominator 0).
    a = Apng(6)
    a.frame(rect(W, H, opaque_rgba(2)), delay=(1, 10))
    a.frame(rect(W, H, opaque_rgba(2)), delay=(1, 20))
    a.frame(rect(W, H, opaque_rgba(2)), delay=(3, 0))
    a.frame(rect(W, H, opaque_rgba(4)), delay=(7, 0))
    a.frame(rect(W, H, opaque_rgba(4)), delay=(2, 100))
    a.frame(rect(W, H, opaque_rgba(2)), delay=(1, 10))
    f["identical_frames.png"] = a.bytes()
    # Delays that cannot be summed into 16 bits.
    a = Apng(6)
    a.frame(rect(W, H, opaque_rgba(6)), delay=(65535, 65535))
    a.frame(rect(W, H, opaque_rgba(6)), delay=(1, 65521))
    a.frame(rect(W, H, opaque_rgba(8)), delay=(65535, 1))
    a.frame(rect(W, H, opaque_rgba(8)), delay=(65535, 1))
    f["delay_overflow.png"] = a.bytes()
    # A hidden default image, also with a single animation frame.
    a = Apng(6, plays=2)
    a.default = rect(W, H, opaque_rgba(11))
    a.frame(rect(W, H, rgba(12)))
    a.frame(rect(6, 6, rgba(13)), x=3, y=3, blend=1)
    f["hidden_default.png"] = a.bytes()
    a = Apng(6)
    a.default = rect(W, H, opaque_rgba(11))
    a.frame(rect(W - 4, H - 2, rgba(12)), x=2, y=1)
    f["hidden_default_one_frame.png"] = a.bytes()
    # One frame.
    a = Apng(6)
    a.frame(rect(W, H, rgba(5)), delay=(5, 0))
    f["one_frame.png"] = a.bytes()
    # 16-bit RGBA and grey frames.
    a = Apng(6, depth=16)
    a.frame(rect(W, H, lambda x, y: (x * 2000, y * 3000, 40000, 65535 if x % 4 else 30000)))
    a.frame(rect(8, 8, lambda x, y: (60000, x * 7000, y * 7000, 65535)), x=4, y=4, blend=1)
    f["rgba16.png"] = a.bytes()
    a = Apng(0, depth=16)
    a.frame(rect(W, H, lambda x, y: (x * 2500,)))
    a.frame(rect(W, H, lambda x, y: (y * 4000,)))
    f["grey16.png"] = a.bytes()
    return f


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in fixtures().items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
