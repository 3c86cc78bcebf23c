// Liveness of the acquisition side as the watchdog's heartbeat follows it: the polls in flight,
// and the supervision tick that records the heartbeat while none of them is stuck.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/watch.hpp"

namespace brenvo::bootstrap {

class DaemonShared;

// The start times of the group polls in flight. Every poll of the running scheduler holds a token
// for its duration, also one that is abandoned at its time limit (the token goes with its frame).
class PollLiveness {
public:
  using Clock = std::chrono::steady_clock;

  class InFlight {
  public:
    InFlight() = default;
    InFlight(InFlight&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), at_(other.at_) {}
    InFlight& operator=(InFlight&&) = delete;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight();

  private:
    friend class PollLiveness;
    InFlight(std::shared_ptr<PollLiveness> owner, std::multiset<Clock::time_point>::iterator at)
        : owner_(std::move(owner)), at_(at) {}
    std::shared_ptr<PollLiveness> owner_;
    std::multiset<Clock::time_point>::iterator at_;
  };

  static InFlight begin(const std::shared_ptr<PollLiveness>& liveness);
  // When the oldest poll still in flight started; none while no poll runs.
  std::optional<Clock::time_point> oldest() const;

private:
  mutable std::mutex mutex_;
  std::multiset<Clock::time_point> started_;  // guarded by mutex_
};

// Records the southbound heartbeat every `beat` while no poll has been in flight for longer than
// `stuck_after`: a gateway whose devices are polled rarely, or that has no enabled device at all,
// is alive; a poll that outlives every time limit, or a runtime too busy to run this task, lets
// the heartbeat go stale. Ends at a shutdown change.
boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<DaemonShared> shared,
                                            std::chrono::milliseconds beat,
                                            std::chrono::milliseconds stuck_after,
                                            async::WatchReceiver<bool> shutdown);

}  // namespace brenvo::bootstrap
