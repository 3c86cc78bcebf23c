// The shared daemon state: watches, slots and the heartbeat.
#include "daemon/bootstrap/shared.hpp"

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/north/runtime.hpp"

namespace brenvo::bootstrap {

// Holds the state the daemon's parts share, each piece behind its own slot, watch channel or
// mutex, so setters and getters work piece by piece with no common lock. Configuration versions,
// the lifecycle and the shutdown request go out through watches, which callers can read at once or
// subscribe to. Stores, managers and runtimes sit in replaceable slots whose getters return shared
// pointers. Stopping relies on order: the lifecycle has to reach stopping before the scheduler is
// taken out, so that no new scheduler is installed behind it.
std::string_view lifecycle_text(LifecycleState state) {
  switch (state) {
    case LifecycleState::starting: return "starting";
    case LifecycleState::running: return "running";
    case LifecycleState::stopping: return "stopping";
    case LifecycleState::stopped: return "stopped";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "starting";
}

std::shared_ptr<DaemonShared> DaemonShared::create() { return std::make_shared<DaemonShared>(Token{}); }

DaemonShared::DaemonShared(Token) : started_at_(std::chrono::steady_clock::now()) {
  // A handle over a default configuration is in place from construction, so config_snapshot can
  // dereference the slot without a null check even before a store is opened.
  config_handle_.set(std::make_shared<config_store::ConfigHandle>(config::GatewayConfig{}));
}

std::shared_ptr<const config::GatewayConfig> DaemonShared::config_snapshot() const {
  // The slot's lock is released before the handle's lock is taken.
  auto handle = config_handle_.get();
  return handle->snapshot();
}

std::shared_ptr<config_store::ConfigHandle> DaemonShared::config_handle() const {
  return config_handle_.get();
}

void DaemonShared::set_config_handle(std::shared_ptr<config_store::ConfigHandle> handle) {
  // A null handle is ignored and the present one stays, which keeps the slot non-null for
  // config_snapshot and config_applied.
  if (handle) config_handle_.set(std::move(handle));
}

void DaemonShared::set_config_path(std::filesystem::path path) {
  config_path_.set(std::make_shared<const std::filesystem::path>(std::move(path)));
}

std::optional<std::filesystem::path> DaemonShared::config_path() const {
  auto p = config_path_.get();
  // The slot stays null until set_config_path is called; that becomes nullopt, and otherwise the
  // caller gets its own copy of the path.
  if (!p) return std::nullopt;
  return *p;
}

void DaemonShared::publish_config_version(std::uint64_t version) { config_version_.send(version); }

async::WatchReceiver<std::uint64_t> DaemonShared::subscribe_config_version() const {
  return config_version_.subscribe();
}

void DaemonShared::publish_applied_config_version(std::uint64_t version) { applied_config_version_.send(version); }

namespace {

// True once `applied` reaches `committed`; false when the channel closed first.
boost::asio::awaitable<bool> until_applied(async::WatchReceiver<std::uint64_t> applied, std::uint64_t committed) {
  for (;;) {
    // The value is tested before the closed flag, so a version that arrived just before the
    // channel closed still counts. The test is >=: waiting for 7, a jump from 5 to 8 ends the
    // wait.
    if (applied.borrow_and_update() >= committed) co_return true;
    if (applied.is_closed()) co_return false;
    co_await applied.pending();
  }
}

}  // namespace

// Waits at most `bound` for the version committed at the time of the call to be applied. The
// target is read once, so later commits do not lengthen the wait.
boost::asio::awaitable<bool> DaemonShared::config_applied(std::chrono::milliseconds bound) const {
  const std::uint64_t committed = config_handle()->config_version();
  async::WatchReceiver<std::uint64_t> applied = applied_config_version_.subscribe();
  if (applied.borrow() >= committed) co_return true;
  const async::Timed<bool> reached = co_await async::with_timeout(until_applied(std::move(applied), committed), bound);
  // False covers both the time-out, where there is no result, and a channel closed before the
  // version was reached.
  co_return reached && *reached;
}

void DaemonShared::set_lifecycle(LifecycleState state) {
  // The mirror is written first: whoever sees the published state also sees the mirror.
  lifecycle_mirror_.store(static_cast<std::uint8_t>(state));
  lifecycle_.send(state);
}

LifecycleState DaemonShared::lifecycle() const { return lifecycle_.borrow(); }

async::WatchReceiver<LifecycleState> DaemonShared::subscribe_lifecycle() const {
  return lifecycle_.subscribe();
}

bool DaemonShared::winding_down() const {
  // Relies on the enumerators' order: stopping and every state numbered after it count as winding
  // down.
  return lifecycle_mirror_.load() >= static_cast<std::uint8_t>(LifecycleState::stopping);
}

void DaemonShared::request_shutdown() { shutdown_.send(true); }

void DaemonShared::request_restart() {
  // Set before the shutdown is sent, so whoever wakes on the shutdown already finds the restart
  // flag.
  restart_requested_.store(true);
  request_shutdown();
}

bool DaemonShared::shutdown_requested() const { return shutdown_.borrow(); }

async::WatchReceiver<bool> DaemonShared::subscribe_shutdown() const { return shutdown_.subscribe(); }

std::uint64_t DaemonShared::uptime_secs() const {
  // Measured on the steady clock, so setting the system time does not move it. Part seconds are
  // dropped: 1999 ms gives 1.
  const auto elapsed = std::chrono::steady_clock::now() - started_at_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void DaemonShared::record_southbound_heartbeat() {
  record_southbound_heartbeat_at(static_cast<std::uint64_t>(clock::wall_ns()));
}

void DaemonShared::record_southbound_heartbeat_at(std::uint64_t wall_ns) {
  poll_liveness_->record_beat(wall_ns);
}

void DaemonShared::set_north_runtime(std::shared_ptr<north::NorthRuntime> runtime) {
  north_runtime_.set(std::move(runtime));
}
std::shared_ptr<north::NorthRuntime> DaemonShared::north_runtime() const { return north_runtime_.get(); }

namespace {

// A named callable: g++ 12 mishandles capturing lambdas made inside a coroutine.
struct OutletsInForce {
  std::shared_ptr<config_store::ConfigHandle> handle;
  // Takes a fresh snapshot at each call, so the outlets returned include those of commits made
  // since the last one.
  std::vector<config::OutletConfig> operator()() const { return handle->snapshot()->outlets; }
};

}  // namespace

boost::asio::awaitable<void> DaemonShared::follow_outlets() const {
  // The local pointer keeps the runtime alive across the await, even if the slot is given another
  // one meanwhile. With no runtime set, the task ends at once.
  auto runtime = north_runtime();
  if (!runtime) co_return;
  // The handle is picked once, here: commits made through it are followed, but a handle set later
  // by set_config_handle is not.
  OutletsInForce in_force{config_handle()};
  (void)co_await runtime->follow(std::move(in_force));
}

void DaemonShared::set_audit_log(std::shared_ptr<audit::AuditLog> log) { audit_log_.set(std::move(log)); }
std::shared_ptr<audit::AuditLog> DaemonShared::audit_log() const { return audit_log_.get(); }

void DaemonShared::set_telemetry_store(std::shared_ptr<telemetry_store::TelemetryStore> store) {
  telemetry_store_.set(std::move(store));
}
std::shared_ptr<telemetry_store::TelemetryStore> DaemonShared::telemetry_store() const {
  return telemetry_store_.get();
}

void DaemonShared::set_control_plane(std::shared_ptr<ctrl::ControlPlane> control) {
  // Declared before the lock, so it is destroyed after the mutex is released: the replaced control
  // plane's destructor never runs under the lock.
  std::shared_ptr<ctrl::ControlPlane> previous;
  std::lock_guard lock(control_plane_mutex_);
  previous = std::exchange(control_plane_, std::move(control));
}
std::shared_ptr<ctrl::ControlPlane> DaemonShared::control_plane() const {
  std::lock_guard lock(control_plane_mutex_);
  return control_plane_;
}

void DaemonShared::set_poll_handler(std::shared_ptr<scheduler::DevicePollHandler> handler) {
  poll_handler_.set(std::move(handler));
}
std::shared_ptr<scheduler::DevicePollHandler> DaemonShared::poll_handler() const { return poll_handler_.get(); }

void DaemonShared::set_ota_manager(std::shared_ptr<ota::OtaManager> manager) {
  ota_manager_.set(std::move(manager));
}
std::shared_ptr<ota::OtaManager> DaemonShared::ota_manager() const { return ota_manager_.get(); }
void DaemonShared::set_heartbeat_tracker(std::shared_ptr<mgmt::HeartbeatTracker> tracker) {
  heartbeat_tracker_.set(std::move(tracker));
}
std::shared_ptr<mgmt::HeartbeatTracker> DaemonShared::heartbeat_tracker() const { return heartbeat_tracker_.get(); }

void DaemonShared::set_config_store(std::shared_ptr<config_store::ConfigStore> store) {
  config_store_.set(std::move(store));
}
std::shared_ptr<config_store::ConfigStore> DaemonShared::config_store() const {
  return config_store_.get();
}

void DaemonShared::set_scheduler(scheduler::Scheduler next) {
  // Outlives the lock, as in set_control_plane, so the replaced scheduler is torn down with the
  // mutex free.
  std::optional<scheduler::Scheduler> previous;
  std::unique_lock lock(scheduler_mutex_);
  previous = std::exchange(scheduler_, std::move(next));
}

std::optional<scheduler::Scheduler> DaemonShared::set_scheduler_unless_winding_down(
    scheduler::Scheduler next) {
  std::optional<scheduler::Scheduler> previous;
  std::unique_lock lock(scheduler_mutex_);
  // Tested under the mutex take_scheduler also locks. When a stop sets stopping and then takes the
  // scheduler, an install either came first and is taken, or sees the state here and hands `next`
  // back to the caller. Nullopt means it was installed.
  if (winding_down()) return std::optional<scheduler::Scheduler>(std::move(next));
  previous = std::exchange(scheduler_, std::move(next));
  return std::nullopt;
}

std::optional<scheduler::Scheduler> DaemonShared::take_scheduler() {
  std::unique_lock lock(scheduler_mutex_);
  // Leaves the slot empty and passes ownership to the caller; a second call gets nullopt unless
  // another scheduler was installed in between.
  return std::exchange(scheduler_, std::nullopt);
}

// The hook shares ownership of the liveness alone, so holding it does not keep the shared state
// alive. The cycle's content is not looked at: each call counts as a beat.
scheduler::CycleHook heartbeat_hook(const std::shared_ptr<DaemonShared>& shared) {
  // The stamp lives in the poll liveness, not behind a weak reference to the shared state that
  // every poll of every io thread would have to lock.
  return [liveness = shared->poll_liveness()](const scheduler::PollCycle&) { liveness->record_beat(); };
}

}  // namespace brenvo::bootstrap
