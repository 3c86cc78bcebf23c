/*
 * Tests the wall and monotonic clock functions, the shared system Clock and the settable
 * ManualClock. Readings of real time cannot be predicted, so they are checked against bounds or
 * other readings taken around them, while the manual clock is compared to the nanosecond. The last
 * tests read a manual clock through the const Clock interface and advance one from four threads at
 * once.
 */
#include "daemon/common/time/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brenvo::clock {
namespace {

// 2020-01-01T00:00:00Z in nanoseconds, a floor that any sensibly set wall clock has passed.
constexpr std::int64_t k2020Ns = 1577836800LL * 1'000'000'000;

TEST(ClockSystem, WallIsRecentAndConsistent) {
  const std::int64_t a = wall_ns();
  const std::int64_t ms = wall_ms();
  const std::int64_t s = wall_secs();
  // Taken last, so that ms and s lie between a and b; both bounds are divided down to the coarser
  // unit before comparing.
  const std::int64_t b = wall_ns();
  EXPECT_GT(a, k2020Ns);
  EXPECT_LE(a, b);
  EXPECT_GE(ms, a / 1'000'000);
  EXPECT_LE(ms, b / 1'000'000);
  EXPECT_GE(s, a / 1'000'000'000);
  EXPECT_LE(s, b / 1'000'000'000);
}

TEST(ClockSystem, MonotonicNeverGoesBack) {
  std::int64_t prev = mono_ns();
  for (int i = 0; i < 10000; ++i) {
    const std::int64_t now = mono_ns();
    // Equal readings are allowed, since two calls can fall within one tick.
    ASSERT_GE(now, prev);
    prev = now;
  }
}

TEST(ClockSystem, SharedSystemClock) {
  const std::shared_ptr<const Clock> c = system_clock();
  // Every caller gets the same object, not one clock each.
  EXPECT_EQ(c.get(), system_clock().get());
  const std::int64_t before = wall_ns();
  const std::int64_t now = c->now_ns();
  EXPECT_GE(now, before);
  EXPECT_LE(now, wall_ns());
  EXPECT_GT(c->now_ms(), k2020Ns / 1'000'000);
  EXPECT_GT(c->mono_ns(), 0);
}

TEST(ClockManual, SetAndAdvance) {
  ManualClock c(1'000'000'123, 50);
  EXPECT_EQ(c.now_ns(), 1'000'000'123);
  // Coarser units drop the remainder: 1,000,000,123 ns reads as 1000 ms and as 1 s.
  EXPECT_EQ(c.now_ms(), 1000);
  EXPECT_EQ(c.now_secs(), 1);
  EXPECT_EQ(c.mono_ns(), 50);
  // Advancing moves both times by the same step, here 5,000,000 ns, so monotonic time goes from 50
  // to 5,000,050.
  c.advance_ms(5);
  EXPECT_EQ(c.now_ns(), 1'005'000'123);
  EXPECT_EQ(c.mono_ns(), 5'000'050);
  c.advance(std::chrono::seconds(1));
  EXPECT_EQ(c.now_ms(), 2005);
  c.set_ms(1704135845123);
  EXPECT_EQ(c.now_ns(), 1704135845123'000'000);
  EXPECT_EQ(c.mono_ns(), 1'005'000'050);  // a wall step leaves monotonic time alone
  c.set_ns(0);
  EXPECT_EQ(c.now_ms(), 0);
  c.advance_ns(7);
  EXPECT_EQ(c.now_ns(), 7);
}

TEST(ClockManual, InjectedThroughInterface) {
  auto manual = std::make_shared<ManualClock>(42'000'000);
  // Code under test holds the const interface and can only read; the test keeps manual to move the
  // same clock.
  const std::shared_ptr<const Clock> clock = manual;
  EXPECT_EQ(clock->now_ms(), 42);
  manual->advance_ms(8);
  EXPECT_EQ(clock->now_ms(), 50);
}

TEST(ClockManual, ConcurrentAdvances) {
  ManualClock c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.advance_ns(1);
        (void)c.now_ns();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Both times start at 0, so 4 threads with 10,000 steps of 1 ns must give 40,000; a lost update
  // would leave less.
  EXPECT_EQ(c.now_ns(), 40000);
  EXPECT_EQ(c.mono_ns(), 40000);
}

}  // namespace
}  // namespace brenvo::clock
