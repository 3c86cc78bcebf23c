// Long-running supervision: the tick-or-shutdown wait, the configuration-reload task, the
// heartbeat watchdog and the reconnect sweep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/bootstrap/hooks.hpp"
#include "daemon/bootstrap/poll_groups.hpp"
#include "daemon/common/async/interval.hpp"
#include "daemon/common/async/watch.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/scheduler/poll_handler.hpp"

namespace brenvo::bootstrap {

class DaemonShared;

enum class TickOrShutdown { tick, shutdown };

// Whichever comes first, the next tick or a change of the shutdown watch (a new value or its
// senders gone), with no preference when both are ready.
boost::asio::awaitable<TickOrShutdown> select_tick_or_shutdown(async::Interval& ticks,
                                                               async::WatchReceiver<bool>& shutdown);

// The configuration the start-up built the acquisition side from, with its version: read as one
// pair, where no commit can come between the two reads.
struct StartedConfig {
  std::uint64_t version = 0;
  std::shared_ptr<const config::GatewayConfig> config;
};

// Carries configuration changes into the acquisition side and the control writes: on
// every commit the handle tells of, one reload pass against the configuration the last one put in
// force (at first, `started`; a change committed since then is carried in at once). Commits told
// while a pass runs are one change for the next pass. Publishes each version applied (the first at
// once). Ends at a shutdown change, never inside a pass. Group tasks of a scheduler it starts run
// on `runtime`. Each pass first waits reload_hold().
boost::asio::awaitable<void> config_reload_task(std::shared_ptr<DaemonShared> shared,
                                                std::shared_ptr<config_store::ConfigHandle> handle,
                                                StartedConfig started, async::WatchReceiver<bool> shutdown,
                                                boost::asio::any_io_executor runtime);

// BRENVO_RELOAD_HOLD_MS when it names a positive number of milliseconds, else 0: tests hold each
// reload that long to act in the moment between a change's commit and its application.
std::chrono::milliseconds reload_hold();

// One reload pass for version `version`: publish, hand the configuration to the poll handler, then
// rebuild, start or stop the scheduler, touching only the devices whose settings or points changed
// since `applied` (the configuration the last pass or the start-up put in force; none: every device
// counts as changed). Waits for no poll. Returns the configuration this pass put in force. Once the
// daemon winds down it neither starts, rebuilds nor stops anything: the shutdown owns the
// scheduler from then on. `planned`, when given, is left holding the groups planned for the returned
// configuration; when it holds those of `applied`, only the groups that changed are planned again.
boost::asio::awaitable<std::shared_ptr<const config::GatewayConfig>> reload_pass(
    std::shared_ptr<DaemonShared> shared, std::shared_ptr<config_store::ConfigHandle> handle,
    std::uint64_t version, boost::asio::any_io_executor runtime,
    std::shared_ptr<const config::GatewayConfig> applied, PlannedGroups* planned = nullptr);

// Keeps the running outlets on the outlet list in force: at once, then after every commit the
// handle tells of (commits told while the outlets change are one change for the next look), until
// a shutdown change. Outlets whose settings did not change keep their session and queue.
boost::asio::awaitable<void> outlets_follow_task(std::shared_ptr<DaemonShared> shared,
                                                 std::shared_ptr<config_store::ConfigHandle> handle,
                                                 async::WatchReceiver<bool> shutdown);

// Reports a southbound heartbeat older than `stale_after` on every `tick`, and makes one restart
// attempt through `restart` the first time. Silent while no heartbeat was ever recorded.
boost::asio::awaitable<void> watchdog_task(std::chrono::milliseconds tick,
                                           std::chrono::milliseconds stale_after,
                                           std::shared_ptr<DaemonShared> shared,
                                           async::WatchReceiver<bool> shutdown, Hook restart);

// What the reconnect sweep reads of the data plane.
struct ReconnectSweepSource {
  std::shared_ptr<scheduler::DevicePollHandler> inner;  // the handler holding the device connections
  // Time of the device's last successful poll, ms since the epoch; none when it never succeeded.
  std::function<std::optional<std::int64_t>(const std::string&)> last_success_ms;
  // Each device's shortest point interval in the configuration; a device without points is absent.
  std::function<std::unordered_map<std::string, std::uint64_t>()> min_point_intervals_ms;
};

// A device without a recent success: never succeeded, or quiet for longer than three of its
// shortest point intervals (at least 5000 ms).
bool sweep_should_evict(std::optional<std::int64_t> last_success_ms,
                        std::optional<std::uint64_t> min_point_interval_ms, std::int64_t now_ms);

// Every 5 s, drops the cached connection state of the handler's devices that have no recent
// success and did not answer their last poll, so their next poll connects afresh. Runs until the
// runtime ends.
boost::asio::awaitable<void> reconnect_sweep_task(ReconnectSweepSource source);

}  // namespace brenvo::bootstrap
