// The bootstrap sequence, the wait for a stop and the graceful shutdown.
#include "daemon/bootstrap/bootstrap.hpp"

#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/bootstrap/dataplane_wiring.hpp"
#include "daemon/bootstrap/log_target.hpp"
#include "daemon/bootstrap/ota_wiring.hpp"
#include "daemon/ota/store.hpp"
#include "daemon/bootstrap/poll_groups.hpp"
#include "daemon/bootstrap/restore.hpp"
#include "daemon/bootstrap/script_vars_follow.hpp"
#include "daemon/bootstrap/supervision.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/saturating.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/migrations/restore.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/north/runtime.hpp"
#include "daemon/scheduler/ota_poll.hpp"
#include "daemon/scheduler/scheduled_restart.hpp"
#include "daemon/southbound/secret_binding.hpp"
#include "daemon/telemetry_store/key_file.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace brenvo::bootstrap {

namespace {

// A grace period whose deadline would overflow the clock is taken as this far ahead.
constexpr auto kFarDeadline = std::chrono::seconds(946080000);

// The kept handles of the supervision tasks, aborted in this order at the end of the run.
struct RunTasks {
  async::TaskHandle watchdog;
  async::TaskHandle heartbeat;
  async::TaskHandle config_reload;
  async::TaskHandle outlets_follow;
  async::TaskHandle script_vars;
  async::TaskHandle scheduled_restart;  // joins with the update manager's issue
  async::TaskHandle update_poll;        // joins with the update manager's issue
  async::TaskHandle reconnect_sweep;
  // Not a task: kept so that the stop can tell the cycles it left out of the history last.
  std::shared_ptr<dataplane::Dataplane> plane;

  // Aborted in order, then awaited, so that none of them outlives the run's objects.
  asio::awaitable<void> abort_all() const {
    watchdog.abort();
    heartbeat.abort();
    config_reload.abort();
    outlets_follow.abort();
    script_vars.abort();
    scheduled_restart.abort();
    update_poll.abort();
    reconnect_sweep.abort();
    co_await watchdog.join();
    co_await heartbeat.join();
    co_await config_reload.join();
    co_await outlets_follow.join();
    co_await script_vars.join();
    co_await scheduled_restart.join();
    co_await update_poll.join();
    co_await reconnect_sweep.join();
  }
};

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> boot_decision(const OtaBootHook& hook) {
  if (!hook) {
    BRENVO_LOG_WARN(kTarget, "bootstrap: ota boot check not configured (no-op hook)");
    co_return;
  }
  const Result<OtaBootOutcome> outcome = co_await hook();
  if (!outcome) {
    BRENVO_LOG_ERROR(kTarget)
        .field("error", outcome.error())
        .msg("bootstrap: ota boot check failed; continuing without boot decision");
    co_return;
  }
  switch (outcome->kind) {
    case OtaBootOutcome::Kind::NoPending:
      BRENVO_LOG_INFO(kTarget, "bootstrap: ota boot check: no pending firmware (no-op)");
      break;
    case OtaBootOutcome::Kind::Promoted:
      BRENVO_LOG_INFO(kTarget)
          .field("version", outcome->version)
          .msg("bootstrap: ota boot commit: pending firmware promoted");
      break;
    case OtaBootOutcome::Kind::RolledBack:
      BRENVO_LOG_WARN(kTarget)
          .field("version", outcome->version)
          .msg("bootstrap: [WARN] ota boot ROLLBACK: pending firmware was not confirmed healthy "
               "within the grace period; pending slot cleared, previous version retained");
      break;
  }
}

void open_telemetry(DaemonShared& shared, const BootstrapBuilder& b,
                    const config::GatewayConfig& config) {
  const fs::path dir = b.data_dir ? *b.data_dir : config.gateway.data_dir;
  auto store = [&]() -> Result<std::shared_ptr<telemetry_store::TelemetryStore>> {
    auto key = telemetry_store::load_or_create_key(dir);
    if (!key) return std::unexpected(key.error());
    return telemetry_store::open_for_gateway(b.data_dir, config, *key);
  }();
  if (!store) {
    BRENVO_LOG_WARN(kTarget)
        .field("error", store.error())
        .msg("bootstrap: telemetry store not opened; history archive degraded (collection and "
             "northbound unaffected)");
    return;
  }
  const std::uint64_t max_bytes = (*store)->config().max_db_bytes;
  shared.set_telemetry_store(std::move(*store));
  BRENVO_LOG_INFO(kTarget)
      .field("retention_days", config.gateway.cache.retention_days)
      .field("max_bytes", max_bytes)
      .msg("bootstrap: telemetry history store opened (retention = gateway.cache.retention_days)");
}

void wire_acquisition(const std::shared_ptr<DaemonShared>& shared, std::shared_ptr<scheduler::DevicePollHandler> handler,
                      const std::vector<scheduler::PollGroup>& groups,
                      const asio::any_io_executor& runtime) {
  if (!handler) {
    BRENVO_LOG_WARN(kTarget, "bootstrap: no poll handler configured; scheduler not started (V1)");
    return;
  }
  // The data plane wraps the handler here once it exists, and the reconnect sweep starts over it.
  shared->set_poll_handler(handler);
  if (groups.empty()) {
    BRENVO_LOG_WARN(kTarget,
                    "bootstrap: poll handler wired but config has no device group yet; scheduler "
                    "starts on demand as soon as a device with points appears");
    return;
  }
  if (auto started = start_scheduler(runtime, std::move(handler), groups, heartbeat_hook(shared),
                                     shared->poll_liveness())) {
    shared->set_scheduler(std::move(*started));
  }
}

// Each backpressure event of an outlet as one JSON log line.
void north_backpressure_audit_sink(const std::vector<backpressure::BackpressureEvent>& events) {
  backpressure::log_events(kTarget, events);
}

north::NorthContext north_context(const std::optional<NorthRuntimeDeps>& deps, const fs::path& db_path,
                                  const config::GatewayConfig& config) {
  north::NorthContext ctx;
  ctx.audit_sink = north_backpressure_audit_sink;
  // Without outlets no queue was opened at start; the first outlet added later opens it.
  ctx.open_queue = north::offline_queue_opener(db_path, config);
  if (deps) {
    ctx.clock = deps->clock;
    ctx.queue = deps->queue;
    ctx.tick = deps->spill_tick;
  }
  return ctx;
}

// Installed even without outlets, so that an outlet added later starts without a restart.
asio::awaitable<std::shared_ptr<north::NorthRuntime>> wire_north(DaemonShared& shared, north::NorthContext ctx,
                                                                 const config::GatewayConfig& config,
                                                                 asio::any_io_executor runtime) {
  auto north_runtime = co_await north::NorthRuntime::build(std::move(runtime), config.gateway.gateway_id,
                                                           config.outlets, std::move(ctx), shared.subscribe_shutdown());
  shared.set_north_runtime(north_runtime);
  const auto joined = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& name : list) out += (out.empty() ? "" : ", ") + name;
    return out;
  };
  const std::vector<std::string> refused = north_runtime->refused_outlets();
  std::vector<std::string> running;
  for (auto& name : north_runtime->outlet_names()) {
    if (std::find(refused.begin(), refused.end(), name) == refused.end()) running.push_back(std::move(name));
  }
  BRENVO_LOG_INFO(kTarget)
      .field("outlets", joined(running))
      .field("queueing", joined(refused))
      .msg("bootstrap: north runtime started");
  const auto stats = north_runtime->stats();
  if (stats.skipped != 0) {
    BRENVO_LOG_ERROR(kTarget)
        .field("started", stats.started)
        .field("skipped", stats.skipped)
        .msg("bootstrap: [ERROR] some north outlets were rejected at startup (invalid broker / unsupported TLS); "
             "northbound is degraded there");
  }
  co_return north_runtime;
}

asio::awaitable<void> retire_north(std::shared_ptr<north::NorthRuntime> runtime) {
  // Step 2's flush writes what they hand over.
  const north::OutletApplyReport report = co_await runtime->retire_all();
  BRENVO_LOG_INFO(kTarget)
      .field("rescued", report.rescued)
      .field("lost", report.lost)
      .msg("bootstrap: north outlets retired into the offline queue");
}

asio::awaitable<void> stop_north(std::shared_ptr<north::NorthRuntime> runtime) {
  runtime->abort_all();
  co_await runtime->join_all();
  BRENVO_LOG_INFO(kTarget)
      .field("outlets", runtime->outlet_count())
      .msg("bootstrap: north runtime driver tasks aborted");
}

// The shutdown hooks of the runtime, built outside any coroutine (g++ 12 and lambda captures).
Hook north_retire_hook(std::shared_ptr<north::NorthRuntime> runtime) {
  return [runtime] { return retire_north(runtime); };
}
Hook north_stop_hook(std::shared_ptr<north::NorthRuntime> runtime) {
  return [runtime] { return stop_north(runtime); };
}

// Waits until the shutdown watch holds true (or is closed), testing it at once and after each
// change.
asio::awaitable<void> shutdown_true(async::WatchReceiver<bool>& rx) {
  for (;;) {
    if (rx.borrow_and_update()) co_return;
    const bool open = co_await rx.changed();
    if (!open) co_return;
  }
}

asio::awaitable<void> interrupted(const Interrupts* interrupts) {
  if (interrupts == nullptr) co_return;  // a listener that could not be installed completes at once
  co_await interrupts->wait();
}

asio::awaitable<void> wait_for_stop(DaemonShared& shared, bool handle_ctrl_c,
                                    const Interrupts* interrupts) {
  auto rx = shared.subscribe_shutdown();
  if (!handle_ctrl_c) {
    co_await shutdown_true(rx);
    co_return;
  }
  const auto first = co_await async::first_of(interrupted(interrupts), shutdown_true(rx));
  if (first == 0) {
    BRENVO_LOG_INFO(kTarget, "bootstrap: ctrl-c received");
    // Published so that the reload task, the watchdog and the outlets stop as well.
    shared.request_shutdown();
  }
}

// A flush attempt may wait out the queue writer's busy time-out (3 s): one starts only while this
// much is left before the stop's deadline, so that the step can still tell what was lost.
constexpr auto kFlushAttemptRoom = std::chrono::seconds(5);
constexpr auto kFlushRetryPause = std::chrono::milliseconds(500);
// Kept from the flush for the stop's account of what was lost and its last step: a flush still
// writing then (a disk whose syncs take longer than the deadline) is no longer waited for.
constexpr auto kStopAccountRoom = std::chrono::seconds(1);
// Kept from the last step for what the caller still stops after the steps.
constexpr auto kAfterStepsRoom = std::chrono::seconds(2);

async::Clock::duration time_left_until(std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  return until > now ? until - now : async::Clock::duration::zero();
}

// Flushes the offline queue's memory tier to disk, again and again while it fails (another
// writer of brenvo.db holding the lock a while), until the stop's deadline comes near. Returns the
// batches still only in memory, those of a write that had not finished by then included.
asio::awaitable<std::uint64_t> flush_until_written(const Hook& flush,
                                                   const std::shared_ptr<offline_queue::OfflineQueue>& queue,
                                                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto finished = co_await async::with_timeout(flush(), time_left_until(deadline - kStopAccountRoom));
    const std::uint64_t left = queue ? queue->memory_rows() : 0;
    if (!finished) co_return left;
    // The outlets' last numbers go with the flush: tried again while they are not stored either.
    const bool numbers_stored = !queue || queue->unstored_last_numbers().empty();
    if ((left == 0 && numbers_stored) || std::chrono::steady_clock::now() + kFlushAttemptRoom >= deadline) {
      co_return left;
    }
    co_await async::sleep_for(kFlushRetryPause);
  }
}

asio::awaitable<void> shutdown_steps(std::shared_ptr<DaemonShared> shared, Hook north_retire,
                                     Hook offline_queue_flush, Hook north_stopper, Hook southbound_closer,
                                     std::shared_ptr<offline_queue::OfflineQueue> queue,
                                     std::shared_ptr<north::NorthRuntime> north,
                                     std::chrono::steady_clock::time_point deadline) {
  if (auto running = shared->take_scheduler()) co_await scheduler::Scheduler::stop(std::move(*running));
  BRENVO_LOG_INFO(kTarget, "bootstrap: shutdown step 1/3 scheduler stopped");
  if (southbound_closer) co_await southbound_closer();
  co_await yield_once();

  // The outlets' retirement tries again as the flush does, leaving the flush its last attempt.
  if (north) north->stop_by(deadline - kFlushAttemptRoom);
  if (north_retire) co_await north_retire();
  // Batches the outlets held that the retirement could not hand over: lost like those the flush
  // cannot write.
  const std::uint64_t lost_retiring = north ? north->lost_at_stop() : 0;
  // An outlet added through the API after a start without outlets opened the queue itself: its
  // batches are written out the same way as those of a queue opened at start.
  if (!queue && north) queue = north->offline_queue();
  if (!offline_queue_flush && queue) offline_queue_flush = offline_queue_flush_hook(queue);
  std::uint64_t lost = 0;
  if (offline_queue_flush) {
    lost = co_await flush_until_written(offline_queue_flush, queue, deadline);
  } else {
    // No outlet ever ran: nothing can hold a batch.
    BRENVO_LOG_INFO(kTarget, "bootstrap: offline queue empty at shutdown (nothing to flush)");
  }
  if (north) north->warn_numbers_not_stored();
  const bool numbers_stored = !queue || queue->unstored_last_numbers().empty();
  lost = saturating_add(lost, lost_retiring);
  if (lost == 0 && numbers_stored) {
    BRENVO_LOG_INFO(kTarget, "bootstrap: shutdown step 2/3 offline queue flushed");
  } else if (lost == 0) {
    BRENVO_LOG_WARN(kTarget,
                    "bootstrap: [WARN] shutdown step 2/3 offline queue flushed; the outlets' last batch numbers not "
                    "stored by the stop's deadline (the next start skips to the end of their stored blocks)");
  } else if (lost == lost_retiring) {
    // The queue took everything it was given: the outlets lost these themselves, each told with its
    // cause (a number file refusing its syncs fails at once, far from any deadline).
    shared->record_lost_at_stop(lost);
    BRENVO_LOG_ERROR(kTarget)
        .field("lost", lost)
        .field("lost_retiring", lost_retiring)
        .msg("bootstrap: [ERROR] shutdown step 2/3 offline queue flushed; {} batches the outlets could not hand "
             "over to it are lost",
             lost);
  } else {
    shared->record_lost_at_stop(lost);
    BRENVO_LOG_ERROR(kTarget)
        .field("lost", lost)
        .field("lost_retiring", lost_retiring)
        .msg("bootstrap: [ERROR] shutdown step 2/3 offline queue not flushed by the stop's deadline; {} batches "
             "still only in memory are lost",
             lost);
  }
  shared->mark_stop_accounted();
  co_await yield_once();

  if (north_stopper) {
    // What comes after the steps (the audit records kept for brenvo.db, written to their file)
    // keeps its moment even when a change of the outlets still holds their tasks.
    const auto stopped = co_await async::with_timeout(north_stopper(), time_left_until(deadline - kAfterStepsRoom));
    if (!stopped) {
      BRENVO_LOG_WARN(kTarget, "bootstrap: [WARN] north runtime driver tasks not joined by the stop's deadline");
    }
  } else {
    BRENVO_LOG_WARN(kTarget, "bootstrap: north_stopper not configured (no-op hook)");
  }
  BRENVO_LOG_INFO(kTarget, "bootstrap: shutdown step 3/3 northbound stopped");
  co_await yield_once();
}

}  // namespace

fs::path resolve_data_dir(const BootstrapBuilder& builder) {
  if (builder.data_dir) return *builder.data_dir;
  return builder.config_path.parent_path();
}

namespace {

// A stop signal that came during start-up: the step named is not taken, nor any after it, and the
// shutdown stops what the steps before it started.
bool start_up_stopped(const Interrupts* interrupts, std::string_view next_step) {
  if (interrupts == nullptr || !interrupts->received()) return false;
  BRENVO_LOG_INFO(kTarget).field("step", next_step).msg("start-up: stop signal received; start-up abandoned");
  return true;
}

// The start-up steps; the north runtime once it runs. Fails only where run() may fail.
asio::awaitable<Result<std::shared_ptr<north::NorthRuntime>>> start_up(BootstrapBuilder& b, std::shared_ptr<DaemonShared> shared,
                                                                         asio::any_io_executor runtime,
                                                                         const Interrupts* interrupts, RunTasks& tasks) {
  shared->set_lifecycle(LifecycleState::starting);
  BRENVO_LOG_INFO(kTarget, "bootstrap: daemon starting");
  if (start_up_stopped(interrupts, "configuration")) co_return nullptr;

  const fs::path data_dir = resolve_data_dir(b);
  const fs::path db_path = data_dir / config_store::kDatabaseFileName;
  // A restore staged by the last run replaces the databases before anything opens them.
  if (!b.restore_applied) {
    if (auto swapped = apply_staged_restore(data_dir); !swapped) co_return std::unexpected(swapped.error());
  }
  auto loaded = config_store::open_and_load(db_path, southbound::bind_earlier_secrets);
  if (!loaded) co_return std::unexpected(loaded.error());
  // The import precedes every other store of brenvo.db, the audit log included.
  if (!b.legacy_imported) {
    if (auto imported = import_legacy_databases(data_dir, db_path); !imported) {
      co_return std::unexpected(imported.error());
    }
  }
  if (start_up_stopped(interrupts, "audit log")) co_return nullptr;

  mount_audit_log(*shared, b.config_path, b.data_dir, std::move(b.audit_log));

  auto handle = std::make_shared<config_store::ConfigHandle>(std::move(loaded->config));
  // Loaded and stored as it is: the first change writes only what it changes.
  loaded->store->adopt(handle->snapshot());
  shared->set_config_handle(handle);
  shared->set_config_path(b.config_path);
  shared->set_config_store(std::move(loaded->store));
  // The acquisition side starts from this stored configuration, read with its version before the
  // management server serves (nothing can commit between the two reads): the reload task takes it
  // as what is in force, and control writes accepted from here on wait for any change committed
  // after it to be applied.
  StartedConfig started{handle->config_version(), handle->snapshot()};
  shared->publish_config_version(started.version);
  shared->publish_applied_config_version(started.version);
  // Only now may the management server serve: a write accepted earlier would go to a store and a
  // handle that this start-up replaces.
  shared->bootstrap_ready().notify_one();
  if (start_up_stopped(interrupts, "update decision")) co_return nullptr;

  // The start-up's configuration, released once the start-up has used it: this frame lives as long
  // as the process, and the first reload would otherwise leave a second whole configuration alive.
  auto snapshot = started.config;
  // The boot marker, the update manager and its scheduled-restart and update-poll tasks are wired
  // here by the update module.
  const fs::path ota_dir = ota::boot_dir(
      b.data_dir ? std::optional<std::string>(b.data_dir->string()) : std::nullopt, b.config_path);
  const bool ota_previous_healthy = ota_mark_attempt(ota_dir);
  wire_ota_manager(*shared, snapshot->gateway.ota, ota_dir);
  if (!b.ota_boot_hook) {
    b.ota_boot_hook = make_ota_boot_commit_hook(shared->ota_manager(), ota_previous_healthy);
  }
  co_await boot_decision(b.ota_boot_hook);

  tasks.scheduled_restart = scheduler::spawn_scheduled_restart(runtime, shared);
  tasks.config_reload = async::spawn(
      runtime, config_reload_task(shared, handle, std::move(started), shared->subscribe_shutdown(), runtime),
      async::OnDrop::abort);
  tasks.script_vars = async::spawn(
      runtime, script_vars_follow_task(handle, script::process_vars_store(), shared->subscribe_shutdown()),
      async::OnDrop::abort);
  tasks.update_poll = scheduler::spawn_ota_poll(runtime, shared);
  if (start_up_stopped(interrupts, "history store")) co_return nullptr;

  open_telemetry(*shared, b, *snapshot);
  if (start_up_stopped(interrupts, "acquisition")) co_return nullptr;
  std::vector<scheduler::PollGroup> groups = build_poll_groups(*snapshot);
  // The data plane wraps the southbound handler; the scheduler polls through it; its data
  // triggers issue through the control plane.
  std::shared_ptr<dataplane::Dataplane> plane;
  if (b.poll_handler) {
    plane = build_dataplane(*shared, handle, std::move(b.poll_handler));
    tasks.plane = plane;
    if (b.control_port) plane->attach_control(std::move(b.control_port));
    wire_acquisition(shared, plane, groups, runtime);
    tasks.reconnect_sweep = async::spawn(runtime, reconnect_sweep_task(sweep_source(plane)), async::OnDrop::abort);
  } else {
    wire_acquisition(shared, nullptr, groups, runtime);
  }
  std::vector<scheduler::PollGroup>().swap(groups);  // the scheduler holds its own
  if (start_up_stopped(interrupts, "northbound")) co_return nullptr;
  auto north_runtime = co_await wire_north(*shared, north_context(b.north_deps, db_path, *snapshot), *snapshot,
                                           b.north_executor.value_or(runtime));
  if (plane) plane->attach(north_port(north_runtime));
  if (!b.north_retire) b.north_retire = north_retire_hook(north_runtime);
  if (!b.north_stopper) b.north_stopper = north_stop_hook(north_runtime);
  snapshot.reset();
  tasks.outlets_follow =
      async::spawn(runtime, outlets_follow_task(shared, handle, shared->subscribe_shutdown()), async::OnDrop::abort);

  if (b.north_starter) {
    co_await b.north_starter(shared);
  } else {
    BRENVO_LOG_WARN(kTarget, "bootstrap: north_starter hook not configured (optional extension point)");
  }
  if (start_up_stopped(interrupts, "running")) co_return north_runtime;

  // The files a restore replaced are kept until a start on the restored ones has got this far;
  // gone by the time the start reports running, as the swap is then complete.
  migrations::drop_replaced_files(data_dir);
  shared->set_lifecycle(LifecycleState::running);
  BRENVO_LOG_INFO(kTarget, "bootstrap: daemon running");
  ota_mark_healthy(ota_dir);

  tasks.watchdog = async::spawn(runtime,
                                watchdog_task(b.watchdog_tick, b.watchdog_stale_after, shared,
                                              shared->subscribe_shutdown(), b.watchdog_restart),
                                async::OnDrop::abort);
  // A poll is stuck once it outlives the stale threshold (every poll limit is shorter); the beat
  // comes three times per threshold, so a live gateway's heartbeat is never near stale.
  tasks.heartbeat = async::spawn(
      runtime,
      heartbeat_task(shared, std::max(b.watchdog_stale_after / 3, std::chrono::milliseconds(1)),
                     b.watchdog_stale_after, shared->subscribe_shutdown()),
      async::OnDrop::abort);
  co_return north_runtime;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<DaemonShared>>> run(BootstrapBuilder b) {
  auto shared = b.shared ? b.shared : DaemonShared::create();
  asio::any_io_executor runtime = co_await asio::this_coro::executor;
  if (b.runtime) runtime = *b.runtime;

  // Installed before anything else so that an interrupt during start-up is kept for the wait.
  std::shared_ptr<Interrupts> interrupts = std::move(b.interrupts);
  if (b.handle_ctrl_c && !interrupts) {
    auto installed = Interrupts::install(runtime);
    if (installed) {
      interrupts = std::move(*installed);
    } else {
      BRENVO_LOG_WARN(kTarget)
          .field("error", installed.error())
          .msg("bootstrap: [WARN] console interrupt listener not installed");
    }
  }

  RunTasks tasks;
  const Interrupts* stop_signals = b.handle_ctrl_c ? interrupts.get() : nullptr;
  auto started = co_await start_up(b, shared, runtime, stop_signals, tasks);
  if (!started) {
    co_await tasks.abort_all();
    co_return std::unexpected(started.error());
  }
  const std::shared_ptr<north::NorthRuntime> north_runtime = std::move(*started);

  co_await wait_for_stop(*shared, b.handle_ctrl_c, interrupts.get());

  shared->set_lifecycle(LifecycleState::stopping);
  BRENVO_LOG_INFO(kTarget, "bootstrap: graceful shutdown started");
  const auto grace = std::min<std::chrono::milliseconds>(b.shutdown_grace, kFarDeadline);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (b.shutdown_deadline) *b.shutdown_deadline = deadline;
  if (b.stop_deadline_hook) b.stop_deadline_hook(deadline);
  std::shared_ptr<offline_queue::OfflineQueue> stop_queue = b.north_deps ? b.north_deps->queue : nullptr;
  auto steps = shutdown_steps(shared, b.north_retire, b.offline_queue_flush, b.north_stopper, b.southbound_closer,
                              std::move(stop_queue), north_runtime, deadline);
  const auto finished = co_await async::with_timeout(std::move(steps), grace);
  if (finished) {
    shared->set_lifecycle(LifecycleState::stopped);
    BRENVO_LOG_INFO(kTarget, "bootstrap: graceful shutdown completed");
  } else {
    BRENVO_LOG_ERROR(kTarget)
        .field("grace_secs",
               static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(b.shutdown_grace).count()))
        .msg("bootstrap: graceful shutdown exceeded grace period; aborting remaining steps");
  }
  co_await tasks.abort_all();
  // Nothing feeds the history any more: its writer commits its last rows now, and the history
  // reads still waiting are answered that the store is closed rather than read first (each
  // holds the store, which would otherwise close only once the last of them was served).
  if (auto history = shared->telemetry_store()) history->close();
  if (tasks.plane) tasks.plane->warn_history_drops(true);
  BRENVO_LOG_INFO(kTarget, "bootstrap: daemon stopped");
  co_return shared;
}

}  // namespace brenvo::bootstrap
