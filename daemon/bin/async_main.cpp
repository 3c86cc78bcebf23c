// The asynchronous main: everything the daemon needs before the bootstrap sequence takes over.
#include "daemon/bin/async_main.hpp"

#include <cstdio>
#include <fstream>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "daemon/audit/audit.hpp"
#include "daemon/bin/cli.hpp"
#include "daemon/bin/control_tasks.hpp"
#include "daemon/bin/data_lock.hpp"
#include "daemon/bin/exit_guard.hpp"
#include "daemon/bin/memory.hpp"
#include "daemon/bin/preflight.hpp"
#include "daemon/bootstrap/bootstrap.hpp"
#include "daemon/bootstrap/restore.hpp"
#include "daemon/bootstrap/stores.hpp"
#include "daemon/codec/value.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/file/atomic_file.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/config/model.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/control/data_trigger/control_port.hpp"
#include "daemon/control/data_trigger/store.hpp"
#include "daemon/control/writes/ledger.hpp"
#include "daemon/control/writes/startup.hpp"
#include "daemon/driver/builtin/builtin.hpp"
#include "daemon/driver/http/driver.hpp"
#include "daemon/driver/http/script_engine.hpp"
#include "daemon/driver/mqtt_in/mqtt_in.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/secret_binding.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "daemon/telemetry_store/writer.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/migrations/restore.hpp"
#include "daemon/mgmt/core/device_records.hpp"
#include "daemon/mgmt/settings/sections.hpp"
#include "daemon/mgmt/ops/backup_policy.hpp"
#include "daemon/mgmt/routes.hpp"
#include "daemon/mgmt/core/server.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/settings/config_files.hpp"
#include "daemon/mgmt/system/system_api.hpp"
#include "daemon/script/pool.hpp"
#include "daemon/script/targets.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace brenvo::bin {

namespace {

// The protocol drivers of this build.
std::shared_ptr<const southbound::DriverFactories> driver_factories(std::chrono::milliseconds script_memory) {
  // HTTP devices run their scripts on the script host's worker pool.
  driver::http::install_script_runner(driver::http::script_engine_runner(script_memory));
  return driver::builtin_drivers();
}

// The audit log the control plane records into: whichever the start-up has mounted by then. Weak:
// the shared state holds the control plane.
ctrl::AuditSource control_audit(const std::shared_ptr<bootstrap::DaemonShared>& shared) {
  return [weak = std::weak_ptr<bootstrap::DaemonShared>(shared)]() -> std::shared_ptr<audit::AuditLog> {
    auto strong = weak.lock();
    return strong ? strong->audit_log() : nullptr;
  };
}

asio::awaitable<bool> config_settled(std::weak_ptr<bootstrap::DaemonShared> weak) {
  const auto shared = weak.lock();
  if (!shared) co_return false;
  co_return co_await shared->config_applied(ctrl::kConfigSettleBound);
}

// What the control plane waits on before it resolves a batch. Weak, as the audit source is.
ctrl::ConfigSettled config_settled_gate(const std::shared_ptr<bootstrap::DaemonShared>& shared) {
  return [weak = std::weak_ptr<bootstrap::DaemonShared>(shared)] { return config_settled(weak); };
}

std::function<std::shared_ptr<control_data_trigger::ControlDataTriggerStore>()> trigger_store_job() {
  return [] { return control_data_trigger::process_store(); };
}

// Built outside any coroutine, as trigger_store_job.
std::function<mgmt::DeviceRecords()> unconfigured_records_job(mgmt::RecordStores stores,
                                                              std::shared_ptr<const config::GatewayConfig> config) {
  return [stores = std::move(stores), config = std::move(config)] {
    return config ? mgmt::remove_unconfigured_records(stores, *config) : mgmt::DeviceRecords{};
  };
}

void console(const std::string& line) {
  std::fputs(("[brenvo-daemon] " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

using Endpoints = std::expected<std::vector<tcp::endpoint>, std::string>;

// The blocking lookup, built outside any coroutine: g++ 12 mishandles init-captures of lambdas
// made inside a coroutine body. The port is already a number; it is never looked up as a service.
std::function<Endpoints()> lookup(std::string host, std::uint16_t port) {
  return [host = std::move(host), port]() -> Endpoints {
    asio::io_context context;
    tcp::resolver resolver(context);
    boost::system::error_code ec;
    const auto results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(ec.message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return endpoints;
  };
}

// The resolved addresses of "host:port", looked up on the blocking pool (a name may take a while).
asio::awaitable<Endpoints> resolve(std::string host, std::uint16_t port) {
  auto looked_up = co_await async::spawn_blocking(
      lookup(std::move(host), port),
      async::JoinFailure::task(ErrorKind::NetworkError, "address lookup"));
  if (!looked_up) co_return std::unexpected(looked_up.error().to_string());
  co_return std::move(*looked_up);
}

using Listener = std::expected<std::shared_ptr<tcp::acceptor>, std::string>;

// The first resolved address the listener can be opened on; else the last error.
asio::awaitable<Listener> open_listener(
    std::string bind) {
  auto executor = co_await asio::this_coro::executor;
  auto parts = split_bind_address(bind);
  if (!parts) co_return std::unexpected(std::string("invalid socket address"));
  auto endpoints = co_await resolve(parts->host, parts->port);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  if (endpoints->empty()) co_return std::unexpected(std::string("could not resolve to any address"));
  std::string last_error;
  for (const auto& endpoint : *endpoints) {
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    boost::system::error_code step;
    acceptor->open(endpoint.protocol(), step);
    if (!step) acceptor->set_option(tcp::acceptor::reuse_address(true), step);
    if (!step) acceptor->bind(endpoint, step);
    if (!step) acceptor->listen(asio::socket_base::max_listen_connections, step);
    if (!step) co_return acceptor;
    last_error = step.message();
  }
  co_return std::unexpected(last_error);
}

// Serves the management API on the listener once the bootstrap has given the start permit.
// Until then, connections stay in the listener's backlog unanswered.
asio::awaitable<void> serve_management(std::shared_ptr<tcp::acceptor> listener,
                                       std::shared_ptr<bootstrap::DaemonShared> shared,
                                       std::shared_ptr<mgmt::MgmtState> state) {
  // A stop during start-up may come before the permit ever does.
  const auto first = co_await async::first_of(shared->bootstrap_ready().notified(),
                                              mgmt::wait_stop(shared->subscribe_shutdown()));
  if (first == 1) co_return;
  // The periodic backup starts here with the management server and ends with it.
  const asio::any_io_executor backup_executor = co_await asio::this_coro::executor;
  const auto periodic_backup = mgmt::ops::spawn_periodic_backup(state, backup_executor);
  const auto backup_ahead = mgmt::ops::spawn_backup_ahead(state, backup_executor);
  // Records refused attempts by the minute; it ends with the server, after the bursts still open.
  const auto login_bursts = async::spawn(
      backup_executor, mgmt::auth_login::record_refusal_bursts(state, shared->subscribe_shutdown()), async::OnDrop::abort);
  auto router = std::make_shared<const mgmt::Router>(mgmt::build_router(std::move(state)));
  try {
    co_await mgmt::serve(std::move(listener), std::move(router), shared->subscribe_shutdown());
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    console(fmt::format("管理面 serve 异常退出: {}", e.what()));
    login_bursts.abort();
  }
  co_await login_bursts.join();
}

// The management state: its login table may hash a password and read or create the key file.
std::function<Result<std::shared_ptr<mgmt::MgmtState>>()> mgmt_state_job(
    std::shared_ptr<bootstrap::DaemonShared> shared, config::GatewayConfig config, fs::path data_dir) {
  return [shared = std::move(shared), config = std::move(config), data_dir = std::move(data_dir)] {
    mgmt::MgmtOptions options;
    options.env = process_env;
    options.data_dir = data_dir;
    return mgmt::MgmtState::create(shared, config, std::move(options));
  };
}

// Built outside any coroutine (g++ 12 and lambda captures).
std::function<std::size_t()> adopt_backups_job(fs::path old_config_path, fs::path config_path, fs::path data_dir) {
  return [old_config_path = std::move(old_config_path), config_path = std::move(config_path),
          data_dir = std::move(data_dir)] { return mgmt::settings::adopt_backups(old_config_path, config_path, data_dir); };
}

// What a restore takes over from the current brenvo.db besides the batch numbers, the queued
// batches and the audit entries: the control keys used since the backup (a key never writes to a
// device twice) and the accounts' generations (no token ended since the backup works again).
// The keys count in the record whichever attempt carried them: the first notes their number in the
// staged folder before its carry commits, and an attempt after a start cut short, which finds them
// carried already, counts the noted number.
Result<std::string> carry_control_keys(const fs::path& restored, const fs::path& current) {
  const fs::path noted = restored.parent_path() / "control_keys.carried";
  std::optional<std::size_t> earlier;
  if (std::ifstream in(noted); in) {
    std::size_t count = 0;
    if (in >> count) earlier = count;
  }
  const auto note = [&](std::size_t count) -> Result<void> {
    if (earlier) return {};
    return file::write_atomically(noted, std::to_string(count));
  };
  auto keys = ctrl::carry_ledger(restored, current, note);
  if (!keys) return std::unexpected(keys.error());
  const std::size_t carried = earlier.value_or(*keys);
  if (carried == 0) return std::string();
  return fmt::format("{} control idempotency keys used since the backup carried over", carried);
}

Result<std::string> carry_account_changes(const fs::path& restored, const fs::path& current) {
  auto changed = mgmt::system::carry_account_generations(restored, current);
  if (!changed) return std::unexpected(changed.error());
  if (changed->empty()) return std::string();
  return fmt::format("accounts changed, their earlier tokens end: {}", mgmt::auth_login::account_changes_text(*changed));
}

// Built outside any coroutine (g++ 12 and lambda captures).
std::function<Result<std::vector<std::string>>()> staged_restore_job(fs::path data_dir) {
  return [data_dir = std::move(data_dir)] {
    return bootstrap::apply_staged_restore(data_dir, {carry_control_keys, carry_account_changes},
                                           mgmt::settings::check_restored_configuration);
  };
}

// The configuration loaded from the data directory's brenvo.db, with the legacy databases
// imported into it; a failure comes with the console line that names it.
struct DataDirFailure {
  std::string line;
  DaemonError error;
};
std::expected<config::GatewayConfig, DataDirFailure> open_data_dir(const fs::path& data_dir, const fs::path& db_path) {
  auto loaded = config_store::open_and_load(db_path, southbound::bind_earlier_secrets);
  if (!loaded) {
    return std::unexpected(DataDirFailure{
        fmt::format("配置加载失败 ({}): {}", db_path.string(), loaded.error().to_string()), loaded.error()});
  }
  loaded->store.reset();
  // Before any other store reads brenvo.db: the offline queue takes its sequence numbers and the
  // audit log its chain from what the import leaves.
  if (auto imported = bootstrap::import_legacy_databases(data_dir, db_path); !imported) {
    return std::unexpected(DataDirFailure{fmt::format("bootstrap 运行失败: {}", imported.error().to_string()),
                                          imported.error()});
  }
  return std::move(loaded->config);
}

// After a start on restored files failed: the files they replaced go back, the restored ones to
// "restore.rejected", and the start goes on with the files as they were before the restore.
std::function<Result<void>()> revert_restore_job(fs::path data_dir, std::vector<std::string> swapped) {
  return [data_dir = std::move(data_dir), swapped = std::move(swapped)] {
    return migrations::revert_restore(data_dir, swapped);
  };
}

// Kept from the stop's deadline for the audit records still waiting for brenvo.db's lock: their last
// try ends that long before it, and their file is written by then.
constexpr std::chrono::milliseconds kKeepRecordsRoom{1000};

// Device sessions end before the process does: a controller keeps an abandoned one until its own
// timeout, and enough restarts fill its session table. Bounded well inside the shutdown deadline,
// so that a device that does not answer never costs the steps after it.
constexpr std::chrono::seconds kSessionCloseLimit{10};

asio::awaitable<void> close_device_sessions(std::shared_ptr<southbound::SouthboundHandler> southbound) {
  const std::size_t left = co_await southbound->close_connections(kSessionCloseLimit);
  (void)left;  // logged by the handler
}

// Built outside any coroutine (g++ 12 and lambda captures).
bootstrap::Hook southbound_closer(std::shared_ptr<southbound::SouthboundHandler> southbound) {
  return [southbound] { return close_device_sessions(southbound); };
}

// The audit records still kept for brenvo.db's lock once nothing makes more: tried once more within
// what is left of the stop's deadline, then kept beside brenvo.db for the next start. How many are
// lost (logged where it happened).
std::function<std::size_t()> keep_audit_records_job(std::shared_ptr<audit::AuditLog> log, fs::path file,
                                                    std::chrono::steady_clock::time_point write_until,
                                                    std::chrono::steady_clock::time_point keep_until) {
  return [log = std::move(log), file = std::move(file), write_until, keep_until] {
    return log->keep_held_by(file, write_until, keep_until);
  };
}

// Returns how many audit records the process loses as it ends.
asio::awaitable<std::size_t> keep_audit_records(const bootstrap::DaemonShared& shared, const fs::path& data_dir,
                                                std::chrono::steady_clock::duration left) {
  auto log = shared.audit_log();
  if (!log) co_return 0;
  const auto deadline = std::chrono::steady_clock::now() + left;
  auto job = keep_audit_records_job(log, data_dir / audit::kKeptRecordsFile, deadline - kKeepRecordsRoom,
                                    deadline - kKeepRecordsRoom / 2);
  // Bounded as well: a file system that holds its syncs longer holds the file's write, not the stop.
  auto kept = co_await async::with_timeout(
      async::spawn_blocking(std::move(job),
                            async::JoinFailure::task(ErrorKind::StorageError, "audit records at the stop")),
      std::max(left, async::Clock::duration(kKeepRecordsRoom)));
  if (kept && *kept) co_return **kept;  // logged where it happened
  // The write still runs, and ends with the process: what it has not filed yet is lost.
  const std::size_t lost = log->unfiled();
  if (lost > 0) {
    BRENVO_LOG_ERROR(ctrl::kStartupTarget)
        .field("lost", lost)
        .field("error", "their file was not written by the stop's deadline")
        .msg("audit: [ERROR] records not written to brenvo.db by the stop are lost");
  }
  co_return lost;
}

// Holds the log file's writer (none without a log directory) until async_main returns.
logging::LogGuard init_logging() {
  const auto settings = logging::settings_from_env();
  auto guard = logging::init(settings);
  if (guard) return std::move(*guard);
  console(fmt::format("日志初始化失败（继续运行，仅 stdout 输出）: {}", guard.error()));
  logging::init_stdout_fallback(settings);
  return {};
}

// A stop signal that came while a start-up step ran or waited: the steps after it are not taken,
// nothing of the bootstrap runs, and what was opened so far closes as async_main returns.
bool stop_came(const std::shared_ptr<bootstrap::Interrupts>& interrupts) {
  return interrupts && interrupts->received();
}

int stopped_during_start_up(std::string_view step) {
  BRENVO_LOG_INFO(ctrl::kStartupTarget)
      .field("step", step)
      .msg("start-up: stop signal received; start-up abandoned");
  console("已优雅停机");
  return 0;
}

}  // namespace

int stop_exit_code(const bootstrap::DaemonShared& shared) {
  if (shared.restart_requested()) return kExitRestartRequested;
  return shared.lost_at_stop() > 0 ? 1 : 0;
}

namespace {

// As the stop begins, the audit records kept for brenvo.db's lock go to their file at once: the
// second left for them at the stop's end is too little for a disk whose syncs take seconds.
std::function<int()> keep_audit_records_ahead_job(std::shared_ptr<audit::AuditLog> log, fs::path file) {
  return [log = std::move(log), file = std::move(file)] {
    log->keep_held_ahead(file);
    return 0;
  };
}

asio::awaitable<void> keep_audit_records_ahead(std::shared_ptr<audit::AuditLog> log, fs::path file) {
  auto job = keep_audit_records_ahead_job(std::move(log), std::move(file));
  (void)co_await async::spawn_blocking(std::move(job),
                                       async::JoinFailure::task(ErrorKind::StorageError, "audit records ahead of the stop"));
}

// The history rows the writer still held when the process ends at the stop's deadline (queued, or
// in the group it was committing while a sync hung) are lost with it: said, with how many.
std::uint64_t history_lost_at_deadline(const telemetry_store::RowsInFlight* rows) {
  if (rows == nullptr) return 0;
  const std::uint64_t waiting = rows->waiting.load(std::memory_order_relaxed);
  const std::uint64_t gathering = rows->gathering.load(std::memory_order_relaxed);
  const std::uint64_t lost = waiting + gathering;
  if (lost > 0) {
    BRENVO_LOG_ERROR(telemetry_store::kLogTarget)
        .field("lost", lost)
        .field("waiting", waiting)
        .field("gathering", gathering)
        .field("error", "the stop's deadline came while they were written")
        .msg("telemetry_store: [ERROR] history rows not written to telemetry.db by the stop are lost");
  }
  return lost;
}

// What the process would lose were it to end now: the history rows its writer holds, the audit
// records not filed. Counts only, read without waiting for any writer.
std::function<std::uint64_t()> in_flight_at_stop(std::shared_ptr<const telemetry_store::RowsInFlight> rows,
                                                 const std::shared_ptr<audit::AuditLog>& log) {
  return [rows = std::move(rows), weak = std::weak_ptr<audit::AuditLog>(log)]() -> std::uint64_t {
    std::uint64_t held = 0;
    if (rows) held += rows->waiting.load(std::memory_order_relaxed) + rows->gathering.load(std::memory_order_relaxed);
    if (const auto audit = weak.lock()) held += audit->unfiled();
    return held;
  };
}

// The stop's deadline bounds the process from the stop's start: a write still hanging then (closing
// a database on a disk whose syncs do not return) does not hold the exit past it. The exit code is
// the stop's, once it counted what it lost; 1 before (it cannot claim it lost nothing). The audit
// records kept for brenvo.db's lock are filed from the stop's start on (`ahead` holds that task).
// Built outside any coroutine (g++ 12 and lambda captures).
std::function<void(std::chrono::steady_clock::time_point)> bound_process_by_stop(
    std::shared_ptr<bootstrap::DaemonShared> shared, asio::any_io_executor executor, fs::path kept_file,
    std::shared_ptr<async::TaskHandle> ahead) {
  return [weak = std::weak_ptr<bootstrap::DaemonShared>(shared), executor = std::move(executor),
          kept_file = std::move(kept_file), ahead = std::move(ahead)](std::chrono::steady_clock::time_point deadline) {
    // Taken now, while the store is surely there: its counts outlive it and are read without
    // waiting for its writer, which may be the very thing still hanging at the deadline.
    const auto strong = weak.lock();
    const auto history = strong ? strong->telemetry_store() : nullptr;
    std::shared_ptr<const telemetry_store::RowsInFlight> rows = history ? history->rows_in_flight() : nullptr;
    exit_at_deadline().arm(deadline, [weak, rows](std::optional<int> decided) {
      const auto shared = weak.lock();
      int code = decided ? *decided : (shared && shared->stop_accounted() ? stop_exit_code(*shared) : 1);
      if (history_lost_at_deadline(rows.get()) > 0 && code == 0) code = 1;
      // Records a write still held when the process ends are lost with it: said, never silently,
      // and the stop did not succeed.
      const auto log = shared ? shared->audit_log() : nullptr;
      if (const std::size_t lost = log ? log->unfiled() : 0; lost > 0) {
        BRENVO_LOG_ERROR(ctrl::kStartupTarget)
            .field("lost", lost)
            .field("error", "the stop's deadline came while they were written")
            .msg("audit: [ERROR] records not written to brenvo.db by the stop are lost");
        if (code == 0) code = 1;
      }
      return code;
    }, in_flight_at_stop(rows, strong ? strong->audit_log() : nullptr));
    auto log = strong ? strong->audit_log() : nullptr;
    if (log && log->unfiled() > 0) {
      *ahead = async::spawn(executor, keep_audit_records_ahead(std::move(log), kept_file), async::OnDrop::abort);
    }
  };
}

}  // namespace

int exit_code_after_run(const bootstrap::DaemonShared& shared, std::size_t audit_lost) {
  if (shared.restart_requested()) {
    console(fmt::format("收到重启请求：以 EXIT_RESTART_REQUESTED({}) 退出，由 Supervisor 立即拉起",
                        kExitRestartRequested));
    return kExitRestartRequested;
  }
  // Batches the stop could not write to disk are lost: the stop did not succeed.
  if (const std::uint64_t lost = shared.lost_at_stop(); lost > 0) {
    console(fmt::format("停机时离线队列未能写入磁盘，{} 批数据丢失", lost));
    return 1;
  }
  // So are audit records it could neither write nor keep for the next start.
  if (audit_lost > 0) {
    console(fmt::format("停机时 {} 条审计记录未能写入", audit_lost));
    return 1;
  }
  console("已优雅停机");
  return 0;
}

std::chrono::steady_clock::duration management_stop_limit(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::chrono::steady_clock::time_point now) {
  if (!deadline || *deadline <= now) return std::chrono::steady_clock::duration::zero();
  return *deadline - now;
}

asio::awaitable<int> async_main(std::vector<std::string> args, std::shared_ptr<bootstrap::Interrupts> interrupts,
                                asio::any_io_executor north) {
  // Declared first, so it is released last, after the closing console line.
  logging::LogGuard log_guard = init_logging();
  const auto executor = co_await asio::this_coro::executor;

  auto parsed = parse_args(args);
  if (!parsed) {
    console(fmt::format("参数错误: {}", parsed.error()));
    co_return 1;
  }
  const EnvLookup env = process_env;
  const std::string bind = resolve_bind(parsed->bind, env);
  const std::string config_path = resolve_config_path(parsed->config_path, env);

  if (parsed->foreground) console("--foreground 已声明（进程本就前台运行，语义 no-op）");
  // One daemon per data directory, decided before anything opens a file in it. A preflight that
  // only checks may run beside the daemon holding it, reading without writing.
  const fs::path data_dir = config::data_dir();
  const auto locked = lock_data_dir(data_dir);
  const bool check_only = parsed->preflight && !parsed->foreground;
  if (!locked && locked.error().held && !check_only) {
    console(data_lock_text(data_dir, locked.error()));
    co_return 1;
  }
  if (parsed->preflight) {
    std::optional<std::string> holder;
    if (!locked && locked.error().held) {
      holder = locked.error().holder ? fmt::format("pid {}", *locked.error().holder) : std::string("pid unknown");
    }
    const auto outcome = run_preflight(parsed->foreground, env, holder);
    if (outcome == PreflightOutcome::failed) co_return 2;
    if (outcome == PreflightOutcome::passed_stop) co_return 0;
  }
  if (!locked) {
    console(data_lock_text(data_dir, locked.error()));
    co_return 1;
  }
  // A configuration path named at start holds this installation's backups beside it: one daemon
  // per such path too. Without one, the backups lie in the data directory, locked above.
  const fs::path backups_beside = config_backup_anchor(parsed->config_path, env, data_dir);
  if (config_path_named(parsed->config_path, env)) {
    if (auto config_locked = lock_config_file(backups_beside); !config_locked) {
      if (config_locked.error().held) {
        console(config_lock_text(backups_beside, config_locked.error()));
        co_return 1;
      }
      // A folder the daemon cannot write to holds none of its backups either: nothing to share.
      BRENVO_LOG_WARN(ctrl::kStartupTarget)
          .field("error", config_lock_text(backups_beside, config_locked.error()))
          .msg("start-up: configuration file not locked; its backups are not guarded against another daemon");
    }
  }

  // Every store of brenvo.db opens the file the configuration is loaded from.
  const fs::path db_path = data_dir / config_store::kDatabaseFileName;
  // A restore staged by the last run is swapped in before anything opens a file it replaces: a
  // store that opened the old file would write into it after it was unlinked. Its checks read
  // whole databases, so they run on the blocking pool.
  auto swapped = co_await async::spawn_blocking(staged_restore_job(data_dir),
                                                async::JoinFailure::task(ErrorKind::StorageError, "staged restore"));
  if (swapped && !*swapped) swapped = std::unexpected(swapped->error());
  if (!swapped) {
    console(fmt::format("applying the staged restore failed: {}", swapped.error().to_string()));
    co_return 1;
  }
  if (stop_came(interrupts)) co_return stopped_during_start_up("configuration");
  auto data_config = open_data_dir(data_dir, db_path);
  if (!data_config && !(*swapped)->empty()) {
    // The restored files cannot carry a start: the ones they replaced can.
    BRENVO_LOG_ERROR(ctrl::kStartupTarget)
        .field("error", data_config.error().error)
        .msg("restore: [ERROR] the start on the restored files failed; the files they replaced are put back and "
             "the restored ones moved to restore.rejected");
    console(fmt::format("the start on the restored files failed ({}); starting on the files they replaced",
                        data_config.error().error.to_string()));
    auto reverted = co_await async::spawn_blocking(revert_restore_job(data_dir, std::move(**swapped)),
                                                   async::JoinFailure::task(ErrorKind::StorageError, "restore revert"));
    if (reverted && !*reverted) reverted = std::unexpected(reverted->error());
    if (!reverted) {
      console(fmt::format("putting back the files the restore replaced failed: {}", reverted.error().to_string()));
      co_return 1;
    }
    data_config = open_data_dir(data_dir, db_path);
  }
  if (!data_config) {
    console(data_config.error().line);
    co_return 1;
  }
  // Moved into the management state's set-up below, its last use: this frame lives as long as the
  // process, and a large plant's configuration is megabytes.
  config::GatewayConfig config = std::move(*data_config);
  console(fmt::format("配置已加载 ({}): {} 点位 / {} 北向出口", config_path, config.points.size(),
                      config.outlets.size()));
  config::warn_broker_userinfo(config);
  config::warn_endpoint_userinfo(config);
  if (stop_came(interrupts)) co_return stopped_during_start_up("offline queue");

  auto shared = bootstrap::DaemonShared::create();
  // Tests shorten how long the script pool remembers a device (an hour) to see it forgotten.
  const auto script_memory = env_milliseconds(env, "BRENVO_SCRIPT_MEMORY_MS").value_or(script::kRecordMemory);
  auto southbound = southbound::SouthboundHandler::create(
      southbound::build_device_plans(config),
      {driver_factories(script_memory), driver::mqtt_in::launcher(), codec::decode_scaled});

  auto queue = bootstrap::open_offline_queue(config, db_path);
  if (!queue) {
    console(fmt::format("[ERROR] 离线队列初始化失败（{}），拒绝启动（fail-closed）：{}",
                        db_path.string(), queue.error().to_string()));
    co_return 1;
  }

  shared->set_config_handle(std::make_shared<config_store::ConfigHandle>(config));
  // The southbound handler above was built from this configuration.
  shared->publish_applied_config_version(shared->config_handle()->config_version());

  auto built = co_await async::spawn_blocking(mgmt_state_job(shared, std::move(config), data_dir),
                                              async::JoinFailure::task(ErrorKind::SecurityError, "mgmt state"));
  if (built && !*built) built = std::unexpected(built->error());
  if (!built) {
    console(fmt::format("management API set-up failed: {}", built.error().to_string()));
    co_return 1;
  }
  // Configuration backups lie with this installation; those an earlier build left in the working
  // directory follow when they are this installation's.
  if (backups_beside != fs::path(config_path)) {
    auto adopted = co_await async::spawn_blocking(adopt_backups_job(config_path, backups_beside, data_dir),
                                                  async::JoinFailure::task(ErrorKind::StorageError, "backup adoption"));
    (void)adopted;  // logged where it happened
  }
  auto mgmt_state = mgmt::with_config_path(std::move(**built), backups_beside);
  if (stop_came(interrupts)) co_return stopped_during_start_up("control plane");

  // The control service with its ledger, writing through a copy of the southbound handler that
  // follows its reloads; the data triggers issue through it.
  auto control = co_await ctrl::start_control_plane(db_path, control_audit(shared));
  shared->set_control_plane(control);
  control->mount_write_port(southbound->make_write_port());
  control->set_config_settled(config_settled_gate(shared));
  BRENVO_LOG_INFO(ctrl::kStartupTarget, "bootstrap: control write port mounted (DevicePollHandler → ControlWritePort)");
  control_data_trigger::register_store_path(db_path);
  auto triggers = co_await async::spawn_blocking(trigger_store_job(),
                                                 async::JoinFailure::task(ErrorKind::StorageError, "data-trigger store"));
  if (!triggers) {
    console(fmt::format("data trigger store set-up failed: {}", triggers.error().to_string()));
    co_return 1;
  }
  auto control_port = std::make_shared<control_data_trigger::DataTriggerControl>(*triggers, control);
  const std::shared_ptr<control_data_trigger::DataTriggerControl> trigger_writes = control_port;
  mgmt_state = mgmt::with_control_api(std::move(mgmt_state), control);
  mgmt_state = mgmt::with_control_data_trigger_api(std::move(mgmt_state), {std::move(*triggers), shared});
  if (stop_came(interrupts)) co_return stopped_during_start_up("management listener");

  // A bind name whose name server never answers must not hold a stop: the lookup is abandoned to
  // its pool thread.
  std::optional<Listener> opened;
  if (interrupts) {
    opened = co_await bootstrap::unless_interrupted(*interrupts, open_listener(bind));
  } else {
    opened = co_await open_listener(bind);
  }
  if (!opened) co_return stopped_during_start_up("management listener");
  auto& listener = *opened;
  if (!listener) {
    console(fmt::format("管理面绑定 {} 失败: {}", bind, listener.error()));
    co_return 1;
  }
  console(fmt::format("管理面已监听 http://{}", bind));
  // Device scripts reach this port only where a device lists it.
  boost::system::error_code local_error;
  const tcp::endpoint local = (*listener)->local_endpoint(local_error);
  if (!local_error) {
    script::set_management_endpoint(local.address().to_string(), local.port());
    mgmt_state = mgmt::with_management_listener(std::move(mgmt_state), local);
  }
  if (stop_came(interrupts)) co_return stopped_during_start_up("control tasks");
  // The schedule dispatcher and the MQTT control subscriber, with their stores in brenvo.db; the
  // management API reaches the same stores; from here on the bootstrap takes a stop.
  ControlTasks control_tasks = co_await start_control_tasks(shared, db_path);
  if (control_tasks.schedule_store) {
    mgmt_state = mgmt::with_control_schedule_api(std::move(mgmt_state), {control_tasks.schedule_store, shared});
  }
  if (control_tasks.mqtt_store) {
    mgmt_state = mgmt::with_control_mqtt_api(std::move(mgmt_state), {control_tasks.mqtt_store, shared});
  }
  // Schedules and data triggers an earlier build left for devices it deleted would act on the next
  // device made under that id: removed before the management API can make one.
  auto unconfigured = co_await async::spawn_blocking(
      unconfigured_records_job(mgmt::record_stores(*mgmt_state), shared->config_snapshot()),
      async::JoinFailure::task(ErrorKind::StorageError, "control records of removed devices"));
  (void)unconfigured;  // logged where they were removed
  auto server = async::spawn(executor, serve_management(*listener, shared, std::move(mgmt_state)));
  auto trimmer = async::spawn(executor, return_free_memory(kResidentCheckPeriod), async::OnDrop::abort);

  auto shutdown_deadline = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  auto records_ahead = std::make_shared<async::TaskHandle>();
  bootstrap::BootstrapBuilder builder;
  builder.with_config_path(config_path)
      .with_data_dir(data_dir)
      .with_shutdown_grace(std::chrono::seconds(30))
      .with_watchdog(std::chrono::seconds(15), std::chrono::seconds(45))
      .with_shared(shared)
      .with_ctrl_c(true)
      .with_interrupts(interrupts)
      .with_legacy_imported(true)
      .with_restore_applied(true)
      .with_runtime(executor)
      .with_north_executor(std::move(north))
      .with_poll_handler(southbound)
      .with_southbound_closer(southbound_closer(southbound))
      .with_control_port(std::move(control_port))
      .with_shutdown_deadline(shutdown_deadline)
      .with_stop_deadline_hook(bound_process_by_stop(shared, executor, data_dir / audit::kKeptRecordsFile, records_ahead));
  if (*queue) {
    builder.with_north_runtime((*queue)->deps)
        .with_offline_queue_flush(bootstrap::offline_queue_flush_hook((*queue)->queue));
  }

  auto ran = co_await bootstrap::run(std::move(builder));
  // Decided now: the shared state may be gone when a forced exit comes.
  if (ran) exit_at_deadline().decide(stop_exit_code(**ran));
  co_await stop_control_tasks(control_tasks);
  {
    // No reading fires a trigger once the scheduler stopped: the trigger writes still under way
    // finish by the deadline, and those that do not are ended, each recorded as far as it is known.
    const auto left = management_stop_limit(*shutdown_deadline, std::chrono::steady_clock::now());
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        left > kKeepRecordsRoom ? left - kKeepRecordsRoom : left / 2);
    const std::size_t ended = co_await trigger_writes->stop(limit);
    if (ended > 0) {
      BRENVO_LOG_WARN(ctrl::kStartupTarget)
          .field("writes", ended)
          .msg("bootstrap: data-trigger writes still under way at the stop's deadline were ended; each is recorded "
               "unconfirmed where its command was in flight");
    }
  }
  // Running requests finish within the shutdown deadline, which counts from the start of the
  // shutdown, not from here; a server still waiting for its start permit (the bootstrap failed)
  // must not outlive the run.
  if (ran && !server.is_finished()) {
    // The records the requests made still go to their file by the deadline.
    const auto left = management_stop_limit(*shutdown_deadline, std::chrono::steady_clock::now());
    co_await async::with_timeout(server.join(), left > kKeepRecordsRoom ? left - kKeepRecordsRoom : left / 2);
  }
  server.abort();
  co_await server.join();
  trimmer.abort();
  co_await trimmer.join();
  const std::size_t audit_lost = co_await keep_audit_records(
      *shared, data_dir, management_stop_limit(*shutdown_deadline, std::chrono::steady_clock::now()));
  records_ahead->abort();
  co_await records_ahead->join();
  if (!ran) {
    console(fmt::format("bootstrap 运行失败: {}", ran.error().to_string()));
    co_return 1;
  }
  co_return exit_code_after_run(**ran, audit_lost);
}

}  // namespace brenvo::bin
