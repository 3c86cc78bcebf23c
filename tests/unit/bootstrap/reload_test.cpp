// The configuration-reload task and its passes, and the heartbeat watchdog.
#include "daemon/bootstrap/supervision.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/bootstrap/liveness.hpp"
#include "daemon/bootstrap/poll_groups.hpp"
#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/plan.hpp"
#include "support.hpp"
#include "tests/unit/common_async/io_threads.hpp"

namespace brenvo::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::field_text;
using testing::ScriptedHandler;
using testing::with_message;
using scheduler::PollGroup;

// Points polled only once an hour, so that every poll a test sees comes from a reload.
config::GatewayConfig three_devices() {
  config::GatewayConfig cfg;
  config::DeviceConfig off;
  off.device_id = "b";
  off.enabled = false;
  cfg.devices = {off};
  for (const char* d : {"a", "b", "c"}) {
    config::PointConfig p;
    p.device_id = d;
    p.point_id = "p1";
    p.frequency_ms = 3'600'000;
    cfg.points.push_back(p);
  }
  return cfg;
}

// The configuration with one more point on the device.
config::GatewayConfig with_point(config::GatewayConfig cfg, const std::string& device, const std::string& point) {
  config::PointConfig p;
  p.device_id = device;
  p.point_id = point;
  p.frequency_ms = 3'600'000;
  cfg.points.push_back(p);
  return cfg;
}

struct Fixture {
  async::testing::IoThreads io{4};
  std::shared_ptr<DaemonShared> shared = DaemonShared::create();
  std::shared_ptr<config_store::ConfigHandle> handle =
      std::make_shared<config_store::ConfigHandle>(three_devices());
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
  std::shared_ptr<const config::GatewayConfig> applied = handle->snapshot();

  void pass(std::uint64_t version) {
    applied = io.run(reload_pass(shared, handle, version, io.executor(), applied));
  }
  bool has_scheduler() {
    return shared->read_scheduler([](const scheduler::Scheduler* s) { return s != nullptr; });
  }
  std::shared_ptr<scheduler::SchedulerStats> stats(std::string_view group) {
    return shared->read_scheduler([&](const scheduler::Scheduler* s) { return s->group_stats(group); });
  }
  int polls_of(const std::string& group) {
    const auto all = handler->polled();
    return static_cast<int>(std::count(all.begin(), all.end(), group));
  }
};

TEST(ReloadPass, StartsRebuildsAndStopsTheSchedulerTouchingOnlyTheDevicesThatChanged) {
  logging::ScopedCapture capture("info");
  Fixture f;
  f.shared->set_poll_handler(f.handler);

  // No scheduler yet: one is started on demand; nothing is polled in that pass.
  f.pass(2);
  EXPECT_EQ(f.shared->config_handle(), f.handle);
  EXPECT_EQ(f.shared->subscribe_config_version().borrow(), 2U);
  EXPECT_EQ(f.handler->reloads, 1);
  const auto started = with_message(capture, "bootstrap: scheduler started on demand");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_EQ(field_text(started[0], "groups"), R"(["a", "b", "c"])");
  EXPECT_EQ(field_text(started[0], "version"), "2");
  EXPECT_TRUE(f.has_scheduler());

  // Running scheduler: a change to a polls a at once, with its new point; c is left alone.
  f.handle->replace(with_point(three_devices(), "a", "p2"));
  f.pass(3);
  const auto rebuilt = with_message(capture, "bootstrap: scheduler groups rebuilt after config reload");
  ASSERT_EQ(rebuilt.size(), 1U);
  EXPECT_EQ(field_text(rebuilt[0], "groups"), R"(["a", "b", "c"])");
  EXPECT_EQ(field_text(rebuilt[0], "changed"), R"(["a"])");
  ASSERT_TRUE(eventually([&] { return f.stats("a")->polls() == 1; }));
  EXPECT_EQ(f.stats("a")->samples(), 2U);
  EXPECT_EQ(f.polls_of("c"), 0);

  // A change elsewhere (a setting) touches no device: nothing is planned or rebuilt again.
  auto renamed = with_point(three_devices(), "a", "p2");
  renamed.gateway.gateway_id = "gw-renamed";
  f.handle->replace(renamed);
  const int reloads = f.handler->reloads;
  f.pass(4);
  EXPECT_EQ(f.shared->applied_config_version(), 4U);
  EXPECT_EQ(f.handler->reloads, reloads);
  EXPECT_EQ(with_message(capture, "bootstrap: scheduler groups rebuilt after config reload").size(), 1U);

  // A changed device that fails: its poll is counted and logged as any poll is, once.
  f.handler->mode = ScriptedHandler::Mode::fail;
  f.handle->replace(with_point(renamed, "a", "p3"));
  f.pass(5);
  const auto failed = [&] { return with_message(capture, "scheduler: group a poll failed: NetworkError: device a unreachable"); };
  ASSERT_TRUE(eventually([&] { return !failed().empty(); }));
  EXPECT_EQ(f.stats("a")->failures(), 1U);
  EXPECT_EQ(failed().size(), 1U);
  EXPECT_EQ(f.polls_of("c"), 0);

  // No group left: the scheduler is stopped; with none running, collection is left alone.
  f.handle->replace(config::GatewayConfig{});
  f.pass(6);
  EXPECT_EQ(with_message(capture, "bootstrap: scheduler stopped; no device group left in config").size(), 1U);
  EXPECT_FALSE(f.has_scheduler());
  f.pass(7);
  EXPECT_EQ(with_message(capture, "bootstrap: config has no device group; collection untouched").size(), 1U);
}

// A pass waits for no poll: a device whose poll is under way ends it as it began and takes the
// change at its next poll, which comes at once; the pass, and the next one, are long done by then.
TEST(ReloadPass, APassWaitsForNoPollAndAChangedDeviceMidPollTakesItAtItsNextPoll) {
  Fixture f;
  f.shared->set_poll_handler(f.handler);
  f.pass(2);  // starts the scheduler, whose tasks poll only an hour from now
  f.handler->hang("a");
  f.handle->replace(with_point(three_devices(), "a", "p2"));
  f.pass(3);
  ASSERT_TRUE(eventually([&] { return f.handler->in_flight == 1; }));
  // Two more changes of a while its poll hangs, one also of c: each pass ends at once.
  f.handle->replace(with_point(with_point(three_devices(), "a", "p2"), "a", "p3"));
  f.pass(4);
  f.handle->replace(with_point(with_point(with_point(three_devices(), "a", "p2"), "a", "p3"), "c", "p2"));
  f.pass(5);
  ASSERT_TRUE(eventually([&] { return f.stats("c")->polls() == 1; }));
  EXPECT_EQ(f.polls_of("a"), 1);
  f.handler->release("a");
  // The poll under way ends with its answer; the next comes at once with the latest points.
  ASSERT_TRUE(eventually([&] { return f.stats("a")->polls() == 2; }));
  EXPECT_EQ(f.stats("a")->failures(), 0U);
  EXPECT_EQ(f.stats("a")->samples(), 2U + 3U);
  EXPECT_EQ(f.polls_of("a"), 2);
}

// The southbound handler behind a handler that notes whether each reload named its devices.
class ScopeNoting final : public scheduler::DevicePollHandler {
public:
  explicit ScopeNoting(std::shared_ptr<southbound::SouthboundHandler> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<std::vector<scheduler::Sample>>> poll_group(
      std::string_view group, std::span<const std::string> point_ids) override {
    auto polled = co_await inner_->poll_group(group, point_ids);
    co_return polled;
  }
  boost::asio::awaitable<void> on_reload(const config::GatewayConfig& config, scheduler::ReloadScope scope) override {
    (scope.devices != nullptr ? scoped : whole)++;
    co_await inner_->on_reload(config, scope);
  }
  std::atomic<int> scoped{0};
  std::atomic<int> whole{0};

private:
  std::shared_ptr<southbound::SouthboundHandler> inner_;
};

config::PointConfig modbus_point(const std::string& device, const std::string& id) {
  config::PointConfig p;
  p.device_id = device;
  p.point_id = id;
  p.protocol = "modbus-tcp";
  p.address = id;
  p.frequency_ms = 3'600'000;
  return p;
}

config::DeviceConfig modbus_device(const std::string& id, const std::string& endpoint) {
  config::DeviceConfig d;
  d.device_id = id;
  d.endpoint = endpoint;
  return d;
}

// a and b at one endpoint; c without a record, reached where its first point names, its second
// point naming another endpoint; d with settings of its own.
config::GatewayConfig small_plant() {
  config::GatewayConfig cfg;
  cfg.devices = {modbus_device("a", "127.0.0.1:1502"), modbus_device("b", "127.0.0.1:1502"),
                 modbus_device("d", "127.0.0.1:1503")};
  cfg.devices[2].custom = std::map<std::string, std::string>{{"unit_id", "1"}};
  std::vector<config::PointConfig> points = {modbus_point("a", "40001"), modbus_point("a", "40002"),
                                             modbus_point("b", "40001"), modbus_point("b", "40003"),
                                             modbus_point("c", "40001"), modbus_point("c", "40002"),
                                             modbus_point("d", "40001"), modbus_point("d", "40010")};
  points[4].endpoint = "127.0.0.1:1510";
  points[5].endpoint = "127.0.0.1:1511";
  points[7].sim_enabled = true;
  points[7].sim_mode = "random";
  cfg.points = std::move(points);
  return cfg;
}

struct PlantChange {
  std::string name;
  std::function<void(config::GatewayConfig&)> apply;
};

std::vector<PlantChange> plant_changes() {
  const auto point_of = [](config::GatewayConfig& c, const std::string& device, const std::string& id) -> config::PointConfig& {
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      if (c.points[i].device_id == device && c.points[i].point_id == id) return c.points[i];
    }
    throw std::logic_error("no such point");
  };
  const auto record_of = [](config::GatewayConfig& c, const std::string& device) -> config::DeviceConfig& {
    for (auto& d : c.devices) {
      if (d.device_id == device) return d;
    }
    throw std::logic_error("no such device");
  };
  return {
      {"interval", [=](auto& c) { record_of(c, "a").poll_interval_ms = 5000; }},
      {"endpoint moved", [=](auto& c) { record_of(c, "a").endpoint = "127.0.0.1:1504"; }},
      {"point added", [](auto& c) { c.points.push_back(modbus_point("a", "40005")); }},
      {"point removed", [](auto& c) { c.points.erase(c.points.begin() + 3); }},
      {"point edited", [=](auto& c) { point_of(c, "a", "40002").data_type = "int32"; }},
      {"point's unit", [=](auto& c) { point_of(c, "a", "40001").unit = "bar"; }},
      {"point's interval", [=](auto& c) { point_of(c, "b", "40001").frequency_ms = 1'800'000; }},
      {"point moved to another device", [=](auto& c) { point_of(c, "b", "40003").device_id = "a"; }},
      {"device added",
       [](auto& c) {
         c.devices.push_back(modbus_device("e", "127.0.0.1:1505"));
         c.points.push_back(modbus_point("e", "40001"));
       }},
      {"device removed",
       [](auto& c) {
         c.devices.erase(c.devices.begin() + 2);
         c.points.erase_if([](const config::PointConfig& p) { return p.device_id == "d"; });
       }},
      {"device disabled", [=](auto& c) { record_of(c, "d").enabled = false; }},
      {"device's setting", [=](auto& c) { (*record_of(c, "d").custom)["unit_id"] = "3"; }},
      {"a third device at the shared endpoint", [=](auto& c) { record_of(c, "d").endpoint = "127.0.0.1:1502"; }},
      {"a point naming another endpoint", [=](auto& c) { point_of(c, "a", "40002").endpoint = "127.0.0.1:1599"; }},
      {"the point deciding the endpoint", [=](auto& c) { point_of(c, "c", "40001").endpoint = "127.0.0.1:1511"; }},
      {"a point named astray renamed", [=](auto& c) { point_of(c, "c", "40002").point_id = "40004"; }},
      {"two devices at once",
       [=](auto& c) {
         point_of(c, "a", "40001").data_type = "int16";
         record_of(c, "b").endpoint = "127.0.0.1:1506";
       }},
  };
}

// Planning again only what a change touched leaves the handler's plans and the scheduler's groups
// exactly as planning everything would, both ways of each change.
TEST(ReloadPass, PlansAndGroupsOfAFewTouchedDevicesAreThoseOfPlanningEverything) {
  logging::ScopedCapture capture("error");
  for (const PlantChange& change : plant_changes()) {
    SCOPED_TRACE(change.name);
    const config::GatewayConfig before = small_plant();
    config::GatewayConfig after = before;
    change.apply(after);

    async::testing::IoThreads io{2};
    auto shared = DaemonShared::create();
    auto handle = std::make_shared<config_store::ConfigHandle>(before);
    auto southbound = southbound::SouthboundHandler::create(southbound::build_device_plans(before));
    auto noting = std::make_shared<ScopeNoting>(southbound);
    shared->set_poll_handler(noting);
    std::shared_ptr<const config::GatewayConfig> applied = handle->snapshot();
    PlannedGroups planned{applied, build_poll_groups(*applied)};
    auto running = start_scheduler(io.executor(), noting, planned.groups);
    ASSERT_TRUE(running.has_value());
    shared->set_scheduler(std::move(*running));

    for (const config::GatewayConfig* target : {&std::as_const(after), &before}) {
      const std::uint64_t version = handle->replace(*target);
      applied = io.run(reload_pass(shared, handle, version, io.executor(), applied, &planned));

      const southbound::DevicePlans all = southbound::build_device_plans(*target);
      for (const char* id : {"a", "b", "c", "d", "e"}) {
        SCOPED_TRACE(id);
        const auto expected = all.find(id);
        EXPECT_EQ(southbound->plan(id),
                  expected == all.end() ? std::nullopt : std::optional<southbound::DevicePlan>(expected->second));
      }
      const std::vector<PollGroup> groups = build_poll_groups(*target);
      EXPECT_EQ(shared->read_scheduler([](const scheduler::Scheduler* s) { return s->groups(); }), groups);
      EXPECT_EQ(planned.groups, groups);
      // No reload there planned every device.
      EXPECT_EQ(noting->whole, 0);
    }
    auto taken = shared->take_scheduler();
    io.run(scheduler::Scheduler::stop(std::move(*taken)));
  }
}

TEST(ReloadPass, WithoutPollHandlerNothingIsStarted) {
  logging::ScopedCapture capture("info");
  Fixture f;
  f.pass(2);
  EXPECT_EQ(with_message(capture, "bootstrap: no poll handler wired; new device groups will not be collected").size(), 1U);
  EXPECT_FALSE(f.has_scheduler());
}

TEST(ReloadPass, StartsAndRebuildsNothingOnceTheDaemonWindsDown) {
  logging::ScopedCapture capture("info");
  Fixture f;
  f.shared->set_poll_handler(f.handler);
  f.shared->set_lifecycle(LifecycleState::stopping);
  f.pass(2);
  EXPECT_EQ(with_message(capture, "bootstrap: config reload propagated to DaemonShared").size(), 1U);
  EXPECT_FALSE(f.has_scheduler());
  EXPECT_TRUE(with_message(capture, "bootstrap: scheduler started on demand").empty());

  // A scheduler still in the slot is left for the shutdown: neither rebuilt, polled nor stopped.
  auto running = start_scheduler(f.io.executor(), f.handler, build_poll_groups(*f.handle->snapshot()));
  ASSERT_TRUE(running.has_value());
  f.shared->set_scheduler(std::move(*running));
  f.handle->replace(with_point(three_devices(), "a", "p2"));
  f.pass(3);
  EXPECT_TRUE(f.has_scheduler());
  EXPECT_TRUE(with_message(capture, "bootstrap: scheduler groups rebuilt after config reload").empty());
  EXPECT_TRUE(f.handler->polled().empty());
  // Nor can a scheduler started meanwhile land in the slot after shutdown emptied it.
  auto taken = f.shared->take_scheduler();
  ASSERT_TRUE(taken.has_value());
  auto late = start_scheduler(f.io.executor(), f.handler, build_poll_groups(*f.handle->snapshot()));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(f.shared->set_scheduler_unless_winding_down(std::move(*late)).has_value());
  EXPECT_FALSE(f.has_scheduler());
  f.io.run(scheduler::Scheduler::stop(std::move(*taken)));
}

TEST(ConfigReloadTask, EachCommitWakesAPassWithTheLatestVersionAndItEndsOnShutdown) {
  logging::ScopedCapture capture("info");
  Fixture f;
  // A device without a usable point id: the task reports it when it starts, after it has read the
  // version it compares with.
  auto with_invalid_group = three_devices();
  with_invalid_group.points.push_back(config::PointConfig{});
  with_invalid_group.points.back().device_id = "broken";
  f.handle->replace(with_invalid_group);
  const StartedConfig started{f.handle->config_version(), f.handle->snapshot()};
  auto task = async::spawn(f.io.executor(),
                           config_reload_task(f.shared, f.handle, started, f.shared->subscribe_shutdown(), f.io.executor()),
                           async::OnDrop::abort);
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "bootstrap: skip invalid group").empty(); }));
  ASSERT_TRUE(eventually([&] { return f.shared->applied_config_version() == 2U; }));
  // Nothing but the commit wakes the task: there is no periodic look.
  f.handle->replace(three_devices());
  const auto propagated = [&] { return with_message(capture, "bootstrap: config reload propagated to DaemonShared"); };
  ASSERT_TRUE(eventually([&] { return !propagated().empty(); }));
  EXPECT_EQ(field_text(propagated()[0], "version"), "3");
  ASSERT_TRUE(eventually([&] { return f.shared->applied_config_version() == 3U; }));
  // Commits in a burst end applied at the latest version, each pass with a newer one.
  f.handle->replace(three_devices());
  f.handle->replace(three_devices());
  ASSERT_TRUE(eventually([&] { return f.shared->applied_config_version() == 5U; }));
  const auto passes = propagated();
  EXPECT_EQ(field_text(passes.back(), "version"), "5");
  for (std::size_t i = 1; i < passes.size(); ++i) {
    EXPECT_LT(std::stoi(field_text(passes[i - 1], "version")), std::stoi(field_text(passes[i], "version")));
  }

  f.shared->request_shutdown();
  const auto exit = f.io.run(task.join());
  EXPECT_EQ(exit.end, async::TaskEnd::completed);
  EXPECT_EQ(propagated().size(), passes.size());
}

TEST(ConfigApplied, AWriteWaitsUntilEveryVersionCommittedBeforeItIsAppliedAndNoLongerThanItsBound) {
  Fixture f;
  f.shared->set_poll_handler(f.handler);
  // The start-up built the acquisition side from the stored version.
  f.shared->set_config_handle(f.handle);
  f.shared->publish_applied_config_version(f.handle->config_version());
  EXPECT_TRUE(f.io.run(f.shared->config_applied(10ms)));

  // A change committed before the reload task runs (the management server serves first): nothing
  // applies it yet, and a write gives up at its bound.
  f.handle->replace(with_point(three_devices(), "a", "p2"));
  EXPECT_FALSE(f.io.run(f.shared->config_applied(100ms)));

  // A write waiting meanwhile goes once the handler has the change; the task carries it in as it starts.
  std::atomic<int> reloads_when_released{-1};
  auto write = [&]() -> boost::asio::awaitable<void> {
    const bool in_force = co_await f.shared->config_applied(60s);
    reloads_when_released = in_force ? f.handler->reloads.load() : -2;
  };
  auto writer = async::spawn(f.io.executor(), write(), async::OnDrop::abort);
  const StartedConfig started{1, f.applied};
  auto task = async::spawn(f.io.executor(),
                           config_reload_task(f.shared, f.handle, started, f.shared->subscribe_shutdown(), f.io.executor()),
                           async::OnDrop::abort);
  EXPECT_EQ(f.io.run(writer.join()).end, async::TaskEnd::completed);
  EXPECT_EQ(reloads_when_released.load(), 1);
  EXPECT_EQ(f.shared->applied_config_version(), 2U);
  f.shared->request_shutdown();
  EXPECT_EQ(f.io.run(task.join()).end, async::TaskEnd::completed);
}

// A commit caught as the task starts, its configuration already in the handle and its version not
// yet raised, is a change from what the start-up planned: its device is planned again.
TEST(ConfigReloadTask, ACommitCaughtBetweenItsTwoStepsAsTheTaskStartsIsPlannedAgain) {
  Fixture f;
  f.shared->set_poll_handler(f.handler);
  const StartedConfig started{f.handle->config_version(), f.handle->snapshot()};
  auto running = start_scheduler(f.io.executor(), f.handler, build_poll_groups(*started.config));
  ASSERT_TRUE(running.has_value());
  f.shared->set_scheduler(std::move(*running));

  auto faster = three_devices();
  faster.points[0].frequency_ms = 1000;  // device a
  f.handle->replace_bookkeeping(faster);  // the commit's first step: the configuration swapped in
  auto task = async::spawn(f.io.executor(),
                           config_reload_task(f.shared, f.handle, started, f.shared->subscribe_shutdown(), f.io.executor()),
                           async::OnDrop::abort);
  // The task has started once it publishes the version it starts from.
  ASSERT_TRUE(eventually([&] { return f.shared->applied_config_version() == started.version; }));
  f.handle->replace(f.handle->snapshot());  // its second step: the version raised
  ASSERT_TRUE(eventually([&] { return f.shared->applied_config_version() == 2U; }));
  // The task ends between passes only: the pass of version 2 is over once it has.
  f.shared->request_shutdown();
  EXPECT_EQ(f.io.run(task.join()).end, async::TaskEnd::completed);

  const auto interval = f.shared->read_scheduler([](const scheduler::Scheduler* s) {
    const auto& groups = s->groups();
    const auto a = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.name == "a"; });
    return a == groups.end() ? 0ms : a->interval;
  });
  EXPECT_EQ(interval, 1000ms);
  auto taken = f.shared->take_scheduler();
  f.io.run(scheduler::Scheduler::stop(std::move(*taken)));
}

TEST(SelectTickOrShutdown, ReportsAShutdownChangeAndAClosedWatch) {
  async::testing::IoThreads io(2);
  async::Watch<bool> shutdown(false);
  auto rx = shutdown.subscribe();
  auto run = [&]() -> boost::asio::awaitable<std::vector<TickOrShutdown>> {
    async::Interval ticks(co_await boost::asio::this_coro::executor, 1h, async::FirstTick::immediate,
                          async::MissedTicks::delay);
    std::vector<TickOrShutdown> seen;
    seen.push_back(co_await select_tick_or_shutdown(ticks, rx));  // the immediate first tick
    shutdown.send(true);
    seen.push_back(co_await select_tick_or_shutdown(ticks, rx));
    shutdown = async::Watch<bool>(false);  // the last sender of the old channel goes away
    seen.push_back(co_await select_tick_or_shutdown(ticks, rx));
    co_return seen;
  };
  EXPECT_EQ(io.run(run()), (std::vector<TickOrShutdown>{TickOrShutdown::tick, TickOrShutdown::shutdown,
                                                        TickOrShutdown::shutdown}));
}

TEST(Watchdog, ReportsAStaleHeartbeatAndAttemptsOneRestartOnly) {
  logging::ScopedCapture capture("info");
  async::testing::IoThreads io(2);
  auto shared = DaemonShared::create();
  std::atomic<int> restarts{0};
  Hook restart = [&restarts]() -> boost::asio::awaitable<void> {
    ++restarts;
    co_return;
  };
  auto task = async::spawn(io.executor(),
                           watchdog_task(10ms, 45s, shared, shared->subscribe_shutdown(), restart),
                           async::OnDrop::abort);
  const auto stale = [&] { return with_message(capture, "watchdog: heartbeat stale; southbound pipeline may be stalled"); };
  // No heartbeat recorded yet: silent, however many ticks pass.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stale().empty());

  const auto now = static_cast<std::uint64_t>(clock::wall_ns());
  shared->record_southbound_heartbeat_at(now - std::chrono::nanoseconds(46s).count());
  const auto gave_up = [&] {
    return with_message(capture, "watchdog: restart already attempted once; giving up (V1 limitation)");
  };
  // A tick logs its stale line before its restart line: wait for both of the third tick.
  ASSERT_TRUE(eventually([&] { return stale().size() >= 3 && gave_up().size() >= 2; }));
  EXPECT_EQ(field_text(stale()[0], "stale_after_ms"), "45000");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(with_message(capture, "watchdog: attempting one restart via hook (V1: single attempt)").size(), 1U);

  // A fresh (or future) heartbeat stops the reports.
  shared->record_southbound_heartbeat_at(now + std::chrono::nanoseconds(1h).count());
  std::this_thread::sleep_for(50ms);
  const auto reported = stale().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stale().size(), reported);

  shared->request_shutdown();
  EXPECT_EQ(io.run(task.join()).end, async::TaskEnd::completed);
}

// The heartbeat beats while no poll is stuck (also with no poll at all: an empty scheduler is
// alive), stops while one poll outlives the threshold, and the watchdog then reports it.
TEST(Heartbeat, FollowsThePollsInFlight) {
  logging::ScopedCapture capture("info");
  async::testing::IoThreads io(2);
  auto shared = DaemonShared::create();
  auto beats = async::spawn(io.executor(), heartbeat_task(shared, 10ms, 150ms, shared->subscribe_shutdown()),
                            async::OnDrop::abort);
  auto watchdog = async::spawn(io.executor(),
                               watchdog_task(10ms, 150ms, shared, shared->subscribe_shutdown(), {}),
                               async::OnDrop::abort);
  const auto stale = [&] { return with_message(capture, "watchdog: heartbeat stale; southbound pipeline may be stalled"); };
  const auto moves = [&] {
    const auto before = shared->last_heartbeat_ns();
    return eventually([&] { return shared->last_heartbeat_ns() > before; });
  };
  EXPECT_TRUE(moves());
  {
    // A poll in flight for less than the threshold keeps nothing from beating.
    const auto polling = PollLiveness::begin(shared->poll_liveness());
    EXPECT_TRUE(moves());
    // Stuck beyond the threshold: the beats stop and the watchdog reports the stall.
    ASSERT_TRUE(eventually([&] { return !stale().empty(); }));
  }
  EXPECT_TRUE(moves());

  shared->request_shutdown();
  EXPECT_EQ(io.run(beats.join()).end, async::TaskEnd::completed);
  EXPECT_EQ(io.run(watchdog.join()).end, async::TaskEnd::completed);
}

TEST(ReconnectSweep, EvictsDevicesWithoutARecentSuccess) {
  const std::int64_t now = 1'000'000;
  EXPECT_TRUE(sweep_should_evict(std::nullopt, 1000, now));         // never succeeded
  EXPECT_FALSE(sweep_should_evict(now - 5000, 1000, now));          // threshold at least 5000 ms
  EXPECT_TRUE(sweep_should_evict(now - 5001, 1000, now));
  EXPECT_FALSE(sweep_should_evict(now - 30000, 10000, now));        // three shortest intervals
  EXPECT_TRUE(sweep_should_evict(now - 30001, 10000, now));
  EXPECT_TRUE(sweep_should_evict(now - 5001, std::nullopt, now));  // no point: 5000 ms
  EXPECT_FALSE(sweep_should_evict(now + 100000, 1000, now));        // clock set back
  EXPECT_FALSE(sweep_should_evict(0, std::numeric_limits<std::uint64_t>::max() / 2, now));  // overflow
}

}  // namespace
}  // namespace brenvo::bootstrap
