// Polls in flight and the heartbeat's supervision tick.
#include "daemon/bootstrap/liveness.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/bootstrap/shared.hpp"
#include "daemon/bootstrap/supervision.hpp"

namespace asio = boost::asio;

namespace brenvo::bootstrap {

PollLiveness::InFlight::~InFlight() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->started_.erase(at_);
}

PollLiveness::InFlight PollLiveness::begin(const std::shared_ptr<PollLiveness>& liveness) {
  if (!liveness) return {};
  std::lock_guard lock(liveness->mutex_);
  return InFlight(liveness, liveness->started_.insert(Clock::now()));
}

std::optional<PollLiveness::Clock::time_point> PollLiveness::oldest() const {
  std::lock_guard lock(mutex_);
  if (started_.empty()) return std::nullopt;
  return *started_.begin();
}

asio::awaitable<void> heartbeat_task(std::shared_ptr<DaemonShared> shared,
                                     std::chrono::milliseconds beat,
                                     std::chrono::milliseconds stuck_after,
                                     async::WatchReceiver<bool> shutdown) {
  async::Interval ticks(co_await asio::this_coro::executor, beat, async::FirstTick::immediate,
                        async::MissedTicks::delay);
  for (;;) {
    const auto woke = co_await select_tick_or_shutdown(ticks, shutdown);
    if (woke == TickOrShutdown::shutdown) break;
    const auto oldest = shared->poll_liveness()->oldest();
    if (oldest && PollLiveness::Clock::now() - *oldest > stuck_after) continue;
    shared->record_southbound_heartbeat();
  }
}

}  // namespace brenvo::bootstrap
