// Process-wide operating figures kept in memory: one-second throughput slices with per-device
// point counts, poll-duration statistics per source and per context, the newest durations for
// the 95th percentile, and how each device's polls keep pace with its interval; metrics::snapshot
// renders them as the metrics document.
//
// Recording is cheap and safe from any thread: throughput takes a short critical section; a poll
// duration or pace recorded through its key takes no lock and no lookup at all (atomic counters).
// The report is built only when asked for.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/common/time/clock.hpp"

namespace brenvo::metrics {

// Running statistics of unsigned 64-bit values.
struct RunningStats {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::string max_label;  // the label given with the value that last raised max
  std::uint64_t last = 0;

  // count and sum saturate; only a strictly greater value moves max and its label.
  void record(std::uint64_t value, std::string_view label);
};

// One throughput period.
struct ThroughputSlice {
  std::int64_t start_ns = 0;  // period index times period length
  std::uint64_t points = 0;   // from record_batch
  // From record_points, in no particular order: (device, count), the device's name held by the
  // registry once for every slice (a minute of slices of hundreds of devices would otherwise
  // keep a map node and a copy of each name per device and second).
  std::vector<std::pair<std::string_view, std::uint64_t>> per_device;
};

inline constexpr std::uint64_t kSliceSeconds = 1;
inline constexpr std::size_t kHistoryCapacity = 60;
inline constexpr std::size_t kRecentCapacity = 4096;

// Duration statistics of one key, recorded with atomics: many polling tasks feed one source.
class DurationCell {
public:
  void record(std::uint64_t value, std::string_view label);
  RunningStats read() const;
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_{0};
  std::atomic<std::uint64_t> min_{~std::uint64_t{0}};
  std::atomic<std::uint64_t> last_{0};
  mutable std::mutex max_mutex_;   // max and its label change together, and rarely
  std::atomic<std::uint64_t> max_{0};
  std::string max_label_;          // guarded by max_mutex_
};

// A poll-duration key (context and source) resolved once; recording through it looks nothing up
// and takes no registry-wide lock. Valid as long as its registry; an empty key records nothing.
class DurationKey {
public:
  DurationKey() = default;
  explicit operator bool() const { return by_source_ != nullptr; }

private:
  friend class MetricsRegistry;
  DurationCell* by_source_ = nullptr;
  DurationCell* by_context_ = nullptr;
  const std::string* context_ = nullptr;  // the label of a new maximum
};

// How a device's group task keeps pace with its interval: a device slower than its interval is
// polled back to back, and these show by how much.
struct PollPace {
  std::uint64_t interval_ms = 0;           // the interval the task ticks at
  std::uint64_t achieved_interval_ms = 0;  // between the starts of its last two polls; 0: not yet
  std::uint64_t skipped_ticks = 0;         // ticks that fell due while a poll still ran
  std::uint64_t failed_polls = 0;
  // A cell whose key was taken but through which nothing was recorded yet shows nothing.
  bool recorded() const { return interval_ms != 0 || failed_polls != 0; }
  bool operator==(const PollPace&) const = default;
};

// One device's pace, recorded with atomics by its group task (and the reload's poll).
class PaceCell {
public:
  // A poll of the task was made; `since_last_ms` is the time from its previous one's start to its
  // own, none for a task's first poll.
  void polled(std::uint64_t interval_ms, std::optional<std::uint64_t> since_last_ms);
  void skipped(std::uint64_t ticks);
  void failed();
  PollPace read() const;

private:
  std::atomic<std::uint64_t> interval_ms_{0};
  std::atomic<std::uint64_t> achieved_ms_{0};
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<std::uint64_t> failed_{0};
};

// A device's pace cell resolved once, as DurationKey; an empty key records nothing.
class PaceKey {
public:
  PaceKey() = default;
  explicit operator bool() const { return cell_ != nullptr; }
  PaceCell* operator->() const { return cell_; }

private:
  friend class MetricsRegistry;
  PaceCell* cell_ = nullptr;
};

// The registry. The process has one (global()); tests make their own with a manual clock.
class MetricsRegistry {
public:
  explicit MetricsRegistry(std::shared_ptr<const clock::Clock> clock = clock::system_clock());
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  void set_clock(std::shared_ptr<const clock::Clock> clock);

  // Counts n samples of one data-plane batch in the present slice (n = 0 still opens it).
  void record_batch(std::uint64_t n);
  // Adds count points to the device in the present slice; an empty device or a count of 0 is
  // ignored before any lock.
  void record_points(std::string_view device, std::uint64_t count);
  // Records one poll duration under its source and its context (keys as given, untrimmed); a
  // context or source that is blank is ignored before any lock.
  void record_sample(std::string_view context, std::string_view source, std::uint64_t value);
  // Counts one cycle of n rows that the history left out because its writer was behind.
  void record_history_drop(std::uint64_t n);
  // Counts n northbound batches an outlet could not keep, by their cause (a short key).
  void record_north_drop(std::string_view cause, std::uint64_t n);
  // Counts n records (points) an outlet took to send; kept for the process, whatever becomes of
  // the outlets.
  void record_forwarded(std::uint64_t n) { forwarded_records_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t forwarded_records() const { return forwarded_records_.load(std::memory_order_relaxed); }
  // The key of (context, source), created on first use; empty when either is blank.
  DurationKey duration_key(std::string_view context, std::string_view source);
  // record_sample without the lookups and without the registry's lock.
  void record_sample(const DurationKey& key, std::uint64_t value);
  // The pace cell of a device, created on first use; empty when the name is blank.
  PaceKey pace_key(std::string_view device);
  // The device's pace; none before its first recorded poll.
  std::optional<PollPace> poll_pace(std::string_view device) const;

  // The metrics document: objects with keys in ascending byte order (nlohmann::json), integer
  // figures as decimal strings, rates and means as numbers (null when not finite). Never rotates
  // the window.
  nlohmann::json snapshot() const;

private:
  // Everything the registry holds, guarded by mutex_ (the duration cells and the ring of recent
  // durations only for their creation: their values are atomics).
  struct State {
    std::optional<ThroughputSlice> current;
    std::deque<ThroughputSlice> history;
    // Nodes never move nor go away, so keys may point into them.
    std::map<std::string, DurationCell, std::less<>> stats_by_source;
    // Every device name recorded, which the slices' per-device counts point into.
    std::set<std::string, std::less<>> device_names;
    std::map<std::string, DurationCell, std::less<>> stats_by_context;
    std::map<std::string, PaceCell, std::less<>> pace_by_device;  // nodes stay, as above
    bool points_recorded = false;
  };

  // Closes the current slice when the present time belongs to another period and opens the
  // present one. Called with the lock held.
  void rotate_window(std::int64_t now_ns);

  mutable std::mutex mutex_;
  std::shared_ptr<const clock::Clock> clock_;  // guarded by mutex_
  State state_;                                // guarded by mutex_
  // The newest durations: value n goes to recent_[n % kRecentCapacity].
  std::array<std::atomic<std::uint64_t>, kRecentCapacity> recent_{};
  std::atomic<std::uint64_t> sample_count_{0};
  std::atomic<std::uint64_t> history_dropped_cycles_{0};
  std::atomic<std::uint64_t> history_dropped_rows_{0};
  std::atomic<std::uint64_t> forwarded_records_{0};
  // Northbound batches dropped, by cause; rare, so a lock of their own.
  mutable std::mutex north_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> north_dropped_;
};

// The process-wide registry, created on first use.
MetricsRegistry& global();

// The process-wide registry's operations.
void record_batch(std::uint64_t n);
void record_history_drop(std::uint64_t n);
void record_north_drop(std::string_view cause, std::uint64_t n);
void record_forwarded(std::uint64_t n);
std::uint64_t forwarded_records();
void record_points(std::string_view device, std::uint64_t count);
void record_sample(std::string_view context, std::string_view source, std::uint64_t value);
DurationKey duration_key(std::string_view context, std::string_view source);
void record_sample(const DurationKey& key, std::uint64_t value);
PaceKey pace_key(std::string_view device);
std::optional<PollPace> poll_pace(std::string_view device);
nlohmann::json snapshot();

}  // namespace brenvo::metrics
