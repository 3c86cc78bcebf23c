// Poll groups (one per device) with their checks, the comparison that decides whether a reload
// must touch the running tasks, and the per-group poll statistics with the log of failed polls.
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

// What of a device's failed polls goes to the log: the first failure of a run of them at once,
// then at most one line a period while they go on, and one line when a poll succeeds again after
// a run that was logged. The failures in between are only counted, into the next line. A device
// that fails and recovers again and again is held to the same pace: a failure within a period of
// the last failure line waits for the next one, and its recovery is not logged. A period of zero
// logs every failure as a first failure's line.
class FailureLog {
public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    enum class Kind { failed, still_failing, recovered };
    Kind kind = Kind::failed;
    // still_failing: failed polls since the last failure line, this one included; recovered:
    // failed polls of the run.
    std::uint64_t failures = 0;
    // still_failing: since the last failure line; recovered: since the run's first failure.
    Clock::duration span{};
  };

  explicit FailureLog(Clock::duration period) : period_(period) {}
  std::optional<Line> failed(Clock::time_point now);
  std::optional<Line> succeeded(Clock::time_point now);

private:
  Clock::duration period_;
  bool failing_ = false;
  bool run_logged_ = false;  // a failure line of the present run was logged
  std::optional<Clock::time_point> last_line_;  // of a failure line
  Clock::time_point run_start_{};
  std::uint64_t run_failures_ = 0;
  std::uint64_t unlogged_ = 0;  // failures since the last failure line
};

// One line a minute for a device that keeps failing; BRENVO_POLL_FAILURE_SUMMARY_MS (milliseconds,
// 0: a line for every failed poll) sets another period for tests.
std::chrono::milliseconds failure_summary_period();

// Per-group poll statistics, shared by the scheduler and the group's task, and kept across
// rebuilds for a name that stays, failure log included: a rebuild does not start a device's run
// of failures afresh.
class SchedulerStats {
public:
  explicit SchedulerStats(FailureLog::Clock::duration summary_period = failure_summary_period())
      : log_(summary_period) {}

  // Each returns the line the failure log has for the poll, if any.
  std::optional<FailureLog::Line> record_success(std::uint64_t samples,
                                                 FailureLog::Clock::time_point now = FailureLog::Clock::now());
  std::optional<FailureLog::Line> record_failure(std::string error_text,
                                                 FailureLog::Clock::time_point now = FailureLog::Clock::now());

  std::uint64_t polls() const { return polls_.load(std::memory_order_relaxed); }
  std::uint64_t samples() const { return samples_.load(std::memory_order_relaxed); }
  std::uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
  std::optional<std::string> last_error() const;

private:
  std::atomic<std::uint64_t> polls_{0};
  std::atomic<std::uint64_t> samples_{0};
  std::atomic<std::uint64_t> failures_{0};
  // Set while the last poll failed, so that a success of a healthy device takes no lock.
  std::atomic<bool> failing_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> last_error_;  // guarded by mutex_
  FailureLog log_;                         // guarded by mutex_
};

}  // namespace brenvo::scheduler
