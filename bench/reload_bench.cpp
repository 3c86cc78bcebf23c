// What one configuration change costs the acquisition side once it is committed, on a plant of
// 500 Modbus devices x 30 points: the reload pass as the daemon runs it (the southbound handler
// takes the change, the groups are planned again, the running scheduler takes them), and the
// handler's and the scheduler's steps alone. Each iteration applies one change and the next one
// takes it back, so every iteration changes the same device the same way.
//
//   reload_bench [--benchmark_filter=...]
//
// Each step runs on the calling thread: its CPU time is the step's own (the group tasks run on two
// io threads beside it, idle but for the changed device's poll). Read the figures against the load
// average, which every run prints.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/support/smoke.hpp"
#include "daemon/bootstrap/poll_groups.hpp"
#include "daemon/bootstrap/shared.hpp"
#include "daemon/bootstrap/supervision.hpp"
#include "daemon/config/model.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/logging/capture.hpp"
#include "daemon/scheduler/scheduler.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/plan.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using brenvo::config::GatewayConfig;
using brenvo::scheduler::PollGroup;
using brenvo::scheduler::Scheduler;

int devices() { return brenvo::bench::sized(500, 6); }
int points() { return brenvo::bench::sized(30, 3); }

// Modbus holding registers polled once an hour, so that the only polls a run sees are those a
// change asks for.
GatewayConfig modbus_plant() {
  GatewayConfig config;
  std::vector<brenvo::config::PointConfig> all;
  for (int d = 0; d < devices(); ++d) {
    char id[16];
    std::snprintf(id, sizeof id, "plc-%03d", d);
    brenvo::config::DeviceConfig device;
    device.device_id = id;
    device.endpoint = "127.0.0.1:1";
    config.devices.push_back(device);
    for (int r = 0; r < points(); ++r) {
      brenvo::config::PointConfig point;
      point.device_id = id;
      point.point_id = std::to_string(40001 + r);
      point.protocol = "modbus-tcp";
      point.address = point.point_id;
      point.data_type = "uint16";
      point.unit = "bar";
      point.frequency_ms = 3'600'000;
      all.push_back(std::move(point));
    }
  }
  config.points = std::move(all);
  return config;
}

enum Change : int { kInterval, kUnit, kDataType, kPointAdded, kChanges };
const char* const kChangeNames[] = {"interval", "unit", "data_type", "point_added"};

// The plant with one change to the device in its middle; the points it leaves alone stay shared
// with the plant's, as a commit leaves them.
GatewayConfig changed(const GatewayConfig& plant, Change change) {
  GatewayConfig next = plant;
  const std::size_t device = plant.devices.size() / 2;
  const std::size_t first_point = device * static_cast<std::size_t>(points());
  switch (change) {
    case kInterval: next.devices[device].poll_interval_ms = 3'000'000; break;
    case kUnit: next.points[first_point].unit = "kPa"; break;
    case kDataType: next.points[first_point].data_type = "int16"; break;
    case kPointAdded: {
      brenvo::config::PointConfig point = plant.points[first_point];
      point.point_id = "49999";
      point.address = point.point_id;
      next.points.insert(next.points.begin() + static_cast<std::ptrdiff_t>(first_point + 1), point);
      break;
    }
    default: break;
  }
  return next;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Runs `body` to its end on the calling thread, so that the step's CPU time is that thread's; what
// it starts on the io threads runs there.
template <class T>
T run_here(asio::awaitable<T> body) {
  asio::io_context here(1);
  std::optional<T> out;
  asio::co_spawn(here, std::move(body), [&](std::exception_ptr, T value) { out = std::move(value); });
  here.run();
  return std::move(*out);
}

void run_here(asio::awaitable<void> body) {
  asio::io_context here(1);
  asio::co_spawn(here, std::move(body), asio::detached);
  here.run();
}

// Two io threads, as the daemon on a 2-core gateway.
struct Io {
  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  Io() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Io() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// The whole pass after each commit, against a running scheduler and the southbound handler.
void BM_ReloadPass(benchmark::State& state) {
  brenvo::logging::ScopedCapture quiet("error");
  const auto change = static_cast<Change>(state.range(0));
  state.SetLabel(kChangeNames[change]);
  Io io;
  auto plant = std::make_shared<const GatewayConfig>(modbus_plant());
  auto other = std::make_shared<const GatewayConfig>(changed(*plant, change));
  auto shared = brenvo::bootstrap::DaemonShared::create();
  auto handle = std::make_shared<brenvo::config_store::ConfigHandle>(*plant);
  auto handler = brenvo::southbound::SouthboundHandler::create(brenvo::southbound::build_device_plans(*plant));
  shared->set_poll_handler(handler);
  std::shared_ptr<const GatewayConfig> applied = handle->snapshot();
  brenvo::bootstrap::PlannedGroups planned{applied, brenvo::bootstrap::build_poll_groups(*applied)};
  auto started = brenvo::bootstrap::start_scheduler(io.io.get_executor(), handler, planned.groups);
  if (!started) {
    state.SkipWithError("scheduler did not start");
    return;
  }
  shared->set_scheduler(std::move(*started));
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    flip = !flip;
    const std::uint64_t version = handle->replace(flip ? other : plant);
    state.ResumeTiming();
    applied = run_here(
        brenvo::bootstrap::reload_pass(shared, handle, version, io.io.get_executor(), applied, &planned));
  }
  auto taken = shared->take_scheduler();
  if (taken) run_here(Scheduler::stop(std::move(*taken)));
  state.counters["load"] = load_average();
}
BENCHMARK(BM_ReloadPass)->DenseRange(0, kChanges - 1)->Unit(benchmark::kMicrosecond);

// The southbound handler's part alone: every device planned from the whole configuration.
void BM_HandlerReloadAll(benchmark::State& state) {
  brenvo::logging::ScopedCapture quiet("error");
  const GatewayConfig plant = modbus_plant();
  const GatewayConfig other = changed(plant, kDataType);
  auto handler = brenvo::southbound::SouthboundHandler::create(brenvo::southbound::build_device_plans(plant));
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const GatewayConfig& next = flip ? other : plant;
    run_here(handler->on_reload(next));
  }
  state.counters["load"] = load_average();
}
BENCHMARK(BM_HandlerReloadAll)->Unit(benchmark::kMicrosecond);

// The same with the device the change touched named, as the reload pass names it.
void BM_HandlerReloadScoped(benchmark::State& state) {
  brenvo::logging::ScopedCapture quiet("error");
  const GatewayConfig plant = modbus_plant();
  const GatewayConfig other = changed(plant, kDataType);
  const std::set<std::string, std::less<>> touched{plant.devices[plant.devices.size() / 2].device_id};
  auto handler = brenvo::southbound::SouthboundHandler::create(brenvo::southbound::build_device_plans(plant));
  const brenvo::scheduler::ReloadScope scope{&touched};
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const GatewayConfig& next = flip ? other : plant;
    run_here(handler->on_reload(next, scope));
  }
  state.counters["load"] = load_average();
}
BENCHMARK(BM_HandlerReloadScoped)->Unit(benchmark::kMicrosecond);

// The running scheduler taking the plant's groups with one group's interval changed, as the reload
// pass hands them over.
void BM_RebuildGroups(benchmark::State& state) {
  brenvo::logging::ScopedCapture quiet("error");
  Io io;
  const GatewayConfig plant = modbus_plant();
  const std::vector<PollGroup> groups = brenvo::bootstrap::build_poll_groups(plant);
  std::vector<PollGroup> other = groups;
  other[other.size() / 2].interval = 3'000'000ms;
  auto handler = brenvo::southbound::SouthboundHandler::create(brenvo::southbound::build_device_plans(plant));
  auto started = Scheduler::start(io.io.get_executor(), handler, groups);
  if (!started) {
    state.SkipWithError("scheduler did not start");
    return;
  }
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto rebuilt = started->rebuild_groups(flip ? other : groups, {});
    benchmark::DoNotOptimize(rebuilt);
  }
  run_here(Scheduler::stop(std::move(*started)));
  state.counters["load"] = load_average();
}
BENCHMARK(BM_RebuildGroups)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
