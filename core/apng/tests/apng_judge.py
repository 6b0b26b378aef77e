#!/usr/bin/python3
"""Independent judge of rewritten animated PNGs.

  apng_judge.py same SOURCE RESULT      same playback: every composed frame identical where alpha
                                        is above 0, durations equal with identical consecutive
                                        frames summed, same play count, same default image
  apng_judge.py exact SOURCE RESULT     the same, with the colours of fully transparent pixels too
  apng_judge.py durations SOURCE RESULT every frame decodes, the timeline keeps its durations
                                        (result frame starts are source frame starts, same total)
  apng_judge.py converted SOURCE RESULT the result shows the source's frames converted from its
                                        embedded profile to sRGB as Little CMS converts them
                                        (perceptual intent), every visible sample within one level,
                                        and carries no profile itself
  apng_judge.py structure FILE          chunk walk (CRCs, chunk order, sequence numbers 0..n-1 over
                                        fcTL and fdAT, first fcTL covering the canvas, rectangles
                                        inside the canvas, frame 0 in IDAT, zlib windows covering
                                        each frame, a cICP before PLTE and the image data)
                                        and pngcheck

Frames are composed by apngdis (Debian package apngdis), read with PIL. Exit status 0 when the
check holds; otherwise the reason is printed and the status is 1.
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from fractions import Fraction

import numpy as np
from PIL import Image, ImageCms


def chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    pos = 8
    out = []
    while pos < len(data):
        if pos + 12 > len(data):
            raise ValueError("truncated chunk at %d" % pos)
        length = struct.unpack(">I", data[pos:pos + 4])[0]
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length or pos + 12 + length > len(data):
            raise ValueError("truncated %r" % kind)
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise ValueError("bad CRC in %r" % kind)
        out.append((kind, body))
        pos += 12 + length
    return out


def control(path):
    """acTL play count (None when not animated), whether the default image is hidden, and whether
    the first animation frame leaves part of the canvas uncovered after a hidden default image."""
    plays, hidden, seen_fctl, partial = None, False, False, False
    cs = chunks(open(path, "rb").read())
    width, height = struct.unpack(">II", cs[0][1][:8])
    for kind, body in cs:
        if kind == b"acTL" and plays is None:
            plays = struct.unpack(">I", body[4:8])[0]
        elif kind == b"fcTL":
            if hidden:
                w, h, x, y = struct.unpack(">IIII", body[4:20])
                partial = (x, y, w, h) != (0, 0, width, height)
                break
            seen_fctl = True
        elif kind == b"IDAT" and not hidden:
            hidden = plays is not None and not seen_fctl
            if not hidden:
                break
    return plays, hidden, partial


def cleared_default_copy(path, folder):
    """A copy whose hidden default image is fully transparent. apngdis composes the first frame of
    the animation over the default image, where the format starts every play from a transparent
    canvas: with a transparent default image its frames are the conforming ones."""
    data = open(path, "rb").read()
    cs = chunks(data)
    width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", cs[0][1])
    if ctype not in (4, 6) or interlace:
        raise ValueError("cannot judge a partial first frame over a hidden default image of this type")
    out, done = b"\x89PNG\r\n\x1a\n", False
    for kind, body in cs:
        if kind == b"IDAT":
            if done:
                continue
            body, done = zlib.compress(bytes(raw_size(width, height, depth, ctype))), True
        out += struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    copy = os.path.join(folder, "cleared.png")
    open(copy, "wb").write(out)
    return copy


def duration(text):
    num, den = text.strip().split("=")[1].split("/")
    den = int(den) or 100
    return Fraction(int(num), den)


def disassemble(path, clear=True):
    """apngdis's frames in order: [(index, pixels, duration)], transparent pixels zeroed if `clear`."""
    work = tempfile.mkdtemp()
    try:
        shutil.copy(path, os.path.join(work, "in.png"))
        run = subprocess.run(["apngdis", "in.png", "f"], cwd=work, capture_output=True, text=True)
        names = [n for n in os.listdir(work) if n.startswith("f") and n.endswith(".png")]
        if run.returncode != 0 or not names:
            raise ValueError("apngdis cannot read %s: %s" % (path, run.stdout.strip().splitlines()[-1:]))
        seq = []
        for index, name in sorted((int(n[1:-4]), n) for n in names):
            pixels = np.array(Image.open(os.path.join(work, name)).convert("RGBA")).astype(np.int32)
            if clear:
                pixels[pixels[..., 3] == 0] = 0
            with open(os.path.join(work, name[:-4] + ".txt")) as f:
                seq.append((pixels, duration(f.read())))
        return seq
    finally:
        shutil.rmtree(work)


def frames(path, clear=True):
    """(default image, [(pixels, duration)] of the animation, play count or None)."""
    plays, hidden, partial = control(path)
    seq = disassemble(path, clear)
    default = seq[0][0]
    if hidden:
        if partial:
            folder = tempfile.mkdtemp()
            try:
                seq = disassemble(cleared_default_copy(path, folder), clear)
            finally:
                shutil.rmtree(folder)
        seq = seq[1:]
    return default, seq, plays


def grouped(seq):
    groups = []
    for pixels, dur in seq:
        if groups and np.array_equal(groups[-1][0], pixels):
            groups[-1][1] += dur
        else:
            groups.append([pixels, dur])
    return groups


def same(source, result, clear=True):
    s_default, s_seq, s_plays = frames(source, clear)
    r_default, r_seq, r_plays = frames(result, clear)
    if s_default.shape != r_default.shape or not np.array_equal(s_default, r_default):
        return "default image differs"
    s_groups, r_groups = grouped(s_seq), grouped(r_seq)
    if r_plays is None:
        # A plain PNG shows one picture for ever: only right for a one-picture animation.
        if len(s_groups) != 1 or not np.array_equal(s_groups[0][0], r_groups[0][0]):
            return "became a still image of a changing animation"
        return None
    if s_plays is not None and s_plays != r_plays:
        return "play count %s, source %s" % (r_plays, s_plays)
    if len(s_groups) != len(r_groups):
        return "%d distinct frames, source %d" % (len(r_groups), len(s_groups))
    for i, (s, r) in enumerate(zip(s_groups, r_groups)):
        if s[0].shape != r[0].shape or not np.array_equal(s[0], r[0]):
            diff = np.argwhere((s[0] != r[0]).any(axis=2))
            return "frame %d differs at %d pixels, first %s" % (i, len(diff), diff[0].tolist())
        if s[1] != r[1]:
            return "frame %d lasts %s, source %s" % (i, r[1], s[1])
    return None


def durations(source, result):
    _, s_seq, s_plays = frames(source)
    _, r_seq, r_plays = frames(result)

    def starts(seq):
        t, out = Fraction(0), set()
        for _, d in seq:
            out.add(t)
            t += d
        return out, t

    s_starts, s_total = starts(s_seq)
    r_starts, r_total = starts(r_seq)
    if r_plays is None:
        distinct = len(grouped(s_seq))
        return None if distinct == 1 else "became a still image of an animation of %d pictures" % distinct
    if s_plays is not None and s_plays != r_plays:
        return "play count %s, source %s" % (r_plays, s_plays)
    if r_total != s_total:
        return "total duration %s, source %s" % (r_total, s_total)
    if not r_starts <= s_starts:
        return "frame starts %s not among the source's" % sorted(r_starts - s_starts)
    return None


def embedded_profile(path):
    for kind, body in chunks(open(path, "rb").read()):
        if kind == b"iCCP":
            name_end = body.index(b"\0")
            return zlib.decompress(body[name_end + 2:])
    return None


def converted(source, result):
    profile = embedded_profile(source)
    if profile is None:
        return "the source has no profile"
    if embedded_profile(result) is not None:
        return "the result still carries a profile"
    source_profile = ImageCms.ImageCmsProfile(io.BytesIO(profile))
    grey = source_profile.profile.xcolor_space.strip() == "GRAY"
    transform = ImageCms.buildTransform(source_profile, ImageCms.createProfile("sRGB"), "L" if grey else "RGBA",
                                        "RGB" if grey else "RGBA", renderingIntent=0)
    _, s_seq, _ = frames(source)
    _, r_seq, _ = frames(result)
    s_groups, r_groups = grouped(s_seq), grouped(r_seq)
    if len(s_groups) != len(r_groups):
        return "%d distinct frames, source %d" % (len(r_groups), len(s_groups))
    for i, (s, r) in enumerate(zip(s_groups, r_groups)):
        if grey:  # grey frames: their level through the grey profile, alpha as it was
            levels = Image.fromarray(s[0][..., 0].astype(np.uint8), "L")
            want = np.dstack([np.array(ImageCms.applyTransform(levels, transform)), s[0][..., 3]]).astype(np.int32)
        else:
            image = Image.fromarray(s[0].astype(np.uint8), "RGBA")
            want = np.array(ImageCms.applyTransform(image, transform)).astype(np.int32)
        want[s[0][..., 3] == 0] = 0
        if want.shape != r[0].shape:
            return "frame %d is %s, source %s" % (i, r[0].shape, want.shape)
        visible = want[..., 3] > 0
        worst = np.abs(want - r[0])[visible].max(initial=0)
        if worst > 1 or not np.array_equal(want[..., 3], r[0][..., 3]):
            return "frame %d is %d levels off the conversion" % (i, worst)
    return None


def raw_size(w, h, depth, colour_type):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    return h * ((w * depth * channels + 7) // 8 + 1)


def structure(path):
    data = open(path, "rb").read()
    try:
        cs = chunks(data)
    except ValueError as e:
        return str(e)
    if not cs or cs[0][0] != b"IHDR" or len(cs[0][1]) != 13:
        return "IHDR is not first"
    if cs[-1][0] != b"IEND":
        return "IEND is not last"
    cw, ch, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", cs[0][1])
    if interlace:
        return "interlaced output"
    kinds = [k for k, _ in cs]
    if kinds.count(b"IHDR") != 1 or kinds.count(b"IEND") != 1:
        return "IHDR or IEND repeated"
    first_idat = kinds.index(b"IDAT") if b"IDAT" in kinds else -1
    if first_idat < 0:
        return "no IDAT"
    last_idat = len(kinds) - 1 - kinds[::-1].index(b"IDAT")
    if any(k != b"IDAT" for k in kinds[first_idat:last_idat + 1]):
        return "IDAT chunks not consecutive"
    actl = [b for k, b in cs if k == b"acTL"]
    fctls = [(i, b) for i, (k, b) in enumerate(cs) if k == b"fcTL"]
    if not actl:
        if fctls or b"fdAT" in kinds:
            return "frame chunks without acTL"
    else:
        if len(actl) != 1 or kinds.index(b"acTL") > first_idat:
            return "acTL missing before IDAT or repeated"
        num_frames = struct.unpack(">I", actl[0][:4])[0]
        if num_frames != len(fctls) or num_frames == 0:
            return "acTL says %d frames, %d fcTL" % (num_frames, len(fctls))
        expected = 0
        for k, b in cs:
            if k in (b"fcTL", b"fdAT"):
                if struct.unpack(">I", b[:4])[0] != expected:
                    return "sequence number %d where %d was due" % (struct.unpack(">I", b[:4])[0], expected)
                expected += 1
        for n, (i, b) in enumerate(fctls):
            _, w, h, x, y, dn, dd, dispose, blend = struct.unpack(">IIIIIHHBB", b)
            if w < 1 or h < 1 or x + w > cw or y + h > ch:
                return "frame %d outside the canvas" % n
            if dispose > 2 or blend > 1:
                return "frame %d: bad dispose or blend" % n
            if n == 0 and (x, y, w, h) != (0, 0, cw, ch):
                return "the first fcTL does not cover the canvas"
            # The frame's data: IDAT when the fcTL precedes it, else the fdAT chunks after it.
            end = fctls[n + 1][0] if n + 1 < len(fctls) else len(cs)
            if i < first_idat:
                if n != 0 or end < first_idat:
                    return "fcTL %d before IDAT" % n
                stream = b"".join(b2 for k2, b2 in cs[first_idat:last_idat + 1])
            else:
                parts = [b2[4:] for k2, b2 in cs[i + 1:end] if k2 == b"fdAT"]
                if not parts:
                    return "frame %d has no fdAT" % n
                if any(k2 == b"IDAT" for k2, _ in cs[i + 1:end]):
                    return "IDAT after fcTL %d" % n
                stream = b"".join(parts)
            window = 1 << ((stream[0] >> 4) + 8)
            if window < raw_size(w, h, depth, ctype) and window < 32768:
                return "frame %d: zlib window %d below its raw size %d" % (n, window, raw_size(w, h, depth, ctype))
            try:
                raw = zlib.decompress(stream)
            except zlib.error as e:
                return "frame %d: %s" % (n, e)
            if len(raw) != raw_size(w, h, depth, ctype):
                return "frame %d: %d raw bytes, %d due" % (n, len(raw), raw_size(w, h, depth, ctype))
        fdat_before = [i for i, k in enumerate(kinds) if k == b"fdAT" and i < first_idat]
        if fdat_before:
            return "fdAT before IDAT"
    # pngcheck 3.0 knows no cICP: its place is judged here, the rest by pngcheck over a copy without it.
    if b"cICP" in kinds:
        at = kinds.index(b"cICP")
        if kinds.count(b"cICP") > 1 or at > first_idat or b"PLTE" in kinds and at > kinds.index(b"PLTE"):
            return "cICP repeated or after PLTE or the image data"
    with tempfile.TemporaryDirectory() as d:
        checked = os.path.join(d, "checked.png")
        with open(checked, "wb") as f:
            f.write(data[:8] + b"".join(struct.pack(">I", len(b)) + k + b + struct.pack(">I", zlib.crc32(k + b))
                                        for k, b in cs if k != b"cICP"))
        run = subprocess.run(["pngcheck", "-q", checked], capture_output=True, text=True)
    if run.returncode != 0:
        return "pngcheck: " + (run.stdout + run.stderr).strip()
    return None


def main():
    mode = sys.argv[1]
    try:
        if mode == "same":
            problem = same(sys.argv[2], sys.argv[3])
        elif mode == "exact":
            problem = same(sys.argv[2], sys.argv[3], clear=False)
        elif mode == "durations":
            problem = durations(sys.argv[2], sys.argv[3])
        elif mode == "converted":
            problem = converted(sys.argv[2], sys.argv[3])
        elif mode == "structure":
            problem = structure(sys.argv[2])
        else:
            problem = "unknown check " + mode
    except (ValueError, OSError) as e:
        problem = str(e)
    if problem:
        print(problem)
        sys.exit(1)


if __name__ == "__main__":
    main()
