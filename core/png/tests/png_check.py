"""Independent judge for the PNG optimiser's tests: decodes with PIL, never with tarno's codec.

  valid_still DIR...          prints every still PNG under DIR that PIL decodes whole, with its
                              bit depth ("path<TAB>8" or "path<TAB>16"); animated files are left out
  same_many LIST MODE         each line "SRC<TAB>RES": RES must decode to SRC's pixels. MODE
                              "alpha-free": pixels with alpha 0 may change colour (alpha stays 0);
                              "exact": every sample equal. Prints the failures, exit 1 on any.
  decodes_many LIST           each line "SRC<TAB>RES": RES decodes and has SRC's size
  opaque F                    exit 0 when F decodes with no alpha below 255
  ssim A B                    prints the luma SSIM of two images of one size (Gaussian 11, 1.5),
                              both composed on white first
  ssim_many LIST              the mean SSIM over the "SRC<TAB>RES" lines
  mean F                      prints the mean R, G, B sample of F's visible pixels
"""
import os
import sys

import numpy as np
from PIL import Image


def rgba(path):
    im = Image.open(path)
    im.load()
    depth = bit_depth(path)
    key = im.info.get("transparency")
    if im.mode == "L" and isinstance(key, int) and depth < 8:
        # PIL widens sub-byte grey samples but leaves the tRNS key in the file's own range.
        g = np.asarray(im)
        out = np.empty(g.shape + (4,), np.uint8)
        out[..., 0] = out[..., 1] = out[..., 2] = g
        out[..., 3] = np.where(g == key * (255 // ((1 << depth) - 1)), 0, 255)
        return out
    if im.mode in ("I", "I;16", "I;16B"):
        a = np.asarray(im).astype(np.int64)
        g = (a >> 8).astype(np.uint8) if a.max() > 255 else a.astype(np.uint8)
        out = np.empty(g.shape + (4,), np.uint8)
        out[..., 0] = out[..., 1] = out[..., 2] = g
        out[..., 3] = 255
        return out
    return np.asarray(im.convert("RGBA"))


def is_animated(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 8
    while pos + 8 <= len(data):
        n = int.from_bytes(data[pos:pos + 4], "big")
        t = data[pos + 4:pos + 8]
        if t == b"acTL":
            return True
        if t == b"IDAT" or t == b"IEND":
            return False
        pos += n + 12
    return False


def bit_depth(path):
    with open(path, "rb") as f:
        head = f.read(33)
    return head[24]


def same(a, b, mode):
    if a.shape != b.shape:
        return False
    if mode == "exact":
        return bool((a == b).all())
    if not (a[..., 3] == b[..., 3]).all():
        return False
    visible = a[..., 3] > 0
    return bool((a[visible] == b[visible]).all())


def pairs(list_file):
    for line in open(list_file):
        line = line.rstrip("\n")
        if line:
            yield line.split("\t")


def main():
    cmd = sys.argv[1]
    if cmd == "valid_still":
        for d in sys.argv[2:]:
            for root, _, files in os.walk(d):
                for name in sorted(files):
                    if not name.lower().endswith(".png"):
                        continue
                    p = os.path.join(root, name)
                    try:
                        if is_animated(p):
                            continue
                        rgba(p)
                        print(p + "\t" + str(bit_depth(p)))
                    except Exception:
                        pass
        return 0
    if cmd == "same_many":
        bad = 0
        for src, res in pairs(sys.argv[2]):
            try:
                ok = same(rgba(src), rgba(res), sys.argv[3])
            except Exception as e:
                ok = False
                print("cannot decode:", res, e)
            if not ok:
                print("differs:", src)
                bad += 1
        return 1 if bad else 0
    if cmd == "decodes_many":
        bad = 0
        for src, res in pairs(sys.argv[2]):
            try:
                ok = rgba(src).shape == rgba(res).shape
            except Exception as e:
                ok = False
                print("cannot decode:", res, e)
            if not ok:
                print("bad:", src)
                bad += 1
        return 1 if bad else 0
    if cmd == "opaque":
        return 0 if (rgba(sys.argv[2])[..., 3] == 255).all() else 1
    if cmd == "ssim":
        print("%.6f" % ssim(rgba(sys.argv[2]), rgba(sys.argv[3])))
        return 0
    if cmd == "mean":
        a = rgba(sys.argv[2])
        visible = a[..., 3] > 0
        print("%.3f" % (a[visible][:, :3].astype(np.float64).mean() if visible.any() else 0.0))
        return 0
    if cmd == "ssim_many":
        values = []
        for src, res in pairs(sys.argv[2]):
            try:
                a = rgba(src)
            except Exception:
                continue  # a source no decoder reads has nothing to compare against
            try:
                b = rgba(res)
            except Exception:
                values.append(0.0)
                continue
            values.append(ssim(a, b) if a.shape == b.shape else 0.0)
        print("%.6f" % (sum(values) / len(values) if values else 0.0))
        return 0
    print("unknown command", cmd)
    return 2


def luma(a):
    a = a.astype(np.float64)
    alpha = a[..., 3:4] / 255.0
    a = a[..., :3] * alpha + 255.0 * (1.0 - alpha)
    return 0.299 * a[..., 0] + 0.587 * a[..., 1] + 0.114 * a[..., 2]


def blur(x, sigma=1.5, radius=5):
    k = np.exp(-0.5 * (np.arange(-radius, radius + 1) / sigma) ** 2)
    k /= k.sum()
    x = np.apply_along_axis(lambda r: np.convolve(r, k, mode="valid"), 1, x)
    return np.apply_along_axis(lambda c: np.convolve(c, k, mode="valid"), 0, x)


def ssim(a, b):
    x, y = luma(a), luma(b)
    if min(x.shape) < 11:
        return 1.0 if (x == y).all() else 0.0
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    mx, my = blur(x), blur(y)
    sxx = blur(x * x) - mx * mx
    syy = blur(y * y) - my * my
    sxy = blur(x * y) - mx * my
    s = ((2 * mx * my + c1) * (2 * sxy + c2)) / ((mx * mx + my * my + c1) * (sxx + syy + c2))
    return float(s.mean())


if __name__ == "__main__":
    sys.exit(main())
