// Interval schedule over one steady timer; the deadline only moves when a tick is taken.
#include "daemon/common/async/interval.hpp"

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

}  // namespace

struct Interval::Impl {
  Impl(const asio::any_io_executor& executor, Clock::duration p, FirstTick first, MissedTicks m)
      : timer(executor), period(positive(p)), missed(m) {
    const auto now = Clock::now();
    deadline = first == FirstTick::immediate ? now : add(now, period);
  }

  asio::steady_timer timer;
  Clock::duration period;
  MissedTicks missed;
  Clock::time_point deadline;
};

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period, FirstTick first,
                   MissedTicks missed)
    : impl_(std::make_unique<Impl>(executor, period, first, missed)) {}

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
  if (s.missed == MissedTicks::delay && now > add(s.deadline, kLateAfter)) {
    s.deadline = add(now, s.period);
  } else {
    s.deadline = add(s.deadline, s.period);
  }
}

void Interval::reset(Clock::duration period) {
  impl_->period = positive(period);
  impl_->deadline = add(Clock::now(), impl_->period);
}

Clock::duration Interval::period() const { return impl_->period; }

Clock::time_point Interval::deadline() const { return impl_->deadline; }

}  // namespace brenvo::async
