// Group tasks, the one-poll step with its bookkeeping, and starting, rebuilding and stopping the
// set of tasks.
#include "daemon/scheduler/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "daemon/common/async/interval.hpp"
#include "daemon/common/async/timeout.hpp"  // async::Clock
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/metrics/metrics.hpp"

namespace asio = boost::asio;

namespace brenvo::scheduler {

namespace {

constexpr std::string_view kTarget = "daemon::scheduler";

// Longest period the timer can hold in nanoseconds; longer ones would overflow the conversion.
constexpr std::int64_t kLongestPeriodMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;

async::Clock::duration as_period(std::uint64_t ms) {
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(ms, kLongestPeriodMs)));
}

async::Clock::duration as_period(std::chrono::milliseconds ms) {
  return std::chrono::milliseconds(std::min<std::int64_t>(ms.count(), kLongestPeriodMs));
}

struct PollOutcome {
  bool polled = false;
  std::uint64_t samples = 0;
  std::optional<DaemonError> error;
  async::Clock::time_point started{};  // of a poll made
  async::Clock::time_point ended{};
};

using PollResult = Result<std::vector<Sample>>;
// A completed poll's sample count.
using PollCount = Result<std::size_t>;

PollCount counted(Result<void>&& polled, const std::vector<Sample>& samples) {
  if (!polled) return std::unexpected(std::move(polled.error()));
  return samples.size();
}

DaemonError poll_timeout_error(const PollGroup& group, std::chrono::milliseconds limit) {
  std::string text = fmt::format("group {}: poll timeout after {}ms", group.name, limit.count());
  if (!group.timeout_detail.empty()) fmt::format_to(std::back_inserter(text), " ({})", group.timeout_detail);
  return DaemonError::protocol(std::move(text));
}

// The time-out of a poll that was given up, which its handler hears of: a device that does not
// answer within the limit is a failing device, not a quiet one.
DaemonError timed_out(DevicePollHandler& handler, const PollGroup& group, std::chrono::milliseconds limit) {
  DaemonError error = poll_timeout_error(group, limit);
  handler.on_poll_timeout(group.name, error);
  return error;
}

bool is_abort(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// The time limit of a poll made outside a group task (poll_group_once). The poll runs as a child
// coroutine on a strand of the limit's own, bound to a cancellation signal that the limit's timer
// fires and to which an abort of the caller is passed on. Both are emitted only on that strand and
// only once the child has started: a co_spawn'ed coroutine cancelled before it first runs ends the
// process in this Boost release, which a loaded machine (the child still queued when the limit
// passes) made happen. Group tasks bound their polls inline instead (poll_in_step).
class PollLimit {
public:
  explicit PollLimit(const asio::any_io_executor& executor)
      : state_(std::make_shared<State>(asio::make_strand(executor))) {}
  PollLimit(const PollLimit&) = delete;
  PollLimit& operator=(const PollLimit&) = delete;

  // The poll's result; a poll still running when `limit` has passed is abandoned (cancelled at its
  // current await and awaited) and gives the group's timeout error. A result that is ready when
  // the time runs out still counts.
  asio::awaitable<PollResult> run(DevicePollHandler& handler, const PollGroup& group,
                                  std::chrono::milliseconds limit) {
    State& s = *state_;
    s.running = true;
    s.started = false;
    s.expired = false;
    s.abort_pending = false;
    auto task_cancel = co_await asio::this_coro::cancellation_state;
    auto task_slot = task_cancel.slot();
    if (task_slot.is_connected()) {
      task_slot.assign([state = state_](asio::cancellation_type type) {
        asio::post(state->strand, [state, type] {
          if (!state->running) return;
          if (state->started) state->signal.emit(type);
          else state->abort_pending = true;
        });
      });
    }

    std::optional<PollResult> result;
    std::exception_ptr error;
    try {
      result = co_await asio::co_spawn(s.strand, child(state_, handler, group, limit),
                                       asio::bind_cancellation_slot(s.signal.slot(), asio::use_awaitable));
    } catch (const boost::system::system_error& e) {
      if (!s.expired || !is_abort(e)) error = std::current_exception();
    } catch (...) {
      error = std::current_exception();
    }
    if (task_slot.is_connected()) task_slot.clear();
    // An abort of the task itself wins over a time-out and over the poll's outcome.
    if (task_cancel.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (error) std::rethrow_exception(error);
    if (result) co_return std::move(*result);
    co_return std::unexpected(timed_out(handler, group, limit));
  }

private:
  // Set before the child starts, then touched only on the strand until the child ends; shared
  // with handlers that may outlive the poll.
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    bool running = false;
    bool started = false;
    bool expired = false;
    bool abort_pending = false;
  };

  // Runs on the strand: the limit starts with the poll, so its timer's handler (on the strand too)
  // can only find the child started and parked at an await.
  static asio::awaitable<PollResult> child(std::shared_ptr<State> state, DevicePollHandler& handler,
                                           const PollGroup& group, std::chrono::milliseconds limit) {
    state->started = true;
    std::optional<PollResult> result;
    std::exception_ptr error;
    if (state->abort_pending) {
      error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    } else {
      state->timer.expires_after(as_period(limit));
      state->timer.async_wait([state](const boost::system::error_code& ec) {
        if (ec || !state->running) return;
        state->expired = true;
        state->signal.emit(asio::cancellation_type::terminal);
      });
      try {
        result = co_await handler.poll_group(group.name, group.point_ids);
      } catch (...) {
        error = std::current_exception();
      }
    }
    // Still on the strand: handlers queued behind this find the poll over.
    state->running = false;
    state->timer.cancel();
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }

  std::shared_ptr<State> state_;
};

// The poll inline in the group task under the task's step limit, into the task's own buffer: no
// child coroutine, no timer beyond the limit's own. Same outcomes as PollLimit::run.
asio::awaitable<PollCount> poll_in_step(DevicePollHandler& handler, const PollGroup& group,
                                       async::StepLimit& step, std::chrono::milliseconds limit,
                                       GroupBuffer& buffer) {
  step.start(as_period(limit));
  std::optional<Result<void>> result;
  std::exception_ptr error;
  bool aborted = false;
  try {
    result = co_await handler.poll_group_into(group.name, group.point_ids, buffer);
  } catch (const boost::system::system_error& e) {
    aborted = is_abort(e);
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  if (step.finish()) {  // throws when the task was aborted: that wins over the time-out
    co_await asio::this_coro::reset_cancellation_state();
    if (error && !aborted) std::rethrow_exception(error);
    if (result) co_return counted(std::move(*result), buffer.samples);
    co_return std::unexpected(timed_out(handler, group, limit));
  }
  if (error) std::rethrow_exception(error);
  co_return counted(std::move(*result), buffer.samples);
}

// How a poll is bounded in time (inline under the task's step limit, or on a child coroutine for
// a poll made outside a group task) and where its duration goes (a key the task resolved once, or
// looked up by name). A group task also lends the buffer its polls fill, kept across polls.
struct PollBounds {
  async::StepLimit* step = nullptr;
  PollLimit* child = nullptr;
  const metrics::DurationKey* duration = nullptr;
  GroupBuffer* buffer = nullptr;
  const metrics::PaceKey* pace = nullptr;  // none: looked up by name on a failure
};

std::string_view duration_source(const PollGroup& group) {
  return text::is_blank(group.protocol) ? std::string_view(group.name) : std::string_view(group.protocol);
}

std::uint64_t whole_seconds(FailureLog::Clock::duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0));
}

// A device failing every poll logs its first failure, a line a minute while it goes on and one when
// it answers again (FailureLog), not a line per poll.
void log_failure_line(const PollGroup& group, const FailureLog::Line& line, std::string_view error) {
  switch (line.kind) {
    case FailureLog::Line::Kind::failed:
      BRENVO_LOG_WARN(kTarget)
          .field("group", group.name)
          .field("error", error)
          .msg("scheduler: group {} poll failed: {}", group.name, error);
      return;
    case FailureLog::Line::Kind::still_failing:
      BRENVO_LOG_WARN(kTarget)
          .field("group", group.name)
          .field("failures", line.failures)
          .field("error", error)
          .msg("scheduler: group {} poll failed {} more time(s) in {}s: {}", group.name, line.failures,
               whole_seconds(line.span), error);
      return;
    case FailureLog::Line::Kind::recovered:
      BRENVO_LOG_INFO(kTarget)
          .field("group", group.name)
          .field("failures", line.failures)
          .msg("scheduler: group {} polled again after {} failed poll(s) in {}s", group.name, line.failures,
               whole_seconds(line.span));
      return;
  }
}

asio::awaitable<PollOutcome> poll_once(DevicePollHandler& handler, const PollGroup& group,
                                       SchedulerStats& stats, PollBounds limits) {
  PollOutcome out;
  if (!group.enabled) {
    co_await handler.on_disabled_tick(group.name);
    co_return out;
  }
  out.polled = true;

  const auto start = async::Clock::now();
  out.started = start;
  std::optional<PollCount> result;
  if (group.poll_timeout && limits.step != nullptr) {
    result = co_await poll_in_step(handler, group, *limits.step, *group.poll_timeout, *limits.buffer);
  } else if (group.poll_timeout) {
    auto polled = co_await limits.child->run(handler, group, *group.poll_timeout);
    result = polled ? PollCount(polled->size()) : PollCount(std::unexpected(std::move(polled.error())));
  } else {
    auto polled = co_await handler.poll_group_into(group.name, group.point_ids, *limits.buffer);
    result = counted(std::move(polled), limits.buffer->samples);
  }
  out.ended = async::Clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(out.ended - start).count();
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
  if (limits.duration != nullptr) {
    metrics::record_sample(*limits.duration, ms);
  } else {
    metrics::record_sample(group.name, duration_source(group), ms);
  }

  if (*result) {
    out.samples = **result;
    if (const auto line = stats.record_success(out.samples, out.ended)) log_failure_line(group, *line, {});
    co_return out;
  }
  std::string text = result->error().to_string();
  const auto line = stats.record_failure(text, out.ended);
  if (line) log_failure_line(group, *line, text);
  const metrics::PaceKey pace = limits.pace != nullptr ? *limits.pace : metrics::pace_key(group.name);
  if (pace) pace->failed();
  out.error = std::move(result->error());
  co_return out;
}

std::uint64_t whole_ms(async::Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

// The task's pace after a poll. A tick that fell due while the poll ran is skipped, not queued:
// the interval takes it late, so the next poll starts at once and a device slower than its
// interval is polled back to back; the ticks that fell due meanwhile are counted as skipped.
void record_pace(const metrics::PaceKey& pace, const async::Interval& ticks, const PollOutcome& outcome,
                 std::optional<async::Clock::time_point> last_start) {
  if (!pace) return;
  std::optional<std::uint64_t> since_last;
  if (last_start) since_last = whole_ms(outcome.started - *last_start);
  pace->polled(whole_ms(ticks.period()), since_last);
  const auto due = ticks.deadline();
  if (outcome.ended > due) pace->skipped(static_cast<std::uint64_t>((outcome.ended - due) / ticks.period()) + 1);
}

}  // namespace

// A reload leaves a running group task its group here. The task takes it between polls: a poll
// under way ends as it began. A group to be read again (its points, or how the device is read,
// changed) is polled at once, its schedule starting afresh from that poll; one whose schedule alone
// changed is polled one new interval after the last poll began (at once when that has passed): the
// poll under way, or one just made, read the device as the new group would, and reading it again
// at once would give one reading twice. The wake is the cancel of the timer the task waits on for
// its next tick, on the task's strand; an offer made while the task polls finds no wait to cancel,
// and the task sees the offer before it waits again.
class GroupInbox : public std::enable_shared_from_this<GroupInbox> {
public:
  struct Offer {
    PollGroup group;
    bool reread = true;
  };

  void offer(PollGroup group, bool reread) {
    std::optional<asio::any_io_executor> strand;
    {
      std::lock_guard lock(mutex_);
      // Offers not yet taken are one change: read again if any of them asks it.
      const bool earlier = next_ && next_->reread;
      next_ = Offer{std::move(group), reread || earlier};
      offered_.store(true, std::memory_order_release);
      strand = strand_;
    }
    if (strand) asio::post(*strand, [self = shared_from_this()] { self->cancel_wait(); });
  }

  std::optional<Offer> take() {
    std::lock_guard lock(mutex_);
    offered_.store(false, std::memory_order_relaxed);
    return std::exchange(next_, std::nullopt);
  }

  bool has_offer() const { return offered_.load(std::memory_order_acquire); }

  // On the task's strand, for the task's life.
  void attach(const asio::any_io_executor& strand, asio::steady_timer& wake) {
    wake_ = &wake;
    std::lock_guard lock(mutex_);
    strand_ = strand;
  }
  void detach() {
    wake_ = nullptr;
    std::lock_guard lock(mutex_);
    strand_.reset();
  }

private:
  // On the task's strand.
  void cancel_wait() {
    if (wake_ != nullptr) wake_->cancel();
  }

  std::mutex mutex_;
  std::optional<Offer> next_;                    // guarded by mutex_
  std::optional<asio::any_io_executor> strand_;  // guarded by mutex_
  std::atomic<bool> offered_{false};
  asio::steady_timer* wake_ = nullptr;  // on the task's strand only
};

namespace {

// Detaches the task's wait from its inbox however the task ends.
struct InboxAttachment {
  GroupInbox& inbox;
  InboxAttachment(GroupInbox& i, const asio::any_io_executor& strand, asio::steady_timer& wake) : inbox(i) {
    inbox.attach(strand, wake);
  }
  InboxAttachment(const InboxAttachment&) = delete;
  InboxAttachment& operator=(const InboxAttachment&) = delete;
  ~InboxAttachment() { inbox.detach(); }
};

enum class Wake { tick, offer };

// The next tick (taken), or an offer in the inbox, whichever comes first; an offer that is already
// there wins at once. An abort of the task throws as at any await.
asio::awaitable<Wake> next_tick(async::Interval& ticks, GroupInbox& inbox, asio::steady_timer& wake) {
  for (;;) {
    if (inbox.has_offer()) co_return Wake::offer;
    const auto due = ticks.deadline();
    if (async::Clock::now() >= due) {
      ticks.take();
      co_return Wake::tick;
    }
    wake.expires_at(due);
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // An offer cancels the wait; so does an abort, which must end the task.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

void CycleHookSlot::set(CycleHook hook) {
  hook_.store(hook ? std::make_shared<const CycleHook>(std::move(hook)) : nullptr,
              std::memory_order_release);
  version_.fetch_add(1, std::memory_order_release);
}

void CycleHookSlot::call(const PollCycle& cycle, Reader& reader) const {
  // A reader starts at version 0 with no hook, so the first call always takes the hook.
  const std::uint64_t version = version_.load(std::memory_order_acquire);
  if (version != reader.version) {
    reader.hook = hook_.load(std::memory_order_acquire);
    reader.version = version;
  }
  if (reader.hook) (*reader.hook)(cycle);
}

asio::awaitable<std::optional<DaemonError>> poll_group_once(DevicePollHandler& handler,
                                                            const PollGroup& group,
                                                            SchedulerStats& stats) {
  PollLimit limit(co_await asio::this_coro::executor);
  GroupBuffer buffer;
  // A named value, not a braced argument: g++ 12 mishandles those in coroutine calls.
  const PollBounds bounds{nullptr, &limit, nullptr, &buffer};
  auto outcome = co_await poll_once(handler, group, stats, bounds);
  co_return std::move(outcome.error);
}

asio::awaitable<void> group_task(std::shared_ptr<DevicePollHandler> handler, PollGroup group,
                                 std::shared_ptr<SchedulerStats> stats, GroupTaskExtras extras,
                                 bool first_tick_immediate, std::shared_ptr<async::StepLimit> step,
                                 std::shared_ptr<GroupInbox> inbox) {
  const auto strand = co_await asio::this_coro::executor;
  if (!inbox) inbox = std::make_shared<GroupInbox>();
  asio::steady_timer wake(strand);
  const InboxAttachment attached(*inbox, strand, wake);
  async::Interval ticks(strand, as_period(group.interval),
                        first_tick_immediate ? async::FirstTick::immediate
                                             : async::FirstTick::after_period,
                        async::MissedTicks::delay, async::TickGrid::shared);
  BRENVO_LOG_INFO(kTarget, "scheduler: group {} started with interval {}ms, {} point(s)",
                  group.name, group.interval.count(), group.point_ids.size());
  const bool adaptive = extras.sampling && extras.depth_probe;
  metrics::DurationKey duration = metrics::duration_key(group.name, duration_source(group));
  const metrics::PaceKey pace = metrics::pace_key(group.name);
  GroupBuffer buffer;
  const PollBounds bounds{step.get(), nullptr, &duration, &buffer, &pace};
  CycleHookSlot::Reader hook_reader;
  std::optional<async::Clock::time_point> last_start;
  for (;;) {
    const Wake woke = co_await next_tick(ticks, *inbox, wake);
    if (woke == Wake::offer) {
      bool reread = true;
      if (auto next = inbox->take()) {
        group = std::move(next->group);
        reread = next->reread;
        duration = metrics::duration_key(group.name, duration_source(group));
        // What the handler noted for the old point list is no longer this group's.
        buffer.note = {};
        BRENVO_LOG_INFO(kTarget, "scheduler: group {} takes its new settings: interval {}ms, {} point(s)",
                        group.name, group.interval.count(), group.point_ids.size());
      }
      if (!reread && last_start) {
        ticks.rebase(as_period(group.interval), *last_start);
        continue;
      }
      // The pace goes on from the last poll: how often the device really is polled is what tells
      // whether a slow one is still answering.
      ticks.reset(as_period(group.interval));
    }
    const auto outcome = co_await poll_once(*handler, group, *stats, bounds);
    if (outcome.polled) {
      record_pace(pace, ticks, outcome, last_start);
      last_start = outcome.started;
    }
    if (outcome.polled && extras.hook) {
      extras.hook->call(PollCycle{group.name, !outcome.error, outcome.samples}, hook_reader);
    }
    if (adaptive) {
      const std::uint64_t depth = extras.depth_probe();
      const auto period = as_period(extras.sampling->on_tick(depth).poll_interval_ms);
      if (period != ticks.period()) ticks.reset(period);
    }
  }
}

Scheduler::Scheduler(asio::any_io_executor executor, std::shared_ptr<DevicePollHandler> handler,
                     Options options)
    : executor_(std::move(executor)),
      handler_(std::move(handler)),
      sampling_(std::move(options.sampling)),
      depth_probe_(std::move(options.depth_probe)),
      hook_(std::make_shared<CycleHookSlot>()) {
  hook_->set(std::move(options.on_cycle));
}

GroupTaskExtras Scheduler::extras() const { return GroupTaskExtras{sampling_, depth_probe_, hook_}; }

Result<Scheduler> Scheduler::start(const asio::any_io_executor& executor,
                                   std::shared_ptr<DevicePollHandler> handler,
                                   std::vector<PollGroup> groups, Options options) {
  if (auto checked = validate_groups(groups); !checked) return std::unexpected(checked.error());
  Scheduler scheduler(executor, std::move(handler), std::move(options));
  const GroupTaskExtras extras = scheduler.extras();
  for (const PollGroup& g : groups) {
    auto stats = std::make_shared<SchedulerStats>();
    scheduler.stats_.emplace(g.name, stats);
    scheduler.names_.push_back(g.name);
    auto inbox = std::make_shared<GroupInbox>();
    scheduler.handles_.push_back(
        spawn_group_task(executor, scheduler.handler_, g, std::move(stats), false, extras, inbox));
    scheduler.inboxes_.push_back(std::move(inbox));
  }
  scheduler.groups_ = std::move(groups);
  return scheduler;
}

Result<void> Scheduler::validate_groups(std::span<const PollGroup> groups) {
  if (groups.empty()) {
    return fail(ErrorKind::ConfigError, "scheduler: at least one group is required");
  }
  std::unordered_set<std::string_view> names;
  names.reserve(groups.size());
  for (const PollGroup& g : groups) {
    if (auto checked = validate_group_config(g); !checked) return checked;
    if (!names.insert(g.name).second) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("scheduler: duplicated group name {}", text::Quoted{g.name}));
    }
  }
  return {};
}

async::TaskHandle Scheduler::spawn_group_task(const asio::any_io_executor& executor,
                                              std::shared_ptr<DevicePollHandler> handler,
                                              PollGroup group, std::shared_ptr<SchedulerStats> stats,
                                              bool first_tick_immediate, GroupTaskExtras extras,
                                              std::shared_ptr<GroupInbox> inbox) {
  auto step = std::make_shared<async::StepLimit>();
  return async::spawn(executor,
                      group_task(std::move(handler), std::move(group), std::move(stats),
                                 std::move(extras), first_tick_immediate, step, std::move(inbox)),
                      async::OnDrop::abort, step);
}

Result<void> Scheduler::rebuild_groups(const std::vector<PollGroup>& groups,
                                       const std::unordered_set<std::string>& changed) {
  if (groups.empty()) return validate_groups(groups);
  // Each group's running task, by position where the names stand as they stood (a change of a
  // few devices' settings or points moves no group), by name otherwise.
  bool aligned = groups.size() == groups_.size();
  for (std::size_t i = 0; i < groups.size() && aligned; ++i) aligned = groups[i].name == groups_[i].name;
  std::unordered_map<std::string_view, std::size_t> running;
  if (!aligned) {
    running.reserve(groups_.size());
    for (std::size_t i = 0; i < groups_.size(); ++i) running.emplace(groups_[i].name, i);
  }
  const auto running_at = [&](std::size_t k) -> std::optional<std::size_t> {
    if (aligned) return k;
    const auto it = running.find(groups[k].name);
    if (it == running.end()) return std::nullopt;
    return it->second;
  };

  // Checked whole before anything changes. A group the same in every field as its running one
  // was checked when it was taken, and names that stand as they stood are distinct: only the rest
  // is checked again.
  std::vector<std::optional<std::size_t>> at(groups.size());
  std::vector<bool> same(groups.size(), false);
  std::unordered_set<std::string_view> names;
  if (!aligned) names.reserve(groups.size());
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const PollGroup& g = groups[k];
    at[k] = running_at(k);
    same[k] = at[k] && groups_[*at[k]] == g;
    if (!same[k]) {
      if (auto checked = validate_group_config(g); !checked) return checked;
    }
    if (!aligned && !names.insert(g.name).second) {
      return fail(ErrorKind::ConfigError, fmt::format("scheduler: duplicated group name {}", text::Quoted{g.name}));
    }
  }

  const GroupTaskExtras extras = this->extras();
  std::vector<std::string> offered;
  std::vector<std::string> spawned;
  // The task of position k: the running one, offered the group where it changed, or a new one.
  // Returns the task's handle and inbox, moved out of the running lists.
  const auto task_for = [&](std::size_t k, std::shared_ptr<SchedulerStats> stats) {
    const PollGroup& g = groups[k];
    if (at[k] && !handles_[*at[k]].is_finished()) {
      const std::size_t i = *at[k];
      const bool reread = changed.contains(g.name) || groups_[i].point_ids != g.point_ids;
      if (reread || !same[k]) {
        inboxes_[i]->offer(g, reread);
        offered.push_back(g.name);
      }
      return std::pair(std::move(handles_[i]), std::move(inboxes_[i]));
    }
    auto inbox = std::make_shared<GroupInbox>();
    auto handle = spawn_group_task(executor_, handler_, g, std::move(stats), true, extras, inbox);
    spawned.push_back(g.name);
    return std::pair(std::move(handle), std::move(inbox));
  };

  if (aligned) {
    // Names, statistics and the order stay; only the groups that changed and their tasks are touched.
    for (std::size_t k = 0; k < groups.size(); ++k) {
      const bool reread = !changed.empty() && changed.contains(groups[k].name);
      if (same[k] && !reread && !handles_[k].is_finished()) continue;
      auto [handle, inbox] = task_for(k, group_stats(groups[k].name));
      // A task that had ended is replaced; its handle goes.
      handles_[k].abort();
      handles_[k] = std::move(handle);
      inboxes_[k] = std::move(inbox);
      if (!same[k]) groups_[k] = groups[k];
    }
  } else {
    std::map<std::string, std::shared_ptr<SchedulerStats>, std::less<>> stats;
    std::vector<std::string> names;
    std::vector<PollGroup> kept;
    std::vector<async::TaskHandle> handles;
    std::vector<std::shared_ptr<GroupInbox>> inboxes;
    names.reserve(groups.size());
    kept.reserve(groups.size());
    handles.reserve(groups.size());
    inboxes.reserve(groups.size());
    for (std::size_t k = 0; k < groups.size(); ++k) {
      const PollGroup& g = groups[k];
      auto kept_stats = group_stats(g.name);
      auto s = kept_stats ? std::move(kept_stats) : std::make_shared<SchedulerStats>();
      stats.emplace(g.name, s);
      names.push_back(g.name);
      auto [handle, inbox] = task_for(k, std::move(s));
      handles.push_back(std::move(handle));
      inboxes.push_back(std::move(inbox));
      kept.push_back(same[k] ? std::move(groups_[*at[k]]) : g);
    }
    // The handles of kept tasks were moved out above, so this aborts only those of names gone (and
    // of tasks that had ended).
    for (const auto& h : handles_) h.abort();
    names_ = std::move(names);
    groups_ = std::move(kept);
    handles_ = std::move(handles);
    inboxes_ = std::move(inboxes);
    stats_ = std::move(stats);
  }
  BRENVO_LOG_INFO(kTarget)
      .field("changed", render_names(offered))
      .field("started", render_names(spawned))
      .msg("scheduler: rebuilt {} group task(s): {}", names_.size(), render_names(names_));
  return {};
}

asio::awaitable<void> Scheduler::stop(Scheduler scheduler) {
  for (const auto& h : scheduler.handles_) h.abort();
  for (const auto& h : scheduler.handles_) (void)co_await h.join();
}

void Scheduler::set_cycle_hook(CycleHook hook) { hook_->set(std::move(hook)); }

std::shared_ptr<SchedulerStats> Scheduler::group_stats(std::string_view name) const {
  const auto it = stats_.find(name);
  return it == stats_.end() ? nullptr : it->second;
}

}  // namespace brenvo::scheduler
