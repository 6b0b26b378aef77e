"""Judge of png_rerun.sh: WORK holds orig/ and r1/ .. rN/, the numbered copies after each run."""
import importlib.util
import os
import sys

import numpy as np


def main():
    judge, work, runs, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    times = sys.argv[5:]
    spec = importlib.util.spec_from_file_location("png_check", judge)
    pc = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(pc)
    with open(os.path.join(work, "names")) as f:
        names = [line.rstrip("\n") for line in f]

    def size(d):
        return sum(os.path.getsize(os.path.join(work, d, "%d.png" % i)) for i in range(count))

    moved, drifted, unreadable, lossy, compared = 0, 0, 0, 0, 0
    first_total, last_total = 0.0, 0.0
    for i in range(count):
        name = "%d.png" % i
        try:
            src = pc.rgba(os.path.join(work, "orig", name))
            seq = [pc.rgba(os.path.join(work, "r%d" % k, name)) for k in range(1, runs + 1)]
        except Exception as e:
            print("%s: cannot decode (%s)" % (names[i], e))
            unreadable += 1
            continue
        if any(s.shape != src.shape for s in seq):
            s1 = s_n = 0.0  # resized: no SSIM against the source
            lossy += 1
        else:
            s1, s_n = pc.ssim(src, seq[0]), pc.ssim(src, seq[-1])
            first_total += s1
            last_total += s_n
            compared += 1
            if not pc.same(src, seq[0], "alpha-free"):
                lossy += 1
        # Runs 2 to N: any visible pixel that changed, and by how much at most.
        moves = []
        for k in range(1, runs):
            a, b = seq[k - 1], seq[k]
            if a.shape != b.shape:
                moves.append((k + 1, -1, -1))
            elif not pc.same(a, b, "alpha-free"):
                visible = (a[..., 3] > 0) | (b[..., 3] > 0)
                d = np.abs(a.astype(np.int16) - b.astype(np.int16))[visible]
                moves.append((k + 1, int((d.max(axis=1) > 0).sum()), int(d.max())))
        drift = s1 - s_n
        if moves:
            moved += 1
        if drift > 0.002:
            drifted += 1
        if moves or drift > 0.002:
            desc = ", ".join("run %d: %d pixels, up to %d" % m for m in moves) or "no visible change"
            print("%s: SSIM %.4f after run 1, %.4f after run %d; %s" % (names[i], s1, s_n, runs, desc))
    print("files %d, changed by run 1: %d, moved after run 1: %d, SSIM drift above 0.002: %d" %
          (count, lossy, moved, drifted))
    if compared:
        print("mean SSIM of the %d files of unchanged size after run 1: %.6f, after run %d: %.6f" %
              (compared, first_total / compared, runs, last_total / compared))
    print("bytes: sources %d, %s" % (size("orig"), ", ".join(
        "run %d %d (%ss)" % (k, size("r%d" % k), times[k - 1]) for k in range(1, runs + 1))))
    return 1 if moved or drifted else 0


if __name__ == "__main__":
    sys.exit(main())
