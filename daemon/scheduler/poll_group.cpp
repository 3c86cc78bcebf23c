// Poll-group checks and comparison, the statistics counters and the log of a device's failed polls.
#include "daemon/scheduler/poll_group.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "daemon/common/env_ms.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"

namespace brenvo::scheduler {

namespace {

// Counters saturate instead of wrapping; a lost race near the top only costs an extra loop.
void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  for (;;) {
    // Compares against the maximum minus n because adding first could wrap. With n = 5 and a
    // counter 3 below the maximum, the result is the maximum.
    const std::uint64_t next =
        current > std::numeric_limits<std::uint64_t>::max() - n
            ? std::numeric_limits<std::uint64_t>::max()
            : current + n;
    // A failed exchange loads the present value into current, so the next round computes from
    // fresh data.
    if (counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

// The pointers refer to the caller's groups, which must stay in place while the result is used.
std::vector<const PollGroup*> sorted_by_name(std::span<const PollGroup> groups) {
  std::vector<const PollGroup*> out;
  out.reserve(groups.size());
  for (const PollGroup& g : groups) out.push_back(&g);
  std::stable_sort(out.begin(), out.end(),
                   [](const PollGroup* a, const PollGroup* b) { return a->name < b->name; });
  return out;
}

}  // namespace

// The name is checked first because the later messages quote it.
Result<void> validate_group_config(const PollGroup& group) {
  if (text::is_blank(group.name)) {
    return fail(ErrorKind::ConfigError, "group config: name must not be empty");
  }
  if (group.interval.count() == 0) {
    return fail(ErrorKind::ConfigError,
                fmt::format("group config {}: interval must be greater than zero", group.name));
  }
  if (group.point_ids.empty()) {
    return fail(ErrorKind::ConfigError,
                fmt::format("group config {}: point_ids must contain at least one point",
                            group.name));
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(group.point_ids.size());
  for (std::size_t i = 0; i < group.point_ids.size(); ++i) {
    const std::string& id = group.point_ids[i];
    if (text::is_blank(id)) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("group config {}: point_ids[{}] must not be empty", group.name, i));
    }
    // The index reported is that of the repeat: for a, b, a it is 2.
    if (!seen.insert(id).second) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("group config {}: duplicated point id {} at index {}", group.name,
                              text::Quoted{id}, i));
    }
  }
  return {};
}

// Equal sizes are settled first, so one index can walk both sorted lists.
bool groups_differ(std::span<const PollGroup> current, std::span<const PollGroup> next) {
  if (current.size() != next.size()) return true;
  const auto a = sorted_by_name(current);
  const auto b = sorted_by_name(next);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(*a[i] == *b[i])) return true;
  }
  return false;
}

std::string render_names(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    text::append_quoted(out, names[i]);
  }
  out += ']';
  return out;
}

std::optional<FailureLog::Line> FailureLog::failed(Clock::time_point now) {
  // A new run leaves unlogged_ as it is, so failures of an earlier run that was never logged still
  // reach the next line.
  if (!failing_) {
    failing_ = true;
    run_logged_ = false;
    run_start_ = now;
    run_failures_ = 0;
  }
  ++run_failures_;
  ++unlogged_;
  // With a period of 60 s and failures at 0, 10 and 60 s, the first is logged at once, the second
  // is only counted, and the third gives a still_failing line with 2 failures over 60 s.
  if (last_line_ && now - *last_line_ < period_) return std::nullopt;
  Line line;
  // Both counts must be 1: a run's first failure that also carries older unlogged ones is reported
  // as still_failing, with their total.
  const bool first = run_failures_ == 1 && unlogged_ == 1;
  line.kind = first || period_ <= Clock::duration::zero() ? Line::Kind::failed : Line::Kind::still_failing;
  line.failures = unlogged_;
  line.span = last_line_ ? now - *last_line_ : Clock::duration::zero();
  last_line_ = now;
  unlogged_ = 0;
  run_logged_ = true;
  return line;
}

std::optional<FailureLog::Line> FailureLog::succeeded(Clock::time_point now) {
  if (!failing_) return std::nullopt;
  failing_ = false;
  if (!run_logged_) return std::nullopt;  // its failures go into the next failure line
  // The recovery line accounts for the whole run.
  unlogged_ = 0;
  // Three failures from 0 s and a success at 75 s give 3 failures over 75 s. last_line_ stays set,
  // so a new failure soon afterwards is still held to the period.
  return Line{Line::Kind::recovered, run_failures_, now - run_start_};
}

std::chrono::milliseconds failure_summary_period() {
  // The static is set on the first call, so later changes to the variable have no effect.
  static const std::chrono::milliseconds period =
      env_ms("BRENVO_POLL_FAILURE_SUMMARY_MS", 0).value_or(std::chrono::minutes(1));
  return period;
}

std::optional<FailureLog::Line> SchedulerStats::record_success(std::uint64_t samples,
                                                               FailureLog::Clock::time_point now) {
  saturating_add(polls_, 1);
  saturating_add(samples_, samples);
  // Read without the lock, so a healthy device stops here. The acquire pairs with the release
  // store in record_failure.
  if (!failing_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mutex_);
  // The flag changes under the same lock as the log, which keeps the two in step when a failure is
  // recorded at the same time.
  failing_.store(false, std::memory_order_relaxed);
  return log_.succeeded(now);
}

std::optional<FailureLog::Line> SchedulerStats::record_failure(std::string error_text,
                                                               FailureLog::Clock::time_point now) {
  // The counters move before the lock is taken, so a reader may see the new count before the new
  // error text.
  saturating_add(polls_, 1);
  saturating_add(failures_, 1);
  std::lock_guard lock(mutex_);
  last_error_ = std::move(error_text);
  failing_.store(true, std::memory_order_release);
  return log_.failed(now);
}

// Returns a copy made under the lock. A success does not clear the text, so it can describe a
// failure that is already over.
std::optional<std::string> SchedulerStats::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

}  // namespace brenvo::scheduler
