#!/usr/bin/env python3
"""What a user's files can count on, checked over the image corpus: one row a promise, one column a
road (still PNG, animation, lossless JPEG, lossy JPEG).

  promises.py --tarno EXE --png-shown EXE --corpus DIR --work DIR --damaged LIST [--jobs N] [--reuse]

Every option line runs once over one copy of the corpus folders, as a user runs tarno on a folder;
the lines run a few at a time. Beside the corpus folders the copy holds a folder "fixtures" of small
images made here (see FIXTURES), one for each kind of file the corpus lacks an example of. LIST
names the corpus files (relative to DIR) that libpng refuses; the JPEGs djpeg warns about are found
here. The fixtures are all files libpng reads. The pixels of still PNGs are judged by libpng (the program
png_shown, given as --png-shown), those of animations and JPEGs by PIL (an animation's playback against
its source's by apng_judge.py, which composes with apngdis), profiles by Little CMS through
PIL's ImageCms, never by tarno's own code. Prints the table and what failed; exit 1 on any failure.
"""
import argparse
import concurrent.futures
import ctypes
import ctypes.util
import io
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import warnings
import zlib

import numpy as np
from PIL import Image, ImageCms, ImageDraw, ImageSequence, PngImagePlugin

Image.MAX_IMAGE_PIXELS = None
warnings.simplefilter("ignore")  # PIL's notes on odd files; the judge decides by what it decodes

ROADS = ("still PNG", "animation", "lossless JPEG", "lossy JPEG")
CORPUS_FOLDERS = ("png", "png-broken", "apng", "jpeg", "jpeg-broken")
FOLDERS = CORPUS_FOLDERS + ("fixtures",)
PREVIEW_NAMES = ("temp-view.png", "temp-result-png.png", "temp-result-jpg.jpg")

# Option lines, each run once over a whole copy. "again:" lines run over the results of a line.
LINES = [
    "",
    "-lossless",
    "-lossless -png-s0",
    "-lossless -png-s4 -jpg-s4",
    "-lossless -jpg-s2",
    "-png-s0 -jpg-s1",
    "-png-s4 -jpg-s4",
    "-jpg-s2",
    "-resize=100",
    "-q=50",
    "-srgb",
    "-rotate",
    "-lossless -rotate",
    "-nostrip",
    "-lossless -nostrip",
    "-strip",
    "-lossless -strip",
    "-noalpha",
]
AGAIN = ["", "-lossless", "-noalpha", "-resize=100", "-srgb"]
# The efforts between the quickest and the default, over the fixtures alone: none may come out
# larger than the quickest.
MIDDLE_EFFORTS = ["-lossless -png-s1", "-lossless -png-s2", "-lossless -png-s3", "-png-s1", "-png-s2", "-png-s3"]
# The lossy JPEG road runs again on each of its other option lines, over the JPEG files alone.
AGAIN_JPEG = [a for a in LINES if "-lossless" not in a.split() and a not in AGAIN]
JPEG_FOLDERS = ("jpeg", "jpeg-broken", "fixtures")


# ---- Reading files ------------------------------------------------------------------------------

def png_chunks(data):
    """(type, data) of every chunk that fits, in file order."""
    out, p = [], 8
    while p + 12 <= len(data):
        n = struct.unpack(">I", data[p:p + 4])[0]
        if n > len(data) - p - 12:
            break
        out.append((data[p + 4:p + 8], data[p + 8:p + 8 + n]))
        p += 12 + n
    return out


def jpeg_segments(data):
    """(marker, payload) of the segments before the first scan."""
    out, p = [], 2
    while p + 4 <= len(data) and data[p] == 0xFF:
        m = data[p + 1]
        if m == 0xFF:
            p += 1
            continue
        if m in (0xD8, 0x01) or 0xD0 <= m <= 0xD7:
            p += 2
            continue
        n = struct.unpack(">H", data[p + 2:p + 4])[0]
        out.append((m, data[p + 4:p + 2 + n]))
        if m == 0xDA:
            break
        p += 2 + n
    return out


def is_png(data):
    return data[:8] == b"\x89PNG\r\n\x1a\n"


def is_animation(data):
    return any(t in (b"acTL", b"fcTL", b"fdAT") for t, _ in png_chunks(data))


def orientation(data):
    """The Exif orientation of a JPEG as viewers read it (one SHORT), or 1."""
    for m, seg in jpeg_segments(data):
        if m != 0xE1 or seg[:6] != b"Exif\0\0":
            continue
        t = seg[6:]
        if t[:2] not in (b"II", b"MM") or len(t) < 8:
            return 1
        e = "<" if t[:2] == b"II" else ">"
        ifd = struct.unpack(e + "I", t[4:8])[0]
        if ifd + 2 > len(t):
            return 1
        for i in range(struct.unpack(e + "H", t[ifd:ifd + 2])[0]):
            q = ifd + 2 + 12 * i
            if q + 12 > len(t):
                return 1
            tag, typ, count = struct.unpack(e + "HHI", t[q:q + 8])
            if tag == 0x0112:
                v = struct.unpack(e + "H", t[q + 8:q + 10])[0]
                return v if typ == 3 and count == 1 and 1 <= v <= 8 else 1
        return 1
    return 1


def exif_tags(seg):
    """The IFD0 tags of an Exif segment's payload, in order (empty when it cannot be read)."""
    t = seg[6:]
    if t[:2] not in (b"II", b"MM") or len(t) < 8:
        return []
    e = "<" if t[:2] == b"II" else ">"
    ifd = struct.unpack(e + "I", t[4:8])[0]
    if ifd + 2 > len(t):
        return []
    n = struct.unpack(e + "H", t[ifd:ifd + 2])[0]
    return [struct.unpack(e + "H", t[ifd + 2 + 12 * i:ifd + 4 + 12 * i])[0]
            for i in range(n) if ifd + 14 + 12 * i <= len(t)]


def jpeg_image_end(data):
    """Where a JPEG's image ends, just past its end marker, walking segments and scans; 0 if nowhere."""
    p = 2
    while True:
        p = data.find(b"\xff", p)
        while 0 <= p < len(data) - 1 and data[p + 1] == 0xFF:
            p += 1
        if p < 0 or p + 1 >= len(data):
            return 0
        m, p = data[p + 1], p + 2
        if m == 0xD9:
            return p
        if m in (0x00, 0x01) or 0xD0 <= m <= 0xD7:
            continue
        if p + 2 > len(data):
            return 0
        p += struct.unpack(">H", data[p:p + 2])[0]
        if m != 0xDA:
            continue
        while True:  # the scan's data runs to a marker that is no restart and no stuffed zero
            p = data.find(b"\xff", p)
            if p < 0 or p + 1 >= len(data):
                return 0
            if data[p + 1] == 0 or 0xD0 <= data[p + 1] <= 0xD7:
                p += 2
            elif data[p + 1] == 0xFF:
                p += 1
            else:
                break


def jpeg_components(data):
    for m, seg in jpeg_segments(data):
        if 0xC0 <= m <= 0xCF and m not in (0xC4, 0xC8, 0xCC) and len(seg) >= 6:
            return seg[5]
    return 0


def jpeg_dropped(data, level):
    """The segments of a JPEG that strip level `level` drops (1 the default, 2 "-strip"): all but
    an Exif orientation the pixels lack (by default the whole Exif segment, under "-strip" one
    holding nothing else), the profile (by default) and the Adobe segment, which says how the
    colours are coded."""
    out = []
    for m, seg in jpeg_segments(data):
        if m != 0xFE and not 0xE0 <= m <= 0xEF or m == 0xEE and seg[:5] == b"Adobe":
            continue
        exif = m == 0xE1 and seg[:6] == b"Exif\0\0"
        if level == 1 and (m == 0xE2 and seg[:12] == b"ICC_PROFILE\0" or exif and orientation(data) != 1):
            continue
        if level == 2 and exif and exif_tags(seg) == [0x0112] and orientation(data) != 1:
            continue
        out.append((m, seg[:12]))
    return out


def icc_profile(path):
    try:
        with Image.open(path) as im:
            return im.info.get("icc_profile") or b""
    except Exception:
        return b""


SRGB = ImageCms.createProfile("sRGB")


def profile_look(profile):
    """(space, shows as sRGB): greys, and for RGB a coarse colour cube, within one level of sRGB's."""
    try:
        p = ImageCms.ImageCmsProfile(io.BytesIO(profile))
    except Exception:
        return "unusable", False
    space = p.profile.xcolor_space.strip()
    if p.profile.device_class not in ("mntr", "scnr", "prtr", "spac"):
        return "unusable", False
    ramp = np.arange(256, dtype=np.uint8)
    try:
        if space == "RGB":
            s = np.arange(6, dtype=np.uint8) * 51
            cube = np.stack(np.meshgrid(s, s, s, indexing="ij"), -1).reshape(-1, 3)
            probe = np.concatenate([cube, np.stack([ramp] * 3, -1)]).reshape(1, -1, 3)
            t = ImageCms.buildTransform(p, SRGB, "RGB", "RGB", ImageCms.Intent.PERCEPTUAL)
            shown = np.asarray(ImageCms.applyTransform(Image.fromarray(probe, "RGB"), t))
        elif space == "GRAY":
            probe = np.stack([ramp] * 3, -1).reshape(1, -1, 3)
            t = ImageCms.buildTransform(p, SRGB, "L", "RGB", ImageCms.Intent.PERCEPTUAL)
            shown = np.asarray(ImageCms.applyTransform(Image.fromarray(ramp.reshape(1, -1), "L"), t))
        else:
            return space.lower(), False
    except Exception:
        return space.lower(), False
    return space.lower(), bool((np.abs(shown.astype(int) - probe.astype(int)) <= 1).all())


# PIL's PNG reader takes a tRNS chunk that libpng ignores (after the image data, before PLTE, of a
# length that means nothing for the colour type, longer than the palette, a colour key that a later
# PLTE withdraws): viewers built on libpng show such files otherwise. Still PNGs are judged by libpng.
PNG_SHOWN = None  # the png_shown program
APNG_JUDGE = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "apng", "tests", "apng_judge.py")
_shown = {}  # (path, size, mtime) -> libpng's digest of the pixels, or None


def _key(path):
    st = os.stat(path)
    return (path, st.st_size, st.st_mtime_ns)


def libpng_shown(paths):
    """libpng's view of each still PNG: (width, height, digests of the RGBA pixels) or None."""
    todo = sorted(set(p for p in paths if _key(p) not in _shown))
    for i in range(0, len(todo), 200):
        out = subprocess.run([PNG_SHOWN] + todo[i:i + 200], capture_output=True, check=True).stdout
        for line in out.decode().splitlines():
            fields, path = line.split("\t", 1)
            _shown[_key(path)] = None if fields == "error" else tuple(fields.split())
    return {p: _shown[_key(p)] for p in paths}


def is_still_png(path):
    data = read(path)
    return is_png(data) and not is_animation(data)


def pixels(path):
    """What a viewer shows: every composited frame as an array; PNGs as RGBA with the colour of
    fully transparent pixels read as 0, JPEGs as RGB."""
    with Image.open(path) as im:
        png = im.format == "PNG"
        frames = []
        for f in ImageSequence.Iterator(im):
            a = np.asarray(f.convert("RGBA" if png else "RGB")).copy()
            if png:
                a[a[..., 3] == 0] = 0
            frames.append(a)
        return frames


def view(path):
    """What a viewer shows, comparable: libpng's digest for a still PNG, else the frames in order,
    a run of identical frames (merged by tarno, their delays summed) counting as one."""
    if is_still_png(path):
        shown = libpng_shown([path])[path]
        if shown is None:
            raise ValueError("libpng fails on " + path)
        return shown
    frames = []
    for f in pixels(path):
        if not frames or f.shape != frames[-1].shape or (f != frames[-1]).any():
            frames.append(f)
    return frames


def decodes(path):
    """Both judges read it (PIL also reads the sizes and profiles)."""
    try:
        view(path)
        pixels(path)
        return True
    except Exception:
        return False


def same_pixels(a, b):
    try:
        va, vb = view(a), view(b)
        if isinstance(va, tuple) != isinstance(vb, tuple):
            # An animation whose frames all came out alike is written as a still image; no late
            # tRNS in either, as the fixtures' and the corpus' animations hold none.
            va, vb = ([f for f in pixels(x)[:1]] if isinstance(v, tuple) else v for x, v in ((a, va), (b, vb)))
    except Exception:
        return False
    if isinstance(va, tuple):
        return va == vb
    return len(va) == len(vb) and all(x.shape == y.shape and (x == y).all() for x, y in zip(va, vb))


def size_of(path):
    with Image.open(path) as im:
        return im.size


def read(path):
    with open(path, "rb") as f:
        return f.read()


def resized_size(w, h, target):
    """The size "-resize=" gives a w x h picture on every road: its longer side (a square's height)
    the target, the other scaled in single precision and rounded, halves up, never below 1."""
    f = np.float32
    if w > h:
        return target, max(1, math.floor(float(f(h) / f(w) * f(target)) + 0.5))
    return max(1, math.floor(float(f(w) / f(h) * f(target)) + 0.5)), target


# ---- Fixtures ------------------------------------------------------------------------------------

# Small images for the kinds of file the corpus has no example of: name (with its extension) ->
# a function that writes the file to the path it is given. Made afresh for every call, from
# numpy, PIL and the system's encoders only, so the same on any machine that has them.
FIXTURES = {}


def fixture(name):
    def register(make):
        FIXTURES[name] = make
        return make
    return register


def png_with(chunks):
    """A PNG file of (type, data) chunks, each with its CRC."""
    out = b"\x89PNG\r\n\x1a\n"
    for t, d in chunks:
        out += struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return out


def after_image_data(data, kind):
    """The chunks of a PNG with its `kind` chunk moved after the last IDAT."""
    chunks = png_chunks(data)
    chunk = next(c for c in chunks if c[0] == kind)
    chunks.remove(chunk)
    at = max(i for i, c in enumerate(chunks) if c[0] == b"IDAT") + 1
    return chunks[:at] + [chunk] + chunks[at:]


def checkerboard(values):
    """64 x 64 picks of values[0] on half of the pixels, values[1] and values[2] in stripes on the others."""
    y, x = np.mgrid[0:64, 0:64]
    pick = np.where((x + y) % 2 == 0, 0, np.where((x // 8) % 2 == 0, 1, 2))
    return np.asarray(values, np.uint8)[pick]


# A tRNS chunk that libpng ignores leaves the image opaque for every viewer built on it: after the
# image data, or a colour image's key before a suggested palette. PIL writes the image with its tRNS,
# which is then moved where libpng ignores it.
@fixture("palette_trns_after_image_data.png")
def palette_trns_after_image_data(path):
    im = Image.fromarray(checkerboard([0, 1, 2]), "P")
    im.putpalette([200, 40, 40, 40, 40, 200, 60, 150, 60])
    buf = io.BytesIO()
    im.save(buf, "PNG", transparency=0)
    with open(path, "wb") as f:
        f.write(png_with(after_image_data(buf.getvalue(), b"tRNS")))


@fixture("grey_key_after_image_data.png")
def grey_key_after_image_data(path):
    buf = io.BytesIO()
    Image.fromarray(checkerboard([100, 180, 60]), "L").save(buf, "PNG", transparency=100)
    with open(path, "wb") as f:
        f.write(png_with(after_image_data(buf.getvalue(), b"tRNS")))


@fixture("rgb_key_before_palette.png")
def rgb_key_before_palette(path):
    buf = io.BytesIO()
    colours = [(100, 110, 120), (200, 40, 40), (60, 150, 60)]
    Image.fromarray(checkerboard(colours), "RGB").save(buf, "PNG", transparency=colours[0])
    chunks = png_chunks(buf.getvalue())
    at = next(i for i, c in enumerate(chunks) if c[0] == b"IDAT")
    chunks.insert(at, (b"PLTE", bytes(sum(colours, ()))))  # a suggested palette, after the key
    with open(path, "wb") as f:
        f.write(png_with(chunks))


def little_cms():
    """Little CMS through ctypes, with the argument types of the calls the fixtures make."""
    lcms = ctypes.CDLL(ctypes.util.find_library("lcms2") or "liblcms2.so.2")
    lcms.cmsSaveProfileToMem.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32)]
    lcms.cmsCloseProfile.argtypes = [ctypes.c_void_p]
    lcms.cmsFreeToneCurve.argtypes = [ctypes.c_void_p]
    return lcms


def saved_profile(lcms, profile, curve, what):
    """The bytes of `profile` (which may be null), closed with `curve` (which may be null too)."""
    size = ctypes.c_uint32(0)
    ok = profile and lcms.cmsSaveProfileToMem(profile, None, ctypes.byref(size))
    buf = ctypes.create_string_buffer(size.value)
    ok = ok and lcms.cmsSaveProfileToMem(profile, buf, ctypes.byref(size))
    if profile:
        lcms.cmsCloseProfile(profile)
    if curve:
        lcms.cmsFreeToneCurve(curve)
    if not ok:
        raise RuntimeError("Little CMS could not save " + what)
    return buf.raw[:size.value]


def srgb_grey_profile():
    """A grey ICC profile with sRGB's tone curve, made by Little CMS: greys shown as sRGB shows them."""
    lcms = little_cms()
    lcms.cmsBuildParametricToneCurve.restype = ctypes.c_void_p
    lcms.cmsBuildParametricToneCurve.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_double)]
    lcms.cmsD50_xyY.restype = ctypes.c_void_p
    lcms.cmsCreateGrayProfile.restype = ctypes.c_void_p
    lcms.cmsCreateGrayProfile.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    srgb = (ctypes.c_double * 5)(2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045)
    curve = lcms.cmsBuildParametricToneCurve(None, 4, srgb)
    profile = curve and lcms.cmsCreateGrayProfile(lcms.cmsD50_xyY(), curve)
    return saved_profile(lcms, profile, curve, "a grey profile")


# A grey-and-alpha icon with an image editor's built-in grey profile, which shows its greys as sRGB
# does. Grey and alpha without the profile is the smallest form; a palette, which cannot carry a grey
# profile, only wins where the profile is wrongly charged to the grey types.
@fixture("grey_alpha_srgb_like_profile.png")
def grey_alpha_srgb_like_profile(path):
    y, x = np.mgrid[0:13, 0:13]
    grey = (90 + (x % 3) * 20).astype(np.uint8)
    alpha = np.clip(255 - np.hypot(x - 6, y - 6) * 35, 0, 255).astype(np.uint8)
    Image.fromarray(np.stack([grey, alpha], -1), "LA").save(path, icc_profile=srgb_grey_profile())


def waves(seed, noise, surround):
    """320 x 240 colour waves under noise, opaque inside `surround` (a mask) and fully transparent outside."""
    rng = np.random.default_rng(seed)
    h, w = surround.shape
    y, x = np.mgrid[0:h, 0:w]
    rgb = np.stack([128 + 100 * np.sin(x / 9.0), 128 + 100 * np.cos(y / 6.3), 128 + 60 * np.sin((x + y) / 11.7)], -1)
    rgb = (rgb + rng.normal(0, noise, rgb.shape)).clip(0, 255)
    return Image.fromarray(np.dstack([rgb, np.where(surround, 255, 0)]).astype(np.uint8), "RGBA")


# Noisy waves in a disc: the quick search's two fast encodes beat the full search at a middle effort.
@fixture("waves_in_disc.png")
def waves_in_disc(path):
    y, x = np.mgrid[0:240, 0:320]
    waves(10, 5, np.hypot(x - 160, y - 120) < 100).save(path)


# Waves in squares: the quick search's row filters win the full search's trial, and its final
# encode must still weigh the filters they displaced.
@fixture("waves_in_squares.png")
def waves_in_squares(path):
    y, x = np.mgrid[0:240, 0:320]
    waves(61, 1, (x // 40 + y // 40) % 2 == 0).save(path)


def dotted_page(w, h, shift):
    """One-pixel ink dots eight pixels apart on white, under a red block `shift` pixels along."""
    rgb = np.full((h, w, 3), 255, np.uint8)
    rgb[::8, ::8] = 0
    rgb[h // 4:h // 2, w // 8 + shift:w // 3 + shift] = (200, 30, 30)
    return Image.fromarray(rgb, "RGB")


# Shrunk eight times by "-resize=100", each dot leaves near-white behind, which the automatic mode
# of the pixels written snaps to white: the first run must already have.
@fixture("dotted_page.png")
def dotted_page_png(path):
    dotted_page(800, 600, 0).save(path)


@fixture("dotted_page_animation.png")
def dotted_page_animation(path):
    frames = [dotted_page(800, 400, 40 * k) for k in range(3)]
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=100, loop=0)


def gamma_rgb_profile(gamma):
    """An RGB profile of sRGB's primaries and white under a plain power curve, made by Little CMS."""
    lcms = little_cms()

    class XyY(ctypes.Structure):
        _fields_ = [("x", ctypes.c_double), ("y", ctypes.c_double), ("Y", ctypes.c_double)]

    lcms.cmsBuildGamma.restype = ctypes.c_void_p
    lcms.cmsBuildGamma.argtypes = [ctypes.c_void_p, ctypes.c_double]
    lcms.cmsCreateRGBProfile.restype = ctypes.c_void_p
    lcms.cmsCreateRGBProfile.argtypes = [ctypes.POINTER(XyY), ctypes.POINTER(XyY * 3), ctypes.c_void_p * 3]
    white = XyY(0.3127, 0.3290, 1.0)
    primaries = (XyY * 3)(XyY(0.64, 0.33, 1.0), XyY(0.30, 0.60, 1.0), XyY(0.15, 0.06, 1.0))
    curve = lcms.cmsBuildGamma(None, gamma)
    profile = curve and lcms.cmsCreateRGBProfile(ctypes.byref(white), ctypes.byref(primaries),
                                                 (ctypes.c_void_p * 3)(curve, curve, curve))
    return saved_profile(lcms, profile, curve, "an RGB profile")


def dark_noise(seed):
    """160 x 120 dark noise (levels 20 to 59) around a red block."""
    rgb = np.random.default_rng(seed).integers(20, 60, (120, 160, 3)).astype(np.uint8)
    rgb[40:80, 40:120] = (200, 60, 60)
    return Image.fromarray(rgb, "RGB")


# Under a profile of gamma 4, "-srgb" turns the noise near black, which the automatic mode of the
# pixels written snaps to black: the first run must already have.
@fixture("dark_gamma_profile.png")
def dark_gamma_profile(path):
    dark_noise(30).save(path, icc_profile=gamma_rgb_profile(4.0))


@fixture("dark_gamma_profile_animation.png")
def dark_gamma_profile_animation(path):
    frames = [dark_noise(31 + k) for k in range(3)]
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=100, loop=0,
                   icc_profile=gamma_rgb_profile(4.0))


def png_info(text, time=True):
    """A tEXt chunk, and a tIME chunk, for PIL to write."""
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", text)
    if time:
        info.add(b"tIME", bytes([7, 230, 1, 2, 3, 4, 5]))
    return info


# Grey waves under noise with a title and a time, written by PIL: no search of ours beats its
# image data, so only the source less what the strip level drops can be written.
@fixture("grey_text_time.png")
def grey_text_time(path):
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:64, 0:64]
    grey = (128 + 60 * np.sin(x / 5) + rng.normal(0, 3, (64, 64))).clip(0, 255).astype(np.uint8)
    Image.fromarray(grey, "L").save(path, pnginfo=png_info("grey"))


# Three frames of colour waves under noise with a title, written by PIL: the lossless rebuild is
# not smaller than the frames' own data.
@fixture("animation_text.png")
def animation_text(path):
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:64, 0:64]
    frames = []
    for k in range(3):
        rgb = np.stack([128 + 60 * np.sin((x + 3 * k) / 5), 128 + 60 * np.cos(y / 7), 128 + 40 * np.sin((x + y) / 9)], -1)
        frames.append(Image.fromarray((rgb + rng.normal(0, 3, rgb.shape)).clip(0, 255).astype(np.uint8), "RGB"))
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=100, loop=0, pnginfo=png_info("waves", False))


# A noisy photo in a disc moving over fully transparent pixels of one colour that is not black:
# under "-noalpha" the frames written must be the frames a second run reads, that colour included.
@fixture("photo_over_a_transparent_colour.png")
def photo_over_a_transparent_colour(path):
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:64, 0:96]
    frames = []
    for k in range(4):
        rgb = np.stack([128 + 90 * np.sin((x + 3 * k) / 7), 128 + 90 * np.cos(y / 5.3 + k / 3), 128 + 60 * np.sin((x + y) / 9.7)], -1)
        rgb = (rgb + rng.integers(-12, 13, rgb.shape)).clip(0, 255)
        disc = (x - 48 - 4 * k) ** 2 + (y - 32) ** 2 < 700
        rgba = np.dstack([np.where(disc[..., None], rgb, [10, 200, 30]), np.where(disc, 255, 0)])
        frames.append(Image.fromarray(rgba.astype(np.uint8), "RGBA"))
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=100, loop=0)


# A shaded disc under strong noise with a hard edge: the automatic mode writes it as a palette at
# every effort, where the palette's own quick encode of "-png-s0" wins.
@fixture("palette_sprite.png")
def palette_sprite(path):
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:48, 0:48]
    cx, cy = 24 + rng.normal(0, 3), 24 + rng.normal(0, 3)
    radius = 48 * 0.42
    shade = np.clip(1.2 - np.hypot(x - cx + 8, y - cy + 8) / (1.4 * radius), 0.2, 1.2)
    base = rng.integers(40, 220, 3)
    rgb = np.stack([base[i] * shade for i in range(3)], -1) + rng.normal(0, 8, (48, 48, 3))
    alpha = np.where(np.hypot(x - cx, y - cy) < radius, 255, 0)
    Image.fromarray(np.dstack([rgb.clip(0, 255), alpha]).astype(np.uint8), "RGBA").save(path)


def bar_over_transparent_greys(shift, bar_row):
    """32 x 32 RGBA: an opaque white row over fully transparent pixels in six near greys."""
    y, x = np.mgrid[0:32, 0:32]
    rgba = np.zeros((32, 32, 4), np.uint8)
    rgba[..., :3] = ((x + y + shift) % 6)[..., None]
    rgba[bar_row] = 255
    return Image.fromarray(rgba, "RGBA")


# Fully transparent pixels in six smooth colours, which the search keeps for an alpha channel: a
# palette holds them as one colour on the first run, a still icon and an animation.
@fixture("transparent_greys_icon.png")
def transparent_greys_icon(path):
    bar_over_transparent_greys(0, 15).save(path)


# Few opaque greys among fully transparent pixels in six near greys: the alpha channel that the
# palette is weighed against holds them as one colour too, and wins.
@fixture("transparent_greys_sprite.png")
def transparent_greys_sprite(path):
    rng = np.random.default_rng(11)
    shown = rng.random((15, 69)) < 0.05
    grey = np.where(shown, 30 + 4 * rng.integers(0, 47, (15, 69)), rng.integers(0, 6, (15, 69)))
    Image.fromarray(np.dstack([grey, grey, grey, np.where(shown, 255, 0)]).astype(np.uint8), "RGBA").save(path)


@fixture("transparent_greys_animation.png")
def transparent_greys_animation(path):
    frames = [bar_over_transparent_greys(k, 10 + 5 * k) for k in range(3)]
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=100, loop=0)


def cjpeg(image, path, *switches):
    """A PIL image written to `path` by libjpeg-turbo's cjpeg with the given switches."""
    with tempfile.TemporaryDirectory() as d:
        ppm = os.path.join(d, "in.ppm")
        image.save(ppm)
        with open(path, "wb") as out:
            subprocess.run(["cjpeg"] + list(switches) + [ppm], stdout=out, check=True)


def grey_texture(w, h, seed):
    """Smooth grey waves under fine noise, R = G = B: a grey photo or texture."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    g = (128 + 60 * np.sin(x / 9.0) * np.cos(y / 13.0) + rng.normal(0, 12, (h, w))).clip(0, 255)
    return Image.fromarray(np.stack([g.astype(np.uint8)] * 3, -1), "RGB")


# Grey content stored as three YCbCr components, as scanners and cameras store it: the lossy
# road must write it as the one component the lossless road keeps.
@fixture("grey_in_ycbcr_420.jpg")
def grey_in_ycbcr_420(path):
    cjpeg(grey_texture(160, 120, 7), path, "-quality", "95", "-sample", "2x2")


@fixture("grey_in_ycbcr_440_progressive.jpg")
def grey_in_ycbcr_440_progressive(path):
    cjpeg(grey_texture(160, 120, 8), path, "-quality", "95", "-sample", "1x2", "-progressive")


# R, G and B stored as they are (component ids 'R', 'G', 'B'), at quality 75: a few flat
# rectangles and a blue line under noise, whose re-encode sees more red edges than its source.
@fixture("rgb_stored.jpg")
def rgb_stored(path):
    rng = np.random.default_rng(11)
    w, h = 200, 150
    im = Image.new("RGB", (w, h), (235, 235, 240))
    draw = ImageDraw.Draw(im)
    for _ in range(12):
        x, y = int(rng.integers(0, w)), int(rng.integers(0, h))
        colour = tuple(int(v) for v in rng.integers(0, 256, 3))
        draw.rectangle([x, y, x + int(rng.integers(5, 60)), y + int(rng.integers(5, 40))], fill=colour)
    x, y = int(rng.integers(0, w)), int(rng.integers(0, h))
    draw.line([x, y, x + 30, y + int(rng.integers(-10, 10))], fill=(20, 40, 220), width=1)
    noisy = (np.asarray(im).astype(float) + rng.normal(0, 8, (h, w, 3))).clip(0, 255).astype(np.uint8)
    cjpeg(Image.fromarray(noisy), path, "-rgb", "-quality", "75")


def with_orientation(path, orientation):
    """Puts an Exif segment holding only `orientation` right after the JPEG's SOI."""
    tiff = b"MM\0\x2a" + struct.pack(">IH", 8, 1) + struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0) + b"\0" * 4
    payload = b"Exif\0\0" + tiff
    data = read(path)
    with open(path, "wb") as f:
        f.write(data[:2] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + data[2:])


# Grey content in YCbCr with every 97th pixel tinted blue, 4:4:4 at quality 98: the source decodes
# off grey there, its re-encode (as it is, or resized) all grey, which is written as one component.
@fixture("nearly_grey_ycbcr.jpg")
def nearly_grey_ycbcr(path):
    rgb = np.asarray(grey_texture(320, 240, 21)).astype(int)
    rgb.reshape(-1, 3)[::97, 2] += 8
    cjpeg(Image.fromarray(rgb.clip(0, 255).astype(np.uint8)), path, "-quality", "98", "-sample", "1x1")


# Grey content in YCbCr, Exif orientation 5: the lossless road keeps its luma turned upright, whose
# turned quantisation tables the re-encode's bound must judge ("-q=50").
@fixture("grey_ycbcr_orientation_5.jpg")
def grey_ycbcr_orientation_5(path):
    cjpeg(grey_texture(70, 50, 5), path, "-quality", "70", "-sample", "2x2")
    with_orientation(path, 5)


# Thin: at the eighth the decoder scales to, its 166 rows are 20, not 20.75; "-resize=100" must give
# the 19 rows that 166 / 873 x 100 rounds to.
@fixture("thin.jpg")
def thin(path):
    cjpeg(waves(5, 3, np.ones((166, 873), bool)).convert("RGB"), path, "-quality", "90")


def jpeg_with(data, segments):
    """A JPEG file with complete segments, (marker, payload) each, put after its SOI and JFIF segment."""
    at = 2
    if data[2:4] == b"\xff\xe0":
        at = 4 + struct.unpack(">H", data[4:6])[0]
    return data[:at] + b"".join(bytes([0xFF, m]) + struct.pack(">H", len(p) + 2) + p for m, p in segments) + data[at:]


def camera_exif(orientation):
    """An Exif payload as a camera writes it: maker, model, software and an orientation."""
    entries = [(0x010F, b"Maker\0"), (0x0110, b"Model 100\0"), (0x0112, orientation), (0x0131, b"Editor 2\0")]
    data_at = 8 + 2 + 12 * len(entries) + 4
    ifd, data = struct.pack("<H", len(entries)), b""
    for tag, value in entries:
        if isinstance(value, int):
            ifd += struct.pack("<HHIHH", tag, 3, 1, value, 0)
        else:
            ifd += struct.pack("<HHII", tag, 2, len(value), data_at + len(data))
            data += value
    return b"Exif\0\0II*\0" + struct.pack("<I", 8) + ifd + b"\0\0\0\0" + data


def colour_photo(w, h, seed):
    """Colour waves under noise: a photo as far as the JPEG roads can tell."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    rgb = np.stack([128 + 90 * np.sin(x / 7.0), 128 + 90 * np.cos(y / 5.0), 128 + 60 * np.sin((x + y) / 9.0)], -1)
    return Image.fromarray((rgb + rng.normal(0, 10, rgb.shape)).clip(0, 255).astype(np.uint8))


# A progressive photo with a camera's Exif and a comment, coarser than the re-encode and smaller
# than its sequential transcode: only the source itself, stripped, can drop them.
@fixture("progressive_exif_comment.jpg")
def progressive_exif_comment(path):
    cjpeg(colour_photo(240, 180, 12), path, "-quality", "80", "-progressive")
    data = read(path)
    with open(path, "wb") as f:
        f.write(jpeg_with(data, [(0xE1, camera_exif(1)), (0xFE, b"taken at home")]))


# A photo under an sRGB profile: "-srgb" has nothing to convert and drops it.
@fixture("srgb_profile.jpg")
def srgb_profile(path):
    cjpeg(colour_photo(160, 120, 13), path, "-quality", "75")
    profile = ImageCms.ImageCmsProfile(SRGB).tobytes()
    data = read(path)
    with open(path, "wb") as f:
        f.write(jpeg_with(data, [(0xE2, b"ICC_PROFILE\0\x01\x01" + profile)]))


# An animation under an sRGB profile: "-srgb" drops it there too.
@fixture("srgb_profile_animation.png")
def srgb_profile_animation(path):
    frames = [colour_photo(48, 36, 20 + k) for k in range(3)]
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=100,
                   icc_profile=ImageCms.ImageCmsProfile(SRGB).tobytes())


# An animation whose samples are read as BT.2100 PQ says so in a cICP chunk (which PIL cannot write:
# put after IHDR): every level but "-strip" keeps it.
@fixture("cicp_animation.png")
def cicp_animation(path):
    frames = [colour_photo(48, 36, 30 + k) for k in range(3)]
    buf = io.BytesIO()
    frames[0].save(buf, "PNG", save_all=True, append_images=frames[1:], duration=100)
    chunks = png_chunks(buf.getvalue())
    chunks.insert(1, (b"cICP", bytes([9, 16, 0, 1])))
    with open(path, "wb") as f:
        f.write(png_with(chunks))


# IPTC in a Photoshop segment before the Exif one, as photo editors write it, on a photo the
# re-encode shrinks: "-nostrip" keeps it on the lossy road too.
@fixture("iptc_first.jpg")
def iptc_first(path):
    cjpeg(colour_photo(160, 120, 14), path, "-quality", "97")
    caption = b"A caption"
    iptc = b"\x1c\x02\x78" + struct.pack(">H", len(caption)) + caption
    irb = b"8BIM\x04\x04\0\0" + struct.pack(">I", len(iptc)) + iptc
    data = read(path)
    with open(path, "wb") as f:
        f.write(jpeg_with(data, [(0xED, b"Photoshop 3.0\0" + irb), (0xE1, camera_exif(1))]))


def make_source(corpus, work):
    """The folder every line copies: the corpus folders, and the fixtures made here."""
    src = os.path.join(work, "source")
    if os.path.exists(src):
        shutil.rmtree(src)
    os.makedirs(src)
    for folder in CORPUS_FOLDERS:
        if os.path.isdir(os.path.join(corpus, folder)):
            shutil.copytree(os.path.join(corpus, folder), os.path.join(src, folder))
    os.makedirs(os.path.join(src, "fixtures"))
    for name, make in sorted(FIXTURES.items()):
        make(os.path.join(src, "fixtures", name))
    return src


# ---- Running tarno ------------------------------------------------------------------------------

class Runner:
    def __init__(self, tarno, corpus, work, jobs, reuse):
        self.tarno, self.corpus, self.work, self.jobs, self.reuse = tarno, corpus, work, jobs, reuse

    def copy_of(self, name, source=None):
        d = os.path.join(self.work, name)
        if os.path.exists(d):  # left by a run that did not finish
            shutil.rmtree(d)
        shutil.copytree(source or self.corpus, d, ignore=shutil.ignore_patterns("*.md"))
        for root, _, files in os.walk(d):
            for f in files:
                os.chmod(os.path.join(root, f), 0o644)
        return d

    def run(self, args, paths, cwd, app):
        os.makedirs(app, exist_ok=True)
        env = dict(os.environ, LOCALAPPDATA=app)
        r = subprocess.run([self.tarno] + args.split() + paths, cwd=cwd, env=env, capture_output=True)
        return r.returncode, r.stdout + r.stderr

    def line(self, index, args, source=None, folders=FOLDERS):
        d = os.path.join(self.work, "line%02d" % index)
        if self.reuse and os.path.exists(d + ".done"):
            return d, 0, b""
        d = self.copy_of("line%02d" % index, source)
        code, said = self.run(args, [f for f in folders if os.path.isdir(os.path.join(d, f))], d,
                              os.path.join(self.work, "app%02d" % index))
        open(d + ".done", "w").close()
        return d, code, said

    def alone(self, args, source_file):
        """A single-file run over a fresh copy: its exit code and whether the copy changed."""
        d = tempfile.mkdtemp(dir=self.work)
        f = os.path.join(d, "img" + os.path.splitext(source_file)[1])
        shutil.copyfile(source_file, f)
        os.chmod(f, 0o644)
        code, _ = self.run(args, [f], d, os.path.join(d, "app"))
        return code, read(f) != read(source_file)


# ---- The table ----------------------------------------------------------------------------------

class Cell:
    def __init__(self, na=None):
        self.na, self.checked, self.failures = na, 0, []

    def check(self, ok, what):
        self.checked += 1
        if not ok:
            self.failures.append(what)

    def text(self):
        if self.na:
            return "n/a: " + self.na
        if self.checked == 0:
            return "FAILED: no file to check"
        if self.failures:
            return "FAILED %d of %d" % (len(self.failures), self.checked)
        return "kept (%d files)" % self.checked

    def failed(self):
        return not self.na and (self.failures or self.checked == 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarno", required=True)
    ap.add_argument("--png-shown", required=True, help="the program that prints libpng's view of PNGs")
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--damaged", required=True)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--reuse", action="store_true", help="keep the runs a former call left in WORK")
    o = ap.parse_args()
    global PNG_SHOWN
    PNG_SHOWN = os.path.realpath(o.png_shown)
    os.makedirs(os.path.realpath(o.work), exist_ok=True)
    # From here on "the corpus" is the corpus folders with the fixtures beside them.
    corpus = make_source(os.path.realpath(o.corpus), os.path.realpath(o.work))
    run = Runner(os.path.realpath(o.tarno), corpus, os.path.realpath(o.work), o.jobs, o.reuse)
    libpng_refuses = set(l.strip() for l in open(o.damaged) if l.strip())

    # The corpus by road; a JPEG that djpeg warns about, or a PNG that libpng refuses, is damaged.
    libpng_shown([os.path.join(root, n) for f in FOLDERS for root, _, files in os.walk(os.path.join(corpus, f))
                  for n in files if os.path.splitext(n)[1] in (".png", ".PNG") and is_still_png(os.path.join(root, n))])
    road_files = {r: [] for r in ROADS}
    damaged = {r: [] for r in ROADS}
    for folder in FOLDERS:
        for root, _, files in os.walk(os.path.join(corpus, folder)):
            for name in sorted(files):
                rel = os.path.relpath(os.path.join(root, name), corpus)
                ext = os.path.splitext(name)[1]
                if ext not in (".png", ".PNG", ".jpg", ".JPG", ".jpeg", ".JPEG"):
                    continue
                data = read(os.path.join(corpus, rel))
                if len(data) <= 37:
                    continue
                if is_png(data):
                    road = "animation" if is_animation(data) else "still PNG"
                    if rel in libpng_refuses:
                        damaged[road].append(rel)
                    elif decodes(os.path.join(corpus, rel)):
                        road_files[road].append(rel)
                elif data[:3] == b"\xff\xd8\xff":
                    d = subprocess.run(["djpeg", "-outfile", os.devnull, os.path.join(corpus, rel)],
                                       capture_output=True)
                    bad = d.returncode != 0 or d.stderr.strip() != b""
                    for road in ("lossless JPEG", "lossy JPEG"):
                        if bad:
                            damaged[road].append(rel)
                        elif decodes(os.path.join(corpus, rel)):
                            road_files[road].append(rel)

    def lossless_road(road):
        return road != "lossy JPEG"

    # Every option line once, a few at a time; then the second runs over the first ones' results.
    results = {}
    with concurrent.futures.ThreadPoolExecutor(o.jobs) as pool:
        futures = {args: pool.submit(run.line, i, args) for i, args in enumerate(LINES)}
        futures.update({args: pool.submit(run.line, 70 + i, args, None, ("fixtures",))
                        for i, args in enumerate(MIDDLE_EFFORTS)})
        for args, fut in futures.items():
            results[args] = fut.result()
        again = {args: pool.submit(run.line, 50 + i, args, results[args][0]) for i, args in enumerate(AGAIN)}
        again.update({args: pool.submit(run.line, 60 + i, args, results[args][0], JPEG_FOLDERS)
                      for i, args in enumerate(AGAIN_JPEG)})
        second = {args: fut.result() for args, fut in again.items()}

    problems = []
    for args, (_, code, said) in list(results.items()) + [("again " + a, r) for a, r in second.items()]:
        if said:
            problems.append("tarno %s printed: %r" % (args, said[:200]))
        if code not in (0, 1):
            problems.append("tarno %s ended with exit code %d" % (args, code))

    def result(args, rel):
        return os.path.join(results[args][0], rel)

    def size(args, rel):
        return os.path.getsize(result(args, rel))

    table = []

    # 1. Never larger than "-lossless" at the same effort, from the source's pixels.
    row = {}
    for road in ROADS:
        if road == "lossless JPEG":
            row[road] = Cell("this road is what \"-lossless\" writes")
            continue
        c = row[road] = Cell()
        for auto, exact in (("", "-lossless"), ("-png-s4 -jpg-s4", "-lossless -png-s4 -jpg-s4")):
            for rel in road_files[road]:
                c.check(size(auto, rel) <= size(exact, rel),
                        "%s [%s] %d B > [%s] %d B" % (rel, auto, size(auto, rel), exact, size(exact, rel)))
    table.append(("never larger than \"-lossless\"", row))

    # 2. "-lossless" changes no visible pixel: the result shows what the source shows (libpng judges
    # still PNGs). A JPEG's transcode keeps its coefficients, which its own tests judge.
    lossless_lines = ["-lossless", "-lossless -png-s0", "-lossless -png-s4 -jpg-s4", "-lossless -nostrip"]
    libpng_shown([p for rel in road_files["still PNG"]
                  for p in [os.path.join(corpus, rel)] + [result(a, rel) for a in lossless_lines]
                  if is_still_png(p)])
    # PIL composes some animations otherwise than viewers do (blends over palette transparency):
    # their playback is judged by the animation tests' judge, which composes with apngdis.
    def same_playback(a, b):
        return subprocess.run([sys.executable, APNG_JUDGE, "same", a, b], capture_output=True).returncode == 0

    row = {}
    for road in ROADS:
        if road.endswith("JPEG"):
            row[road] = Cell("a transcode keeps the coefficients" if road == "lossless JPEG" else "lossy")
            continue
        c = row[road] = Cell()
        same = same_pixels if road == "still PNG" else same_playback
        pairs = [(args, rel) for args in lossless_lines for rel in road_files[road]]
        with concurrent.futures.ThreadPoolExecutor(o.jobs) as pool:
            kept = pool.map(lambda p: same(os.path.join(corpus, p[1]), result(*p)), pairs)
            for (args, rel), ok in zip(pairs, kept):
                c.check(ok, "%s [%s]: visible pixels changed" % (rel, args))
    table.append(("\"-lossless\" keeps every visible pixel", row))

    # 3. More effort never larger than the quickest PNG search or the sequential JPEG effort.
    row = {}
    effort_pairs = {
        "still PNG": [("-lossless", "-lossless -png-s0"), ("-lossless -png-s4 -jpg-s4", "-lossless -png-s0"),
                      ("", "-png-s0 -jpg-s1"), ("-png-s4 -jpg-s4", "-png-s0 -jpg-s1")],
        "lossless JPEG": [("-lossless -jpg-s2", "-lossless -png-s0"), ("-lossless -png-s4 -jpg-s4", "-lossless -png-s0")],
        "lossy JPEG": [("-jpg-s2", "-png-s0 -jpg-s1"), ("-png-s4 -jpg-s4", "-png-s0 -jpg-s1")],
    }
    effort_pairs["animation"] = effort_pairs["still PNG"]
    middle_pairs = [(m, "-lossless -png-s0" if "-lossless" in m.split() else "-png-s0 -jpg-s1") for m in MIDDLE_EFFORTS]
    for road in ROADS:
        c = row[road] = Cell()
        for more, less in effort_pairs[road]:
            for rel in road_files[road]:
                c.check(size(more, rel) <= size(less, rel),
                        "%s [%s] %d B > [%s] %d B" % (rel, more, size(more, rel), less, size(less, rel)))
        if road in ("still PNG", "animation"):
            for more, less in middle_pairs:
                for rel in road_files[road]:
                    if rel.startswith("fixtures" + os.sep):
                        c.check(size(more, rel) <= size(less, rel),
                                "%s [%s] %d B > [%s] %d B" % (rel, more, size(more, rel), less, size(less, rel)))
    table.append(("more effort never larger", row))

    # 4. An asked-for change the image needs is made, or the file fails (alone: a non-zero exit,
    # the file untouched); it is never dropped with success. A resize keeps the picture's shape.
    def resize_needed(rel):
        src = os.path.join(corpus, rel)
        w, h = size_of(src)
        want = resized_size(w, h, 100)
        sideways = orientation(read(src)) >= 5  # grey content may come out turned upright

        def made(res):
            got = size_of(res)
            return got == want or sideways and orientation(read(res)) == 1 and got == want[::-1]
        return max(w, h) > 100, made

    def srgb_needed(rel):
        p = icc_profile(os.path.join(corpus, rel))
        if not p:
            return False, None
        space, srgb_like = profile_look(p)
        need = space in ("rgb", "gray", "cmyk") and not srgb_like

        def made(res):
            q = icc_profile(res)
            return not q or q != p and profile_look(q)[1]
        return need, made

    def turn_needed(rel):
        src = os.path.join(corpus, rel)
        o_ = orientation(read(src))
        w, h = size_of(src)
        want = (h, w) if o_ >= 5 else (w, h)
        return o_ != 1, lambda res: orientation(read(res)) == 1 and size_of(res) == want

    asked = {
        "still PNG": [("-resize=100", resize_needed), ("-srgb", srgb_needed)],
        "animation": [("-resize=100", resize_needed), ("-srgb", srgb_needed)],
        "lossless JPEG": [("-lossless -rotate", turn_needed)],
        "lossy JPEG": [("-resize=100", resize_needed), ("-srgb", srgb_needed), ("-rotate", turn_needed)],
    }
    row = {}
    for road in ROADS:
        c = row[road] = Cell()
        for args, needed in asked[road]:
            for rel in road_files[road]:
                need, made = needed(rel)
                if not need:
                    continue
                res = result(args, rel)
                if read(res) != read(os.path.join(corpus, rel)):
                    c.check(made(res), "%s [%s]: rewritten without the change" % (rel, args))
                else:
                    code, changed = run.alone(args, os.path.join(corpus, rel))
                    c.check(code != 0 and not changed, "%s [%s]: left as it was, exit %d" % (rel, args, code))
    table.append(("an asked-for change made or the file failed", row))

    # 5. A second run with the same options loses nothing and gains almost nothing on still PNGs:
    # on the other roads nothing at all.
    row = {}
    for road in ROADS:
        c = row[road] = Cell()
        lines = {"lossless JPEG": ["-lossless"],
                 "lossy JPEG": [a for a in AGAIN + AGAIN_JPEG if "-lossless" not in a.split()]}.get(road, AGAIN)
        for a in lines:
            for rel in road_files[road]:
                once, twice = result(a, rel), os.path.join(second[a][0], rel)
                if read(once) == read(twice):
                    c.check(True, "")
                    continue
                gain = os.path.getsize(once) - os.path.getsize(twice)
                c.check(road == "still PNG" and same_pixels(once, twice) and gain <= 0.01 * os.path.getsize(once),
                        "%s [%s]: the second run changed pixels or shrank it (%d -> %d B)"
                        % (rel, a, os.path.getsize(once), os.path.getsize(twice)))
    table.append(("a second run loses and gains nothing", row))

    # 6. "-nostrip" keeps what the still PNG road keeps: text chunks, JPEG comments, in order; and
    # a JPEG's APPn segments of no kind a road rewrites (an IPTC segment among them) byte for byte.
    def texts(path):
        data = read(path)
        if is_png(data):
            return [c for c in png_chunks(data) if c[0] in (b"tEXt", b"zTXt", b"iTXt")]
        rewritten = (b"JFIF", b"JFXX", b"Exif\0\0", b"http://ns.adobe.com/", b"ICC_PROFILE\0", b"Adobe")
        return [s for s in jpeg_segments(data)
                if s[0] == 0xFE or 0xE0 <= s[0] <= 0xEF and not any(s[1].startswith(k) for k in rewritten)]

    row = {}
    for road in ROADS:
        c = row[road] = Cell()
        for args in (("-lossless -nostrip",) if road == "lossless JPEG" else
                     ("-nostrip",) if road == "lossy JPEG" else ("-nostrip", "-lossless -nostrip")):
            for rel in road_files[road]:
                kept = texts(os.path.join(corpus, rel))
                if kept:
                    c.check(texts(result(args, rel)) == kept, "%s [%s]: text, comments or APPn lost" % (rel, args))
    table.append(("\"-nostrip\" keeps text, comments and APPn", row))

    # What a strip level drops is dropped, whatever the road finds: no JPEG result holds a segment
    # its level drops (but one that keeps data after its image by default), or the file fails alone.
    # The still PNG and animation roads' chunks are not judged here.
    strip_lines = {"lossless JPEG": (("-lossless", 1), ("-lossless -strip", 2)), "lossy JPEG": (("", 1), ("-strip", 2))}
    row = {}
    for road in ROADS:
        if road not in strip_lines:
            row[road] = Cell("JPEG segments only")
            continue
        c = row[road] = Cell()
        for args, level in strip_lines[road]:
            for rel in road_files[road]:
                src = read(os.path.join(corpus, rel))
                end = jpeg_image_end(src)
                if level == 1 and end and src[end:].strip(b"\0\xff") or level == 2 and jpeg_components(src) == 4:
                    continue  # left as it is, by design (four components refused under "-strip")
                left = jpeg_dropped(read(result(args, rel)), level)
                if left and read(result(args, rel)) == src:
                    code, changed = run.alone(args, os.path.join(corpus, rel))
                    c.check(code != 0 and not changed, "%s [%s]: left with %r, exit %d" % (rel, args, left, code))
                else:
                    c.check(not left, "%s [%s]: written with %r" % (rel, args, left))
    table.append(("what a strip level drops is dropped", row))

    # "-srgb" has nothing to convert under a profile that shows the pixels as sRGB does: the
    # profile goes, and the result is no larger than the default mode's.
    row = {}
    for road in ROADS:
        if road == "lossless JPEG":
            row[road] = Cell("\"-srgb\" with \"-lossless\" leaves a file alone")
            continue
        c = row[road] = Cell()
        for rel in road_files[road]:
            p = icc_profile(os.path.join(corpus, rel))
            if not p or not profile_look(p)[1]:
                continue
            c.check(not icc_profile(result("-srgb", rel)) and size("-srgb", rel) <= size("", rel),
                    "%s: [-srgb] %d B with %d B of profile, default %d B"
                    % (rel, size("-srgb", rel), len(icc_profile(result("-srgb", rel))), size("", rel)))
    table.append(("\"-srgb\" drops a profile shown as sRGB", row))

    # 7. A damaged file is left byte-identical.
    row = {}
    for road in ROADS:
        c = row[road] = Cell()
        for args in (("-lossless",) if road == "lossless JPEG" else ("",) if road == "lossy JPEG" else ("", "-lossless")):
            for rel in damaged[road]:
                c.check(read(result(args, rel)) == read(os.path.join(corpus, rel)), "%s [%s] rewritten" % (rel, args))
    table.append(("damaged files left byte-identical", row))

    # 8. A preview never writes over a source: the source is itself a preview's destination, or
    # another file of the run is (the application-data folder is the folder walked).
    row = {}
    for road in ROADS:
        c = row[road] = Cell()
        mode = "-lossless " if road == "lossless JPEG" else ""
        for rel in road_files[road][:4]:
            for name in PREVIEW_NAMES:
                for args in ("-preview", "-preview-original"):
                    d = tempfile.mkdtemp(dir=run.work)
                    f = os.path.join(d, name)
                    shutil.copyfile(os.path.join(corpus, rel), f)
                    os.chmod(f, 0o644)
                    run.run(mode + args, [f], d, d)
                    c.check(read(f) == read(os.path.join(corpus, rel)), "%s as %s [%s%s] written over" % (rel, name, mode, args))
        for rel in road_files[road][:2]:
            for name in PREVIEW_NAMES:
                for args in ("-preview", "-preview-original"):
                    app = os.path.join(tempfile.mkdtemp(dir=run.work), "app")
                    os.makedirs(app)
                    sources = [os.path.join(app, "a" + os.path.splitext(rel)[1]), os.path.join(app, name)]
                    for f in sources:
                        shutil.copyfile(os.path.join(corpus, rel), f)
                        os.chmod(f, 0o644)
                    run.run(mode + args, [app], app, app)
                    for f in sources:
                        c.check(read(f) == read(os.path.join(corpus, rel)),
                                "%s as %s beside %s [%s%s] written over" % (rel, os.path.basename(f), name, mode, args))
    table.append(("a preview never writes a source", row))

    # 9. What a strip level drops is dropped: a file holding such metadata is written without it,
    # whatever the searches find, or fails (alone: a non-zero exit, the file untouched). Left: the
    # chunks that describe the pixels, and at the default level the profile, the coding points
    # (cICP), and a still PNG's gamma and chromaticities (kept while they show); data after IEND is
    # dropped at every level.
    image_chunks = {b"IHDR", b"PLTE", b"tRNS", b"IDAT", b"IEND", b"acTL", b"fcTL", b"fdAT"}
    left = {
        "-strip": {"still PNG": image_chunks, "animation": image_chunks},
        "": {"still PNG": image_chunks | {b"iCCP", b"cICP", b"gAMA", b"cHRM"},
             "animation": image_chunks | {b"iCCP", b"cICP"}},
    }

    def dropped(path, keep):
        data = read(path)
        found = sorted(set(t.decode("latin-1") for t, _ in png_chunks(data) if t not in keep))
        if not data.endswith(png_with([(b"IEND", b"")])[8:]):
            found.append("data after IEND")
        return found

    row = {}
    for road in ROADS:
        if road.endswith("JPEG"):
            row[road] = Cell("the JPEG roads' segments are judged by their own tests")
            continue
        c = row[road] = Cell()
        for level, lines in (("-strip", ("-strip", "-lossless -strip")), ("", ("", "-lossless"))):
            for args in lines:
                for rel in road_files[road]:
                    still = dropped(result(args, rel), left[level][road])
                    if not still:
                        c.check(True, "")
                        continue
                    code, changed = run.alone(args, os.path.join(corpus, rel))
                    c.check(code != 0 and not changed, "%s [%s]: %s left, exit %d" % (rel, args, ", ".join(still), code))
    table.append(("what a strip level drops is dropped", row))

    width = max(len(r) for r, _ in table)
    print("| promise".ljust(width + 2) + " | " + " | ".join(ROADS) + " |")
    for name, row in table:
        print("| " + name.ljust(width) + " | " + " | ".join(row[r].text() for r in ROADS) + " |")
    failed = problems[:]
    for name, row in table:
        for road in ROADS:
            cell = row[road]
            if cell.failed():
                failed.append("%s, %s: %s" % (name, road, cell.text()))
                failed.extend("    " + f for f in cell.failures[:12])
    if failed:
        print("\n".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
