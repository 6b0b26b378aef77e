// Shared by the resizer tests: smooth synthetic images, and PIL's Lanczos filter as an
// independent judge (each element resized on its own as a grey image, so that PIL does not
// premultiply alpha).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace resize_judge {

using bytes = std::vector<unsigned char>;

// Gentle waves and a slope: no detail finer than a shrink by 4 can keep.
inline bytes smooth_image(int w, int h, int e) {
  bytes img(size_t(w) * size_t(h) * size_t(e));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < e; ++c) {
        const double v = 127.5 + 90 * std::sin(x * 0.011 + c) * std::cos(y * 0.017 + 0.5 * c) +
                         30 * std::sin((x + 2 * y) * 0.004 + c);
        img[(size_t(y) * w + x) * e + c] = (unsigned char)std::clamp(std::lround(v), 0L, 255L);
      }
  return img;
}

inline bytes noise_image(int w, int h, int e, uint32_t seed) {
  return tarno_test::random_bytes(size_t(w) * size_t(h) * size_t(e), seed);
}

// PIL's LANCZOS resize of a packed image; empty on failure.
inline bytes pil_lanczos(const bytes& src, int w, int h, int e, int dw, int dh) {
  tarno_test::temp_dir dir;
  const std::string in = dir.file("in.raw"), out = dir.file("out.raw"), py = dir.file("judge.py");
  if (!tarno_test::write_file(in, src)) return {};
  const std::string script =
      "import sys\n"
      "import numpy as np\n"
      "from PIL import Image\n"
      "w, h, e, dw, dh = map(int, sys.argv[3:8])\n"
      "a = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(h, w, e)\n"
      "planes = [np.asarray(Image.fromarray(np.ascontiguousarray(a[:, :, c]), 'L')"
      ".resize((dw, dh), Image.LANCZOS)) for c in range(e)]\n"
      "np.stack(planes, axis=2).astype(np.uint8).tofile(sys.argv[2])\n";
  if (!tarno_test::write_file(py, bytes(script.begin(), script.end()))) return {};
  const std::string cmd = std::string(tarno_test::system_python()) + " '" + py + "' '" + in + "' '" + out +
                          "' " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(e) + " " +
                          std::to_string(dw) + " " + std::to_string(dh);
  if (tarno_test::run_command(cmd) != 0) return {};
  return tarno_test::read_file(out);
}

struct error_stats {
  double mean = 0;
  int max = 0;
};

inline error_stats compare(const bytes& a, const bytes& b, size_t n) {
  error_stats s;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = std::abs(int(a[i]) - int(b[i]));
    sum += uint64_t(d);
    s.max = std::max(s.max, d);
  }
  s.mean = n ? double(sum) / double(n) : 0;
  return s;
}

}  // namespace resize_judge
