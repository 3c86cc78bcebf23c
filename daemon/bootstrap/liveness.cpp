// Polls in flight, the heartbeat stamp and the heartbeat's supervision tick.
#include "daemon/bootstrap/liveness.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "daemon/bootstrap/shared.hpp"
#include "daemon/bootstrap/supervision.hpp"
#include "daemon/common/time/clock.hpp"

namespace asio = boost::asio;

namespace brenvo::bootstrap {

namespace {

// Where a thread starts looking for a free slot: io threads start a cache line apart, so that two
// threads claiming and freeing slots at the same time do not fight over one line.
std::size_t first_slot_of_this_thread(std::size_t slots_per_block) {
  static std::atomic<std::size_t> next_thread{0};
  constexpr std::size_t kSlotsPerLine = 8;
  thread_local const std::size_t start =
      (next_thread.fetch_add(1, std::memory_order_relaxed) * kSlotsPerLine) % slots_per_block;
  return start;
}

}  // namespace

PollLiveness::~PollLiveness() {
  Block* block = first_.next.load(std::memory_order_acquire);
  while (block != nullptr) {
    Block* next = block->next.load(std::memory_order_acquire);
    delete block;
    block = next;
  }
}

std::atomic<PollLiveness::Rep>* PollLiveness::claim(Rep started) {
  const std::size_t start = first_slot_of_this_thread(kSlotsPerBlock);
  Block* block = &first_;
  for (;;) {
    for (std::size_t i = 0; i < kSlotsPerBlock; ++i) {
      std::atomic<Rep>& slot = block->slots[(start + i) % kSlotsPerBlock];
      Rep expected = kFree;
      if (slot.load(std::memory_order_relaxed) == kFree &&
          slot.compare_exchange_strong(expected, started, std::memory_order_acq_rel)) {
        return &slot;
      }
    }
    Block* next = block->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      auto grown = std::make_unique<Block>();
      grown->slots[0].store(started, std::memory_order_relaxed);
      Block* expected = nullptr;
      if (block->next.compare_exchange_strong(expected, grown.get(), std::memory_order_acq_rel)) {
        return &grown.release()->slots[0];
      }
      next = expected;  // another poll linked one first: look there
    }
    block = next;
  }
}

PollLiveness::InFlight PollLiveness::begin(const std::shared_ptr<PollLiveness>& liveness) {
  if (!liveness) return {};
  return liveness->begin();
}

PollLiveness::InFlight PollLiveness::begin() {
  // A free slot reads 0, which no start time is (the steady clock counts from boot).
  return InFlight(claim(std::max<Rep>(Clock::now().time_since_epoch().count(), 1)));
}

std::optional<PollLiveness::Clock::time_point> PollLiveness::oldest() const {
  std::optional<Rep> oldest;
  for (const Block* block = &first_; block != nullptr; block = block->next.load(std::memory_order_acquire)) {
    for (const auto& slot : block->slots) {
      const Rep started = slot.load(std::memory_order_acquire);
      if (started != kFree && (!oldest || started < *oldest)) oldest = started;
    }
  }
  if (!oldest) return std::nullopt;
  return Clock::time_point(Clock::duration(*oldest));
}

void PollLiveness::record_beat() { record_beat(static_cast<std::uint64_t>(clock::wall_ns())); }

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
