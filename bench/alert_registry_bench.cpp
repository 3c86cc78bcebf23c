// Alert registry: one data-plane cycle's upsert into a full registry (500 alerts, linear scans by
// id) with 1, 50 and 500 refreshed alerts, and the copy GET /api/alerts takes of it.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "daemon/alarm/registry.hpp"

namespace {

using brenvo::alarm::AlertRecord;
using brenvo::alarm::AlertRegistry;

AlertRecord alert(int i) {
  AlertRecord r;
  r.id = fmt::format("rule-{}|plc-{}|40{:03}", i % 7, i / 100, i % 100);
  r.rule_id = fmt::format("rule-{}", i % 7);
  r.device_id = fmt::format("plc-{}", i / 100);
  r.point_id = fmt::format("40{:03}", i % 100);
  r.level = "major";
  r.title = "Boiler temperature high";
  r.detail = "40001 > 240（实际 251.5）";
  r.source_type = "device";
  r.source_label = r.device_id;
  r.state = "open";
  r.first_seen_at = "1765670000000";
  r.last_seen_at = "1765670000000";
  return r;
}

void fill(AlertRegistry& reg) {
  std::vector<AlertRecord> all;
  for (int i = 0; i < static_cast<int>(AlertRegistry::kCapacity); ++i) all.push_back(alert(i));
  reg.upsert(std::move(all));
}

// The refreshed alerts are the newest ones: each scan runs to the end of the list.
void BM_UpsertCycle(benchmark::State& state) {
  AlertRegistry reg;
  fill(reg);
  const int n = static_cast<int>(state.range(0));
  std::vector<AlertRecord> cycle;
  for (int i = 0; i < n; ++i) cycle.push_back(alert(static_cast<int>(AlertRegistry::kCapacity) - 1 - i));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<AlertRecord> copy = cycle;
    state.ResumeTiming();
    reg.upsert(std::move(copy));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UpsertCycle)->Arg(1)->Arg(50)->Arg(500);

void BM_Snapshot(benchmark::State& state) {
  AlertRegistry reg;
  fill(reg);
  for (auto _ : state) benchmark::DoNotOptimize(reg.snapshot());
}
BENCHMARK(BM_Snapshot);

}  // namespace

BENCHMARK_MAIN();
