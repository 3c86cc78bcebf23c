// Telemetry history throughput: sealing alone, batch writes through the writer thread (sealing,
// insert, commit), and range reads with decryption, in rows per second.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/telemetry_store/sealing.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"

namespace {

using namespace brenvo;
using namespace brenvo::telemetry_store;

constexpr std::int64_t kT0 = 1'700'000'000'000'000'000LL;

class BenchDir {
public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brenvo-tbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

std::shared_ptr<TelemetryStore> open_store(const BenchDir& dir) {
  TelemetryStoreConfig c;
  c.db_path = dir.path() / "telemetry.db";
  c.gateway_id = "gw-bench";
  c.key_material = std::string(64, 'a');
  auto s = TelemetryStore::open(c, clock::system_clock());
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

// A poll cycle's rows: `n` points of 10 devices, one timestamp.
std::vector<TelemetryRow> cycle(std::int64_t& seq, std::int64_t ts, int n) {
  std::vector<TelemetryRow> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    rows.push_back({++seq, "device-" + std::to_string(i % 10), "point-" + std::to_string(i), ts,
                    20.0 + i * 0.25, "GOOD"});
  }
  return rows;
}

void BM_SealValue(benchmark::State& state) {
  const auto keys = derive_keys(crypto::as_bytes(std::string(64, 'a')), "gw-bench");
  std::int64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    auto enc = seal_value(keys, "gw-bench", seq, "device-3", "point-17", kT0 + seq, 21.5);
    benchmark::DoNotOptimize(enc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealValue);

void BM_DecryptValue(benchmark::State& state) {
  const auto keys = derive_keys(crypto::as_bytes(std::string(64, 'a')), "gw-bench");
  const auto enc = seal_value(keys, "gw-bench", 7, "device-3", "point-17", kT0, 21.5);
  for (auto _ : state) {
    auto v = decrypt_value(keys, "gw-bench", 7, "device-3", "point-17", kT0, enc);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptValue);

// Rows per second written through the handle, batch size = points per poll cycle.
void BM_WriteBatch(benchmark::State& state) {
  BenchDir dir;
  auto store = open_store(dir);
  const int n = static_cast<int>(state.range(0));
  std::int64_t seq = 0;
  std::int64_t ts = kT0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = cycle(seq, ++ts, n);
    state.ResumeTiming();
    auto out = store->write_batch(rows);
    if (!out || out->inserted != static_cast<std::uint64_t>(n)) {
      state.SkipWithError("write_batch failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WriteBatch)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

// Rows per second read back and decrypted, one page of `n` rows of one device.
void BM_QueryRange(benchmark::State& state) {
  BenchDir dir;
  auto store = open_store(dir);
  const int n = static_cast<int>(state.range(0));
  std::int64_t seq = 0;
  for (int c = 0; c < n; ++c) {
    auto rows = cycle(seq, kT0 + c, 10);
    if (!store->write_batch(rows)) throw std::runtime_error("fill failed");
  }
  for (auto _ : state) {
    auto page = store->query_range("device-0", std::nullopt, kT0, kT0 + n, static_cast<std::uint64_t>(n), 0);
    if (!page || page->rows.size() != static_cast<std::size_t>(n)) {
      state.SkipWithError("query_range failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueryRange)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
