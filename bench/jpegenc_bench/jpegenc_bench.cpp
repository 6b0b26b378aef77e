// Encodes binary PPM files with tarno's JPEG encoder at one or more qualities and prints, per
// encode, "<file> <quality> <bytes> <milliseconds>" (the fastest of --repeat runs).
//
//   jpegenc_bench [--settings default|best|plain] [--huffman 0|1] [--aq 0|1] [--trellis 0|1]
//                 [--mode N] [--quality Q[,Q...]] [--repeat N] [--out DIR] FILE.ppm...
//
// Settings: "default" is the options record as constructed (adaptive quantisation, standard
// Huffman tables, automatic layout); "best" adds optimised tables and the trellis in 4:2:0 (what
// the lossy JPEG re-encode asks for at effort); "plain" is optimised tables without adaptation.
// The single switches override the chosen settings. With --out each result is written to
// DIR/<file name>.q<quality>.jpg.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/data/jpegenc/encoder.h"

namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Reads the next header number of a PPM, skipping white space and comments.
bool ppm_number(FILE* f, int* v) {
  int c = fgetc(f);
  while (c != EOF) {
    if (c == '#') {
      while (c != EOF && c != '\n') c = fgetc(f);
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      c = fgetc(f);
    } else {
      break;
    }
  }
  long n = 0;
  bool any = false;
  while (c >= '0' && c <= '9') {
    n = n * 10 + (c - '0');
    if (n > 1000000) return false;
    any = true;
    c = fgetc(f);
  }
  *v = static_cast<int>(n);
  return any;  // the one white-space byte after the number is consumed
}

bool read_ppm(const char* path, Image* img) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char magic[2] = {0, 0};
  int maxval = 0;
  bool ok = fread(magic, 1, 2, f) == 2 && magic[0] == 'P' && magic[1] == '6' &&
            ppm_number(f, &img->width) && ppm_number(f, &img->height) && ppm_number(f, &maxval) &&
            maxval == 255 && img->width > 0 && img->height > 0 && img->width <= 65535 &&
            img->height <= 65535;
  if (ok) {
    img->rgb.resize(static_cast<size_t>(img->width) * static_cast<size_t>(img->height) * 3);
    ok = fread(img->rgb.data(), 1, img->rgb.size(), f) == img->rgb.size();
  }
  fclose(f);
  return ok;
}

std::vector<float> parse_qualities(const char* s) {
  std::vector<float> q;
  while (*s) {
    char* end = nullptr;
    q.push_back(std::strtof(s, &end));
    if (end == s) return {};
    s = *end == ',' ? end + 1 : end;
  }
  return q;
}

int usage() {
  std::fprintf(stderr,
               "usage: jpegenc_bench [--settings default|best|plain] [--huffman 0|1] [--aq 0|1] "
               "[--trellis 0|1] [--mode N] [--quality Q[,Q...]] [--repeat N] [--out DIR] FILE.ppm...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string settings = "default";
  int huffman = -1, aq = -1, trellis = -1, mode = -1, repeat = 1;
  std::vector<float> qualities = {75.0f};
  std::string out_dir;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--settings" && has_value) settings = argv[++i];
    else if (a == "--huffman" && has_value) huffman = std::atoi(argv[++i]);
    else if (a == "--aq" && has_value) aq = std::atoi(argv[++i]);
    else if (a == "--trellis" && has_value) trellis = std::atoi(argv[++i]);
    else if (a == "--mode" && has_value) mode = std::atoi(argv[++i]);
    else if (a == "--quality" && has_value) qualities = parse_qualities(argv[++i]);
    else if (a == "--repeat" && has_value) repeat = std::atoi(argv[++i]);
    else if (a == "--out" && has_value) out_dir = argv[++i];
    else if (!a.empty() && a[0] == '-') return usage();
    else files.push_back(argv[i]);
  }
  if (files.empty() || qualities.empty() || repeat < 1) return usage();

  jpegenc::EncodingOptions base;
  if (settings == "best") {
    base.optimize_huffman = true;
    base.trellis_on = true;
    base.chroma_mode = 1;
  } else if (settings == "plain") {
    base.optimize_huffman = true;
    base.adaptive_quant = false;
    base.chroma_mode = 1;
  } else if (settings != "default") {
    return usage();
  }
  if (huffman >= 0) base.optimize_huffman = huffman != 0;
  if (aq >= 0) base.adaptive_quant = aq != 0;
  if (trellis >= 0) base.trellis_on = trellis != 0;
  if (mode >= 0) base.chroma_mode = mode;

  int status = 0;
  for (const char* path : files) {
    Image img;
    if (!read_ppm(path, &img)) {
      std::fprintf(stderr, "cannot read %s (binary PPM, maxval 255)\n", path);
      status = 1;
      continue;
    }
    std::string name = path;
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    for (const float q : qualities) {
      jpegenc::EncodingOptions o = base;
      o.ApplyQuality(q);
      std::string jpg;
      double best_ms = 0.0;
      bool ok = true;
      for (int r = 0; r < repeat && ok; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        ok = jpegenc::EncodeRGBToString(img.rgb.data(), img.width, img.height, 3 * img.width, o,
                                        &jpg);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (r == 0 || ms < best_ms) best_ms = ms;
      }
      if (!ok) {
        std::fprintf(stderr, "encoding %s at quality %g failed\n", path, q);
        status = 1;
        continue;
      }
      if (!out_dir.empty()) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".q%g.jpg", q);
        const std::string out = out_dir + "/" + name + suffix;
        FILE* f = fopen(out.c_str(), "wb");
        bool written = f && fwrite(jpg.data(), 1, jpg.size(), f) == jpg.size();
        if (f && fclose(f) != 0) written = false;
        if (!written) {
          std::fprintf(stderr, "cannot write %s\n", out.c_str());
          status = 1;
        }
      }
      std::printf("%s %g %zu %.3f\n", path, q, jpg.size(), best_ms);
    }
  }
  return status;
}
