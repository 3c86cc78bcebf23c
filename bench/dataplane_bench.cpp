// The data-plane cycle at plant scale: 500 devices × 30 simulated points polled through the real
// southbound handler and the data plane, with a JSON and a protobuf lane into a real mosquitto,
// without and with the telemetry history, and with lanes whose payloads are dropped (the cycle's own
// cost). Reports points per second (each sweep timed until the broker acknowledged every batch of
// it), where a sweep's time goes, CPU per point and RSS. Run it pinned (taskset -c 0,1; one core
// for the one-core figure, which the broker then shares). Beside it, the cost of one configuration
// change that touches a point: the data plane's rebuild of its point pipeline at that scale.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/common/async/watch.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/dataplane/dataplane.hpp"
#include "daemon/logging/capture.hpp"
#include "daemon/north/runtime.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/telemetry_store/key_file.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/temp_dir.hpp"
#include "bench/support/smoke.hpp"

namespace {

namespace asio = boost::asio;
using namespace brenvo;

const int kDevices = brenvo::bench::sized(500, 5);
const double kMinTime = brenvo::bench::sized(3.0, 0.001);
constexpr int kPoints = 30;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmRSS (now) or VmHWM (the peak so far; run one benchmark per process for its own peak).
double status_mib(const char* key = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtod(line.c_str() + n, nullptr) / 1024.0;
  }
  return 0;
}
double rss_mib() { return status_mib(); }

config::GatewayConfig plant(std::uint16_t broker_port, int lanes) {
  config::GatewayConfig c;
  c.gateway.gateway_id = "gw-bench";
  for (int d = 0; d < kDevices; ++d) {
    char id[16];
    std::snprintf(id, sizeof id, "dev-%03d", d);
    config::DeviceConfig device;
    device.device_id = id;
    device.name = std::string("Device ") + id;
    device.endpoint = "127.0.0.1:502";
    device.custom = std::map<std::string, std::string>{{"site", "hall-3"}, {"api_token", "secret"}};
    c.devices.push_back(device);
    for (int p = 0; p < kPoints; ++p) {
      config::PointConfig point;
      point.device_id = id;
      point.point_id = "p" + std::to_string(40001 + p);
      point.protocol = "modbus-tcp";
      point.address = point.point_id;
      point.unit = "degC";
      point.sim_enabled = true;
      point.sim_mode = "random";
      point.sim_min = 0;
      point.sim_max = 100;
      point.sim_dec = 2;
      c.points.push_back(std::move(point));
    }
  }
  const std::vector<std::pair<const char*, config::PayloadEncoding>> outlets{
      {"json", config::PayloadEncoding::Json}, {"protobuf", config::PayloadEncoding::Protobuf}};
  for (int i = 0; i < lanes; ++i) {
    const auto& [name, encoding] = outlets[static_cast<std::size_t>(i)];
    config::OutletConfig o;
    o.name = name;
    o.topic_prefix = std::string("bench/") + name;
    o.broker = "mqtt://127.0.0.1:" + std::to_string(broker_port);
    o.encoding = encoding;
    c.outlets.push_back(o);
  }
  return c;
}

class StoreHistory final : public dataplane::HistoryPort {
public:
  explicit StoreHistory(std::shared_ptr<telemetry_store::TelemetryStore> s) : store_(std::move(s)) {}
  Result<std::int64_t> max_seq() override { return store_->max_seq(); }
  void submit(std::vector<telemetry_store::TelemetryRow> rows, dataplane::HistoryDone done) override {
    store_->submit_batch(std::move(rows), std::move(done));
  }

private:
  std::shared_ptr<telemetry_store::TelemetryStore> store_;
};

class RuntimeNorth final : public dataplane::NorthPort {
public:
  explicit RuntimeNorth(std::shared_ptr<north::NorthRuntime> r) : runtime_(std::move(r)) {}
  std::vector<std::string> outlet_names() const override { return runtime_->outlet_names(); }
  Result<dataplane::SubmitOutcome> submit(std::string_view outlet, std::uint64_t seq, codec::Payload p) override {
    auto pushed = runtime_->submit(outlet, seq, std::move(p));
    if (!pushed) return std::unexpected(pushed.error());
    return dataplane::SubmitOutcome{};
  }

private:
  std::shared_ptr<north::NorthRuntime> runtime_;
};

// Outlets that take every payload and drop it: the cycle's own cost (encoding included) without
// the broker, the send tasks and their timing.
class DiscardNorth final : public dataplane::NorthPort {
public:
  explicit DiscardNorth(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> outlet_names() const override { return names_; }
  Result<dataplane::SubmitOutcome> submit(std::string_view, std::uint64_t, codec::Payload p) override {
    bytes_ += p.size();
    return dataplane::SubmitOutcome{};
  }
  std::uint64_t bytes() const { return bytes_; }

private:
  std::vector<std::string> names_;
  std::uint64_t bytes_ = 0;  // only the io thread submits
};

// One io thread (the daemon's runtime, scaled down), a broker, two outlets, the data plane over the
// simulated plant.
struct Rig {
  test::MosquittoBroker broker;
  test::TempDir dir{"brenvo-dp-bench"};
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  async::Watch<bool> shutdown{false};
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  std::shared_ptr<north::NorthRuntime> runtime;
  std::shared_ptr<dataplane::Dataplane> plane;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  double rss_before = 0;

  Rig(bool with_history, int lanes, bool discard = false) {
    thread = std::thread([this] { io.run(); });
    auto config = plant(broker.port(), lanes);
    offline_queue::OfflineQueueConfig qc;
    qc.db_path = dir.path() / "brenvo.db";
    qc.gateway_id = "gw-bench";
    queue = *offline_queue::OfflineQueue::open(qc);
    north::NorthContext ctx;
    ctx.queue = queue;
    runtime = asio::co_spawn(io, north::NorthRuntime::build(io.get_executor(), "gw-bench", config.outlets, ctx,
                                                            shutdown.subscribe()),
                             asio::use_future)
                  .get();
    rss_before = rss_mib();
    dataplane::DataplaneDeps deps;
    deps.inner = southbound::SouthboundHandler::create(southbound::build_device_plans(config));
    deps.config = std::make_shared<config_store::ConfigHandle>(config);
    if (with_history) {
      auto key = telemetry_store::load_or_create_key(dir.path());
      auto store = telemetry_store::open_for_gateway(dir.path(), config, *key);
      deps.history = std::make_shared<StoreHistory>(*store);
    }
    plane = dataplane::Dataplane::create(std::move(deps));
    if (discard) {
      plane->attach(std::make_shared<DiscardNorth>(runtime->outlet_names()));
    } else {
      plane->attach(std::make_shared<RuntimeNorth>(runtime));
    }
    for (const auto& d : config.devices) {
      std::vector<std::string> ids;
      for (const auto& p : config.points) {
        if (p.device_id == d.device_id) ids.push_back(p.point_id);
      }
      groups.emplace_back(d.device_id, std::move(ids));
    }
  }

  // One poll of every device, one after another. With `hand_over`, the io thread is handed to
  // whatever else is ready between two polls, as the scheduler's poll tasks do when each waits for
  // its next tick: the outlets' send tasks publish there, as they would in the daemon. Without it
  // the whole sweep runs before any publish, so most batches spill to the offline queue.
  static asio::awaitable<std::uint64_t> sweep(Rig* rig, bool hand_over) {
    std::uint64_t points = 0;
    for (const auto& [device, ids] : rig->groups) {
      auto polled = co_await rig->plane->poll_group(device, ids);
      if (polled) points += polled->size();
      if (hand_over) co_await asio::post(asio::use_awaitable);
    }
    co_return points;
  }

  // Every batch handed to the outlets is acknowledged by the broker: nothing waits in a send
  // queue, in flight or in the offline queue.
  bool drained() const {
    for (const auto& name : runtime->outlet_names()) {
      const auto counts = runtime->find_outlet(name)->queue_counts();
      if (counts.queued != 0 || counts.in_flight != 0) return false;
      auto left = queue->peek_after(name, 1);
      if (!left || !left->empty()) return false;
    }
    return true;
  }
  void wait_drained() const {
    while (!drained()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~Rig() {
    plane.reset();
    shutdown.send(true);
    asio::co_spawn(io, runtime->join_all(), asio::use_future).get();
    runtime.reset();
    guard.reset();
    io.stop();
    thread.join();
  }
};

// lanes: 0 none, 1 the JSON lane, 2 the JSON and the protobuf lane.
void BM_Cycle(benchmark::State& state, bool with_history, int lanes, bool hand_over = true, bool discard = false) {
  logging::ScopedCapture quiet("error");  // the per-cycle log lines are not what is measured
  Rig rig(with_history, lanes, discard);
  (void)asio::co_spawn(rig.io, Rig::sweep(&rig, hand_over), asio::use_future).get();  // warm-up
  std::uint64_t points = 0;
  double cpu = 0;
  rig.wait_drained();
  double sweep_s = 0;
  double drain_s = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    points += asio::co_spawn(rig.io, Rig::sweep(&rig, hand_over), asio::use_future).get();
    const auto t1 = std::chrono::steady_clock::now();
    // Sustained rates only: a sweep counts once the broker has every batch of it.
    rig.wait_drained();
    sweep_s += std::chrono::duration<double>(t1 - t0).count();
    drain_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    cpu += cpu_seconds() - c0;
  }
  // Where a sweep's time goes: polling, cycles and submits, then waiting for the broker's acks.
  state.counters["sweep_ms"] = sweep_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["drain_ms"] = drain_s * 1e3 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(points));
  state.counters["points_per_s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_point"] = cpu * 1e6 / static_cast<double>(points);
  state.counters["rss_MiB"] = rss_mib();
  state.counters["rss_dataplane_MiB"] = rss_mib() - rig.rss_before;
  state.counters["rss_peak_MiB"] = status_mib("VmHWM:");
  // Batches that went through the offline queue instead of straight to the broker.
  const auto stats = rig.runtime->stats();
  state.counters["spilled_pct"] =
      stats.admitted + stats.spilled == 0 ? 0.0 : 100.0 * static_cast<double>(stats.spilled) /
                                                      static_cast<double>(stats.admitted + stats.spilled);
}
BENCHMARK_CAPTURE(BM_Cycle, no_lanes, false, 0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMinTime);
BENCHMARK_CAPTURE(BM_Cycle, json, false, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMinTime);
BENCHMARK_CAPTURE(BM_Cycle, json_protobuf, false, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMinTime);
BENCHMARK_CAPTURE(BM_Cycle, json_protobuf_discarded, false, 2, true, true)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMinTime);
BENCHMARK_CAPTURE(BM_Cycle, json_protobuf_history, true, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMinTime);
BENCHMARK_CAPTURE(BM_Cycle, json_protobuf_back_to_back, false, 2, false)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMinTime);

// A poll handler that is never asked: the rebuild case feeds its cycles itself.
class NoPolls final : public scheduler::DevicePollHandler {
public:
  asio::awaitable<Result<std::vector<scheduler::Sample>>> poll_group(std::string_view,
                                                                     std::span<const std::string>) override {
    co_return std::vector<scheduler::Sample>{};
  }
};

// One configuration change that touches a point of the plant (its unit), with `formulas` derived
// points on a device of their own each reading two registers of two other devices: the data plane
// builds its point pipeline again at the next cycle and carries over what it knows. Timed: that
// cycle (one sample), whose cost is the rebuild; CPU per rebuild on the calling thread.
void BM_Rebuild(benchmark::State& state) {
  logging::ScopedCapture quiet("error");
  const auto formulas = static_cast<int>(state.range(0));
  config::GatewayConfig config = plant(1883, 0);
  for (int f = 0; f < formulas; ++f) {
    config::PointConfig point;
    point.device_id = "calc";
    point.point_id = "f" + std::to_string(f);
    point.protocol = "modbus-tcp";
    point.point_type = "derived";
    char formula[80];
    std::snprintf(formula, sizeof formula, "[dev-%03d/p%d] + [dev-%03d/p%d]", f % kDevices, 40001 + f % kPoints,
                  (f + 7) % kDevices, 40001 + (f + 3) % kPoints);
    point.formula = formula;
    config.points.push_back(std::move(point));
  }
  const std::size_t plant_points = static_cast<std::size_t>(kDevices) * kPoints;
  asio::io_context io{1};
  const auto run = [&io](asio::awaitable<void> work) {
    asio::co_spawn(io, std::move(work), asio::detached);
    io.restart();
    io.run();
  };
  dataplane::DataplaneDeps deps;
  deps.inner = std::make_shared<NoPolls>();
  deps.config = std::make_shared<config_store::ConfigHandle>(config);
  auto handle = deps.config;
  auto plane = dataplane::Dataplane::create(std::move(deps));
  // Every point has a value before the first change, as in a running plant.
  std::vector<scheduler::Sample> sweep;
  for (const auto& p : std::as_const(config).points) {
    if (p.point_type == "derived") continue;
    sweep.push_back(scheduler::Sample{std::nullopt, p.device_id + "/" + p.point_id, 1.0, 1});
  }
  run(plane->process_batch(sweep));
  const std::vector<scheduler::Sample> one{sweep.front()};
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    config::GatewayConfig next = *handle->snapshot();
    next.points[(n * 4099) % plant_points].unit = n % 2 == 0 ? "K" : "degC";
    ++n;
    handle->replace(std::move(next));
    state.ResumeTiming();
    run(plane->process_batch(one));
  }
  state.counters["points"] = static_cast<double>(plant_points) + formulas;
}
BENCHMARK(BM_Rebuild)->Apply([](benchmark::internal::Benchmark* b) { bench::args(b, {8, 300}, {8}); })
    ->Unit(benchmark::kMillisecond)->MinTime(kMinTime);

}  // namespace

BENCHMARK_MAIN();
