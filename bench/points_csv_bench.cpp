// Points CSV import checks and export: time for a whole file of 100 to 10000 rows validated
// against a configuration already holding as many points, and for exporting that table. Also the
// check of one point's formula against a plant of 15,000 points, which a formula change runs.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "daemon/mgmt/devices/points_csv.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace {

using namespace brenvo;

// n devices' worth of existing points, and a file adding n new register points to them.
struct CsvCase {
  config::GatewayConfig config;
  mgmt::devices::PointsImportRequest request;
};

CsvCase csv_case(std::int64_t n) {
  CsvCase c;
  for (std::int64_t i = 0; i < n; ++i) {
    if (i % 50 == 0) {
      config::DeviceConfig d;
      d.device_id = fmt::format("plc-{}", i / 50);
      c.config.devices.push_back(d);
    }
    config::PointConfig p;
    p.device_id = fmt::format("plc-{}", i / 50);
    p.point_id = fmt::format("4{:04}", i % 50 + 1);
    p.protocol = "modbus-tcp";
    p.address = "10.0.0.5:502";
    c.config.points.push_back(p);
  }
  c.request.csv = std::string(mgmt::devices::kCsvHeader) + "\n";
  for (std::int64_t i = 0; i < n; ++i) {
    c.request.csv += fmt::format("plc-{},4{:04},modbus-tcp,10.0.0.{}:502,500,1\n", i / 50, i % 50 + 101, i % 50);
  }
  return c;
}

void BM_CsvValidate(benchmark::State& state) {
  const auto c = csv_case(state.range(0));
  for (auto _ : state) {
    auto errors = mgmt::devices::parse_points_csv(c.request, c.config);
    if (!errors.empty()) state.SkipWithError("the file should be valid");
    benchmark::DoNotOptimize(errors.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CsvValidate)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_CsvBuildRows(benchmark::State& state) {
  const auto c = csv_case(state.range(0));
  for (auto _ : state) {
    auto rows = mgmt::devices::build_csv_rows(c.request, c.config);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CsvBuildRows)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_CsvExport(benchmark::State& state) {
  const auto c = csv_case(state.range(0));
  for (auto _ : state) {
    auto text = mgmt::devices::export_points_csv(c.config, "");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CsvExport)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A plant of 15,000 points, 300 devices of 50, the second point of every tenth device a formula
// over the device's first: the check of one of those formulas, as a change of it runs it.
void BM_FormulaCheck(benchmark::State& state) {
  auto c = csv_case(15000);
  for (std::size_t i = 1; i < c.config.points.size(); i += 500) {
    c.config.points[i].formula = "[40001] * 2";
  }
  const config::PointConfig point = c.config.points[1];
  for (auto _ : state) {
    auto problem = mgmt::devices::formula_problem(c.config, point);
    if (problem) state.SkipWithError("the formula should be valid");
    benchmark::DoNotOptimize(problem);
  }
}
BENCHMARK(BM_FormulaCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
