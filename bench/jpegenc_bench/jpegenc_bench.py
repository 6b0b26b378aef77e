#!/usr/bin/python3
"""The JPEG encoder beside cjpeg -optimize (libjpeg-turbo) and mozjpeg (4:2:0), at equal luma SSIM.

    jpegenc_bench.py [--corpus] [--qualities 50:95:5] [--settings S[,S...]] [--per-image]
                     [--speed] [--no-cjpeg] [--no-mozjpeg] [--jobs N] [--keep DIR] [--bench PATH]
                     [PATH...]

PATHs are image files or folders of them (anything PIL reads, taken as RGB, transparency
flattened on white; images under 64 pixels a side are left out); --corpus adds the photos of
the shared test corpus. A source that is a JPEG is halved first with a 2x2 box average, so that
no encoder is rewarded for reproducing the source's own 8x8 grid and quantisation.

Every image is encoded at every quality by tarno's encoder through the jpegenc_bench program,
once per setting (default: "default,best"; a setting may add switches of jpegenc_bench, as in
"best:aq=0" or "default:mode=1"), by `cjpeg -optimize -quality Q`, and by mozjpeg through
@jsquash/jpeg under Node.js with its default options (progressive, trellis) in 4:2:0. Install
mozjpeg first with bench/jpegenc_bench/setup.sh.

Printed: per quality, the total bytes and the mean luma SSIM of each encoder; the size ratio at
equal SSIM (BD-rate) of each tarno setting against each peer and against the first setting, as
the geometric mean over images with the range (--per-image: every image); tarno's encode time per
megapixel; with --speed, the time of one encode of the largest image scaled to 16.6 megapixels.

SSIM: numpy, on luma (BT.601 weights on the decoded RGB), Gaussian window 11 with sigma 1.5,
K1 0.01, K2 0.03, over the window positions that lie wholly inside the image. Decoding is PIL's
(libjpeg-turbo). BD-rate: log size interpolated linearly against SSIM in decibels
(-10 log10(1 - SSIM)) and averaged over the SSIM range both curves cover.
"""

import argparse
import concurrent.futures
import math
import os
import shutil
import subprocess
import sys
import tempfile

import warnings

import numpy as np
from PIL import Image

warnings.filterwarnings("ignore", category=UserWarning, module="PIL")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Photos of the shared corpus (tests/support finds it the same way).
CORPUS_PHOTOS = [
    "jpeg/cat_progressive.jpg", "jpeg/exif_72dpi_photo.jpg", "jpeg/flower.jpg",
    "jpeg/flower2.jpg", "jpeg/icc_profile_big.jpg", "jpeg/iptc_422.jpg",
    "jpeg/large_photo_2268x1512_444.jpg", "jpeg/paris_exif_xmp_icc.jpg",
    "jpeg/progressive_650x470.jpg", "jpeg/rgb_500x333_from_ycck.jpg", "jpeg/sugarshack_422.jpg",
    "jpeg/tower_444.jpg", "png/kodim02.png", "png/kodim23.png", "png/weld_16bit.png",
    "png/cat_photo_rgba_gama_srgb.png",
]
IMAGE_EXTENSIONS = (".jpg", ".jpeg", ".png", ".ppm", ".bmp", ".tif", ".tiff", ".webp")


def corpus_dir():
    env = os.environ.get("TARNO_CORPUS")
    if env:
        return env
    return os.path.join(os.path.dirname(ROOT), "shared", "corpus")


def find_bench():
    for d in ("release", "relwithdebinfo", "debug", "sanitize"):
        p = os.path.join(ROOT, "build", d, "bin", "jpegenc_bench")
        if os.access(p, os.X_OK):
            return p
    return None


def collect(paths):
    files = []
    for p in paths:
        if os.path.isdir(p):
            for base, _, names in sorted(os.walk(p)):
                files += [os.path.join(base, n) for n in sorted(names)
                          if n.lower().endswith(IMAGE_EXTENSIONS)]
        else:
            files.append(p)
    return files


def load_source(path):
    """RGB pixels as uint8, halved with a 2x2 box average when the source is a JPEG."""
    with Image.open(path) as im:
        is_jpeg = im.format == "JPEG"
        if im.mode in ("RGBA", "LA", "PA") or (im.mode == "P" and "transparency" in im.info):
            rgba = im.convert("RGBA")
            flat = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
            flat.alpha_composite(rgba)
            im = flat.convert("RGB")
        elif im.mode == "I;16" or im.mode == "I":
            im = im.point(lambda v: v / 256).convert("RGB")
        else:
            im = im.convert("RGB")
        a = np.asarray(im, dtype=np.uint8)
    if is_jpeg:
        h, w = (a.shape[0] // 2) * 2, (a.shape[1] // 2) * 2
        s = a[:h, :w].astype(np.uint32)
        s = s[0::2, 0::2] + s[1::2, 0::2] + s[0::2, 1::2] + s[1::2, 1::2]
        a = ((s + 2) // 4).astype(np.uint8)
    return a


def write_ppm(path, rgb):
    h, w, _ = rgb.shape
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(np.ascontiguousarray(rgb).tobytes())


def luma(rgb):
    f = rgb.astype(np.float64)
    return 0.299 * f[..., 0] + 0.587 * f[..., 1] + 0.114 * f[..., 2]


def _gaussian_filter(x, kernel):
    # Separable 'valid' filtering: rows, then columns.
    k = len(kernel)
    tmp = sum(kernel[i] * x[:, i:x.shape[1] - k + 1 + i] for i in range(k))
    return sum(kernel[i] * tmp[i:tmp.shape[0] - k + 1 + i, :] for i in range(k))


def _kernel(size=11, sigma=1.5):
    r = np.arange(size, dtype=np.float64) - (size - 1) / 2
    g = np.exp(-(r * r) / (2 * sigma * sigma))
    return g / g.sum()


KERNEL = _kernel()


def ssim(a, b):
    """Mean SSIM of two luma planes (float64) with the Gaussian window of 11, sigma 1.5."""
    if a.shape[0] < 11 or a.shape[1] < 11:
        raise ValueError("image too small for SSIM")
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    mu_a, mu_b = _gaussian_filter(a, KERNEL), _gaussian_filter(b, KERNEL)
    aa = _gaussian_filter(a * a, KERNEL) - mu_a * mu_a
    bb = _gaussian_filter(b * b, KERNEL) - mu_b * mu_b
    ab = _gaussian_filter(a * b, KERNEL) - mu_a * mu_b
    m = ((2 * mu_a * mu_b + c1) * (2 * ab + c2)) / ((mu_a * mu_a + mu_b * mu_b + c1) * (aa + bb + c2))
    return float(m.mean())


def ssim_db(s):
    return -10.0 * math.log10(max(1e-12, 1.0 - s))


def bd_rate(ref, test):
    """Mean size ratio of test to ref at equal SSIM (1.0 = equal). ref, test: [(bytes, ssim)]."""
    def curve(points):
        pts = sorted((ssim_db(s), math.log(b)) for b, s in points)
        xs, ys = [], []
        for x, y in pts:  # a curve must rise: drop points that do not
            if not xs or x > xs[-1]:
                xs.append(x)
                ys.append(y)
        return np.array(xs), np.array(ys)
    xr, yr = curve(ref)
    xt, yt = curve(test)
    lo, hi = max(xr[0], xt[0]), min(xr[-1], xt[-1])
    if len(xr) < 2 or len(xt) < 2 or hi <= lo:
        return None
    grid = np.linspace(lo, hi, 200)
    diff = np.interp(grid, xt, yt) - np.interp(grid, xr, yr)
    trapezoid = getattr(np, "trapezoid", None) or np.trapz
    return math.exp(float(trapezoid(diff, grid) / (hi - lo)))


def tarno_args(encoder):
    """jpegenc_bench arguments of a setting "tarno-NAME[:SWITCH=V...]" (best:aq=0 gives
    --settings best --aq 0)."""
    name, *switches = encoder[len("tarno-"):].split(":")
    args = ["--settings", name]
    for sw in switches:
        key, _, value = sw.partition("=")
        args += ["--" + key, value]
    return args


def run_cjpeg(ppm, q, out):
    subprocess.run(["cjpeg", "-optimize", "-quality", str(q), "-outfile", out, ppm], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("paths", nargs="*")
    ap.add_argument("--corpus", action="store_true", help="add the shared corpus's photos")
    ap.add_argument("--qualities", default="50:95:5", help="FIRST:LAST:STEP or a list Q,Q,...")
    ap.add_argument("--settings", default="default,best",
                    help="tarno settings to measure: NAME[:SWITCH=V...], e.g. best:aq=0 (see jpegenc_bench)")
    ap.add_argument("--bench", default=None, help="the jpegenc_bench program")
    ap.add_argument("--jobs", type=int, default=3, help="parallel peer encodes and measurements")
    ap.add_argument("--keep", default=None, help="keep every encoded file in this folder")
    ap.add_argument("--no-mozjpeg", action="store_true")
    ap.add_argument("--no-cjpeg", action="store_true")
    ap.add_argument("--per-image", action="store_true", help="print the BD-rate of every image")
    ap.add_argument("--speed", action="store_true",
                    help="also time each tarno setting on the largest image scaled to 16.6 megapixels")
    args = ap.parse_args()

    if ":" in args.qualities:
        a, b, s = (int(v) for v in args.qualities.split(":"))
        qualities = list(range(a, b + 1, s))
    else:
        qualities = [int(v) for v in args.qualities.split(",")]
    bench = args.bench or find_bench()
    if not bench:
        sys.exit("jpegenc_bench not found: build it (cmake --build build/release) or pass --bench")
    paths = list(args.paths)
    if args.corpus:
        c = corpus_dir()
        missing = [p for p in CORPUS_PHOTOS if not os.path.exists(os.path.join(c, p))]
        if missing:
            sys.exit("corpus photos missing under %s: %s" % (c, ", ".join(missing)))
        paths += [os.path.join(c, p) for p in CORPUS_PHOTOS]
    files = collect(paths)
    if not files:
        sys.exit("no images given")
    node_ok = not args.no_mozjpeg
    if node_ok and not os.path.isdir(os.path.join(HERE, "node_modules", "@jsquash", "jpeg")):
        sys.exit("mozjpeg is not installed: run bench/jpegenc_bench/setup.sh (or pass --no-mozjpeg)")

    work = tempfile.mkdtemp(prefix="jpegenc_bench.")
    try:
        images = []  # (name, ppm path, luma, pixels)
        for i, f in enumerate(files):
            try:
                rgb = load_source(f)
            except Exception as e:  # not an image PIL can read
                print("skipped %s: %s" % (f, e), file=sys.stderr)
                continue
            if rgb.shape[0] < 64 or rgb.shape[1] < 64:
                print("skipped %s: smaller than 64 pixels" % f, file=sys.stderr)
                continue
            ppm = os.path.join(work, "%03d.ppm" % i)
            write_ppm(ppm, rgb)
            images.append((os.path.basename(f), ppm, luma(rgb), rgb.shape[0] * rgb.shape[1]))
        if not images:
            sys.exit("no usable images")

        encoders = ["tarno-" + s for s in args.settings.split(",")]
        if not args.no_cjpeg:
            encoders.append("cjpeg")
        if node_ok:
            encoders.append("mozjpeg")
        out = {e: os.path.join(work, e) for e in encoders}
        for d in out.values():
            os.makedirs(d)
        def out_name(enc, ppm, q):
            return os.path.join(out[enc], "%s.q%g.jpg" % (os.path.basename(ppm), q))

        times = {}  # setting -> milliseconds per megapixel
        qs = ",".join(str(q) for q in qualities)
        for e in encoders:
            if not e.startswith("tarno-"):
                continue
            r = subprocess.run([bench] + tarno_args(e) + ["--quality", qs, "--out", out[e]] +
                               [im[1] for im in images], check=True, capture_output=True, text=True)
            ms = sum(float(line.split()[3]) for line in r.stdout.split("\n") if line.strip())
            times[e] = ms / (len(qualities) * sum(im[3] for im in images) / 1e6)
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            if "cjpeg" in encoders:
                jobs = [pool.submit(run_cjpeg, im[1], q, out_name("cjpeg", im[1], q))
                        for im in images for q in qualities]
                for j in jobs:
                    j.result()
        if "mozjpeg" in encoders:
            subprocess.run(["node", os.path.join(HERE, "mozjpeg_encode.mjs"), out["mozjpeg"], qs] +
                           [im[1] for im in images], check=True)

        # results[enc][image index][quality index] = (bytes, ssim)
        def measure(enc, idx, q):
            path = out_name(enc, images[idx][1], q)
            with Image.open(path) as im:
                dec = np.asarray(im.convert("RGB"), dtype=np.uint8)
            return os.path.getsize(path), ssim(images[idx][2], luma(dec))
        results = {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for e in encoders:
                futs = [[pool.submit(measure, e, i, q) for q in qualities] for i in range(len(images))]
                results[e] = [[f.result() for f in row] for row in futs]
        if args.keep:
            for e in encoders:
                shutil.copytree(out[e], os.path.join(args.keep, e), dirs_exist_ok=True)

        report(images, qualities, encoders, results, times, args.per_image)
        if args.speed:
            speed(bench, work, images, [e for e in encoders if e.startswith("tarno-")])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(images, qualities, encoders, results, times, per_image):
    n = len(images)
    mpx = sum(im[3] for im in images) / 1e6
    print("%d images, %.2f megapixels in all; qualities %s" % (n, mpx, ",".join(map(str, qualities))))
    print()
    print("bytes (all images) and mean luma SSIM per quality")
    print("%4s" % "q" + "".join(" %22s" % e for e in encoders))
    for qi, q in enumerate(qualities):
        row = "%4d" % q
        for e in encoders:
            b = sum(results[e][i][qi][0] for i in range(n))
            s = sum(results[e][i][qi][1] for i in range(n)) / n
            row += " %13d %8.5f" % (b, s)
        print(row)
    print()
    peers = [e for e in encoders if not e.startswith("tarno-")]
    ours = [e for e in encoders if e.startswith("tarno-")]
    # (reference, measured): every tarno setting against each peer, the later tarno settings
    # against the first, and the second peer against the first.
    pairs = [(p, o) for o in ours for p in peers] + [(ours[0], o) for o in ours[1:]]
    if len(peers) > 1:
        pairs.append((peers[0], peers[1]))
    if pairs:
        print("size at equal SSIM (BD-rate): mean over images [range]")
    for ref, test in pairs:
        rates = [bd_rate(results[ref][i], results[test][i]) for i in range(n)]
        got = [r for r in rates if r is not None]
        if not got:
            print("  %-22s vs %-22s no overlap" % (test, ref))
            continue
        mean = math.exp(sum(math.log(r) for r in got) / len(got))
        print("  %-22s vs %-22s %+6.2f%%  [%+.2f%% .. %+.2f%%]  (%d images)" %
              (test, ref, 100 * (mean - 1), 100 * (min(got) - 1), 100 * (max(got) - 1), len(got)))
        if per_image:
            for i, r in enumerate(rates):
                print("      %-40s %s" % (images[i][0], "-" if r is None else "%+6.2f%%" % (100 * (r - 1))))
    if pairs:
        print()
    if times:
        print("tarno encode time (one thread), milliseconds per megapixel, mean over qualities:")
        for e, t in times.items():
            print("  %-14s %.2f ms/Mpx (%.0f ms for 16.6 Mpx)" % (e, t, 16.6 * t))


def speed(bench, work, images, settings):
    """Times one encode of a 4992 x 3328 picture (16.6 Mpx) at qualities 75 and 90: the fastest
    of five runs, on one thread."""
    largest = max(images, key=lambda im: im[3])
    with Image.open(largest[1]) as im:
        big = im.resize((4992, 3328), Image.LANCZOS)
    ppm = os.path.join(work, "speed.ppm")
    big.save(ppm)
    print("encode time of %s scaled to 4992 x 3328 (16.6 Mpx), fastest of 5:" % largest[0])
    for e in settings:
        r = subprocess.run([bench] + tarno_args(e) + ["--quality", "75,90", "--repeat", "5", ppm],
                           check=True, capture_output=True, text=True)
        cols = [line.split() for line in r.stdout.split("\n") if line.strip()]
        print("  %-22s" % e + "".join("  q%s %7.1f ms (%d bytes)" % (c[1], float(c[3]), int(c[2])) for c in cols))


if __name__ == "__main__":
    main()
