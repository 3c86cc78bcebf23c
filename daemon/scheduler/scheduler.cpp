// Group tasks, the one-poll step with its bookkeeping, and starting, rebuilding and stopping the
// set of tasks.
#include "daemon/scheduler/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/common/async/interval.hpp"
#include "daemon/common/async/timeout.hpp"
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
};

asio::awaitable<Result<std::vector<Sample>>> call_handler(DevicePollHandler& handler,
                                                          const PollGroup& group) {
  if (!group.poll_timeout) {
    auto unbounded = co_await handler.poll_group(group.name, group.point_ids);
    co_return unbounded;
  }
  auto timed = co_await async::with_timeout(handler.poll_group(group.name, group.point_ids),
                                            *group.poll_timeout);
  if (timed) co_return std::move(*timed);
  co_return std::unexpected(DaemonError::protocol(fmt::format(
      "group {}: poll timeout after {}ms", group.name, group.poll_timeout->count())));
}

asio::awaitable<PollOutcome> poll_once(DevicePollHandler& handler, const PollGroup& group,
                                       SchedulerStats& stats) {
  PollOutcome out;
  if (!group.enabled) co_return out;
  out.polled = true;

  const auto start = async::Clock::now();
  auto result = co_await call_handler(handler, group);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(async::Clock::now() - start).count();
  metrics::record_sample(group.name, text::is_blank(group.protocol) ? group.name : group.protocol,
                         static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));

  if (result) {
    out.samples = result->size();
    stats.record_success(out.samples);
    co_return out;
  }
  std::string text = result.error().to_string();
  BRENVO_LOG_WARN(kTarget)
      .field("group", group.name)
      .field("error", text)
      .msg("scheduler: group {} poll failed: {}", group.name, text);
  stats.record_failure(std::move(text));
  out.error = std::move(result.error());
  co_return out;
}

}  // namespace

void CycleHookSlot::set(CycleHook hook) {
  hook_.store(hook ? std::make_shared<const CycleHook>(std::move(hook)) : nullptr,
              std::memory_order_release);
}

void CycleHookSlot::call(const PollCycle& cycle) const {
  const auto hook = hook_.load(std::memory_order_acquire);
  if (hook) (*hook)(cycle);
}

asio::awaitable<std::optional<DaemonError>> poll_group_once(DevicePollHandler& handler,
                                                            const PollGroup& group,
                                                            SchedulerStats& stats) {
  auto outcome = co_await poll_once(handler, group, stats);
  co_return std::move(outcome.error);
}

asio::awaitable<void> group_task(std::shared_ptr<DevicePollHandler> handler, PollGroup group,
                                 std::shared_ptr<SchedulerStats> stats, GroupTaskExtras extras,
                                 bool first_tick_immediate) {
  async::Interval ticks(co_await asio::this_coro::executor, as_period(group.interval),
                        first_tick_immediate ? async::FirstTick::immediate
                                             : async::FirstTick::after_period,
                        async::MissedTicks::delay);
  BRENVO_LOG_INFO(kTarget, "scheduler: group {} started with interval {}ms, {} point(s)",
                  group.name, group.interval.count(), group.point_ids.size());
  const bool adaptive = extras.sampling && extras.depth_probe;
  for (;;) {
    co_await ticks.tick();
    const auto outcome = co_await poll_once(*handler, group, *stats);
    if (outcome.polled && extras.hook) {
      extras.hook->call(PollCycle{group.name, !outcome.error, outcome.samples});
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
    scheduler.handles_.push_back(
        spawn_group_task(executor, scheduler.handler_, g, std::move(stats), false, extras));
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
                                              bool first_tick_immediate, GroupTaskExtras extras) {
  return async::spawn(executor,
                      group_task(std::move(handler), std::move(group), std::move(stats),
                                 std::move(extras), first_tick_immediate),
                      async::OnDrop::abort);
}

Result<void> Scheduler::rebuild_groups(std::vector<PollGroup> groups) {
  if (auto checked = validate_groups(groups); !checked) return checked;

  std::map<std::string_view, std::size_t> running;
  for (std::size_t i = 0; i < groups_.size(); ++i) running.emplace(groups_[i].name, i);

  const GroupTaskExtras extras = this->extras();
  std::map<std::string, std::shared_ptr<SchedulerStats>, std::less<>> stats;
  std::vector<std::string> names;
  std::vector<async::TaskHandle> handles;
  names.reserve(groups.size());
  handles.reserve(groups.size());
  for (const PollGroup& g : groups) {
    auto kept_stats = group_stats(g.name);
    auto s = kept_stats ? std::move(kept_stats) : std::make_shared<SchedulerStats>();
    stats.emplace(g.name, s);
    names.push_back(g.name);
    const auto same = running.find(g.name);
    if (same != running.end() && groups_[same->second] == g &&
        !handles_[same->second].is_finished()) {
      handles.push_back(std::move(handles_[same->second]));
    } else {
      handles.push_back(spawn_group_task(executor_, handler_, g, std::move(s), true, extras));
    }
  }
  // The handles of kept tasks were moved out above, so this aborts only replaced ones.
  for (const auto& h : handles_) h.abort();

  names_ = std::move(names);
  groups_ = std::move(groups);
  handles_ = std::move(handles);
  stats_ = std::move(stats);
  BRENVO_LOG_INFO(kTarget, "scheduler: rebuilt {} group task(s): {}", names_.size(),
                  render_names(names_));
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
