// Time limits, races and interval schedules. Assertions are on outcomes, counts and order; the only
// times involved are generous bounds.
#include "daemon/common/async/interval.hpp"
#include "daemon/common/async/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "daemon/common/async/notify.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/common/async/watch.hpp"
#include "io_threads.hpp"

namespace brenvo::async {
namespace {

using testing::IoThreads;
using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<int> value_after(Clock::duration delay, int value, std::atomic<bool>& finished) {
  co_await sleep_for(delay);
  finished = true;
  co_return value;
}

asio::awaitable<int> ready_value() { co_return 5; }

asio::awaitable<int> failing() {
  co_await sleep_for(1ms);
  throw std::runtime_error("device said no");
}

TEST(WithTimeout, ResultInTimeTimeOutCancelsAndErrorsPropagate) {
  IoThreads io(4);
  std::atomic<bool> fast_done{false};
  std::atomic<bool> slow_done{false};

  auto fast = io.run(with_timeout(value_after(1ms, 7, fast_done), 10s));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);

  auto slow = io.run(with_timeout(value_after(10s, 8, slow_done), 20ms));
  EXPECT_EQ(slow, (Timed<int>(std::unexpected(Elapsed{}))));
  EXPECT_FALSE(slow_done);  // stopped at its await, not left running

  // A result that is there when the time runs out counts, even with no time at all.
  auto ready = io.run(with_timeout(ready_value(), 0ms));
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, 5);

  EXPECT_THROW(io.run(with_timeout(failing(), 10s)), std::runtime_error);

  Notify never;
  auto void_timeout = io.run(with_timeout(never.notified(), 20ms));
  EXPECT_FALSE(void_timeout.has_value());
  // The cancelled wait left the notify's queue.
  never.notify_one();
  EXPECT_TRUE(never.try_take());
}

TEST(FirstOf, ReportsTheOneThatFinishedFirstAndCancelsTheOther) {
  IoThreads io(4);
  for (int round = 0; round < 10; ++round) {
    Notify never;
    std::atomic<bool> passed{false};
    auto wait_forever = [](Notify& n, std::atomic<bool>& passed) -> asio::awaitable<void> {
      co_await n.notified();
      passed = true;
    };
    EXPECT_EQ(io.run(first_of(sleep_for(1ms), wait_forever(never, passed))), 0U);
    EXPECT_EQ(io.run(first_of(wait_forever(never, passed), sleep_for(1ms))), 1U);
    EXPECT_FALSE(passed);
  }
}

asio::awaitable<void> at_once() { co_return; }

asio::awaitable<void> forever(Notify& never, std::atomic<int>& passed) {
  co_await never.notified();
  ++passed;
}

// The daemon awaits its races from a coroutine on the plain multi-threaded io_context (no strand),
// and one side is often ready at once (a stop already requested, a tick already due). The loser
// must get its cancellation however the two sides' starts interleave across the io threads: a
// lost cancellation hangs the race, one delivered before the loser first ran ends the process.
TEST(FirstOf, RacesWithAnAtOnceSideAreSoundOnAPlainExecutor) {
  IoThreads io(4);
  Notify never;
  std::atomic<int> passed{0};
  for (int round = 0; round < 2000; ++round) {
    ASSERT_EQ(io.run(first_of(at_once(), forever(never, passed)), 10s), 0U) << "round " << round;
    ASSERT_EQ(io.run(first_of(forever(never, passed), at_once()), 10s), 1U) << "round " << round;
    // Both at once: either may win, and the call still returns.
    ASSERT_LT(io.run(first_of(at_once(), at_once()), 10s), 2U) << "round " << round;
  }
  EXPECT_EQ(passed, 0);
  // Every cancelled wait left the notify's queue.
  never.notify_one();
  EXPECT_TRUE(never.try_take());
}

TEST(Interval, FirstTickImmediateOrAfterOnePeriod) {
  IoThreads io;
  const auto before = Clock::now();
  Interval now(io.executor(), 1h, FirstTick::immediate, MissedTicks::delay);
  Interval later(io.executor(), 1h, FirstTick::after_period, MissedTicks::delay);
  EXPECT_LE(now.deadline(), Clock::now());
  EXPECT_GE(later.deadline(), before + 1h);
  EXPECT_TRUE(io.run(with_timeout(now.tick(), 5s)).has_value());
  EXPECT_FALSE(io.run(with_timeout(later.tick(), 20ms)).has_value());
  // The abandoned wait took nothing: the schedule is unchanged.
  EXPECT_GE(later.deadline(), before + 1h);

  later.reset(10ms);
  EXPECT_EQ(later.period(), Clock::duration(10ms));
  EXPECT_TRUE(io.run(with_timeout(later.tick(), 5s)).has_value());
}

// After the loop was busy for several periods: the delay schedule gives one late tick and then
// waits a full period; the burst schedule delivers the missed ticks at once.
TEST(Interval, DelayRebasesAfterLateTickBurstCatchesUp) {
  IoThreads io;
  constexpr auto kPeriod = 100ms;
  for (auto missed : {MissedTicks::delay, MissedTicks::burst}) {
    SCOPED_TRACE(missed == MissedTicks::delay ? "delay" : "burst");
    Interval interval(io.executor(), kPeriod, FirstTick::immediate, missed);
    const auto start = interval.deadline();
    io.run(interval.tick());
    std::this_thread::sleep_for(kPeriod * 6);  // busy: about six ticks fall due meanwhile

    const auto late = Clock::now();
    io.run(interval.tick());  // overdue: completes at once in both schedules
    if (missed == MissedTicks::delay) {
      EXPECT_GE(interval.deadline(), late + kPeriod);
      // The next tick waits out that full period, counted from the late tick. A short wait that
      // expects no tick would count from its own start instead: on a loaded machine this thread
      // may stall past the period before that wait begins, and the tick is then rightly due.
      io.run(interval.tick());
      EXPECT_GE(Clock::now(), late + kPeriod);
    } else {
      EXPECT_EQ(interval.deadline(), start + 2 * kPeriod);
      int immediate = 0;
      while (interval.deadline() < Clock::now() && immediate < 100) {
        ASSERT_TRUE(io.run(with_timeout(interval.tick(), 5s)).has_value());
        ++immediate;
      }
      EXPECT_GE(immediate, 3);
      // Caught up: the schedule stays on the original phase.
      EXPECT_EQ((interval.deadline() - start) % kPeriod, Clock::duration::zero());
    }
  }
}

TEST(TickGrid, StepIsWholeMillisecondsDividingThePeriodAtMostAHundredthOrTen) {
  const std::vector<std::pair<Clock::duration, Clock::duration>> cases{
      {1000ms, 10ms}, {30s, 10ms}, {100ms, 1ms}, {250ms, 2ms}, {333ms, 3ms}, {1234ms, 2ms},
      {5ms, 1ms},     {1ms, 1ms},  {1500us, Clock::duration::zero()}, {0ms, Clock::duration::zero()}};
  for (const auto& [period, step] : cases) {
    EXPECT_EQ(tick_grid_step(period), step) << std::chrono::duration_cast<std::chrono::microseconds>(period).count();
  }
}

// On the shared grid, schedules of one period started at different moments tick at the same
// instants: every deadline is a grid point, reached by rounding up (a tick never comes early and is
// late by less than one step), and once there the schedule keeps its period exactly (the burst
// schedule, which a loaded machine's late tick does not rebase).
TEST(TickGrid, TicksFallOnTheSharedGridAndKeepTheirPeriod) {
  IoThreads io(2);
  constexpr auto kPeriod = 200ms;
  const auto step = tick_grid_step(kPeriod);
  ASSERT_EQ(step, 2ms);
  auto on_grid = [&](Clock::time_point t) { return t.time_since_epoch() % step == Clock::duration::zero(); };
  for (auto first : {FirstTick::after_period, FirstTick::immediate}) {
    SCOPED_TRACE(first == FirstTick::immediate ? "immediate" : "after one period");
    const auto before = Clock::now();
    Interval interval(io.executor(), kPeriod, first, MissedTicks::burst, TickGrid::shared);
    const auto after = Clock::now();
    if (first == FirstTick::after_period) {
      EXPECT_TRUE(on_grid(interval.deadline()));
      EXPECT_GE(interval.deadline(), before + kPeriod);
      EXPECT_LT(interval.deadline(), after + kPeriod + step);
    }
    io.run(interval.tick());
    const auto second = interval.deadline();
    EXPECT_TRUE(on_grid(second));
    io.run(interval.tick());
    EXPECT_EQ(interval.deadline(), second + kPeriod);

    interval.reset(kPeriod);
    EXPECT_TRUE(on_grid(interval.deadline()));
  }
}

TEST(TickOrChange, ReportsEachSideAndLosesNeither) {
  IoThreads io(4);
  Watch<bool> shutdown(false);
  auto rx = shutdown.subscribe();

  Interval slow(io.executor(), 1h, FirstTick::after_period, MissedTicks::delay);
  shutdown.send(true);
  EXPECT_EQ(io.run(tick_or_change(slow, rx)), TickOrChange::changed);
  EXPECT_FALSE(rx.has_changed());

  Interval fast(io.executor(), 1h, FirstTick::immediate, MissedTicks::delay);
  EXPECT_EQ(io.run(tick_or_change(fast, rx)), TickOrChange::tick);

  // Both ready together, many times over: each call reports one side and the other one is still
  // there for the next call.
  int ticks = 0;
  int changes = 0;
  for (int round = 0; round < 20; ++round) {
    Interval both(io.executor(), 1h, FirstTick::immediate, MissedTicks::delay);
    shutdown.send(true);
    std::vector<TickOrChange> seen{io.run(tick_or_change(both, rx)), io.run(tick_or_change(both, rx))};
    ASSERT_NE(seen[0], seen[1]);
    for (auto s : seen) (s == TickOrChange::tick ? ticks : changes)++;
  }
  EXPECT_EQ(ticks, 20);
  EXPECT_EQ(changes, 20);

  shutdown.close();
  EXPECT_EQ(io.run(tick_or_change(slow, rx)), TickOrChange::closed);
}

// The supervision loops' wait, many times over on the plain executor with a tick always due.
TEST(TickOrChange, AnAlwaysDueTickOnAPlainExecutorNeverLosesTheRace) {
  IoThreads io(4);
  Watch<bool> shutdown(false);
  auto rx = shutdown.subscribe();
  Interval due(io.executor(), 1ms, FirstTick::immediate, MissedTicks::burst);
  for (int round = 0; round < 2000; ++round) {
    ASSERT_EQ(io.run(tick_or_change(due, rx), 10s), TickOrChange::tick) << "round " << round;
  }
}

}  // namespace
}  // namespace brenvo::async
