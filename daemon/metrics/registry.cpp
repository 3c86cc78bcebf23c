// Recording into the metrics registry: throughput slices, per-device counts and poll durations.
#include <algorithm>
#include <limits>

#include "daemon/common/saturating.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/metrics/metrics.hpp"

namespace brenvo::metrics {
// Takes in the daemon's metrics as they happen and keeps them in bounded or saturating form for a
// later snapshot. Throughput goes into a current slice that a recording call rotates into history
// when the clock has entered another period, under the registry's mutex. Durations and polling
// paces go the other way round: a key is resolved once under that mutex, then recording through it
// works on atomics in the cell it points to. The free functions at the end forward to one
// process-wide registry.
void RunningStats::record(std::uint64_t value, std::string_view label) {
  count = saturating_add<std::uint64_t>(count, 1);
  sum = saturating_add(sum, value);
  // The first sample sets the minimum outright, so the initial value of min plays no part.
  min = count == 1 ? value : std::min(min, value);
  last = value;
  // Strictly greater: on a tie the label of the earlier sample stays.
  if (value > max) {
    max = value;
    max_label.assign(label);
  }
}

MetricsRegistry::MetricsRegistry(std::shared_ptr<const clock::Clock> clock)
    : clock_(clock ? std::move(clock) : clock::system_clock()) {}

void MetricsRegistry::set_clock(std::shared_ptr<const clock::Clock> clock) {
  // Recorders and the snapshot read clock_ under this mutex, so a swap cannot happen in the middle
  // of a reading.
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : clock::system_clock();
}

// The caller holds mutex_. On return state_.current is set, which the recorders rely on when they
// dereference it. Periods in which nothing was recorded leave no slice behind.
void MetricsRegistry::rotate_window(std::int64_t now_ns) {
  constexpr std::int64_t kMaxSliceSeconds = 1'000'000;
  // The clamp keeps the product within 64 bits: at most 1,000,000 s times 1e9 is 1e15 ns.
  const std::int64_t period_ns =
      std::min(std::max<std::int64_t>(kSliceSeconds, 1), kMaxSliceSeconds) * 1'000'000'000;
  // Slices are aligned to multiples of the period, not to the first sample. With a period of 10 s,
  // a time of 25 s gives index 2 and a start of 20 s. Negative times count as 0.
  const std::int64_t idx = std::max<std::int64_t>(now_ns, 0) / period_ns;
  if (state_.current && state_.current->start_ns / period_ns == idx) return;
  std::size_t devices = 0;
  if (state_.current) {
    // Read before the move below, which leaves the old slice's vector without its entries.
    devices = state_.current->per_device.size();
    if (kHistoryCapacity > 0 && state_.history.size() >= kHistoryCapacity) {
      state_.history.pop_front();
    }
    // A slice in history no longer grows, so its spare capacity is given back before it is stored.
    state_.current->per_device.shrink_to_fit();
    state_.history.push_back(std::move(*state_.current));
  }
  state_.current.emplace();
  // Sized for the devices of the last period: no growth by doubling in each slice.
  state_.current->per_device.reserve(devices);
  state_.current->start_ns = idx * period_ns;  // idx * period_ns <= now_ns: no overflow
}

void MetricsRegistry::record_batch(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  rotate_window(clock_->now_ns());
  state_.current->points = saturating_add(state_.current->points, n);
}

void MetricsRegistry::record_history_drop(std::uint64_t n) {
  // Two separate atomics without a lock: a snapshot may see the cycle counted before its rows.
  history_dropped_cycles_.fetch_add(1, std::memory_order_relaxed);
  history_dropped_rows_.fetch_add(n, std::memory_order_relaxed);
}

void MetricsRegistry::record_north_drop(std::string_view cause, std::uint64_t n) {
  // Returning here keeps a cause with nothing dropped from appearing in the document.
  if (n == 0) return;
  std::lock_guard lock(north_mutex_);
  auto it = north_dropped_.find(cause);
  if (it == north_dropped_.end()) it = north_dropped_.emplace(std::string(cause), 0).first;
  it->second = saturating_add(it->second, n);
}

void MetricsRegistry::record_points(std::string_view device, std::uint64_t count) {
  if (device.empty() || count == 0) return;
  std::lock_guard lock(mutex_);
  rotate_window(clock_->now_ns());
  // The names are held apart from the slices, which store views of them. A name must therefore
  // stay in place for as long as a slice refers to it.
  auto name = state_.device_names.find(device);
  if (name == state_.device_names.end()) name = state_.device_names.emplace(device).first;
  // Kept in the order of the names' addresses: one search per device and poll.
  const std::string_view key(*name);
  auto& devices = state_.current->per_device;
  const auto it = std::lower_bound(devices.begin(), devices.end(), key.data(),
                                   [](const auto& entry, const char* k) {
                                     // std::less gives a total order even for pointers into
                                     // unrelated allocations, which the built-in < does not
                                     // promise.
                                     return std::less<const char*>{}(entry.first.data(), k);
                                   });
  // Comparing addresses is enough, because equal names resolve to the same stored string.
  if (it != devices.end() && it->first.data() == key.data()) {
    it->second = saturating_add(it->second, count);
  } else {
    // Inserting at the lower bound keeps the vector sorted for the next search.
    devices.emplace(it, key, count);
  }
  state_.points_recorded = true;
}

namespace {

// Saturating, like the counters of RunningStats.
void add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the sum is worked out afresh from the newer value. A
  // counter 2 below its maximum stays at the maximum after adding 5.
  while (!counter.compare_exchange_weak(current, saturating_add(current, n),
                                        std::memory_order_relaxed)) {
  }
}

}  // namespace

void DurationCell::record(std::uint64_t value, std::string_view label) {
  add_saturating(count_, 1);
  add_saturating(sum_, value);
  std::uint64_t low = min_.load(std::memory_order_relaxed);
  // The loop ends when the value is stored or another thread has brought the minimum to this value
  // or lower.
  while (value < low && !min_.compare_exchange_weak(low, value, std::memory_order_relaxed)) {
  }
  last_.store(value, std::memory_order_relaxed);
  // The unlocked test spares the usual sample the mutex, which is needed just for a new maximum.
  if (value > max_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(max_mutex_);
    // Tested again under the lock: with a maximum of 40, threads bringing 50 and 60 may both get
    // past the first test, and if 60 is stored first, 50 must not replace it.
    if (value > max_.load(std::memory_order_relaxed)) {
      max_.store(value, std::memory_order_relaxed);
      max_label_.assign(label);
    }
  }
}

RunningStats DurationCell::read() const {
  // The figures are loaded one after another, so samples recorded meanwhile may show in some and
  // not in others.
  RunningStats s;
  s.count = count_.load(std::memory_order_relaxed);
  s.sum = sum_.load(std::memory_order_relaxed);
  s.min = s.count == 0 ? 0 : min_.load(std::memory_order_relaxed);
  s.last = last_.load(std::memory_order_relaxed);
  // The maximum and its label are written under this lock, so they are read as a pair.
  std::lock_guard lock(max_mutex_);
  s.max = max_.load(std::memory_order_relaxed);
  s.max_label = max_label_;
  return s;
}

DurationKey MetricsRegistry::duration_key(std::string_view context, std::string_view source) {
  DurationKey key;
  // A blank name yields a default key, which record_sample ignores.
  if (text::is_blank(context) || text::is_blank(source)) return key;
  const auto cell = [](auto& map, std::string_view name) {
    auto it = map.find(name);
    if (it == map.end()) it = map.try_emplace(std::string(name)).first;
    return it;
  };
  std::lock_guard lock(mutex_);
  // The key keeps raw pointers into both maps, so their entries must stay where they are while
  // keys are in use.
  const auto by_context = cell(state_.stats_by_context, context);
  key.by_source_ = &cell(state_.stats_by_source, source)->second;
  key.by_context_ = &by_context->second;
  // Points at the map's own copy of the name, so the key does not depend on the caller's string.
  key.context_ = &by_context->first;
  return key;
}

void MetricsRegistry::record_sample(const DurationKey& key, std::uint64_t value) {
  if (!key) return;
  key.by_source_->record(value, *key.context_);
  key.by_context_->record(value, *key.context_);
  // fetch_add returns the count before this sample, which gives concurrent recorders different
  // numbers. With a capacity of 4, the sample after nine others goes to slot 9 % 4 = 1.
  const std::uint64_t n = sample_count_.fetch_add(1, std::memory_order_relaxed);
  recent_[n % kRecentCapacity].store(value, std::memory_order_relaxed);
}

void MetricsRegistry::record_sample(std::string_view context, std::string_view source,
                                    std::uint64_t value) {
  // Looks both names up under the mutex on each call; a caller that records often can keep the key
  // instead.
  record_sample(duration_key(context, source), value);
}

void PaceCell::polled(std::uint64_t interval_ms, std::optional<std::uint64_t> since_last_ms) {
  interval_ms_.store(interval_ms, std::memory_order_relaxed);
  // A poll with no predecessor has no achieved interval and stores 0.
  achieved_ms_.store(since_last_ms.value_or(0), std::memory_order_relaxed);
}

void PaceCell::skipped(std::uint64_t ticks) {
  if (ticks > 0) add_saturating(skipped_, ticks);
}

void PaceCell::failed() { add_saturating(failed_, 1); }

PollPace PaceCell::read() const {
  return PollPace{interval_ms_.load(std::memory_order_relaxed), achieved_ms_.load(std::memory_order_relaxed),
                  skipped_.load(std::memory_order_relaxed), failed_.load(std::memory_order_relaxed)};
}

PaceKey MetricsRegistry::pace_key(std::string_view device) {
  PaceKey key;
  if (text::is_blank(device)) return key;
  std::lock_guard lock(mutex_);
  auto it = state_.pace_by_device.find(device);
  if (it == state_.pace_by_device.end()) it = state_.pace_by_device.try_emplace(std::string(device)).first;
  key.cell_ = &it->second;
  return key;
}

std::optional<PollPace> MetricsRegistry::poll_pace(std::string_view device) const {
  std::lock_guard lock(mutex_);
  const auto it = state_.pace_by_device.find(device);
  if (it == state_.pace_by_device.end()) return std::nullopt;
  const PollPace pace = it->second.read();
  // A cell made by pace_key but not yet polled through counts as no pace, the same as an unknown
  // device.
  if (!pace.recorded()) return std::nullopt;
  return pace;
}

MetricsRegistry& global() {
  // Never destroyed: threads may still record while static objects are torn down at exit.
  static MetricsRegistry* const registry = new MetricsRegistry();
  return *registry;
}

void record_batch(std::uint64_t n) { global().record_batch(n); }
void record_history_drop(std::uint64_t n) { global().record_history_drop(n); }
void record_north_drop(std::string_view cause, std::uint64_t n) { global().record_north_drop(cause, n); }
void record_forwarded(std::uint64_t n) { global().record_forwarded(n); }
std::uint64_t forwarded_records() { return global().forwarded_records(); }
void record_points(std::string_view device, std::uint64_t count) {
  global().record_points(device, count);
}
void record_sample(std::string_view context, std::string_view source, std::uint64_t value) {
  global().record_sample(context, source, value);
}
DurationKey duration_key(std::string_view context, std::string_view source) {
  return global().duration_key(context, source);
}
// The key must come from the same registry: it carries the cells, while the sample count and the
// recent values belong to the registry called.
void record_sample(const DurationKey& key, std::uint64_t value) { global().record_sample(key, value); }
PaceKey pace_key(std::string_view device) { return global().pace_key(device); }
std::optional<PollPace> poll_pace(std::string_view device) { return global().poll_pace(device); }
nlohmann::json snapshot() { return global().snapshot(); }

}  // namespace brenvo::metrics
