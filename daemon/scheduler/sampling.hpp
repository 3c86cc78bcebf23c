// Adaptive sampling: slows polling while the northbound send queue stays full and speeds it up
// again once the queue has drained, by a factor in per-mille turned into a polling interval.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "daemon/backpressure/event.hpp"
#include "daemon/common/time/clock.hpp"

namespace brenvo::scheduler {

enum class SamplingOutcome { Unchanged, Reduced, Restored };

struct SamplingTick {
  std::uint64_t poll_interval_ms = 1;  // at least 1
  std::uint64_t depth = 0;             // as passed in
  std::uint32_t factor_permille = 1000;
  std::uint32_t streak = 0;
  SamplingOutcome outcome = SamplingOutcome::Unchanged;
  bool operator==(const SamplingTick&) const = default;
};

// The three backpressure events the controller produces, as the backpressure module defines them,
// so that the northbound side logs them with its other backpressure events without conversion.
using SamplingEvent = std::variant<backpressure::SamplingReduced, backpressure::SamplingRestored,
                                   backpressure::AcquisitionAlarm>;

// Where events go (the outlet's backpressure event log). Called with the controller's lock held,
// so it must not call back into the controller.
using SamplingEventSink = std::function<void(SamplingEvent)>;

struct SamplingSettings {
  std::uint64_t high_water = 0;  // depth at or above which a tick counts as pressure
  std::uint64_t low_water = 0;   // depth at or below which a tick counts as relief
  std::uint64_t base_interval_ms = 1000;
  std::uint32_t reduce_dwell_samples = 1;
  std::uint32_t restore_dwell_samples = 1;
  std::uint32_t step_permille = 500;
  std::uint32_t floor_permille = 125;  // above 1000 acts as 1000
  std::uint32_t factor_permille = 1000;
};

// base × 1000 / factor in 128-bit arithmetic; the base itself for factor 0 or an overflowing
// quotient; at least 1.
std::uint64_t effective_interval_ms(std::uint64_t base_interval_ms, std::uint32_t factor_permille);

// Not thread-safe by itself: the scheduler's tasks share one through SharedSamplingController.
class SamplingController {
public:
  SamplingController(SamplingSettings settings, SamplingEventSink events,
                     std::shared_ptr<const clock::Clock> clock = clock::system_clock());

  SamplingTick on_tick(std::uint64_t depth);

  std::uint32_t factor_permille() const { return factor_permille_; }
  std::uint32_t high_streak() const { return high_streak_; }
  std::uint32_t low_streak() const { return low_streak_; }

private:
  void record(SamplingEvent event);

  SamplingSettings settings_;
  SamplingEventSink events_;
  std::shared_ptr<const clock::Clock> clock_;
  std::uint32_t factor_permille_;
  std::uint32_t high_streak_ = 0;
  std::uint32_t low_streak_ = 0;
};

// One controller serving every group task of a scheduler; each tick holds the lock for one call.
class SharedSamplingController {
public:
  explicit SharedSamplingController(SamplingController controller)
      : controller_(std::move(controller)) {}

  SamplingTick on_tick(std::uint64_t depth) {
    std::lock_guard lock(mutex_);
    return controller_.on_tick(depth);
  }

  // Runs f on the controller under the lock (inspection in tests and diagnostics).
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(controller_);
  }

private:
  std::mutex mutex_;
  SamplingController controller_;
};

}  // namespace brenvo::scheduler
