// png_decode OUTDIR FILE...
// Decodes each file with the codec to 8-bit RGBA and writes OUTDIR/<base name>.pam (P7,
// RGB_ALPHA, MAXVAL 255), or prints "<file>: error <code>". Exits 0 once every file was tried,
// so results can be compared with other decoders from outside.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libs/data/png/mirnpng.h"

namespace {

bool read_all(const char* path, std::vector<unsigned char>& out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

bool write_pam(const std::string& path, uint32_t w, uint32_t h, const std::vector<unsigned char>& rgba) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fprintf(f, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", w, h);
  bool ok = fwrite(rgba.data(), 1, rgba.size(), f) == rgba.size();
  ok = fclose(f) == 0 && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: png_decode OUTDIR FILE...\n");
    return 2;
  }
  const std::string outdir = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::vector<unsigned char> file;
    if (!read_all(argv[i], file)) {
      printf("%s: cannot read\n", argv[i]);
      continue;
    }
    std::vector<unsigned char> rgba;
    uint32_t w = 0, h = 0;
    mirnpng::State state;
    uint32_t code = mirnpng::decode(rgba, w, h, state, file);
    if (code) {
      printf("%s: error %u\n", argv[i], code);
      continue;
    }
    const std::string out = outdir + "/" + base_name(argv[i]) + ".pam";
    if (!write_pam(out, w, h, rgba)) printf("%s: cannot write %s\n", argv[i], out.c_str());
  }
  return 0;
}
