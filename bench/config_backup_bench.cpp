// The backup a write takes, made ahead after each change of a plant's configuration (500 devices x
// 30 points, 15,000 points): the export with the points' texts kept from the backup before, alone
// and written through the backup writer (flushed, renamed), for a change of one point, of one
// device, and a point added or deleted.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <utility>

#include "bench/support/smoke.hpp"
#include "daemon/config/export.hpp"
#include "daemon/mgmt/ops/backup_policy.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace brenvo;

config::GatewayConfig plant(int devices, int points_per_device) {
  config::GatewayConfig c;
  c.gateway.gateway_id = "gw-bench";
  std::vector<config::PointConfig> points;
  for (int d = 0; d < devices; ++d) {
    config::DeviceConfig device;
    device.device_id = fmt::format("dev{:03}", d);
    device.name = fmt::format("Press line {} station {}", d / 20, d % 20);
    device.protocol = "modbus-tcp";
    device.endpoint = fmt::format("10.0.{}.{}:502", d / 250, d % 250 + 1);
    device.poll_interval_ms = 1000;
    device.custom = std::map<std::string, std::string>{{"unit_id", "1"}, {"timeout_ms", "800"}};
    c.devices.push_back(device);
    for (int p = 0; p < points_per_device; ++p) {
      config::PointConfig point;
      point.device_id = device.device_id;
      point.point_id = fmt::format("{}", 40001 + p);
      point.protocol = "modbus-tcp";
      point.address = fmt::format("4x{:05}", 1 + 2 * p);
      point.name = fmt::format("Station {} register {}", d, p);
      point.data_type = "float32";
      point.byte_order = "ABCD";
      point.unit = "kPa";
      point.deadband = 0.5;
      points.push_back(point);
    }
  }
  c.points = std::move(points);
  return c;
}

// The n-th change of a kind: 0 one point's unit, 1 one device's poll interval, 2 a point added in
// the middle of the plant and, the next time, deleted again.
void change(config::GatewayConfig& c, int kind, std::int64_t n) {
  const std::size_t middle = c.points.size() / 2;
  switch (kind) {
    case 0:
      c.points[middle].unit = n % 2 == 0 ? "bar" : "kPa";
      break;
    case 1:
      c.devices[c.devices.size() / 2].poll_interval_ms = n % 2 == 0 ? 1001 : 1000;
      break;
    default:
      if (n % 2 == 0) {
        config::PointConfig added = std::as_const(c.points)[middle];
        added.point_id = "49999";
        c.points.insert(std::as_const(c.points).begin() + static_cast<std::ptrdiff_t>(middle), added);
      } else {
        c.points.erase(std::as_const(c.points).begin() + static_cast<std::ptrdiff_t>(middle));
      }
  }
}

const char* kind_name(int kind) {
  return kind == 0 ? "one point changed" : kind == 1 ? "one device changed" : "a point added or deleted";
}

// The plant one change after another of one kind, each exported as the backup made ahead does,
// from the kept points text of the export before it.
struct ChangingPlant {
  explicit ChangingPlant(benchmark::State& state)
      : kind(static_cast<int>(state.range(0))), c(plant(bench::sized(500, 4), bench::sized(30, 3))) {
    if (!config::export_backup_pieces(c, kept)) state.SkipWithError("the export failed");
    state.SetLabel(kind_name(kind));
  }
  // The next change's export; none (the state told why) when it failed.
  auto next(benchmark::State& state) {
    change(c, kind, n++);
    auto pieces = config::export_backup_pieces(c, kept);
    if (!pieces) state.SkipWithError("the export failed");
    return pieces;
  }

  int kind;
  config::GatewayConfig c;
  config::BackupPointsText kept;
  std::int64_t n = 0;
};

void BM_BackupExport(benchmark::State& state) {
  ChangingPlant changing(state);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto pieces = changing.next(state);
    if (!pieces) break;
    bytes = pieces->size();
    benchmark::DoNotOptimize(pieces->around.data());
  }
  state.counters["points"] = static_cast<double>(changing.c.points.size());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BackupExport)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Export and file, as the backup made ahead writes it: the flush makes the time on the clock the
// disk's, so the figure is the CPU time.
void BM_BackupWrite(benchmark::State& state) {
  test::TempDir dir{"brenvo-bench"};
  const std::filesystem::path config_path = dir / "gw.toml";
  ChangingPlant changing(state);
  for (auto _ : state) {
    auto pieces = changing.next(state);
    if (!pieces) break;
    auto written = mgmt::ops::write_backup_text(config_path, *pieces);
    if (!written) {
      state.SkipWithError(written.error().c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(written->path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BackupWrite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(bench::sized(200, 2));

}  // namespace

BENCHMARK_MAIN();
