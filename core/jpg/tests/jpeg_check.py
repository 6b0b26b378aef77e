"""Independent judge for the JPEG tests: decodes with djpeg, builds fixtures with PIL.

  same SRC RES                     exit 0 when RES decodes to exactly SRC's pixels
  same_many LIST                   the same for each "SRC<tab>RES" line; prints the failures
  turn SRC RES CODE KEEP_W KEEP_H  exit 0 when RES is SRC (cut to KEEP_W x KEEP_H) turned by
                                   transform CODE, within decoder rounding
  make OUT W H SUBSAMPLING [grey|L|rgb] [ORIENT]  writes a test JPEG (SUBSAMPLING 0=4:4:4,
                                   2=4:2:0; grey: grey content in YCbCr, L: one component)
  orient FILE                      prints the Exif Orientation (0 when absent)
  cmp A AX AY B BX BY W H TOL      exit 0 when the W x H areas of A at (AX,AY) and B at (BX,BY)
                                   differ by at most TOL (decoded without fancy upsampling)
  fill A X Y W H VALUE             exit 0 when that area of A is VALUE in every sample
  size A                           prints "W H"
  mirror A X0 X1 W H TOL           columns X1.. of A mirror columns X0.. (rows 0..H)
  blocks_flat A X Y W H TOL        every 8x8 block of that area is flat within TOL
  psnr A B                         prints the PSNR of B against A over R, G and B (99 when equal)
  ssim_many LIST                   the mean luma SSIM (Gaussian window 11, sigma 1.5) over the
                                   "SRC<tab>RES" lines; pairs djpeg cannot decode are left out
  lossy_many LIST FLOOR MEAN       each "SRC<tab>RES" line: RES decodes without a message, has
                                   SRC's size and a PSNR of at least FLOOR against it (or is SRC
                                   unchanged), and the mean PSNR of the changed files is at least
                                   MEAN; prints the failures, the lowest and the mean PSNR
  srgb_psnr SRC RES FLOOR          exit 0 when RES is at least FLOOR dB from SRC converted to sRGB
                                   through SRC's embedded ICC profile by PIL's ImageCms
  turn_psnr SRC RES CODE           prints the PSNR of RES against SRC turned by transform CODE
  info A                           prints "W H COMPONENTS H0xV0" (sampling of the first component)
  off_grey A                       prints how many pixels of A decode with R, G and B not all equal
  segments A                       one line per APPn/COM segment: marker and data in hex
  exif_tags A                      one line per Exif segment: its IFD0 entries as TAG=VALUE
                                   (tag in hex, the first value of a SHORT or LONG) and the
                                   offset of the next directory, read here, not by PIL
"""
import io
import struct
import subprocess
import sys

import numpy as np
from PIL import Image


def decode(path, smooth=True):
    args = ["djpeg", "-pnm"] + ([] if smooth else ["-nosmooth"]) + [path]
    data = subprocess.run(args, check=True, capture_output=True).stdout
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB")).astype(int)


def luma(a):
    a = a.astype(np.float64)
    return 0.299 * a[..., 0] + 0.587 * a[..., 1] + 0.114 * a[..., 2]


def blur(x, sigma=1.5, radius=5):
    k = np.exp(-0.5 * (np.arange(-radius, radius + 1) / sigma) ** 2)
    k /= k.sum()
    n = 2 * radius + 1
    rows = sum(k[i] * x[:, i:x.shape[1] - n + 1 + i] for i in range(n))
    return sum(k[i] * rows[i:rows.shape[0] - n + 1 + i] for i in range(n))


def ssim(a, b):
    x, y = luma(a), luma(b)
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    if min(x.shape) < 11:  # smaller than the window: the whole image is one window
        mx, my = x.mean(), y.mean()
        sxx, syy, sxy = x.var(), y.var(), ((x - mx) * (y - my)).mean()
        return float(((2 * mx * my + c1) * (2 * sxy + c2)) / ((mx * mx + my * my + c1) * (sxx + syy + c2)))
    mx, my = blur(x), blur(y)
    sxx = blur(x * x) - mx * mx
    syy = blur(y * y) - my * my
    sxy = blur(x * y) - mx * my
    s = ((2 * mx * my + c1) * (2 * sxy + c2)) / ((mx * mx + my * my + c1) * (sxx + syy + c2))
    return float(s.mean())


def try_decode(path):
    try:
        return decode(path)
    except (subprocess.CalledProcessError, OSError, ValueError):
        return None


def segments(path):
    d = open(path, "rb").read()
    p, out = 2, []
    while p + 4 <= len(d) and d[p] == 0xFF:
        m = d[p + 1]
        n = d[p + 2] << 8 | d[p + 3]
        if m == 0xDA:
            break
        if 0xE0 <= m <= 0xEF or m == 0xFE:
            out.append((m, d[p + 4:p + 2 + n]))
        p += 2 + n
    return out


def turn(a, code):
    return {0: lambda x: x, 1: lambda x: x[:, ::-1], 2: lambda x: x[::-1],
            3: lambda x: x.transpose(1, 0, 2), 4: lambda x: x[::-1, ::-1].transpose(1, 0, 2),
            5: lambda x: np.rot90(x, -1), 6: lambda x: x[::-1, ::-1],
            7: lambda x: np.rot90(x, 1)}[code](a)


def main():
    cmd = sys.argv[1]
    if cmd == "same":
        a, b = decode(sys.argv[2]), decode(sys.argv[3])
        sys.exit(0 if a.shape == b.shape and (a == b).all() else 1)
    if cmd == "same_many":
        bad = 0
        for line in open(sys.argv[2]):
            src, res = line.rstrip("\n").split("\t")
            a, b = decode(src), decode(res)
            if a.shape != b.shape or not (a == b).all():
                print("differs:", src)
                bad += 1
        sys.exit(1 if bad else 0)
    if cmd == "turn":
        src, res, code = sys.argv[2], sys.argv[3], int(sys.argv[4])
        kw, kh = int(sys.argv[5]), int(sys.argv[6])
        a = decode(src, smooth=False)
        if kw:
            a = a[:, :kw]
        if kh:
            a = a[:kh]
        a = turn(a, code)
        b = decode(res, smooth=False)
        if a.shape != b.shape:
            print("shape", a.shape, b.shape)
            sys.exit(1)
        d = abs(a - b)
        print("max", d.max(), "mean", d.mean())
        sys.exit(0 if d.max() <= 4 and d.mean() < 0.5 else 1)
    if cmd == "make":
        out, w, h, sub = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        grey = len(sys.argv) > 6 and sys.argv[6] in ("grey", "L")
        one = len(sys.argv) > 6 and sys.argv[6] == "L"
        orient = int(sys.argv[7]) if len(sys.argv) > 7 else 0
        y, x = np.mgrid[0:h, 0:w]
        rng = np.random.default_rng(w * 1000 + h)
        r = (x * 255 // max(w - 1, 1) + rng.integers(0, 40, (h, w))) % 256
        g = (y * 255 // max(h - 1, 1) + (x // 7 % 2) * 90) % 256
        b = ((x + y) * 3) % 256
        px = np.dstack([r, r, r] if grey else [r, g, b]).astype(np.uint8)
        kw = {"quality": 90, "subsampling": sub}
        if orient:
            e = Image.Exif()
            e[274] = orient
            kw["exif"] = e.tobytes()
        im = Image.fromarray(px, "RGB")
        (im.convert("L") if one else im).save(out, "JPEG", **kw)
        return
    if cmd == "cmp":
        a, b = decode(sys.argv[2], smooth=False), decode(sys.argv[5], smooth=False)
        ax, ay, bx, by, w, h, tol = (int(v) for v in sys.argv[3:5] + sys.argv[6:11])
        pa, pb = a[ay:ay + h, ax:ax + w], b[by:by + h, bx:bx + w]
        if pa.shape != (h, w, 3) or pb.shape != (h, w, 3):
            print("area outside", a.shape, b.shape)
            sys.exit(1)
        d = abs(pa - pb).max()
        print("max", d)
        sys.exit(0 if d <= tol else 1)
    if cmd == "fill":
        a = decode(sys.argv[2], smooth=False)
        x, y, w, h, value = (int(v) for v in sys.argv[3:8])
        sys.exit(0 if (a[y:y + h, x:x + w] == value).all() else 1)
    if cmd == "mirror":
        a = decode(sys.argv[2], smooth=False)
        x0, x1, w, h, tol = (int(v) for v in sys.argv[3:8])
        d = abs(a[:h, x1:x1 + w] - a[:h, x0:x0 + w][:, ::-1]).max()
        print("max", d)
        sys.exit(0 if d <= tol else 1)
    if cmd == "blocks_flat":
        a = decode(sys.argv[2], smooth=False)
        x, y, w, h, tol = (int(v) for v in sys.argv[3:8])
        for by in range(y, y + h, 8):
            for bx in range(x, x + w, 8):
                blk = a[by:by + 8, bx:bx + 8]
                if (blk.max(axis=(0, 1)) - blk.min(axis=(0, 1))).max() > tol:
                    sys.exit(1)
        sys.exit(0)
    if cmd == "psnr":
        a, b = decode(sys.argv[2]).astype(float), decode(sys.argv[3]).astype(float)
        if a.shape != b.shape:
            print("shape", a.shape, b.shape)
            sys.exit(1)
        m = ((a - b) ** 2).mean()
        print("%.3f" % (99.0 if m == 0 else 10 * np.log10(255.0 * 255.0 / m)))
        return
    if cmd == "ssim_many":
        values = []
        for line in open(sys.argv[2]):
            src, res = line.rstrip("\n").split("\t")
            a, b = try_decode(src), try_decode(res)
            if a is not None and b is not None and a.shape == b.shape:
                values.append(ssim(a, b))
        print("%.6f" % (sum(values) / len(values) if values else 0.0))
        return
    if cmd == "lossy_many":
        floor, mean_floor, bad, values = float(sys.argv[3]), float(sys.argv[4]), 0, []
        for line in open(sys.argv[2]):
            src, res = line.rstrip("\n").split("\t")
            if open(src, "rb").read() == open(res, "rb").read():
                continue
            r = subprocess.run(["djpeg", "-pnm", res], capture_output=True)
            if r.returncode != 0 or r.stderr:
                print("does not decode cleanly:", src, r.stderr.decode(errors="replace")[:200])
                bad += 1
                continue
            a = decode(src).astype(float)
            b = np.asarray(Image.open(io.BytesIO(r.stdout)).convert("RGB")).astype(float)
            if a.shape != b.shape:
                print("size changed:", src, a.shape, b.shape)
                bad += 1
                continue
            m = ((a - b) ** 2).mean()
            p = 99.0 if m == 0 else 10 * np.log10(255.0 * 255.0 / m)
            values.append(p)
            if p < floor:
                print("PSNR %.2f below %.1f: %s" % (p, floor, src))
                bad += 1
        mean = sum(values) / len(values) if values else 0.0
        print("%d changed, lowest PSNR %.2f, mean %.2f" % (len(values), min(values or [0.0]), mean))
        if not values or mean < mean_floor:
            print("mean PSNR below %.1f" % mean_floor)
            bad += 1
        sys.exit(1 if bad else 0)
    if cmd == "srgb_psnr":
        from PIL import ImageCms
        src = Image.open(sys.argv[2])
        profile = ImageCms.ImageCmsProfile(io.BytesIO(src.info["icc_profile"]))
        ref = ImageCms.profileToProfile(src, profile, ImageCms.createProfile("sRGB"), renderingIntent=0,
                                        outputMode="RGB")
        a = np.asarray(ref).astype(float)
        b = decode(sys.argv[3]).astype(float)
        if a.shape != b.shape:
            print("shape", a.shape, b.shape)
            sys.exit(1)
        m = ((a - b) ** 2).mean()
        p = 99.0 if m == 0 else 10 * np.log10(255.0 * 255.0 / m)
        print("PSNR %.2f" % p)
        sys.exit(0 if p >= float(sys.argv[4]) else 1)
    if cmd == "turn_psnr":
        a = turn(decode(sys.argv[2]), int(sys.argv[4])).astype(float)
        b = decode(sys.argv[3]).astype(float)
        if a.shape != b.shape:
            print("shape", a.shape, b.shape)
            sys.exit(1)
        m = ((a - b) ** 2).mean()
        print("%.3f" % (99.0 if m == 0 else 10 * np.log10(255.0 * 255.0 / m)))
        return
    if cmd == "info":
        im = Image.open(sys.argv[2])
        layers = getattr(im, "layer", None) or [(0, 1, 1, 0)]
        print(im.size[0], im.size[1], len(im.getbands()), "%dx%d" % (layers[0][1], layers[0][2]))
        return
    if cmd == "off_grey":
        a = decode(sys.argv[2])
        print(int(((a[..., 0] != a[..., 1]) | (a[..., 0] != a[..., 2])).sum()))
        return
    if cmd == "segments":
        for m, data in segments(sys.argv[2]):
            print("%02X %s" % (m, data.hex()))
        return
    if cmd == "exif_tags":
        for m, data in segments(sys.argv[2]):
            if m != 0xE1 or data[:6] != b"Exif\x00\x00":
                continue
            t = data[6:]
            e = "<" if t[:2] == b"II" else ">"
            u16 = lambda p: struct.unpack(e + "H", t[p:p + 2])[0]
            u32 = lambda p: struct.unpack(e + "I", t[p:p + 4])[0]
            ifd = u32(4)
            out = []
            for i in range(u16(ifd)):
                p = ifd + 2 + 12 * i
                tag, kind = u16(p), u16(p + 2)
                value = u16(p + 8) if kind == 3 else u32(p + 8) if kind == 4 else "?"
                out.append("%x=%s" % (tag, value))
            out.append("next=%d" % u32(ifd + 2 + 12 * u16(ifd)))
            print(" ".join(out))
        return
    if cmd == "size":
        a = decode(sys.argv[2])
        print(a.shape[1], a.shape[0])
        return
    if cmd == "orient":
        print(Image.open(sys.argv[2]).getexif().get(274, 0))
        return
    sys.exit(2)


main()
