// Batches the outlets could not keep: counted by cause in GET /api/metrics, and told in the log
// per outlet and cause at once and then at most once a minute, with the count since the last
// line, rather than a line per batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/common/time/clock.hpp"

namespace brenvo::north {

// Causes besides the send queue's refusal (backpressure::kCauseSpillRefused) and the one of
// batches held for a number (kCauseNoBatchNumber).
// A batch submitted to an outlet that no longer runs (removed while the cycle was encoded).
inline constexpr std::string_view kCauseOutletGone = "outlet_not_running";
// A retiring outlet's batch that could not be handed to the offline queue by its deadline.
inline constexpr std::string_view kCauseLostRetiring = "lost_retiring";

// A refusal's text as the reason of dropped batches: without its words on the batch going back to
// its caller (it was dropped there).
std::string dropped_reason(std::string_view refusal);

class DroppedBatches {
public:
  static constexpr std::int64_t kTellEveryNs = 60'000'000'000;

  explicit DroppedBatches(std::shared_ptr<const clock::Clock> clock = clock::system_clock())
      : clock_(std::move(clock)) {}

  // Counts `n` batches of the outlet lost for `cause` (`reason`: what refused them, in words),
  // and tells them now if this outlet and cause were not told for a minute.
  void dropped(std::string_view outlet, std::string_view cause, std::string_view reason, std::uint64_t n);
  // Tells the counts not yet told whose minute has passed; with `all`, every one.
  void tell_due(bool all = false);
  // Batches counted so far.
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

private:
  struct Untold {
    std::uint64_t count = 0;  // since the last line
    std::uint64_t total = 0;
    std::optional<std::int64_t> told_ns;
    std::string reason;
  };
  // Logs the count of `key` and starts its minute (mutex_ held; the line goes out after).
  struct Line {
    std::string outlet;
    std::string cause;
    std::string reason;
    std::uint64_t count;
    std::uint64_t total;
  };
  static Line take(const std::pair<std::string, std::string>& key, Untold& untold, std::int64_t now);
  static void tell(const Line& line);

  std::shared_ptr<const clock::Clock> clock_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Untold, std::less<>> by_key_;
  std::atomic<bool> untold_{false};
  std::atomic<std::uint64_t> total_{0};
};

}  // namespace brenvo::north
