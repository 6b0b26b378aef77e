// The tree match finder against a brute-force search, and its run shortcuts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libs/data/deflate/optimal/internal/match_finder.h"
#include "tests/support/test_support.h"

namespace {

using namespace optimal;
using tarno_test::bytes;

using pairs = std::vector<std::pair<unsigned, unsigned>>;

// For each length that can be reached, the nearest distance reaching it, lengths increasing.
pairs brute_force(const bytes& d, size_t p) {
  pairs out;
  const size_t left = d.size() - p;
  if (left <= 2) return out;
  const unsigned m = left < 258 ? unsigned(left) : 258u;
  unsigned best = 2;
  for (size_t dist = 1; dist <= 32767 && dist <= p; ++dist) {
    unsigned len = 0;
    while (len < m && d[p - dist + len] == d[p + len]) ++len;
    if (len > best) {
      out.push_back({len, unsigned(dist)});
      best = len;
      if (len == m) break;
    }
  }
  return out;
}

pairs to_pairs(const uint16_t* list, size_t n) {
  pairs out;
  for (size_t i = 0; i + 1 < n; i += 2) out.push_back({list[i], list[i + 1]});
  return out;
}

struct finder {
  match_finder f;
  explicit finder(const bytes& d, size_t at = 0) {
    match_finder_init(&f);
    f.position = d.data() + at;
    f.end = d.data() + d.size();
  }
  ~finder() { match_finder_free(&f); }
};

// Drives the finder as the optimal parse does: the run form after a distance-1 match, the
// known form after a 258 match that continues, and a skip over the inside of a run after a
// (258, 1) match. check(p) says which positions to judge.
struct mode_counts {
  size_t run = 0, known = 0, skipped = 0;
};

template <class Check>
void drive_and_compare(const bytes& d, Check check, mode_counts* used = nullptr) {
  finder fd(d);
  uint16_t list[match_list_capacity];
  int mode = 0;
  unsigned known = 0;
  for (size_t p = 0; p < d.size(); ++p) {
    if (mode == 3) {
      // Every position up to 258 before the run's end has a (258, 1) match: pass them over.
      size_t r = p;
      while (r < d.size() && d[r] == d[r - 1]) ++r;
      if (r >= p + 258) {
        const size_t skip = r - p - 257;
        match_finder_skip_run(&fd.f, skip);
        p += skip;
        if (used) used->skipped += skip;
        mode = p + 258 < d.size() ? 1 : 0;
      } else {
        mode = 0;
      }
    }
    ASSERT_EQ(fd.f.position, d.data() + p);
    size_t n;
    if (mode == 1) {
      n = find_matches_run(&fd.f, list);
    } else if (mode == 2) {
      n = find_matches_known(&fd.f, list, known);
    } else {
      n = find_matches(&fd.f, list);
    }
    if (used && mode == 1) ++used->run;
    if (used && mode == 2) ++used->known;
    if (d.size() - p <= 2) {
      EXPECT_EQ(n, 0u);
      break;
    }
    const pairs got = to_pairs(list, n);
    if (check(p)) {
      ASSERT_EQ(got, brute_force(d, p)) << "position " << p << " mode " << mode;
    }
    mode = 0;
    if (!got.empty()) {
      const auto [len, dist] = got.back();
      const bool room = p + 258 < d.size();
      if (got.front() == std::pair<unsigned, unsigned>{258, 1}) {
        mode = 3;
      } else if (len == 258 && room && d[p + 258] == d[p + 258 - dist]) {
        mode = 2;
        known = dist;
      } else if (got.front().second == 1 && got.front().first > 3 && room) {
        mode = 1;
      }
    }
  }
}

bytes small_alphabet(size_t n, uint32_t seed, unsigned letters) {
  bytes b = tarno_test::random_bytes(n, seed);
  for (auto& c : b) c = static_cast<unsigned char>('a' + c % letters);
  return b;
}

TEST(OptimalMatchFinder, AgreesWithBruteForce) {
  struct input {
    const char* name;
    bytes data;
  };
  std::vector<input> inputs;
  inputs.push_back({"random bytes", tarno_test::random_bytes(9000, 7)});
  inputs.push_back({"two letters", small_alphabet(6000, 3, 2)});
  inputs.push_back({"four letters", small_alphabet(9000, 5, 4)});
  inputs.push_back({"text", tarno_test::text_bytes(9000)});
  // Repetitive: runs, short periods and a repeated random block with mutations.
  bytes rep;
  for (int k = 0; k < 6; ++k) {
    rep.insert(rep.end(), 300 + 97 * k, static_cast<unsigned char>('x' + k % 2));
    for (int i = 0; i < 400; ++i) rep.push_back("abcab"[i % (2 + k % 4)]);
  }
  bytes blk = tarno_test::random_bytes(700, 11);
  for (int k = 0; k < 5; ++k) {
    blk[(k * 131) % blk.size()] ^= 0x55;
    rep.insert(rep.end(), blk.begin(), blk.end());
  }
  inputs.push_back({"repetitive", rep});
  // Many short runs of one byte with a few others between: the run-aware walk's ground.
  bytes zr;
  const bytes noise = tarno_test::random_bytes(4000, 13);
  for (size_t k = 0; zr.size() < 12000; ++k) {
    zr.insert(zr.end(), 3 + noise[k] % 120, noise[k] % 4 == 0 ? 0xFF : 0);
    zr.insert(zr.end(), noise.begin() + k % 3000, noise.begin() + k % 3000 + 1 + k % 3);
  }
  inputs.push_back({"short runs", zr});
  mode_counts used;
  for (const input& in : inputs) {
    SCOPED_TRACE(in.name);
    drive_and_compare(in.data, [](size_t) { return true; }, &used);
  }
  // Every shortcut was judged, not only the plain search.
  EXPECT_GT(used.run, 100u);
  EXPECT_GT(used.known, 100u);
  EXPECT_GT(used.skipped, 1000u);
}

TEST(OptimalMatchFinder, WindowEdge) {
  // A marker 32768 back is outside the window, one 32767 back is inside.
  for (size_t gap : {size_t{32767}, size_t{32768}}) {
    bytes d = small_alphabet(gap + 64, 9, 16);
    const char* marker = "QRSTUVWXYZ";
    std::memcpy(d.data() + 10, marker, 10);
    std::memcpy(d.data() + 10 + gap, marker, 10);
    finder fd(d);
    uint16_t list[match_list_capacity];
    match_finder_skip(&fd.f, 10 + gap);
    const pairs got = to_pairs(list, find_matches(&fd.f, list));
    const bool found = !got.empty() && got.back().second == gap;
    EXPECT_EQ(found, gap == 32767) << gap;
    // Nothing may reach further back than the window.
    for (const auto& [len, dist] : got) EXPECT_LE(dist, 32767u);
  }
  // Far past the window, sampled positions still agree with the brute force.
  bytes big = small_alphabet(45000, 21, 3);
  drive_and_compare(big, [](size_t p) { return p > 32000 && p % 97 == 0; });
}

TEST(OptimalMatchFinder, FreshStartAndRuns) {
  bytes d = tarno_test::run_bytes(1000, 'z');
  finder fd(d);
  uint16_t list[match_list_capacity];
  EXPECT_EQ(find_matches(&fd.f, list), 0u);  // first position: nothing behind it
  EXPECT_EQ(to_pairs(list, find_matches_run(&fd.f, list)), (pairs{{258, 1}}));
  // Skipping over the run and restarting inside it leave a tree that only reports real matches.
  bytes mixed = tarno_test::run_bytes(70000, 'r');
  bytes tail = tarno_test::text_bytes(50000);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  mixed.insert(mixed.end(), 600, 'r');
  mixed.insert(mixed.end(), tail.begin(), tail.begin() + 500);
  finder g(mixed);
  find_matches(&g.f, list);
  find_matches(&g.f, list);
  match_finder_skip_run(&g.f, 40000);
  // A run longer than the window: the numbering restarts at the run's last byte. The tail is
  // long enough for the new numbers to pass the old ones.
  match_finder_restart(&g.f, mixed.data() + 69999);
  ASSERT_EQ(g.f.position, mixed.data() + 70000);
  for (size_t p = 70000; p < mixed.size(); ++p) {
    const size_t n = find_matches(&g.f, list);
    unsigned prev = 2;
    for (const auto& [len, dist] : to_pairs(list, n)) {
      ASSERT_GT(len, prev);
      ASSERT_GE(dist, 1u);
      ASSERT_LE(dist, p - 69999);  // nothing before the restart point
      ASSERT_EQ(std::memcmp(&mixed[p], &mixed[p - dist], len), 0) << p;
      prev = len;
    }
  }
}

TEST(OptimalMatchFinder, SavedCopyContinuesTheSame) {
  bytes d = tarno_test::text_bytes(20000);
  finder a(d);
  match_finder_skip(&a.f, 12000);
  match_finder copy;
  match_finder_save(&a.f, &copy);
  ASSERT_NE(copy.heads, a.f.heads);
  uint16_t la[match_list_capacity], lb[match_list_capacity];
  for (int i = 0; i < 5000; ++i) {
    const size_t na = find_matches(&a.f, la);
    const size_t nb = find_matches(&copy, lb);
    ASSERT_EQ(to_pairs(la, na), to_pairs(lb, nb)) << i;
  }
  match_finder_free(&copy);
}

}  // namespace
