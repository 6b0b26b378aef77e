/*
 * Turns the command line into default_flags. parse_command_line walks argv from index 1, records
 * the index of each argument not starting with '-' as a path, and sets one flag for each option it
 * knows. Numbers go through parse_number16, which keeps only the low 16 bits, so range checks
 * catch bad values instead of overflow. An unknown option stops at once with exit_usage and -help
 * stops with exit_ok. A number out of range only marks the parse as bad, which fails it once the
 * loop ends, as does validate_flags; both usage failures store 1 in exit_two_flag.
 */
#include <cstring>

#include "core/frontend.h"

// Skips leading space and tab through carriage return, takes one optional sign, then reads digits
// up to the first non-digit, with no digits giving 0; for example "70000" wraps to 70000 - 65536 =
// 4464.
int16_t parse_number16(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Unsigned arithmetic wraps where atoi would overflow; only the low 16 bits are kept anyway.
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = (value * 10u + uint32_t(*p++ - '0')) & 0xFFFFu;
  // This is a 16-bit two's complement negation: "-5" gives 0xFFFB, which the cast below reads as
  // -5.
  if (negative) value = (0u - value) & 0xFFFFu;
  return int16_t(uint16_t(value));
}

namespace {

bool is(const char* arg, const char* option) { return std::strcmp(arg, option) == 0; }

bool has_prefix(const char* arg, const char* prefix) { return std::strncmp(arg, prefix, std::strlen(prefix)) == 0; }

}  // namespace

parse_outcome parse_command_line(int argc, const char* const* argv, default_flags* flags, std::vector<int>* path_positions) {
  bool bad_number = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      path_positions->push_back(i);
      ++path_arg_count;
      continue;
    }
    if (is(a, "-preview")) {
      flags->preview = 1;
    } else if (is(a, "-preview-original")) {
      flags->preview_original = 1;
    } else if (is(a, "-preview-check")) {
      flags->preview_check = 1;
    } else if (has_prefix(a, "-png-s") && a[6] >= '0' && a[6] <= '4' && a[7] == '\0') {
      flags->png_effort = uint8_t(a[6] - '0');
    } else if (has_prefix(a, "-jpg-s") && a[6] >= '0' && a[6] <= '4' && a[7] == '\0') {
      flags->jpeg_effort = uint8_t(a[6] - '0');
    } else if (is(a, "-lossless") || is(a, "-l")) {
      flags->mode = 1;
    } else if (has_prefix(a, "-q=")) {
      flags->quality_is_default = 0;
      flags->quality = parse_number16(a + 3);
      if (flags->quality < 1 || flags->quality > 100) bad_number = true;
    } else if (has_prefix(a, "-resize=")) {
      flags->resize_target = parse_number16(a + 8);
      if (flags->resize_target < 24 || flags->resize_target > 4096) bad_number = true;
    } else if (is(a, "-srgb")) {
      flags->to_srgb = 1;
    } else if (is(a, "-rotate")) {
      flags->rotate = 1;
    } else if (is(a, "-strip")) {
      flags->strip_level = 2;
    } else if (has_prefix(a, "-process=")) {
      // The range is checked on the signed value before the cast, so "-process=256" becomes 0
      // after the cast yet is still flagged as bad.
      int16_t level = parse_number16(a + 9);
      flags->process_level = uint8_t(level);
      if (level < 0 || level > 4) bad_number = true;
    } else if (is(a, "-nostrip")) {
      flags->strip_level = 0;
    } else if (is(a, "-noalpha")) {
      flags->no_alpha = 1;
    } else if (is(a, "-notime")) {
      flags->restore_time = 1;
    } else if (is(a, "-no-png")) {
      flags->png_enabled = 0;
    } else if (is(a, "-no-jpeg")) {
      flags->jpeg_enabled = 0;
    } else if (is(a, "-no-apng")) {
      flags->apng_enabled = 0;
    } else if (is(a, "-no-webp")) {
      flags->webp_enabled = 0;
    } else if (is(a, "-quiet") || is(a, "-q")) {
      flags->not_quiet = 0;
    } else if (is(a, "-help") || is(a, "-h")) {
      return parse_outcome::exit_ok;
    } else {
      exit_two_flag.store(1);
      return parse_outcome::exit_usage;
    }
  }
  if (validate_flags(flags) != 0 || bad_number) {
    exit_two_flag.store(1);
    return parse_outcome::exit_usage;
  }
  return parse_outcome::run;
}
