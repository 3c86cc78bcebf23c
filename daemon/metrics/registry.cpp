// Recording into the metrics registry: throughput slices, per-device counts and poll durations.
#include <algorithm>
#include <limits>

#include "daemon/common/saturating.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/metrics/metrics.hpp"

namespace brenvo::metrics {
void RunningStats::record(std::uint64_t value, std::string_view label) {
  count = saturating_add<std::uint64_t>(count, 1);
  sum = saturating_add(sum, value);
  min = count == 1 ? value : std::min(min, value);
  last = value;
  if (value > max) {
    max = value;
    max_label.assign(label);
  }
}

MetricsRegistry::MetricsRegistry(std::shared_ptr<const clock::Clock> clock)
    : clock_(clock ? std::move(clock) : clock::system_clock()) {}

void MetricsRegistry::set_clock(std::shared_ptr<const clock::Clock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : clock::system_clock();
}

void MetricsRegistry::rotate_window(std::int64_t now_ns) {
  constexpr std::int64_t kMaxSliceSeconds = 1'000'000;
  const std::int64_t period_ns =
      std::min(std::max<std::int64_t>(kSliceSeconds, 1), kMaxSliceSeconds) * 1'000'000'000;
  const std::int64_t idx = std::max<std::int64_t>(now_ns, 0) / period_ns;
  if (state_.current && state_.current->start_ns / period_ns == idx) return;
  if (state_.current) {
    if (kHistoryCapacity > 0 && state_.history.size() >= kHistoryCapacity) {
      state_.history.pop_front();
    }
    state_.history.push_back(std::move(*state_.current));
  }
  state_.current.emplace();
  state_.current->start_ns = idx * period_ns;  // idx * period_ns <= now_ns: no overflow
}

void MetricsRegistry::record_batch(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  rotate_window(clock_->now_ns());
  state_.current->points = saturating_add(state_.current->points, n);
}

void MetricsRegistry::record_points(std::string_view device, std::uint64_t count) {
  if (device.empty() || count == 0) return;
  std::lock_guard lock(mutex_);
  rotate_window(clock_->now_ns());
  auto& devices = state_.current->per_device;
  if (auto it = devices.find(device); it != devices.end()) {
    it->second = saturating_add(it->second, count);
  } else {
    devices.emplace(std::string(device), count);
  }
  state_.points_recorded = true;
}

void MetricsRegistry::record_sample(std::string_view context, std::string_view source,
                                    std::uint64_t value) {
  if (text::is_blank(context) || text::is_blank(source)) return;
  std::lock_guard lock(mutex_);
  auto record_into = [&](auto& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(std::string(key), RunningStats{}).first;
    it->second.record(value, context);
  };
  record_into(state_.stats_by_source, source);
  record_into(state_.stats_by_context, context);
  if (state_.recent_len < kRecentCapacity) {
    state_.recent[(state_.recent_head + state_.recent_len) % kRecentCapacity] = value;
    ++state_.recent_len;
  } else {
    state_.recent[state_.recent_head] = value;
    state_.recent_head = (state_.recent_head + 1) % kRecentCapacity;
  }
  state_.sample_count = saturating_add<std::uint64_t>(state_.sample_count, 1);
  state_.samples_recorded = true;
}

MetricsRegistry& global() {
  // Never destroyed: threads may still record while static objects are torn down at exit.
  static MetricsRegistry* const registry = new MetricsRegistry();
  return *registry;
}

void record_batch(std::uint64_t n) { global().record_batch(n); }
void record_points(std::string_view device, std::uint64_t count) {
  global().record_points(device, count);
}
void record_sample(std::string_view context, std::string_view source, std::uint64_t value) {
  global().record_sample(context, source, value);
}
nlohmann::json snapshot() { return global().snapshot(); }

}  // namespace brenvo::metrics
