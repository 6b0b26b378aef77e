#include "core/budget/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/budget/memory_budget_testing.h"
#include "platform/platform.h"

namespace {

using budget::holding;

struct budget_guard {
  explicit budget_guard(uint64_t total) { budget::set_total(total); }
  ~budget_guard() { budget::set_total(0); }
};

TEST(MemoryBudget, NoBudgetCountsNothing) {
  budget::set_total(0);
  holding a;
  budget::reserve(&a, uint64_t(1) << 50);
  EXPECT_EQ(budget::held(&a), 0u);
  EXPECT_EQ(budget::in_use(), 0u);
}

TEST(MemoryBudget, HoldingGrowsShrinksAndGoesBack) {
  budget_guard g(1000);
  holding a;
  budget::reserve(&a, 600);
  EXPECT_EQ(budget::in_use(), 600u);
  budget::reserve(&a, 900);  // gives back its 600 first, so it fits alone
  EXPECT_EQ(budget::in_use(), 900u);
  budget::reserve(&a, 100);
  EXPECT_EQ(budget::held(&a), 100u);
  EXPECT_EQ(budget::in_use(), 100u);
  budget::release(&a);
  EXPECT_EQ(budget::held(&a), 0u);
  EXPECT_EQ(budget::in_use(), 0u);
  budget::release(&a);  // twice is harmless
  EXPECT_EQ(budget::in_use(), 0u);
}

// The file's record points to its one holding: every copy a road makes draws on it, whichever copy
// is kept in the end, and the holding alone gives it back, when it goes. A record without one
// counts nothing.
TEST(MemoryBudget, CopiesOfARecordShareItsOneHolding) {
  budget_guard g(1000);
  file_flags ff;
  std::memset(&ff, 0, sizeof ff);
  {
    holding h;
    ff.budget_holding = &h;
    file_flags road = ff;
    budget::reserve(&road, 700);
    EXPECT_EQ(budget::held(&ff), 700u);
    file_flags other = ff;
    budget::reserve(&other, 300);  // shrinks the same holding, never adds a second one
    EXPECT_EQ(budget::in_use(), 300u);
    ff = road;  // the copy that is kept hands nothing back by hand
    EXPECT_EQ(budget::held(&ff), 300u);
    budget::release(&other);
    EXPECT_EQ(budget::held(&road), 0u);
    budget::reserve(&ff, 500);
    EXPECT_EQ(budget::in_use(), 500u);
  }
  EXPECT_EQ(budget::in_use(), 0u) << "the holding kept its bytes after it went";
  file_flags none;
  std::memset(&none, 0, sizeof none);
  budget::reserve(&none, 900);
  EXPECT_TRUE(budget::try_reserve(&none, 900));
  EXPECT_EQ(budget::held(&none), 0u);
  EXPECT_EQ(budget::in_use(), 0u);
}

TEST(MemoryBudget, WhatDoesNotFitWaitsForARelease) {
  budget_guard g(1000);
  holding a, b;
  budget::reserve(&a, 700);
  std::atomic<bool> got{false};
  std::thread t([&] {
    budget::reserve(&b, 400);
    got = true;
  });
  budget::testing::wait_until_waiting(1);
  EXPECT_FALSE(got.load());
  budget::release(&a);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(budget::in_use(), 400u);
  budget::release(&b);
}

TEST(MemoryBudget, ANeedAboveTheWholeBudgetRunsAlone) {
  budget_guard g(1000);
  holding a, big, c;
  budget::reserve(&a, 10);
  std::atomic<int> stage{0};
  std::thread tb([&] {
    budget::reserve(&big, 5000);
    stage = 1;
  });
  budget::testing::wait_until_waiting(1);
  EXPECT_EQ(stage.load(), 0) << "ran beside another file";
  // A later small file queues behind the big one rather than overtaking it for ever.
  std::atomic<bool> c_got{false};
  std::thread tc([&] {
    budget::reserve(&c, 10);
    c_got = true;
  });
  budget::testing::wait_until_waiting(2);
  EXPECT_FALSE(c_got.load());
  budget::release(&a);
  tb.join();
  EXPECT_EQ(stage.load(), 1);
  // The big file was served and holds the whole budget: the small one still waits.
  budget::testing::wait_until_waiting(1);
  EXPECT_FALSE(c_got.load()) << "ran beside the file that needs the whole budget";
  budget::release(&big);
  tc.join();
  EXPECT_TRUE(c_got.load());
  budget::release(&c);
}

// A need that grows by `per_thread` with each thread.
budget::need_of_threads growing(uint64_t base, uint64_t per_thread) {
  return [=](unsigned t) { return base + per_thread * t; };
}

TEST(MemoryBudget, AFileGetsTheThreadsThatFitBesideTheOthers) {
  budget_guard g(1000);
  holding a, b, c;
  budget::reserve(&a, 600);
  // 400 left: 100 + 100 t fits for 3 threads, not 4.
  EXPECT_EQ(budget::reserve_threads(&b, 8, growing(100, 100)), 3u);
  EXPECT_EQ(budget::held(&b), 400u);
  // Nothing left beside them: not even one thread fits at once.
  EXPECT_EQ(budget::try_reserve_threads(&c, 8, growing(10, 10)), 0u);
  EXPECT_EQ(budget::held(&c), 0u);
  budget::release(&a);
  EXPECT_EQ(budget::try_reserve_threads(&c, 8, growing(10, 10)), 8u);
  // A need no larger than the holding keeps every thread and shrinks it.
  EXPECT_EQ(budget::reserve_threads(&b, 2, growing(100, 50)), 2u);
  EXPECT_EQ(budget::held(&b), 200u);
}

// The estimates only schedule: alone, a file takes the threads whose need fits what the limit
// leaves, and one thread when none does (the memory cap then decides). Only a source larger than
// the limit leaves is refused, holding nothing.
TEST(MemoryBudget, AloneAFileTakesTheThreadsThatFitTheLimitOrOne) {
  constexpr uint64_t M = uint64_t(1) << 20;
  // The limit stands 450 MiB above what this process holds now.
  budget::testing::set_limit_override(platform::resident_bytes() + 450 * M);
  budget_guard g(100 * M);
  budget::testing::set_limit_override(0);
  holding a;
  // Alone, past the budget, within the limit: 4 threads of 100 MiB, not 5.
  EXPECT_EQ(budget::reserve_threads(&a, 8, growing(0, 100 * M)), 4u);
  budget::release(&a);
  // Not even one thread fits the estimate: one thread all the same.
  EXPECT_EQ(budget::reserve_threads(&a, 8, growing(500 * M, 10 * M)), 1u);
  EXPECT_EQ(budget::held(&a), 510 * M);
  EXPECT_TRUE(budget::reserve(&a, 600 * M));
  budget::release(&a);
  // A source beyond what the limit lets the process hold fails at once, holding nothing.
  file_flags ff;
  std::memset(&ff, 0, sizeof ff);
  ff.budget_holding = &a;
  EXPECT_FALSE(budget::reserve_source(&ff, platform::resident_bytes() + 460 * M));
  EXPECT_EQ(budget::held(&a), 0u);
  EXPECT_TRUE(budget::reserve_source(&ff, 50 * M));
  EXPECT_EQ(budget::held(&a), 50 * M);
  budget::release(&a);
  EXPECT_EQ(budget::in_use(), 0u);
}

TEST(MemoryBudget, PartsSideBySideShareTheRunningThreads) {
  struct row {
    unsigned running, parts, at_once, each;
  } rows[] = {{0, 3, 3, 0}, {1, 3, 1, 1}, {2, 3, 2, 1}, {4, 3, 3, 1}, {8, 3, 3, 2}, {8, 2, 2, 4}, {3, 4, 3, 1}};
  for (const row& r : rows) {
    EXPECT_EQ(budget::parts_at_once(r.running, r.parts), r.at_once) << r.running << " " << r.parts;
    EXPECT_EQ(budget::threads_per_part(r.running, r.parts), r.each) << r.running << " " << r.parts;
  }
}

TEST(MemoryBudget, TryReserveNeverWaitsNorOvertakes) {
  budget_guard g(1000);
  holding a, b, c;
  EXPECT_TRUE(budget::try_reserve(&a, 600));
  EXPECT_FALSE(budget::try_reserve(&b, 500));
  EXPECT_EQ(budget::held(&b), 0u);
  EXPECT_TRUE(budget::try_reserve(&b, 400));
  EXPECT_FALSE(budget::try_reserve(&b, 500)) << "grew past the budget";
  EXPECT_EQ(budget::held(&b), 400u) << "a refused try changed the holding";
  EXPECT_TRUE(budget::try_reserve(&b, 100));  // shrinking always goes through
  EXPECT_EQ(budget::in_use(), 700u);
  // Once a file waits, a try that would fit is still refused: the waiter comes first.
  std::thread t([&] { budget::reserve(&c, 900); });
  budget::testing::wait_until_waiting(1);
  EXPECT_FALSE(budget::try_reserve(&b, 150));
  budget::release(&a);
  budget::release(&b);
  t.join();
  EXPECT_EQ(budget::in_use(), 900u);
  budget::release(&c);
}

TEST(MemoryBudget, ManyWorkersNeverExceedIt) {
  budget_guard g(1000);
  budget::testing::take_peak_in_use();
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([w] {
      for (int i = 0; i < 200; ++i) {
        holding h;
        budget::reserve(&h, uint64_t(100 + (w * 37 + i * 11) % 500));
        if (i % 3 == 0) budget::reserve(&h, 50);
        if (i % 2 == 0) budget::release(&h);  // else it goes back as the holding goes
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_LE(budget::testing::take_peak_in_use(), 1000u);
  EXPECT_EQ(budget::in_use(), 0u);
}

// Two files that hold the whole budget between them both grow at once: each gives its holding
// back before it waits, so one gets through (no deadlock), the other follows once it is done.
TEST(MemoryBudget, TwoHoldersGrowingAtOnceNeitherDeadlocksNorOverdraws) {
  budget_guard g(1000);
  holding a, b;
  budget::reserve(&a, 600);
  budget::reserve(&b, 400);
  budget::testing::take_peak_in_use();
  std::atomic<int> through{0};
  std::thread ta([&] {
    budget::reserve(&a, 700);
    through += 1;
  });
  std::thread tb([&] {
    budget::reserve(&b, 500);
    through += 2;
  });
  while (through.load() == 0) std::this_thread::yield();
  // 700 and 500 never fit together: once one is through, the other waits until it is released.
  budget::testing::wait_until_waiting(1);
  const int first = through.load();
  ASSERT_TRUE(first == 1 || first == 2) << "both hold more than the budget at once";
  budget::release(first == 1 ? &a : &b);
  ta.join();
  tb.join();
  EXPECT_EQ(through.load(), 3);
  EXPECT_EQ(budget::in_use(), first == 1 ? 500u : 700u);
  EXPECT_LE(budget::testing::take_peak_in_use(), 1000u);
  budget::release(&a);
  budget::release(&b);
}

// Many files each grow their holding step by step, from several threads at once, as roads do
// when they learn more about an image: the budget is never overdrawn, every file ends holding its
// last need, and all of it goes back.
TEST(MemoryBudget, ManyHoldersGrowingAtOnceKeepItWhole) {
  budget_guard g(1000);
  budget::testing::take_peak_in_use();
  std::vector<std::thread> workers;
  std::atomic<int> wrong{0};
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([w, &wrong] {
      for (int round = 0; round < 50; ++round) {
        holding h;
        for (uint64_t need = 50 + w * 10; need <= 450; need += 100) {
          budget::reserve(&h, need);
          if (budget::held(&h) != need) ++wrong;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(budget::testing::take_peak_in_use(), 1000u);
  EXPECT_EQ(budget::in_use(), 0u);
}

TEST(MemoryBudget, TheRunTakesTheTestOverride) {
  budget::testing::set_total_override(12345);
  EXPECT_EQ(budget::run_total(), 12345u);
  budget::testing::set_total_override(0);
  EXPECT_EQ(budget::run_total(), budget::default_total());
  EXPECT_GT(budget::default_total(), uint64_t(64) << 20);
}

}  // namespace
