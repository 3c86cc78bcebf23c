// The reload task, the watchdog and the reconnect sweep.
#include "daemon/bootstrap/supervision.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "daemon/bootstrap/log_target.hpp"
#include "daemon/bootstrap/poll_groups.hpp"
#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/env_ms.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config/device_changes.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/north/runtime.hpp"
#include "daemon/southbound/plan.hpp"

namespace asio = boost::asio;

namespace brenvo::bootstrap {

using scheduler::PollGroup;
using scheduler::Scheduler;
using scheduler::render_names;

namespace {

// How often outlets that do not run as listed are tried again (a test seam shortens it).
std::chrono::milliseconds outlets_retry_every() {
  return env_ms("BRENVO_OUTLETS_RETRY_MS").value_or(std::chrono::seconds(30));
}

asio::awaitable<void> stop_branch(DaemonShared& shared, std::uint64_t version) {
  auto taken = shared.take_scheduler();
  if (!taken) {
    BRENVO_LOG_WARN(kTarget)
        .field("version", version)
        .msg("bootstrap: config has no device group; collection untouched");
    co_return;
  }
  co_await Scheduler::stop(std::move(*taken));
  BRENVO_LOG_INFO(kTarget)
      .field("version", version)
      .msg("bootstrap: scheduler stopped; no device group left in config");
}

// Every device of the groups, for a pass that does not know what was in force before it.
std::unordered_set<std::string> every_device(const std::vector<PollGroup>& groups) {
  std::unordered_set<std::string> out;
  for (const PollGroup& g : groups) out.insert(g.name);
  return out;
}

// The touched devices whose plan (how they are reached and their points read) changed, one gained
// or lost included: a device's plan is made of its own record and points alone, so planning the
// touched devices again tells. A device touched otherwise (its poll interval, a point's name) is
// read as it was.
config::DeviceIds replanned_devices(const config::GatewayConfig& before, const config::GatewayConfig& after,
                                    const config::DeviceIds& touched) {
  const southbound::DevicePlans was = southbound::build_device_plans(before, touched);
  const southbound::DevicePlans is = southbound::build_device_plans(after, touched);
  config::DeviceIds out;
  for (const std::string& id : touched) {
    const auto a = was.find(id);
    const auto b = is.find(id);
    const bool same = a == was.end() ? b == is.end() : b != is.end() && a->second == b->second;
    if (!same) out.insert(id);
  }
  return out;
}

std::vector<std::string> sorted(const std::unordered_set<std::string>& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

void start_on_demand(const std::shared_ptr<DaemonShared>& shared, const std::vector<PollGroup>& groups,
                     std::uint64_t version, const asio::any_io_executor& runtime) {
  auto handler = shared->poll_handler();
  if (!handler) {
    BRENVO_LOG_WARN(kTarget)
        .field("version", version)
        .msg("bootstrap: no poll handler wired; new device groups will not be collected");
    return;
  }
  if (shared->winding_down()) return;
  auto started = start_scheduler(runtime, std::move(handler), groups, heartbeat_hook(shared),
                                 shared->poll_liveness());
  if (!started) return;
  const std::string names = render_names(started->group_names());
  if (auto refused = shared->set_scheduler_unless_winding_down(std::move(*started))) {
    // Shutdown began meanwhile; dropping the new scheduler aborts its tasks.
    return;
  }
  BRENVO_LOG_INFO(kTarget)
      .field("version", version)
      .field("groups", names)
      .msg("bootstrap: scheduler started on demand");
}

}  // namespace

asio::awaitable<TickOrShutdown> select_tick_or_shutdown(async::Interval& ticks,
                                                        async::WatchReceiver<bool>& shutdown) {
  const auto first = co_await async::tick_or_change(ticks, shutdown);
  co_return first == async::TickOrChange::tick ? TickOrShutdown::tick : TickOrShutdown::shutdown;
}

asio::awaitable<std::shared_ptr<const config::GatewayConfig>> reload_pass(
    std::shared_ptr<DaemonShared> shared, std::shared_ptr<config_store::ConfigHandle> handle,
    std::uint64_t version, asio::any_io_executor runtime, std::shared_ptr<const config::GatewayConfig> applied,
    PlannedGroups* planned) {
  shared->set_config_handle(handle);
  shared->publish_config_version(version);
  BRENVO_LOG_INFO(kTarget)
      .field("version", version)
      .msg("bootstrap: config reload propagated to DaemonShared");

  // One snapshot for the groups, the handler and what changed, so that the three agree.
  const auto fresh = handle->snapshot();
  std::optional<config::DeviceIds> touched;
  if (applied) touched = config::touched_devices(*applied, *fresh);
  // While the collection runs, a change that touches no device (a setting, an outlet, a rule)
  // leaves every plan and group as it is, and one that touches none in how it is read and
  // written (a poll interval, a group, a name) every plan.
  const bool collecting = shared->read_scheduler([](const Scheduler* s) { return s != nullptr; });
  const bool untouched = touched && touched->empty() && collecting;
  // Devices read otherwise than before: the handler takes their plans, and their groups are polled
  // again at once.
  std::optional<config::DeviceIds> replanned;
  if (touched && !touched->empty()) replanned = replanned_devices(*applied, *fresh, *touched);
  const bool plans_kept = untouched || (collecting && replanned && replanned->empty());
  if (!plans_kept) {
    // While the collection runs the handler holds the plans of `applied` (it took every change
    // since, or none changed a plan), so only the devices read otherwise need planning again.
    scheduler::ReloadScope scope;
    if (collecting && replanned && replanned->size() <= kFewDevices) scope.devices = &*replanned;
    if (auto handler = shared->poll_handler()) co_await handler->on_reload(*fresh, scope);
  }
  // The handler passed the plans on to the control write ports: writes waiting for this version go,
  // before the groups are planned.
  shared->publish_applied_config_version(version);

  if (shared->winding_down()) {
    BRENVO_LOG_DEBUG(kTarget)
        .field("version", version)
        .msg("bootstrap: shutdown in progress; config reload leaves the scheduler to it");
    co_return fresh;
  }
  if (untouched) {
    // The groups planned stay those of this configuration.
    if (planned != nullptr && planned->from == applied) planned->from = fresh;
    co_return fresh;
  }
  const bool replan = planned != nullptr && touched && applied != nullptr && planned->from == applied;
  std::vector<PollGroup> groups = replan ? replan_poll_groups(*applied, std::move(planned->groups), *fresh, *touched)
                                         : build_poll_groups(*fresh);
  const std::unordered_set<std::string> changed =
      touched ? std::unordered_set<std::string>(touched->begin(), touched->end()) : every_device(groups);
  std::unordered_set<std::string> reread = touched ? std::unordered_set<std::string>() : changed;
  if (replanned) reread = std::unordered_set<std::string>(replanned->begin(), replanned->end());
  if (groups.empty()) {
    if (planned != nullptr) *planned = PlannedGroups{fresh, {}};
    co_await stop_branch(*shared, version);
    co_return fresh;
  }

  // Only what changed is touched: a device whose settings and points are as they were keeps its
  // schedule, its poll under way and its connection; one read otherwise is polled with its new
  // settings as soon as a poll under way has ended, one whose schedule alone changed keeps to it
  // from its last poll. Nothing here waits for a poll.
  bool rebuilt = false;
  shared->with_scheduler([&](Scheduler* s) {
    if (s == nullptr || shared->winding_down()) return;
    if (auto r = s->rebuild_groups(groups, reread); !r) {
      BRENVO_LOG_ERROR(kTarget)
          .field("version", version)
          .field("error", r.error())
          .msg("bootstrap: [ERROR] scheduler rebuild failed; old groups kept running");
      return;
    }
    rebuilt = true;
    BRENVO_LOG_INFO(kTarget)
        .field("version", version)
        .field("groups", render_names(s->group_names()))
        .field("changed", render_names(sorted(changed)))
        .msg("bootstrap: scheduler groups rebuilt after config reload");
  });

  if (!rebuilt && !shared->winding_down()) start_on_demand(shared, groups, version, runtime);
  // Kept for the next change's plan, moved: a plant's groups hold every point id.
  if (planned != nullptr) *planned = PlannedGroups{fresh, std::move(groups)};
  co_return fresh;
}

std::chrono::milliseconds reload_hold() {
  return env_ms("BRENVO_RELOAD_HOLD_MS").value_or(std::chrono::milliseconds(0));
}

asio::awaitable<void> config_reload_task(std::shared_ptr<DaemonShared> shared,
                                         std::shared_ptr<config_store::ConfigHandle> handle,
                                         StartedConfig started, async::WatchReceiver<bool> shutdown,
                                         asio::any_io_executor runtime) {
  // What the start-up planned from, never the handle read here: a commit swaps its configuration
  // in before it raises the version, so a version and a configuration read apart may be of two
  // commits, and a change taken as applied would never be planned.
  std::uint64_t last = started.version;
  // Moved out: the parameter would keep the start-up's configuration alive as long as the task.
  std::shared_ptr<const config::GatewayConfig> applied = std::move(started.config);
  async::WatchReceiver<std::uint64_t> commits = handle->subscribe_versions();
  // Invalid device groups of the start-up configuration are reported once here.
  PlannedGroups planned{applied, build_poll_groups(*applied)};
  // The management server serves before this task runs: a change committed since the start-up
  // read its configuration is carried in at once.
  bool pending = true;
  shared->publish_applied_config_version(last);
  const std::chrono::milliseconds hold = reload_hold();
  for (;;) {
    if (!pending) {
      // The winner goes to a local first: g++ 12 miscompiles a co_await inside a condition.
      const std::size_t woke = co_await async::first_of(commits.pending(), shutdown.pending());
      if (woke == 1 || !commits.consume_change()) break;
    }
    pending = false;
    const std::uint64_t v = handle->config_version();
    if (v == last) continue;
    last = v;
    if (hold.count() > 0) co_await async::sleep_for(hold);
    applied = co_await reload_pass(shared, handle, v, runtime, applied, &planned);
  }
}

asio::awaitable<void> outlets_follow_task(std::shared_ptr<DaemonShared> shared,
                                          std::shared_ptr<config_store::ConfigHandle> handle,
                                          async::WatchReceiver<bool> shutdown) {
  async::WatchReceiver<std::uint64_t> commits = handle->subscribe_versions();
  const std::chrono::milliseconds retry_every = outlets_retry_every();
  // The runtime was built from the start-up's list: a change committed since then is carried in
  // at once.
  for (;;) {
    if (shared->winding_down()) break;
    co_await shared->follow_outlets();
    // An outlet kept from starting by its settings (a TLS file missing, say), or whose change was
    // refused, is tried again now and then, not only at the next commit: the file may come back.
    const auto runtime = shared->north_runtime();
    const bool whole = !runtime || runtime->applied_whole();
    std::size_t woke = 0;
    if (whole) {
      woke = co_await async::first_of(commits.pending(), shutdown.pending());
    } else {
      auto waited = co_await async::with_timeout(async::first_of(commits.pending(), shutdown.pending()),
                                                 retry_every);
      if (!waited) continue;
      woke = *waited;
    }
    if (woke == 1 || !commits.consume_change()) break;
  }
}

asio::awaitable<void> watchdog_task(std::chrono::milliseconds tick,
                                    std::chrono::milliseconds stale_after,
                                    std::shared_ptr<DaemonShared> shared,
                                    async::WatchReceiver<bool> shutdown, Hook restart) {
  const auto stale_ns =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(stale_after).count());
  bool restart_attempted = false;
  async::Interval ticks(co_await asio::this_coro::executor, tick, async::FirstTick::immediate,
                        async::MissedTicks::delay);
  for (;;) {
    const auto woke = co_await select_tick_or_shutdown(ticks, shutdown);
    if (woke == TickOrShutdown::shutdown) break;
    const std::uint64_t hb = shared->last_heartbeat_ns();
    if (hb == 0) continue;
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock::wall_ns()));
    const std::uint64_t age = now > hb ? now - hb : 0;
    if (age <= stale_ns) continue;
    BRENVO_LOG_ERROR(kTarget)
        .field("age_ms", age / 1'000'000)
        .field("stale_after_ms", static_cast<std::uint64_t>(stale_after.count()))
        .msg("watchdog: heartbeat stale; southbound pipeline may be stalled");
    if (restart_attempted) {
      BRENVO_LOG_WARN(kTarget, "watchdog: restart already attempted once; giving up (V1 limitation)");
      continue;
    }
    restart_attempted = true;
    if (!restart) {
      BRENVO_LOG_WARN(kTarget,
                      "watchdog: restart hook not configured; record-only (V1 limitation, see module doc)");
      continue;
    }
    BRENVO_LOG_WARN(kTarget, "watchdog: attempting one restart via hook (V1: single attempt)");
    co_await restart();
  }
}

bool sweep_should_evict(std::optional<std::int64_t> last_success_ms,
                        std::optional<std::uint64_t> min_point_interval_ms, std::int64_t now_ms) {
  if (!last_success_ms) return true;
  const std::uint64_t age =
      now_ms > *last_success_ms ? static_cast<std::uint64_t>(now_ms - *last_success_ms) : 0;
  std::uint64_t threshold = 0;
  if (min_point_interval_ms) {
    if (*min_point_interval_ms > std::numeric_limits<std::uint64_t>::max() / 3) return false;
    threshold = 3 * *min_point_interval_ms;
  }
  if (threshold < 5001) threshold = 5000;
  return age > threshold;
}

asio::awaitable<void> reconnect_sweep_task(ReconnectSweepSource source) {
  async::Interval ticks(co_await asio::this_coro::executor, std::chrono::seconds(5),
                        async::FirstTick::immediate, async::MissedTicks::burst);
  for (;;) {
    co_await ticks.tick();
    const auto devices = source.inner->cached_device_ids();
    if (devices.empty()) continue;
    const std::int64_t now = std::max<std::int64_t>(0, clock::wall_ms());
    const auto intervals = source.min_point_intervals_ms();
    std::uint64_t evicted = 0;
    for (const std::string& id : devices) {
      // A device that answers, if only to say it is busy, is offline on a connection that serves:
      // a new one would be answered the same.
      if (source.inner->device_answers(id)) continue;
      const auto interval = intervals.find(id);
      if (!sweep_should_evict(source.last_success_ms(id),
                              interval == intervals.end() ? std::nullopt : std::optional(interval->second), now)) {
        continue;
      }
      co_await source.inner->evict_device_cache(id);
      if (evicted < std::numeric_limits<std::uint64_t>::max()) ++evicted;
    }
    if (evicted > 0) {
      BRENVO_LOG_DEBUG("daemon::dataplane")
          .field("reconnected", evicted)
          .msg("dataplane: 5s reconnect sweep evicted offline-device cache(s)");
    }
  }
}

}  // namespace brenvo::bootstrap
