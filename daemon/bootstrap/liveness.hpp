// Liveness of the acquisition side as the watchdog's heartbeat follows it: the polls in flight,
// the last heartbeat, and the supervision tick that records it while none of the polls is stuck.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/watch.hpp"

namespace brenvo::bootstrap {

class DaemonShared;

// The start times of the group polls in flight, and the southbound heartbeat. Every poll of the
// running scheduler holds a token for its duration, also one that is abandoned at its time limit
// (the token goes with its frame). Every poll of every device passes through here, from any io
// thread: a poll claims a free slot with one atomic exchange and frees it with one store, so polls
// neither take a lock nor allocate; only the heartbeat's once-a-beat scan reads every slot.
class PollLiveness {
  using Rep = std::chrono::steady_clock::rep;

public:
  using Clock = std::chrono::steady_clock;

  PollLiveness() = default;
  PollLiveness(const PollLiveness&) = delete;
  PollLiveness& operator=(const PollLiveness&) = delete;
  ~PollLiveness();

  // Frees its slot when destroyed; the liveness it came from must outlive it (the scheduler's
  // adapter holds the liveness for as long as it runs polls).
  class InFlight {
  public:
    InFlight() = default;
    InFlight(InFlight&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    InFlight& operator=(InFlight&&) = delete;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
      if (slot_ != nullptr) slot_->store(kFree, std::memory_order_release);
    }

  private:
    friend class PollLiveness;
    explicit InFlight(std::atomic<Rep>* slot) : slot_(slot) {}
    std::atomic<Rep>* slot_ = nullptr;
  };

  // A token for a poll starting now; none without a liveness.
  static InFlight begin(const std::shared_ptr<PollLiveness>& liveness);
  InFlight begin();
  // When the oldest poll still in flight started; none while no poll runs.
  std::optional<Clock::time_point> oldest() const;

  // The southbound heartbeat, wall-clock nanoseconds (0 before the first).
  void record_beat(std::uint64_t wall_ns) { last_beat_ns_.store(wall_ns, std::memory_order_relaxed); }
  void record_beat();
  std::uint64_t last_beat_ns() const { return last_beat_ns_.load(std::memory_order_relaxed); }

private:
  static constexpr Rep kFree = 0;
  static constexpr std::size_t kSlotsPerBlock = 64;
  // Slots fill up only with polls truly in flight at once (one per group task, plus abandoned
  // ones); a full set of blocks gets another, linked for good, so a slot's address never changes.
  struct alignas(64) Block {
    std::array<std::atomic<Rep>, kSlotsPerBlock> slots{};
    std::atomic<Block*> next{nullptr};
  };
  std::atomic<Rep>* claim(Rep started);

  Block first_;
  alignas(64) std::atomic<std::uint64_t> last_beat_ns_{0};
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
