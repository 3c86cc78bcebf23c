// The count of dropped batches and its once-a-minute lines.
#include "daemon/north/drops.hpp"

#include <vector>

#include "daemon/common/saturating.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/metrics/metrics.hpp"

namespace brenvo::north {

// Each drop raises the metric and the running total, then joins the entry of its outlet and cause
// under the mutex. That entry either yields a line at once or waits, with untold_ raised, for
// tell_due to collect it. Lines are copied out under the lock and logged after its release. No
// timer runs here, so a waiting count goes out only with a later drop or a tell_due call.
std::string dropped_reason(std::string_view refusal) {
  // What refused a batch says it went back to its caller; the caller dropped it, so the line must
  // not claim otherwise.
  static constexpr std::string_view kClauses[] = {
      "; data returned to caller, never silently dropped",
      " (data returned to caller, never silently dropped)",
      ", data returned to caller, never silently dropped",
      ", data returned to caller",
      "; data returned to caller",
      ", never silently dropped",
      "; handed back",
  };
  std::string out(refusal);
  // The parenthesised clause must be cut before ", never silently dropped", or " (data returned to
  // caller)" would be left behind.
  for (const std::string_view clause : kClauses) {
    for (std::size_t at = out.find(clause); at != std::string::npos; at = out.find(clause, at)) {
      out.erase(at, clause.size());
    }
  }
  return out;
}

void DroppedBatches::dropped(std::string_view outlet, std::string_view cause, std::string_view reason,
                             std::uint64_t n) {
  if (n == 0) return;
  metrics::record_north_drop(cause, n);
  total_.fetch_add(n, std::memory_order_relaxed);
  const std::int64_t now = clock_->mono_ns();
  std::optional<Line> line;
  {
    std::lock_guard lock(mutex_);
    auto key = std::pair(std::string(outlet), std::string(cause));
    Untold& untold = by_key_[key];
    untold.count = saturating_add(untold.count, n);
    untold.total = saturating_add(untold.total, n);
    untold.reason = dropped_reason(reason);
    // A first drop is told at once; after a line at 0 s, a drop at 59 s waits and one at 60 s
    // takes both into its line.
    if (!untold.told_ns || now - *untold.told_ns >= kTellEveryNs) {
      line = take(key, untold, now);
    } else {
      // Raised under the mutex, so that tell_due's store of `left` cannot wipe out a count it did
      // not see.
      untold_.store(true, std::memory_order_relaxed);
    }
  }
  if (line) tell(*line);
}

void DroppedBatches::tell_due(bool all) {
  if (!untold_.load(std::memory_order_relaxed)) return;
  const std::int64_t now = clock_->mono_ns();
  std::vector<Line> lines;
  {
    std::lock_guard lock(mutex_);
    bool left = false;
    for (auto& [key, untold] : by_key_) {
      // Told entries stay in the map with a zero count, keeping their total and the start of their
      // minute.
      if (untold.count == 0) continue;
      if (all || now - untold.told_ns.value_or(now) >= kTellEveryNs) {
        lines.push_back(take(key, untold, now));
      } else {
        left = true;
      }
    }
    untold_.store(left, std::memory_order_relaxed);
  }
  for (const Line& line : lines) tell(line);
}

DroppedBatches::Line DroppedBatches::take(const std::pair<std::string, std::string>& key, Untold& untold,
                                          std::int64_t now) {
  untold.told_ns = now;
  return Line{key.first, key.second, untold.reason, std::exchange(untold.count, 0), untold.total};
}

void DroppedBatches::tell(const Line& line) {
  BRENVO_LOG_WARN("daemon::north::runtime")
      .field("outlet", line.outlet)
      .field("cause", line.cause)
      .field("dropped", line.count)
      .field("dropped_total", line.total)
      .field("reason", line.reason)
      .msg("north: [WARN] batches dropped: the outlet could not keep them");
}

}  // namespace brenvo::north
