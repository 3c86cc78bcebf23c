// Periodic ticks for supervision and polling loops, with the two ways of handling ticks that were
// missed because the loop was busy, and the tick-or-change wait of the supervision tasks.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/async/watch.hpp"

namespace brenvo::async {

enum class FirstTick {
  immediate,     // the first tick completes at once
  after_period,  // the first tick comes one period after creation
};

enum class MissedTicks {
  // After a late tick the next one comes a full period after the moment it was taken; ticks that
  // fell due meanwhile are not made up.
  delay,
  // Ticks that fell due meanwhile are delivered at once, one per tick(), until the schedule is met.
  burst,
};

enum class TickGrid {
  none,  // ticks keep the phase of the moment the schedule started (or was rebased)
  // Ticks fall on a grid of the steady clock that every interval of the same period shares: whole
  // milliseconds, at most a hundredth of the period (up to 10 ms) and dividing it. Each first tick
  // after one period and each rebased tick is rounded up onto the grid, so schedules started at
  // slightly different moments wake together at one timer expiry instead of one wake-up each; the
  // grid delays a tick by less than one step, never brings it forward.
  shared,
};

// The step of the shared grid for `period`; zero for a period that is not a whole number of
// milliseconds (such a schedule keeps its own phase).
Clock::duration tick_grid_step(Clock::duration period);

// One periodic schedule; used by one task at a time.
class Interval {
public:
  // A period that is not positive is taken as one millisecond.
  Interval(const boost::asio::any_io_executor& executor, Clock::duration period, FirstTick first,
           MissedTicks missed, TickGrid grid = TickGrid::none);
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  // Waits for the next tick and takes it.
  boost::asio::awaitable<void> tick();

  // Waits until the next tick is due without taking it (safe to abandon in a race); take() then
  // takes it.
  boost::asio::awaitable<void> due();
  void take();

  // New period; the next tick comes one new period from now (onto the grid, with one).
  void reset(Clock::duration period);
  // New period; the next tick comes one new period after `from` (onto the grid, with one), at once
  // when that moment has passed.
  void rebase(Clock::duration period, Clock::time_point from);

  Clock::duration period() const;
  // When the next tick falls due.
  Clock::time_point deadline() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class TickOrChange {
  tick,     // the interval ticked (the tick is taken)
  changed,  // the watch has a send the receiver had not seen (now marked seen)
  closed,   // the watch's senders are gone
};

// Waits for whichever comes first, the interval's next tick or a change of the watch, with no
// preference between the two. Only the reported side is consumed: when both were ready, the other
// one is still there for the next call.
template <typename T>
boost::asio::awaitable<TickOrChange> tick_or_change(Interval& interval, WatchReceiver<T>& receiver) {
  // The winner goes to a local first: g++ 12 miscompiles a co_return inside an `if` whose
  // condition holds a co_await.
  const auto first = co_await first_of(interval.due(), receiver.pending());
  if (first == 0) {
    interval.take();
    co_return TickOrChange::tick;
  }
  co_return receiver.consume_change() ? TickOrChange::changed : TickOrChange::closed;
}

}  // namespace brenvo::async
