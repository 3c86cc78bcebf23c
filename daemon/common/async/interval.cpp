// Interval schedule over one steady timer; the deadline only moves when a tick is taken.
#include "daemon/common/async/interval.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace brenvo::async {

namespace {

// A tick taken this long after its deadline counts as late; below it the schedule keeps its
// phase instead of drifting by the timer's wake-up latency.
constexpr auto kLateAfter = std::chrono::milliseconds(5);

Clock::duration positive(Clock::duration period) {
  return period > Clock::duration::zero() ? period : Clock::duration(std::chrono::milliseconds(1));
}

Clock::time_point add(Clock::time_point at, Clock::duration period) {
  if (at > Clock::time_point::max() - period) return Clock::time_point::max();
  return at + period;
}

// The first grid point at or after `at`.
Clock::time_point round_up(Clock::time_point at, Clock::duration step) {
  if (step <= Clock::duration::zero()) return at;
  const Clock::duration since = at.time_since_epoch();
  Clock::duration over = since % step;
  if (over < Clock::duration::zero()) over += step;
  if (over == Clock::duration::zero()) return at;
  return add(at, step - over);
}

}  // namespace

Clock::duration tick_grid_step(Clock::duration period) {
  using std::chrono::milliseconds;
  if (period <= Clock::duration::zero() || period % milliseconds(1) != Clock::duration::zero()) {
    return Clock::duration::zero();
  }
  const auto ms = std::chrono::duration_cast<milliseconds>(period).count();
  for (auto step = std::clamp<std::int64_t>(ms / 100, 1, 10); step > 1; --step) {
    if (ms % step == 0) return milliseconds(step);
  }
  return milliseconds(1);
}

struct Interval::Impl {
  Impl(const asio::any_io_executor& executor, Clock::duration p, FirstTick first, MissedTicks m,
       TickGrid g)
      : timer(executor), period(positive(p)), missed(m), grid(g) {
    set_step();
    const auto now = Clock::now();
    deadline = first == FirstTick::immediate ? now : on_grid(add(now, period));
  }

  void set_step() { step = grid == TickGrid::shared ? tick_grid_step(period) : Clock::duration::zero(); }
  Clock::time_point on_grid(Clock::time_point at) const { return round_up(at, step); }

  asio::steady_timer timer;
  Clock::duration period;
  MissedTicks missed;
  TickGrid grid;
  Clock::duration step{};  // of the grid; zero: none
  Clock::time_point deadline;
};

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period, FirstTick first,
                   MissedTicks missed, TickGrid grid)
    : impl_(std::make_unique<Impl>(executor, period, first, missed, grid)) {}

Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

asio::awaitable<void> Interval::tick() {
  co_await due();
  take();
}

asio::awaitable<void> Interval::due() {
  if (Clock::now() >= impl_->deadline) co_return;
  impl_->timer.expires_at(impl_->deadline);
  co_await impl_->timer.async_wait(asio::use_awaitable);
}

void Interval::take() {
  auto& s = *impl_;
  const auto now = Clock::now();
  // On the grid a tick stays on it (the step divides the period); only an immediate first tick
  // and a rebase move the schedule onto it.
  if (s.missed == MissedTicks::delay && now > add(s.deadline, kLateAfter)) {
    s.deadline = s.on_grid(add(now, s.period));
  } else {
    s.deadline = s.on_grid(add(s.deadline, s.period));
  }
}

void Interval::reset(Clock::duration period) { rebase(period, Clock::now()); }

void Interval::rebase(Clock::duration period, Clock::time_point from) {
  impl_->period = positive(period);
  impl_->set_step();
  impl_->deadline = impl_->on_grid(add(from, impl_->period));
}

Clock::duration Interval::period() const { return impl_->period; }

Clock::time_point Interval::deadline() const { return impl_->deadline; }

}  // namespace brenvo::async
