// The second half of start-up and the daemon's whole life after it: wire the stores and the
// acquisition side into the shared state, run until a stop is requested, then stop in three steps
// under one deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include "daemon/bootstrap/hooks.hpp"
#include "daemon/bootstrap/interrupts.hpp"
#include "daemon/bootstrap/shared.hpp"
#include "daemon/bootstrap/stores.hpp"
#include "daemon/common/error.hpp"
#include "daemon/scheduler/poll_handler.hpp"

namespace brenvo::audit {
class AuditLog;
}
namespace brenvo::dataplane {
class ControlPort;
}

namespace brenvo::bootstrap {

// Every input of run(). Fields are public; the setters chain.
struct BootstrapBuilder {
  std::filesystem::path config_path = "config.toml";
  // Directory of brenvo.db, telemetry.db and the update files; else the configuration file's.
  std::optional<std::filesystem::path> data_dir;
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(30)};
  std::chrono::milliseconds watchdog_tick{std::chrono::seconds(15)};
  std::chrono::milliseconds watchdog_stale_after{std::chrono::seconds(45)};
  std::optional<NorthRuntimeDeps> north_deps;
  std::shared_ptr<DaemonShared> shared;
  std::shared_ptr<scheduler::DevicePollHandler> poll_handler;
  // The control plane as the data plane's triggers reach it; none: no data triggers.
  std::shared_ptr<dataplane::ControlPort> control_port;
  SharedHook north_starter;
  Hook north_stopper;
  // Runs at shutdown before the offline queue is flushed, so that the outlets can hand the
  // batches still in their send queues to the offline queue instead of losing them.
  Hook north_retire;
  Hook offline_queue_flush;
  // Runs at shutdown once the scheduler has stopped: ends the device sessions the acquisition side
  // still holds, within its own bound.
  Hook southbound_closer;
  Hook watchdog_restart;
  OtaBootHook ota_boot_hook;
  std::shared_ptr<audit::AuditLog> audit_log;
  bool handle_ctrl_c = true;  // SIGINT, SIGTERM and SIGHUP request the shutdown
  // SIGINT, SIGTERM and SIGHUP as the caller caught them from process start, so that an interrupt
  // arriving during start-up is kept for the wait; run() installs its own when absent.
  std::shared_ptr<Interrupts> interrupts;
  // The caller already imported the legacy databases (before it opened other stores of brenvo.db).
  bool legacy_imported = false;
  // The caller already swapped a staged restore in (before it opened any file of the data directory).
  bool restore_applied = false;
  // Where the scheduler's group tasks run; the executor run() is awaited on when absent.
  std::optional<boost::asio::any_io_executor> runtime;
  // Where the outlets run; `runtime` when absent.
  std::optional<boost::asio::any_io_executor> north_executor;
  // Set by run() as the graceful shutdown starts: the instant it must end by, so that what the
  // caller still stops after run() returned gets only what is left of the grace period.
  std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> shutdown_deadline;
  // Called as the graceful shutdown starts, with that instant: the caller bounds the whole process by it.
  std::function<void(std::chrono::steady_clock::time_point)> stop_deadline_hook;

  BootstrapBuilder& with_config_path(std::filesystem::path p) { config_path = std::move(p); return *this; }
  BootstrapBuilder& with_data_dir(std::filesystem::path p) { data_dir = std::move(p); return *this; }
  BootstrapBuilder& with_shutdown_grace(std::chrono::milliseconds g) { shutdown_grace = g; return *this; }
  BootstrapBuilder& with_watchdog(std::chrono::milliseconds tick, std::chrono::milliseconds stale) {
    watchdog_tick = tick;
    watchdog_stale_after = stale;
    return *this;
  }
  BootstrapBuilder& with_north_runtime(NorthRuntimeDeps deps) { north_deps = std::move(deps); return *this; }
  BootstrapBuilder& with_shared(std::shared_ptr<DaemonShared> s) { shared = std::move(s); return *this; }
  BootstrapBuilder& with_poll_handler(std::shared_ptr<scheduler::DevicePollHandler> h) { poll_handler = std::move(h); return *this; }
  BootstrapBuilder& with_control_port(std::shared_ptr<dataplane::ControlPort> p) { control_port = std::move(p); return *this; }
  BootstrapBuilder& with_north_starter(SharedHook h) { north_starter = std::move(h); return *this; }
  BootstrapBuilder& with_north_stopper(Hook h) { north_stopper = std::move(h); return *this; }
  BootstrapBuilder& with_north_retire(Hook h) { north_retire = std::move(h); return *this; }
  BootstrapBuilder& with_offline_queue_flush(Hook h) { offline_queue_flush = std::move(h); return *this; }
  BootstrapBuilder& with_southbound_closer(Hook h) { southbound_closer = std::move(h); return *this; }
  BootstrapBuilder& with_watchdog_restart(Hook h) { watchdog_restart = std::move(h); return *this; }
  BootstrapBuilder& with_ota_boot_hook(OtaBootHook h) { ota_boot_hook = std::move(h); return *this; }
  BootstrapBuilder& with_audit_log(std::shared_ptr<audit::AuditLog> l) { audit_log = std::move(l); return *this; }
  BootstrapBuilder& with_ctrl_c(bool on) { handle_ctrl_c = on; return *this; }
  BootstrapBuilder& with_interrupts(std::shared_ptr<Interrupts> s) { interrupts = std::move(s); return *this; }
  BootstrapBuilder& with_legacy_imported(bool done) { legacy_imported = done; return *this; }
  BootstrapBuilder& with_restore_applied(bool done) { restore_applied = done; return *this; }
  BootstrapBuilder& with_runtime(boost::asio::any_io_executor ex) { runtime = std::move(ex); return *this; }
  BootstrapBuilder& with_north_executor(boost::asio::any_io_executor ex) { north_executor = std::move(ex); return *this; }
  BootstrapBuilder& with_shutdown_deadline(std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> d) {
    shutdown_deadline = std::move(d);
    return *this;
  }
  BootstrapBuilder& with_stop_deadline_hook(std::function<void(std::chrono::steady_clock::time_point)> h) {
    stop_deadline_hook = std::move(h);
    return *this;
  }
};

// The data directory of a run: data_dir, else the configuration file's directory ("." for a path
// without one).
std::filesystem::path resolve_data_dir(const BootstrapBuilder& builder);

// Start-up, the wait for a stop, and the shutdown. Returns the shared state after every shutdown
// (also one that outlasted the grace period); fails only when the configuration database cannot be
// opened or loaded or the legacy import fails, before anything was spawned.
boost::asio::awaitable<Result<std::shared_ptr<DaemonShared>>> run(BootstrapBuilder builder);

}  // namespace brenvo::bootstrap
