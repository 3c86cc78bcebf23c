// Acquisition hot path: what the polling machinery itself costs per point. The load run starts
// acquisition the way the daemon does (poll groups from the configuration, the scheduler behind
// the start-up's closure adapter with the heartbeat hook and the poll liveness, the southbound
// handler over the device plans) on the daemon's io threads, with simulated points so that no
// device I/O is measured; a second load run polls Modbus TCP devices on the libmodbus server
// through the real driver and value codec, so that its figure is the CPU per point read over TCP.
//
//   acquisition_bench [--benchmark_filter=...]
//   BRENVO_BENCH_SECONDS   length of each load window (default 20)
//   BRENVO_BENCH_THREADS   io threads (default: as many as the daemon runs)
//   BRENVO_BENCH_LONG_IDS  1: point ids longer than the small-string buffer
//   BRENVO_BENCH_PEER_CPUS cores of the Modbus server (default: the bench's own, e.g. those of
//                          taskset -c 0,1). A server on cores that other work keeps busy answers
//                          late: 30 round trips per poll then outlast the poll's time limit, and
//                          the window's failures measure that load, not the gateway
//   BRENVO_BENCH_MARKS     1: print each window's CLOCK_MONOTONIC bounds to stderr, to cut a
//                          profile to the window (perf record -k CLOCK_MONOTONIC; perf report --time)
//
// Load runs report CPU-seconds per million points (user + system of the bench process over the
// window: the server's CPU is not counted), heap allocations per poll (every operator new in the
// window over the polls in it), RSS and the 1-minute load average of the machine, which the CPU
// figures must be read against. The window's failed polls are printed to stderr by error text.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/bootstrap/poll_groups.hpp"
#include "daemon/bootstrap/shared.hpp"
#include "daemon/codec/value.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/config/model.hpp"
#include "daemon/driver/modbus/driver.hpp"
#include "daemon/logging/capture.hpp"
#include "daemon/scheduler/runtime.hpp"
#include "daemon/scheduler/scheduler.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/plan.hpp"
#include "tests/peers/peer_process.hpp"
#include "bench/support/smoke.hpp"

// ---- allocation counter ---------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using brenvo::scheduler::PollGroup;
using brenvo::scheduler::SchedulerStats;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmRSS or VmHWM of this process in MiB.
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

std::string point_id(int p) {
  if (env_int("BRENVO_BENCH_LONG_IDS", 0) != 0) return "ns=2;s=Line1.Machine.Register" + std::to_string(40001 + p);
  return std::to_string(40001 + p);
}

// devices × points simulated points (random mode, two decimals) polled every interval_ms.
brenvo::config::GatewayConfig simulated_plant(int devices, int points, std::uint64_t interval_ms) {
  brenvo::config::GatewayConfig config;
  for (int d = 0; d < devices; ++d) {
    char id[16];
    std::snprintf(id, sizeof id, "dev-%03d", d);
    brenvo::config::DeviceConfig device;
    device.device_id = id;
    device.endpoint = "127.0.0.1:502";
    config.devices.push_back(device);
    for (int p = 0; p < points; ++p) {
      brenvo::config::PointConfig point;
      point.device_id = id;
      point.point_id = point_id(p);
      point.protocol = "modbus-tcp";
      point.address = point.point_id;
      point.frequency_ms = interval_ms;
      point.sim_enabled = true;
      point.sim_mode = "random";
      point.sim_min = 0;
      point.sim_max = 100;
      point.sim_dec = 2;
      config.points.push_back(std::move(point));
    }
  }
  return config;
}

std::uint64_t total(const brenvo::scheduler::Scheduler& s,
                    std::uint64_t (SchedulerStats::*counter)() const) {
  std::uint64_t sum = 0;
  for (const auto& name : s.group_names()) sum += (*s.group_stats(name).*counter)();
  return sum;
}

// Runs `body` to completion on the io_context from another thread and waits for it.
void run_on(asio::io_context& io, asio::awaitable<void> body) {
  std::atomic<bool> done{false};
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr) { done.store(true); });
  while (!done.load()) std::this_thread::sleep_for(1ms);
}

// devices × registers Modbus TCP points (holding registers 40001.., uint16) at `endpoint`.
brenvo::config::GatewayConfig modbus_plant(int devices, int registers, std::uint64_t interval_ms,
                                           const std::string& endpoint) {
  brenvo::config::GatewayConfig config;
  for (int d = 0; d < devices; ++d) {
    char id[16];
    std::snprintf(id, sizeof id, "plc-%03d", d);
    brenvo::config::DeviceConfig device;
    device.device_id = id;
    device.endpoint = endpoint;
    config.devices.push_back(device);
    for (int r = 0; r < registers; ++r) {
      brenvo::config::PointConfig point;
      point.device_id = id;
      point.point_id = std::to_string(40001 + r);
      point.protocol = "modbus-tcp";
      point.address = point.point_id;
      point.data_type = "uint16";
      point.frequency_ms = interval_ms;
      config.points.push_back(std::move(point));
    }
  }
  return config;
}

// The window's failed polls by error, the group's name blanked out so that one kind is one line.
void print_failure_kinds(const brenvo::logging::ScopedCapture& warnings) {
  std::map<std::string, std::uint64_t> kinds;
  for (const auto& record : warnings.records()) {
    auto error = record.text("error");
    if (!error) continue;
    if (auto group = record.text("group"); group && !group->empty()) {
      for (auto at = error->find(*group); at != std::string::npos; at = error->find(*group, at)) {
        error->replace(at, group->size(), "<group>");
      }
    }
    ++kinds[*error];
  }
  for (const auto& [text, count] : kinds) std::fprintf(stderr, "failed polls: %llu x %s\n",
                                                       static_cast<unsigned long long>(count), text.c_str());
}

// ---- load run -------------------------------------------------------------------------------

// Runs acquisition over `config` as the daemon does and reports the window's figures.
void load_run(benchmark::State& state, const brenvo::config::GatewayConfig& config,
              brenvo::southbound::SouthboundOptions options, int devices,
              std::uint64_t interval_ms) {
  const auto window = std::chrono::seconds(env_int("BRENVO_BENCH_SECONDS", brenvo::bench::sized(20, 1)));
  const int threads =
      env_int("BRENVO_BENCH_THREADS", static_cast<int>(brenvo::scheduler::io_thread_count()));

  // Warnings are kept rather than printed: the failed polls' errors are tallied after the window.
  brenvo::logging::ScopedCapture warnings("warn");
  auto handler = brenvo::southbound::SouthboundHandler::create(
      brenvo::southbound::build_device_plans(config), std::move(options));
  const auto groups = brenvo::bootstrap::build_poll_groups(config);
  auto shared = brenvo::bootstrap::DaemonShared::create();

  asio::io_context io(threads);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&io] { io.run(); });

  auto scheduler = brenvo::bootstrap::start_scheduler(io.get_executor(), handler, groups,
                                                      brenvo::bootstrap::heartbeat_hook(shared),
                                                      shared->poll_liveness());
  if (!scheduler) {
    state.SkipWithError("the scheduler did not start");
    return;
  }
  // Warm-up: every group has polled at least twice, so buffers, maps and connections are set up.
  const auto warm_until = Clock::now() + 30s;
  while (Clock::now() < warm_until &&
         total(*scheduler, &SchedulerStats::polls) < 2ULL * static_cast<std::uint64_t>(devices)) {
    std::this_thread::sleep_for(10ms);
  }

  double cpu = 0;
  double wall = 0;
  std::uint64_t polls = 0;
  std::uint64_t samples = 0;
  std::uint64_t allocations = 0;
  const std::uint64_t failures0 = total(*scheduler, &SchedulerStats::failures);
  for (auto _ : state) {
    const std::uint64_t polls0 = total(*scheduler, &SchedulerStats::polls);
    const std::uint64_t samples0 = total(*scheduler, &SchedulerStats::samples);
    const std::uint64_t alloc0 = g_allocations.load();
    const double cpu0 = cpu_seconds();
    warnings.clear();
    const auto wall0 = Clock::now();
    const double mark0 = monotonic_seconds();
    std::this_thread::sleep_for(window);
    if (env_int("BRENVO_BENCH_MARKS", 0) != 0) {
      std::fprintf(stderr, "window %.6f,%.6f\n", mark0, monotonic_seconds());
    }
    cpu = cpu_seconds() - cpu0;
    wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    allocations = g_allocations.load() - alloc0;
    polls = total(*scheduler, &SchedulerStats::polls) - polls0;
    samples = total(*scheduler, &SchedulerStats::samples) - samples0;
    state.SetIterationTime(wall);
  }
  const double rss = status_mib("VmRSS");
  const double load = load_average();
  const std::uint64_t failures = total(*scheduler, &SchedulerStats::failures) - failures0;
  print_failure_kinds(warnings);

  run_on(io, brenvo::scheduler::Scheduler::stop(std::move(*scheduler)));
  // The handler's drivers close their connections on the io_context: it goes while that still runs.
  handler.reset();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();

  const double due = static_cast<double>(devices) * wall * 1000.0 / static_cast<double>(interval_ms);
  state.counters["cpu_s_per_Mpt"] = samples ? cpu * 1e6 / static_cast<double>(samples) : 0;
  state.counters["us_per_poll"] = polls ? cpu * 1e6 / static_cast<double>(polls) : 0;
  state.counters["allocs_per_poll"] = polls ? static_cast<double>(allocations) / static_cast<double>(polls) : 0;
  state.counters["polls_pct_due"] = 100.0 * static_cast<double>(polls) / due;
  state.counters["cpu_pct_core"] = 100.0 * cpu / wall;
  state.counters["rss_MiB"] = rss;
  state.counters["load1"] = load;
  state.counters["threads"] = threads;
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_Acquisition(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const int points = static_cast<int>(state.range(1));
  const auto interval_ms = static_cast<std::uint64_t>(state.range(2));
  load_run(state, simulated_plant(devices, points, interval_ms), {}, devices, interval_ms);
}
BENCHMARK(BM_Acquisition)
    ->ArgNames({"devices", "points", "interval_ms"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      const std::int64_t devices = brenvo::bench::sized(500, 5);
      const std::int64_t points = brenvo::bench::sized(30, 3);
      b->Args({devices, points, 1000})->Args({devices, points, 100});
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Modbus TCP devices on the libmodbus server (two processes of its own), each polled through the
// real driver and the value codec: one request per register, as the driver reads one point per
// transaction.
void BM_AcquisitionModbus(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const int registers = static_cast<int>(state.range(1));
  const auto interval_ms = static_cast<std::uint64_t>(state.range(2));
  const char* cpus = std::getenv("BRENVO_BENCH_PEER_CPUS");
  std::vector<std::string> argv{BRENVO_LIBMODBUS_SERVER, "0", "2"};
  if (cpus != nullptr && *cpus != '\0') argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", cpus});
  brenvo::test::PeerProcess server(argv);
  auto drivers = std::make_shared<brenvo::southbound::DriverFactories>();
  drivers->add("modbus-tcp", brenvo::driver::modbus::driver_binding());
  brenvo::southbound::SouthboundOptions options{drivers, {}, brenvo::codec::decode_scaled};
  load_run(state,
           modbus_plant(devices, registers, interval_ms,
                        "127.0.0.1:" + std::to_string(server.port())),
           std::move(options), devices, interval_ms);
}
BENCHMARK(BM_AcquisitionModbus)
    ->ArgNames({"devices", "registers", "interval_ms"})
    ->Args({brenvo::bench::sized(500, 5), brenvo::bench::sized(30, 3), 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- one poll in isolation ------------------------------------------------------------------

struct OneDevice {
  explicit OneDevice(int points)
      : config(simulated_plant(1, points, 1000)),
        handler(brenvo::southbound::SouthboundHandler::create(
            brenvo::southbound::build_device_plans(config), {})),
        group(brenvo::bootstrap::build_poll_groups(config).at(0)) {}
  brenvo::config::GatewayConfig config;
  std::shared_ptr<brenvo::southbound::SouthboundHandler> handler;
  PollGroup group;
};

// The southbound handler's group poll alone, on one thread.
void BM_GroupPoll(benchmark::State& state) {
  OneDevice d(static_cast<int>(state.range(0)));
  asio::io_context io(1);
  std::uint64_t allocations = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const std::uint64_t alloc0 = g_allocations.load();
    for (auto _ : state) {
      auto r = co_await d.handler->poll_group(d.group.name, d.group.point_ids);
      benchmark::DoNotOptimize(r);
    }
    allocations = g_allocations.load() - alloc0;
  }, asio::detached);
  io.run();
  state.counters["allocs_per_poll"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GroupPoll)->Arg(30);

// One tick's work of a group task: the poll under its time limit, the duration metric and the
// statistics, on a task of its own as in the daemon.
void BM_PollGroupOnce(benchmark::State& state) {
  OneDevice d(static_cast<int>(state.range(0)));
  brenvo::logging::ScopedCapture quiet("warn");
  SchedulerStats stats;
  asio::io_context io(1);
  std::uint64_t allocations = 0;
  // A named lambda: the coroutine refers to its captures for as long as it runs.
  auto polls = [&]() -> asio::awaitable<void> {
    const std::uint64_t alloc0 = g_allocations.load();
    for (auto _ : state) {
      auto failed = co_await brenvo::scheduler::poll_group_once(*d.handler, d.group, stats);
      benchmark::DoNotOptimize(failed);
    }
    allocations = g_allocations.load() - alloc0;
  };
  auto task = brenvo::async::spawn(io.get_executor(), polls());
  io.run();
  state.counters["allocs_per_poll"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PollGroupOnce)->Arg(30);

}  // namespace

BENCHMARK_MAIN();
