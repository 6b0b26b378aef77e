"""Writes images of every class the memory estimates have met, for the tests that hold tarno to a
memory limit: memory_images.py OUT_DIR SCALE.

SCALE 1 gives 12-megapixel PNGs (4000 x 3000) and a 24-megapixel progressive JPEG; smaller scales
shrink every side by that factor. The classes: a smooth RGB picture (a wallpaper scaled up, which
the deflate engines parse into very many short matches), a noisy photograph-like RGB picture, RGBA
with a soft alpha edge, grey, a palette image, an RGB animation, and a progressive JPEG."""
import sys

import numpy as np
from PIL import Image

out, scale = sys.argv[1], float(sys.argv[2])


def side(n):
    return max(16, int(n * scale))


def smooth(w, h):
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    x *= 4000.0 / w
    y *= 3000.0 / h
    r = 128 + 100 * np.sin(x / 700.0) * np.cos(y / 500.0)
    g = 128 + 100 * np.sin((x + y) / 900.0)
    b = 128 + 100 * np.cos(x / 300.0 - y / 800.0)
    return np.stack([r, g, b], -1).clip(0, 255).astype(np.uint8)


def noisy(w, h, seed):
    rng = np.random.default_rng(seed)
    base = smooth(w, h).astype(np.int16)
    # Texture at several scales, as a photograph's detail and sensor noise.
    coarse = np.kron(rng.integers(-40, 41, size=(h // 16 + 1, w // 16 + 1, 3)), np.ones((16, 16, 1)))[:h, :w]
    fine = rng.integers(-12, 13, size=(h, w, 3))
    return (base + coarse + fine).clip(0, 255).astype(np.uint8)


w, h = side(4000), side(3000)
Image.fromarray(smooth(w, h)).save(f'{out}/smooth.png')
Image.fromarray(noisy(w, h, 1)).save(f'{out}/photo.png')
rgba = np.dstack([noisy(side(3000), side(2000), 2), np.tile(np.linspace(0, 255, side(3000)).astype(np.uint8), (side(2000), 1))])
Image.fromarray(rgba, 'RGBA').save(f'{out}/rgba.png')
Image.fromarray(noisy(w, h, 3)).convert('L').save(f'{out}/grey.png')
Image.fromarray(noisy(side(3000), side(2000), 4)).quantize(200).save(f'{out}/palette.png')
frames = [Image.fromarray(noisy(side(1000), side(750), 10 + i)) for i in range(6)]
frames[0].save(f'{out}/anim.png', save_all=True, append_images=frames[1:], duration=100, loop=0)
Image.fromarray(noisy(side(6000), side(4000), 5)).save(f'{out}/progressive.jpg', quality=92, progressive=True)
