// The bootstrap sequence end to end on a temporary data directory: the start-up order, the start
// permit, the legacy import, the shutdown steps under their deadline, Ctrl-C and the exit choice.
#include "daemon/bootstrap/bootstrap.hpp"
#include "daemon/dataplane/dataplane.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "daemon/audit/audit.hpp"
#include "daemon/bin/async_main.hpp"
#include "daemon/bin/cli.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/notify.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/config_store/store.hpp"
#include "support.hpp"
#include "tests/unit/common_async/io_threads.hpp"

namespace brenvo::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::field_text;
using testing::with_message;
namespace asio = boost::asio;

std::vector<std::string> bootstrap_lines(const logging::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == "daemon::bootstrap") out.push_back(r.message);
  }
  return out;
}

BootstrapBuilder builder_for(const std::filesystem::path& dir, std::shared_ptr<DaemonShared> shared) {
  BootstrapBuilder b;
  b.with_data_dir(dir).with_shared(std::move(shared)).with_ctrl_c(false);
  return b;
}

// Requests `stop` from another thread once the daemon runs.
std::thread stop_when_running(std::shared_ptr<DaemonShared> shared, std::function<void()> stop) {
  return std::thread([shared, stop] {
    if (eventually([&] { return shared->lifecycle() == LifecycleState::running; })) stop();
  });
}

TEST(Bootstrap, StartsOnAnEmptyDirectoryAndStopsInThreeSteps) {
  logging::ScopedCapture capture("info");
  ::unsetenv("BRENVO_AUDIT_SECRET");
  testing::TempDir dir;
  async::testing::IoThreads io(4);
  auto shared = DaemonShared::create();
  // Requested before start-up: the wait ends right after "daemon running".
  shared->request_shutdown();

  auto ran = io.run(run(builder_for(dir.path(), shared)));
  ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
  EXPECT_EQ(*ran, shared);
  const auto db = dir.path() / "brenvo.db";
  const std::vector<std::string> expected = {
      "bootstrap: daemon starting",
      fmt::format("bootstrap: audit logger mounted ({}; ikm=salt-only degraded)", db.string()),
      "bootstrap: [gateway.ota] not ready; OTA runtime not wired",
      "bootstrap: ota boot check not configured (no-op hook)",
      "bootstrap: telemetry history store opened (retention = gateway.cache.retention_days)",
      "bootstrap: no poll handler configured; scheduler not started (V1)",
      "bootstrap: north runtime started",
      "bootstrap: north_starter hook not configured (optional extension point)",
      "bootstrap: daemon running",
      "bootstrap: graceful shutdown started",
      "bootstrap: shutdown step 1/3 scheduler stopped",
      "bootstrap: north outlets retired into the offline queue",
      "bootstrap: offline queue empty at shutdown (nothing to flush)",
      "bootstrap: shutdown step 2/3 offline queue flushed",
      "bootstrap: north runtime driver tasks aborted",
      "bootstrap: shutdown step 3/3 northbound stopped",
      "bootstrap: graceful shutdown completed",
      "bootstrap: daemon stopped",
  };
  EXPECT_EQ(bootstrap_lines(capture), expected);
  EXPECT_EQ(shared->lifecycle(), LifecycleState::stopped);
  EXPECT_EQ(shared->subscribe_config_version().borrow(), 1U);
  EXPECT_EQ(shared->config_path(), std::filesystem::path("config.toml"));
  EXPECT_NE(shared->config_store(), nullptr);
  EXPECT_NE(shared->audit_log(), nullptr);
  EXPECT_NE(shared->telemetry_store(), nullptr);
  for (const char* f : {"brenvo.db", "telemetry.db", "telemetry.key"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / f)) << f;
  }
  EXPECT_EQ(bin::exit_code_after_run(*shared), 0);
}

TEST(Bootstrap, StartPermitComesOnlyOnceTheStoreAndTheHandleAreInstalled) {
  testing::TempDir dir;
  async::testing::IoThreads io(4);
  auto shared = DaemonShared::create();
  auto placeholder = shared->config_handle();
  std::atomic<int> seen{0};  // 1: permit given too early, 2: store and handle in place
  auto waiter = async::spawn(io.executor(), [](std::shared_ptr<DaemonShared> s,
                                               std::shared_ptr<config_store::ConfigHandle> old,
                                               std::atomic<int>& out) -> asio::awaitable<void> {
    co_await s->bootstrap_ready().notified();
    out = s->config_store() != nullptr && s->config_handle() != old ? 2 : 1;
  }(shared, placeholder, seen));
  shared->request_shutdown();
  ASSERT_TRUE(io.run(run(builder_for(dir.path(), shared))).has_value());
  io.run(waiter.join());
  EXPECT_EQ(seen, 2);
}

TEST(Bootstrap, LegacyAuditChainIsImportedBeforeTheAuditLogOpens) {
  ::unsetenv("BRENVO_AUDIT_SECRET");
  testing::TempDir dir;
  {
    auto legacy = audit::AuditLog::open(dir.path() / "audit.db", std::nullopt);
    ASSERT_TRUE(legacy.has_value());
    ASSERT_TRUE((*legacy)->append("admin", audit::AuditEventType::login, "ok", "first").has_value());
    ASSERT_TRUE((*legacy)->append("admin", audit::AuditEventType::config_change, "ok", "second").has_value());
  }
  logging::ScopedCapture capture("info");
  async::testing::IoThreads io(4);
  auto shared = DaemonShared::create();
  shared->request_shutdown();
  ASSERT_TRUE(io.run(run(builder_for(dir.path(), shared))).has_value());

  const auto migrated = with_message(capture, "bootstrap: legacy databases migrated to brenvo.db");
  ASSERT_EQ(migrated.size(), 1U);
  EXPECT_EQ(field_text(migrated[0], "tables"), "audit.db:audit_log, audit.db:audit_meta");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "audit.db.bak"));
  // The imported chain keeps its own salt, so it verifies and goes on growing.
  auto log = shared->audit_log();
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(log->append("admin", audit::AuditEventType::login, "ok", "third").has_value());
  const auto report = log->verify_chain();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->total, 3U);
}

TEST(Bootstrap, UnusableConfigurationDatabaseRefusesToStart) {
  logging::ScopedCapture capture("info");
  testing::TempDir dir;
  const auto file = dir.path() / "not-a-dir";
  std::ofstream(file) << "x";
  async::testing::IoThreads io(2);
  auto shared = DaemonShared::create();
  auto ran = io.run(run(builder_for(file, shared)));
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind(), ErrorKind::StorageError);
  EXPECT_EQ(shared->lifecycle(), LifecycleState::starting);
  EXPECT_FALSE(shared->bootstrap_ready().try_take());
  EXPECT_EQ(bootstrap_lines(capture), (std::vector<std::string>{"bootstrap: daemon starting"}));
}

TEST(Shutdown, DeadlineAbandonsAStuckStepAndRetiresOutletsBeforeTheFlush) {
  logging::ScopedCapture capture("info");
  testing::TempDir dir;
  async::testing::IoThreads io(4);
  auto shared = DaemonShared::create();
  auto never = std::make_shared<async::Notify>();
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard lock(order_mutex);
    order.emplace_back(what);
  };
  auto b = builder_for(dir.path(), shared);
  b.with_shutdown_grace(1500ms)
      .with_north_retire([&note]() -> asio::awaitable<void> {
        note("retire");
        co_return;
      })
      .with_offline_queue_flush([&note, never]() -> asio::awaitable<void> {
        note("flush");
        co_await never->notified();  // a flush that never ends
      });
  auto deadline = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  b.with_shutdown_deadline(deadline);
  shared->request_restart();
  const auto before = std::chrono::steady_clock::now();
  auto ran = io.run(run(std::move(b)));
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(ran.has_value());
  // The deadline counts from the start of the shutdown: the management server, stopped after the
  // run returned, gets only what is left of it, nothing once it passed.
  ASSERT_TRUE(deadline->has_value());
  EXPECT_GE(**deadline, before + 1500ms);
  EXPECT_EQ(bin::management_stop_limit(*deadline, **deadline + 1s), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(bin::management_stop_limit(*deadline, **deadline - 2s), std::chrono::steady_clock::duration(2s));
  EXPECT_EQ(bin::management_stop_limit(std::nullopt, after), std::chrono::steady_clock::duration::zero());

  // The flush that never ends is no longer waited for once the deadline comes near: the stop still
  // tells what it kept and lost, and takes its last step.
  EXPECT_EQ(order, (std::vector<std::string>{"retire", "flush"}));
  const auto lines = bootstrap_lines(capture);
  std::vector<std::string> steps;
  for (const std::string& line : lines) {
    if (line.find("graceful shutdown") != std::string::npos || line.find("shutdown step") != std::string::npos) {
      steps.push_back(line);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"bootstrap: graceful shutdown started",
                                             "bootstrap: shutdown step 1/3 scheduler stopped",
                                             "bootstrap: shutdown step 2/3 offline queue flushed",
                                             "bootstrap: shutdown step 3/3 northbound stopped",
                                             "bootstrap: graceful shutdown completed"}));
  EXPECT_EQ(lines.back(), "bootstrap: daemon stopped");
  EXPECT_EQ(shared->lifecycle(), LifecycleState::stopped);
  EXPECT_EQ(bin::exit_code_after_run(*shared), bin::kExitRestartRequested);
}

TEST(Shutdown, ConsoleInterruptsPublishTheShutdownRequest) {
  for (int sig : {SIGINT, SIGTERM}) {
    logging::ScopedCapture capture("info");
    testing::TempDir dir;
    async::testing::IoThreads io(4);
    auto shared = DaemonShared::create();
    auto b = builder_for(dir.path(), shared);
    b.with_ctrl_c(true);
    auto stopper = stop_when_running(shared, [sig] { ::raise(sig); });
    auto ran = io.run(run(std::move(b)));
    stopper.join();
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(with_message(capture, "bootstrap: ctrl-c received").size(), 1U) << sig;
    // Everything that watches the request (reload task, watchdog, outlets) stops as well.
    EXPECT_TRUE(shared->shutdown_requested()) << sig;
    EXPECT_FALSE(shared->restart_requested()) << sig;
    EXPECT_EQ(shared->lifecycle(), LifecycleState::stopped) << sig;
  }
}

// A stop signal right at "daemon running", many times over: the wait for it is a race on the
// daemon's plain multi-threaded executor, whose loser must always get its cancellation.
TEST(Bootstrap, AnInterruptRightAfterStartUpAlwaysStopsTheRun) {
  for (int round = 0; round < 25; ++round) {
    logging::ScopedCapture capture("info");
    testing::TempDir dir;
    async::testing::IoThreads io(4);
    auto shared = DaemonShared::create();
    auto b = builder_for(dir.path(), shared);
    b.with_ctrl_c(true);
    auto stopper = stop_when_running(shared, [] { ::raise(SIGINT); });
    auto ran = io.run(run(std::move(b)), 30s);
    stopper.join();
    ASSERT_TRUE(ran.has_value()) << "round " << round;
    ASSERT_EQ(shared->lifecycle(), LifecycleState::stopped) << "round " << round;
  }
}

// Devices polled less often than the watchdog's stale threshold: the heartbeat follows the
// scheduler's liveness, not the completed polls, so a healthy slow gateway raises no alarm.
TEST(Bootstrap, WatchdogStaysQuietOnAHealthySlowGateway) {
  logging::ScopedCapture capture("info");
  testing::TempDir dir;
  {
    auto loaded = config_store::open_and_load(dir.path() / "brenvo.db");
    ASSERT_TRUE(loaded.has_value());
    config::PointConfig p;
    p.device_id = "slow";
    p.point_id = "temp";
    p.frequency_ms = 5000;
    loaded->config.points = {p};
    ASSERT_TRUE(loaded->store->save_all(loaded->config).has_value());
  }
  async::testing::IoThreads io(4);
  auto shared = DaemonShared::create();
  auto handler = std::make_shared<testing::ScriptedHandler>();
  auto b = builder_for(dir.path(), shared);
  // The stale threshold stays well above a stall of the whole process on a loaded machine (which
  // delays the heartbeat as much as the watchdog's check), and well below the time between polls.
  // 600 ms was outlasted once by such a stall while unit and black-box suites ran side by side.
  b.with_poll_handler(handler).with_watchdog(20ms, 1200ms);
  auto stopper = stop_when_running(shared, [shared, handler] {
    // Two polls span four stale periods between them.
    eventually([&] { return handler->polled().size() >= 2; });
    shared->request_shutdown();
  });
  auto ran = io.run(run(std::move(b)));
  stopper.join();
  ASSERT_TRUE(ran.has_value());
  ASSERT_GE(handler->polled().size(), 2U);
  EXPECT_TRUE(with_message(capture, "watchdog: heartbeat stale; southbound pipeline may be stalled").empty());
}

TEST(Bootstrap, PollHandlerIsScheduledAndStoppedInStepOne) {
  logging::ScopedCapture capture("info");
  testing::TempDir dir;
  {
    auto loaded = config_store::open_and_load(dir.path() / "brenvo.db");
    ASSERT_TRUE(loaded.has_value());
    config::PointConfig p;
    p.device_id = "plc";
    p.point_id = "temp";
    p.frequency_ms = 20;
    loaded->config.points = {p};
    ASSERT_TRUE(loaded->store->save_all(loaded->config).has_value());
  }
  async::testing::IoThreads io(4);
  auto shared = DaemonShared::create();
  auto handler = std::make_shared<testing::ScriptedHandler>();
  auto b = builder_for(dir.path(), shared);
  b.with_poll_handler(handler);
  auto stopper = stop_when_running(shared, [shared, handler] {
    // The handler notes a poll while it runs; the cycle's heartbeat comes once the poll returns.
    eventually([&] { return !handler->polled().empty() && shared->last_heartbeat_ns() != 0; });
    shared->request_shutdown();
  });
  auto ran = io.run(run(std::move(b)));
  stopper.join();
  ASSERT_TRUE(ran.has_value());
  // The scheduler polls through the data plane, which wraps the handler.
  const auto plane = std::dynamic_pointer_cast<dataplane::Dataplane>(shared->poll_handler());
  ASSERT_NE(plane, nullptr);
  EXPECT_EQ(plane->inner(), handler);
  EXPECT_NE(shared->last_heartbeat_ns(), 0U);
  EXPECT_FALSE(handler->polled().empty());
  const auto started = with_message(capture, "bootstrap: scheduler started");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_EQ(field_text(started[0], "groups"), R"(["plc"])");
  EXPECT_FALSE(shared->read_scheduler([](const scheduler::Scheduler* s) { return s != nullptr; }));
}

}  // namespace
}  // namespace brenvo::bootstrap

namespace brenvo::bootstrap {
namespace {

// A blocking call that stays stuck until the test lets it go (a name server that never answers).
struct StuckCall {
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  std::function<int()> job() const {
    return [released = released] {
      while (!released->load()) std::this_thread::sleep_for(5ms);
      return 1;
    };
  }
};

asio::awaitable<std::optional<Result<int>>> wait_stuck(std::shared_ptr<Interrupts> interrupts, StuckCall call) {
  co_return co_await unless_interrupted(*interrupts,
                                        async::spawn_blocking(call.job(), async::JoinFailure::task(ErrorKind::NetworkError, "stuck")));
}

asio::awaitable<std::optional<int>> quick() { co_return 7; }

asio::awaitable<std::optional<std::optional<int>>> wait_quick(std::shared_ptr<Interrupts> interrupts) {
  co_return co_await unless_interrupted(*interrupts, quick());
}

// A stop signal ends a start-up step stuck in a blocking call at once (the call is left to its
// pool thread), also when it came before the step began; without one the step's result counts.
TEST(Interrupts, AStopSignalAbandonsAStuckStartUpStep) {
  for (const bool before : {false, true}) {
    async::testing::IoThreads io(2);
    auto interrupts = Interrupts::install(io.executor());
    ASSERT_TRUE(interrupts.has_value());
    EXPECT_EQ(io.run(wait_quick(*interrupts)), std::optional<std::optional<int>>(7));
    EXPECT_FALSE((*interrupts)->received());

    StuckCall call;
    if (before) ::raise(SIGTERM);
    std::thread signaller;
    if (!before) {
      signaller = std::thread([call] {
        // Once the step waits on its call.
        if (eventually([] { return async::blocking_calls_pending() > 0; })) ::raise(SIGINT);
      });
    }
    const auto outcome = io.run(wait_stuck(*interrupts, call), 20s);
    if (signaller.joinable()) signaller.join();
    EXPECT_FALSE(outcome.has_value()) << before;
    EXPECT_TRUE((*interrupts)->received()) << before;
    call.released->store(true);
    EXPECT_TRUE(eventually([] { return async::blocking_calls_pending() == 0; })) << before;
  }
}

// A hook that raises a stop signal and returns once the daemon has caught it.
asio::awaitable<void> raise_and_wait_caught(std::shared_ptr<Interrupts> interrupts) {
  ::raise(SIGTERM);
  while (!interrupts->received()) co_await async::sleep_for(1ms);
}

SharedHook stop_signal_hook(std::shared_ptr<Interrupts> interrupts) {
  return [interrupts](std::shared_ptr<DaemonShared>) { return raise_and_wait_caught(interrupts); };
}

// A stop signal during start-up: the steps not yet taken are skipped, whatever they would cost on
// a loaded machine, and the shutdown stops what the steps taken started; the exit is a graceful
// stop's. Caught before the first step, nothing is opened; caught as the start-up ends, the running
// northbound side is stopped as in any stop.
TEST(Interrupts, AStopSignalDuringStartUpSkipsTheStepsNotYetTaken) {
  for (const bool before_run : {true, false}) {
    logging::ScopedCapture capture("info");
    testing::TempDir dir;
    async::testing::IoThreads io(4);
    auto interrupts = Interrupts::install(io.executor());
    ASSERT_TRUE(interrupts.has_value());
    auto shared = DaemonShared::create();
    auto b = builder_for(dir.path(), shared);
    b.with_ctrl_c(true).with_interrupts(*interrupts);
    if (before_run) {
      ::raise(SIGTERM);
      ASSERT_TRUE(eventually([&] { return (*interrupts)->received(); }));
    } else {
      b.with_north_starter(stop_signal_hook(*interrupts));
    }
    auto ran = io.run(run(std::move(b)));
    ASSERT_TRUE(ran.has_value()) << ran.error().to_string();

    const auto abandoned = with_message(capture, "start-up: stop signal received; start-up abandoned");
    ASSERT_EQ(abandoned.size(), 1U) << before_run;
    EXPECT_EQ(field_text(abandoned[0], "step"), before_run ? "configuration" : "running");
    const auto lines = bootstrap_lines(capture);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "bootstrap: daemon running"), 0) << before_run;
    for (const char* line : {"bootstrap: ctrl-c received", "bootstrap: graceful shutdown completed",
                             "bootstrap: daemon stopped"}) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "bootstrap: north runtime driver tasks aborted"), before_run ? 0 : 1);
    EXPECT_EQ(shared->config_store() == nullptr, before_run);
    EXPECT_EQ(shared->lifecycle(), LifecycleState::stopped);
    EXPECT_EQ(bin::exit_code_after_run(*shared), 0);
  }
}

}  // namespace
}  // namespace brenvo::bootstrap
