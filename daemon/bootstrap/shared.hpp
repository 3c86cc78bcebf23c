// The one object every long-lived part of the daemon shares for the whole run: the configuration
// handle in force, the lifecycle, shutdown and configuration-version watches, the start permit of
// the management server, the southbound heartbeat, and the slots of the parts the start-up builds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "daemon/bootstrap/liveness.hpp"
#include "daemon/common/async/notify.hpp"
#include "daemon/common/async/watch.hpp"
#include "daemon/config/model.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/alarm/registry.hpp"
#include "daemon/dataplane/live.hpp"
#include "daemon/dataplane/liveness.hpp"
#include "daemon/scheduler/poll_handler.hpp"
#include "daemon/scheduler/scheduler.hpp"

namespace brenvo::audit {
class AuditLog;
}
namespace brenvo::config_store {
class ConfigStore;
}
namespace brenvo::telemetry_store {
class TelemetryStore;
}
// Parts whose modules are not built yet; their slots hold them by reference only.
namespace brenvo::north {
class NorthRuntime;
}
namespace brenvo::ctrl {
class ControlPlane;
}
namespace brenvo::ota {
class OtaManager;
}
namespace brenvo::mgmt {
class HeartbeatTracker;
}

namespace brenvo::bootstrap {

enum class LifecycleState : std::uint8_t { starting = 0, running = 1, stopping = 2, stopped = 3 };

// "starting", "running", "stopping", "stopped".
std::string_view lifecycle_text(LifecycleState state);

class DaemonShared {
  struct Token {};

public:
  // DaemonShared::new: lifecycle starting, configuration version 0, no shutdown request, a
  // placeholder handle (version 1) around the default configuration, every slot empty.
  static std::shared_ptr<DaemonShared> create();
  explicit DaemonShared(Token);
  DaemonShared(const DaemonShared&) = delete;
  DaemonShared& operator=(const DaemonShared&) = delete;

  // ---- Configuration ----
  // The configuration in force; the two locks involved are never held together.
  std::shared_ptr<const config::GatewayConfig> config_snapshot() const;
  std::shared_ptr<config_store::ConfigHandle> config_handle() const;
  void set_config_handle(std::shared_ptr<config_store::ConfigHandle> handle);
  void set_config_path(std::filesystem::path path);
  std::optional<std::filesystem::path> config_path() const;
  void publish_config_version(std::uint64_t version);
  async::WatchReceiver<std::uint64_t> subscribe_config_version() const;
  // The configuration version the acquisition side routes by: published once the southbound handler
  // and the control write ports have applied it (and so every version before it); 0 before the
  // start-up names the one it was built from.
  void publish_applied_config_version(std::uint64_t version);
  std::uint64_t applied_config_version() const { return applied_config_version_.borrow(); }
  // Waits until every version committed before the call is applied, at most `bound`; false when it
  // is not by then. A control write waits here, so that it goes where the configuration committed
  // before it was accepted says.
  boost::asio::awaitable<bool> config_applied(std::chrono::milliseconds bound) const;

  // ---- Lifecycle, shutdown and restart ----
  void set_lifecycle(LifecycleState state);
  LifecycleState lifecycle() const;
  async::WatchReceiver<LifecycleState> subscribe_lifecycle() const;
  // Stopping or stopped: nothing may start acquisition any more.
  bool winding_down() const;

  void request_shutdown();
  // Sets the restart flag before the request is published, so whoever sees the request sees it.
  void request_restart();
  bool shutdown_requested() const;
  async::WatchReceiver<bool> subscribe_shutdown() const;
  bool restart_requested() const { return restart_requested_.load(); }
  // Batches the stop could not write to disk (the offline queue's last flush failed up to the
  // stop's deadline): lost with the process. The exit code tells it.
  void record_lost_at_stop(std::uint64_t batches) { lost_at_stop_.fetch_add(batches); }
  std::uint64_t lost_at_stop() const { return lost_at_stop_.load(); }
  // The stop has counted what it lost (lost_at_stop is final from then on).
  void mark_stop_accounted() { stop_accounted_.store(true); }
  bool stop_accounted() const { return stop_accounted_.load(); }

  // Start permit of the management server: one stored permit.
  async::Notify& bootstrap_ready() { return bootstrap_ready_; }

  // ---- Clock and heartbeat ----
  std::uint64_t uptime_secs() const;
  std::uint64_t last_heartbeat_ns() const { return poll_liveness_->last_beat_ns(); }
  // Called by the acquisition side whenever a poll cycle completed, and by the heartbeat task
  // while no poll is stuck; the watchdog reads it.
  void record_southbound_heartbeat();
  void record_southbound_heartbeat_at(std::uint64_t wall_ns);
  // The polls in flight of every scheduler this daemon starts.
  const std::shared_ptr<PollLiveness>& poll_liveness() const { return poll_liveness_; }

  // ---- Data plane ----
  // The live-value broadcast (256 batches; sent without a subscriber, a batch is dropped).
  const dataplane::LiveSender& live_sender() const { return live_; }
  async::BroadcastReceiver<dataplane::LiveBatch> subscribe_live() const { return live_.subscribe(); }
  const std::shared_ptr<dataplane::DeviceLivenessMap>& device_liveness() const { return device_liveness_; }
  const std::shared_ptr<alarm::AlertRegistry>& alert_registry() const { return alert_registry_; }
  // The device heartbeat tracker beside the liveness map; put in by the management state.
  void set_heartbeat_tracker(std::shared_ptr<mgmt::HeartbeatTracker> tracker);
  std::shared_ptr<mgmt::HeartbeatTracker> heartbeat_tracker() const;

  // ---- Slots ----
  void set_north_runtime(std::shared_ptr<north::NorthRuntime> runtime);
  std::shared_ptr<north::NorthRuntime> north_runtime() const;
  // Brings the running outlets to the outlet list in force, whichever route committed it; an
  // outlet whose settings are unchanged keeps its session and queue. Nothing before the north
  // runtime is wired (it starts from the list in force then).
  boost::asio::awaitable<void> follow_outlets() const;
  void set_audit_log(std::shared_ptr<audit::AuditLog> log);
  std::shared_ptr<audit::AuditLog> audit_log() const;
  void set_telemetry_store(std::shared_ptr<telemetry_store::TelemetryStore> store);
  std::shared_ptr<telemetry_store::TelemetryStore> telemetry_store() const;
  void set_control_plane(std::shared_ptr<ctrl::ControlPlane> control);
  std::shared_ptr<ctrl::ControlPlane> control_plane() const;
  void set_poll_handler(std::shared_ptr<scheduler::DevicePollHandler> handler);
  std::shared_ptr<scheduler::DevicePollHandler> poll_handler() const;
  void set_ota_manager(std::shared_ptr<ota::OtaManager> manager);
  std::shared_ptr<ota::OtaManager> ota_manager() const;
  void set_config_store(std::shared_ptr<config_store::ConfigStore> store);
  std::shared_ptr<config_store::ConfigStore> config_store() const;

  // The scheduler slot holds the scheduler itself; dropping one aborts its tasks.
  void set_scheduler(scheduler::Scheduler next);
  // Puts the scheduler in unless the daemon is winding down, checked under the slot's lock so that
  // a scheduler can never land in the slot after shutdown has emptied it. Returns it when refused.
  std::optional<scheduler::Scheduler> set_scheduler_unless_winding_down(scheduler::Scheduler next);
  std::optional<scheduler::Scheduler> take_scheduler();
  // Runs f(scheduler::Scheduler*) under the slot's write lock (nullptr when empty); never across a wait.
  template <typename F>
  decltype(auto) with_scheduler(F&& f) {
    std::unique_lock lock(scheduler_mutex_);
    return std::forward<F>(f)(scheduler_ ? &*scheduler_ : nullptr);
  }
  // Runs f(const scheduler::Scheduler*) under the slot's read lock.
  template <typename F>
  decltype(auto) read_scheduler(F&& f) const {
    std::shared_lock lock(scheduler_mutex_);
    return std::forward<F>(f)(scheduler_ ? &*scheduler_ : nullptr);
  }

private:
  template <typename T>
  struct Slot {
    mutable std::shared_mutex mutex;
    std::shared_ptr<T> value;
    void set(std::shared_ptr<T> v) {
      std::shared_ptr<T> previous;
      {
        std::unique_lock lock(mutex);
        previous = std::exchange(value, std::move(v));
      }
    }
    std::shared_ptr<T> get() const {
      std::shared_lock lock(mutex);
      return value;
    }
  };

  const std::chrono::steady_clock::time_point started_at_;
  async::Watch<LifecycleState> lifecycle_{LifecycleState::starting};
  std::atomic<std::uint8_t> lifecycle_mirror_{0};
  Slot<config_store::ConfigHandle> config_handle_;
  async::Watch<std::uint64_t> config_version_{0};
  async::Watch<std::uint64_t> applied_config_version_{0};
  Slot<const std::filesystem::path> config_path_;
  async::Watch<bool> shutdown_{false};
  Slot<north::NorthRuntime> north_runtime_;
  Slot<audit::AuditLog> audit_log_;
  // The live-value broadcast, the device status registry and the alert registry join here with
  // the data plane and the alarm engine, whose types they carry.
  Slot<telemetry_store::TelemetryStore> telemetry_store_;
  mutable std::mutex control_plane_mutex_;
  std::shared_ptr<ctrl::ControlPlane> control_plane_;
  mutable std::shared_mutex scheduler_mutex_;
  std::optional<scheduler::Scheduler> scheduler_;
  Slot<scheduler::DevicePollHandler> poll_handler_;
  Slot<ota::OtaManager> ota_manager_;
  Slot<mgmt::HeartbeatTracker> heartbeat_tracker_;
  async::Notify bootstrap_ready_;
  Slot<config_store::ConfigStore> config_store_;
  const std::shared_ptr<PollLiveness> poll_liveness_ = std::make_shared<PollLiveness>();
  std::atomic<bool> restart_requested_{false};
  std::atomic<std::uint64_t> lost_at_stop_{0};
  std::atomic<bool> stop_accounted_{false};
  dataplane::LiveSender live_{dataplane::kLiveCapacity};
  const std::shared_ptr<dataplane::DeviceLivenessMap> device_liveness_ =
      std::make_shared<dataplane::DeviceLivenessMap>();
  const std::shared_ptr<alarm::AlertRegistry> alert_registry_ = std::make_shared<alarm::AlertRegistry>();
};

// The scheduler's cycle hook that records the southbound heartbeat after every completed poll.
scheduler::CycleHook heartbeat_hook(const std::shared_ptr<DaemonShared>& shared);

}  // namespace brenvo::bootstrap
