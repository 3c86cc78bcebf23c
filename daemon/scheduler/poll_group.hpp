// Poll groups (one per device) with their checks, the comparison that decides whether a reload
// must touch the running tasks, and the per-group poll statistics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/common/error.hpp"

namespace brenvo::scheduler {

struct PollGroup {
  std::string name;                    // the device id; the key the handler looks the device up by
  std::vector<std::string> point_ids;  // each once, in configuration order
  std::string protocol;  // source label of the poll-duration metric when not blank
  std::chrono::milliseconds interval{0};
  std::optional<std::chrono::milliseconds> poll_timeout;  // absent: no limit
  bool enabled = true;  // false: the group's task ticks but never polls
  // Added to the poll-timeout message: what the device was asked as, when a wrong setting of it
  // looks like a silent device (a Modbus unit id the device does not answer to).
  std::string timeout_detail{};
  bool operator==(const PollGroup&) const = default;
};

// ConfigError for a group that cannot be polled: blank name, zero interval, no point, a blank or
// repeated point id (exact comparison: ids differing only by white space are distinct).
Result<void> validate_group_config(const PollGroup& group);

// True when the two lists differ in any field of any group, list order aside. enabled and
// protocol count too: otherwise disabling a device would only take effect after a restart.
bool groups_differ(std::span<const PollGroup> current, std::span<const PollGroup> next);

// ["a", "b"]: the names in list notation, each in quoted form.
std::string render_names(std::span<const std::string> names);

// Per-group poll statistics, shared by the group's task and the reload task, and kept across
// rebuilds for a name that stays.
class SchedulerStats {
public:
  void record_success(std::uint64_t samples);
  void record_failure(std::string error_text);

  std::uint64_t polls() const { return polls_.load(std::memory_order_relaxed); }
  std::uint64_t samples() const { return samples_.load(std::memory_order_relaxed); }
  std::uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
  std::optional<std::string> last_error() const;

private:
  std::atomic<std::uint64_t> polls_{0};
  std::atomic<std::uint64_t> samples_{0};
  std::atomic<std::uint64_t> failures_{0};
  mutable std::mutex mutex_;
  std::optional<std::string> last_error_;  // guarded by mutex_
};

}  // namespace brenvo::scheduler
