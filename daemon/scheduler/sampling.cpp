// The sampling controller's dwell counting, factor steps and events.
#include "daemon/scheduler/sampling.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace brenvo::scheduler {

namespace {

// Turns successive queue depths into a polling interval, with hysteresis. Each tick outside the
// band between the two water marks extends a pressure or a relief streak. A streak that reaches
// its dwell steps the per-mille factor down towards the floor or doubles it up to 1000, and the
// interval is computed from that factor. Streaks and factor carry over from tick to tick without a
// lock here, so callers must serialize their ticks.
__extension__ using U128 = unsigned __int128;

constexpr std::uint32_t kFullRate = 1000;
// Above this product the reduced factor (product / 1000) would not fit 32 bits.
constexpr std::uint64_t kLargestProduct = 4'294'967'295'999ULL;

// Saturates instead of wrapping: relief at full rate keeps counting without a reset, and a wrap to
// 0 would begin the dwell again.
std::uint32_t bump(std::uint32_t streak) {
  return streak == std::numeric_limits<std::uint32_t>::max() ? streak : streak + 1;
}

}  // namespace

std::uint64_t effective_interval_ms(std::uint64_t base_interval_ms, std::uint32_t factor_permille) {
  std::uint64_t interval = base_interval_ms;
  if (factor_permille != 0) {
    // The product with 1000 can exceed 64 bits, hence the wide type. For a base of 1000, factor
    // 125 gives 8000 ms and factor 300 gives 3333 ms.
    const U128 q = static_cast<U128>(base_interval_ms) * kFullRate / factor_permille;
    if (q <= std::numeric_limits<std::uint64_t>::max()) interval = static_cast<std::uint64_t>(q);
  }
  return std::max<std::uint64_t>(interval, 1);
}

SamplingController::SamplingController(SamplingSettings settings, SamplingEventSink events,
                                       std::shared_ptr<const clock::Clock> clock)
    : settings_(settings),
      events_(std::move(events)),
      clock_(std::move(clock)),
      factor_permille_(settings.factor_permille) {}

void SamplingController::record(SamplingEvent event) {
  if (events_) events_(std::move(event));
}

SamplingTick SamplingController::on_tick(std::uint64_t depth) {
  const SamplingSettings& s = settings_;
  SamplingTick tick;
  tick.depth = depth;

  if (depth >= s.high_water) {
    low_streak_ = 0;
    high_streak_ = bump(high_streak_);
    if (high_streak_ < s.reduce_dwell_samples) {
      tick.streak = high_streak_;
    } else {
      const std::uint32_t floor = std::min(s.floor_permille, kFullRate);
      high_streak_ = 0;
      if (factor_permille_ > floor) {
        const std::uint64_t product =
            static_cast<std::uint64_t>(s.step_permille) * factor_permille_;
        std::uint64_t reduced = product / kFullRate;
        // With step 500 and floor 125 the factor goes 1000, 500, 250, 125; with floor 200 the
        // third step would give 125 and is raised to 200.
        if (reduced < floor || product > kLargestProduct) reduced = floor;
        factor_permille_ = static_cast<std::uint32_t>(reduced);
        record(backpressure::SamplingReduced{depth, effective_interval_ms(s.base_interval_ms, factor_permille_),
                               s.reduce_dwell_samples, factor_permille_, clock_->now_ns()});
        tick.outcome = SamplingOutcome::Reduced;
        tick.streak = s.reduce_dwell_samples;
      } else {
        // The streak was cleared above, so lasting pressure repeats the alarm once per dwell.
        record(backpressure::AcquisitionAlarm{
            fmt::format("queue stays at/above high water ({}) and sampling factor already at "
                        "floor ({} permille): operator action required",
                        s.high_water, factor_permille_),
            depth, s.high_water, factor_permille_, clock_->now_ns()});
        tick.streak = 0;
      }
    }
  } else if (depth <= s.low_water) {
    high_streak_ = 0;
    low_streak_ = bump(low_streak_);
    if (low_streak_ < s.restore_dwell_samples || factor_permille_ >= kFullRate) {
      tick.streak = low_streak_;
    } else {
      // The cap turns 600 into 1000, not 1200.
      factor_permille_ = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(2ULL * factor_permille_, kFullRate));
      low_streak_ = 0;
      record(backpressure::SamplingRestored{depth, effective_interval_ms(s.base_interval_ms, factor_permille_),
                              s.restore_dwell_samples, factor_permille_, clock_->now_ns()});
      tick.outcome = SamplingOutcome::Restored;
      tick.streak = s.restore_dwell_samples;
    }
  } else {
    // Neither streak is cleared here, so the dwell pauses instead of restarting. At most one is
    // non-zero, because each branch above clears the other.
    tick.streak = std::max(high_streak_, low_streak_);
  }

  tick.factor_permille = factor_permille_;
  tick.poll_interval_ms = effective_interval_ms(s.base_interval_ms, factor_permille_);
  return tick;
}

}  // namespace brenvo::scheduler
