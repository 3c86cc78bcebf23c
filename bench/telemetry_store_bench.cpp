// Telemetry history throughput: sealing alone, batch writes through the writer thread (sealing,
// insert, commit), sustained writes into a store that already holds 10 M rows, writes at full
// rate into a store at its size cap (the file's size against the cap), writes while readers page
// through a long history back to back (the write-ahead log's size), and range reads with
// decryption, in rows per second.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/telemetry_store/sealing.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "daemon/telemetry_store/writer.hpp"
#include "bench/support/smoke.hpp"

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

// Sealing as the writer does it: one Sealer, its keys prepared once.
void BM_SealValue(benchmark::State& state) {
  const auto keys = derive_keys(crypto::as_bytes(std::string(64, 'a')), "gw-bench");
  Sealer sealer(keys, "gw-bench");
  std::int64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    auto enc = sealer.seal(seq, "device-3", "point-17", kT0 + seq, 21.5);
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

// CPU seconds of the whole process (every thread: the writer's and the caller's), user and
// system: the cost of a row whatever else the machine runs.
double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The process's peak resident memory in MiB (VmHWM), 0 when it cannot be read.
double peak_rss_mib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib / 1024;
}

// Rows per second written through the handle, batch size = points per poll cycle.
void BM_WriteBatch(benchmark::State& state) {
  BenchDir dir;
  auto store = open_store(dir);
  const int n = static_cast<int>(state.range(0));
  std::int64_t seq = 0;
  std::int64_t ts = kT0;
  double cpu_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = cycle(seq, ++ts, n);
    state.ResumeTiming();
    const double cpu0 = process_cpu_s();
    auto out = store->write_batch(rows);
    cpu_s += process_cpu_s() - cpu0;
    if (!out || out->inserted != static_cast<std::uint64_t>(n)) {
      state.SkipWithError("write_batch failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["cpu_us_per_row"] = cpu_s * 1e6 / static_cast<double>(state.iterations() * n);
}
BENCHMARK(BM_WriteBatch)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

// ---- Sustained writes into a large store ----------------------------------------------------

// 500 devices x 30 points, the shape of a large plant; the seeded file holds 10 M rows of them.
constexpr int kDevices = 500;
constexpr int kPointsPerDevice = 30;
constexpr int kPlantPoints = kDevices * kPointsPerDevice;
const std::int64_t kSeedRows = bench::sized<std::int64_t>(10'000'000, 30'000);
constexpr std::int64_t kCycleNs = 1'000'000'000;

std::string plant_device(int d) { return fmt::format("device-{:03}", d); }
std::string plant_point(int p) { return fmt::format("point-{:02}", p); }

void check(const Result<void>& r, std::string_view what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
}

TelemetryStoreConfig plant_config(const std::filesystem::path& db) {
  TelemetryStoreConfig c;
  c.db_path = db;
  c.gateway_id = "gw-bench";
  c.key_material = std::string(64, 'a');
  // Neither age nor size retention may remove the seeded rows while the benchmark runs.
  c.max_db_bytes = std::uint64_t{1} << 50;
  c.retention_ns = std::numeric_limits<std::int64_t>::max();
  return c;
}

// The seeded file, kept beside the benchmark so that only the first run pays for it (about two
// minutes). Rows are sealed as the writer seals them. The store creates the file and its schema;
// the rows then go in with the indexes dropped and come back by a sort, which is far quicker
// than ten million indexed inserts. The file's name carries the index set and the page size, so
// a change of either seeds afresh.
std::filesystem::path seeded_store() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const auto dir = self / "telemetry-10m";
  std::filesystem::create_directories(dir);
  const auto probe_dir = dir / "probe";
  std::filesystem::remove_all(probe_dir);
  std::vector<std::string> index_sql;
  {
    auto store = TelemetryStore::open(plant_config(probe_dir / "telemetry.db"), clock::system_clock());
    if (!store) throw std::runtime_error(store.error().to_string());
  }
  std::string tag;
  {
    auto conn = sqlite::Connection::open((probe_dir / "telemetry.db").string());
    if (!conn) throw std::runtime_error(conn.error().to_string());
    auto stmt = conn->prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'telemetry' "
        "AND sql IS NOT NULL ORDER BY name");
    if (!stmt) throw std::runtime_error(stmt.error().to_string());
    for (;;) {
      auto s = stmt->step();
      if (!s || *s == sqlite::Step::Done) break;
      tag += fmt::format("-{}", stmt->column_text(0).substr(stmt->column_text(0).rfind('_') + 1));
      index_sql.emplace_back(stmt->column_text(1));
    }
    auto page = conn->prepare("PRAGMA page_size");
    if (!page) throw std::runtime_error(page.error().to_string());
    if (auto s = page->step(); s && *s == sqlite::Step::Row) tag += fmt::format("-p{}", page->column_i64(0));
  }
  if (bench::smoke()) tag += fmt::format("-{}rows", kSeedRows);
  const auto seeded = dir / fmt::format("store{}", tag);
  const auto db = seeded / "telemetry.db";
  if (std::filesystem::exists(db)) {
    std::filesystem::remove_all(probe_dir);
    return db;
  }
  std::filesystem::remove_all(seeded);
  std::filesystem::rename(probe_dir, seeded);

  std::fprintf(stderr, "seeding %lld rows into %s (once)\n", static_cast<long long>(kSeedRows), db.c_str());
  auto conn = sqlite::Connection::open(db.string());
  if (!conn) throw std::runtime_error(conn.error().to_string());
  check(conn->exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; PRAGMA cache_size = -262144;"),
        "seed pragmas");
  for (const auto& sql : index_sql) {
    const auto name_end = sql.find(" ON ");
    const auto name_start = sql.rfind(' ', name_end - 1) + 1;
    check(conn->exec(fmt::format("DROP INDEX {}", sql.substr(name_start, name_end - name_start))), "drop index");
  }
  const auto keys = derive_keys(crypto::as_bytes(std::string(64, 'a')), "gw-bench");
  std::vector<std::string> devices;
  std::vector<std::string> points;
  for (int d = 0; d < kDevices; ++d) devices.push_back(plant_device(d));
  for (int p = 0; p < kPointsPerDevice; ++p) points.push_back(plant_point(p));
  auto insert = conn->prepare(
      "INSERT INTO telemetry(seq, device_id, point_key, ts_ns, value_enc, quality) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) throw std::runtime_error(insert.error().to_string());
  check(conn->exec("BEGIN"), "begin");
  for (std::int64_t seq = 1; seq <= kSeedRows; ++seq) {
    const std::int64_t i = seq - 1;
    const auto& device = devices[static_cast<std::size_t>((i / kPointsPerDevice) % kDevices)];
    const auto& point = points[static_cast<std::size_t>(i % kPointsPerDevice)];
    const std::int64_t ts = kT0 + (i / kPlantPoints) * kCycleNs;
    const double value = 20.0 + static_cast<double>(i % 997) * 0.25;
    insert->reset();
    check(insert->bind_all(seq, device, point, ts, seal_value(keys, "gw-bench", seq, device, point, ts, value),
                           std::string("GOOD")),
          "seed bind");
    check(insert->run(), "seed insert");
    if (seq % 1'000'000 == 0) {
      check(conn->exec("COMMIT; BEGIN"), "seed commit");
    }
  }
  check(conn->exec("COMMIT"), "seed commit");
  for (const auto& sql : index_sql) check(conn->exec(sql), "create index");
  check(conn->exec("PRAGMA journal_mode = WAL"), "seed wal");
  return db;
}

// Batches handed over without waiting, at most `window` of them in flight: the way the data
// plane feeds the writer.
class InFlight {
public:
  explicit InFlight(std::size_t window) : window_(window) {}
  void submit(const TelemetryStore& store, std::vector<TelemetryRow> rows) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return pending_ < window_; });
      ++pending_;
    }
    store.submit_batch(std::move(rows), [this](Result<WriteOutcome> out) {
      std::lock_guard lock(mutex_);
      if (out) inserted_ += out->inserted;
      else failed_ = true;
      --pending_;
      const auto now = std::chrono::steady_clock::now();
      if (answered_) longest_gap_ = std::max(longest_gap_, now - *answered_);
      answered_ = now;
      cv_.notify_all();
    });
  }
  // The longest time between two answers so far: how long the writer stopped at once while
  // batches waited for it.
  double longest_gap_ms() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double, std::milli>(longest_gap_).count();
  }
  // Rows inserted once every batch has its answer; -1 when one failed.
  std::int64_t drain() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    return failed_ ? -1 : static_cast<std::int64_t>(inserted_);
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t window_;
  std::size_t pending_ = 0;
  std::uint64_t inserted_ = 0;
  bool failed_ = false;
  std::optional<std::chrono::steady_clock::time_point> answered_;
  std::chrono::steady_clock::duration longest_gap_{};
};

// Rows per second written into the seeded 10 M-row store, in cycles of 1000 rows that walk
// through the plant's 15,000 points (a pass of 15 cycles per timestamp), handed over without
// waiting as the data plane does. Each run adds its rows to the seeded file; it is seeded afresh
// once it has grown by a fifth.
void BM_SustainedWrite10M(benchmark::State& state) {
  constexpr int kBatch = 1000;
  // As many batches in flight as the data plane's bound on queued rows lets through.
  constexpr std::size_t kWindow = 100;
  auto db = seeded_store();
  auto store = TelemetryStore::open(plant_config(db), clock::system_clock());
  if (!store) throw std::runtime_error(store.error().to_string());
  auto held = (*store)->max_seq();
  if (!held) throw std::runtime_error(held.error().to_string());
  std::int64_t seq = *held;
  // Timestamps go on after the seeded ones: one plant pass per second of data.
  std::int64_t pass = seq / kPlantPoints + 1;
  int next_point = 0;
  auto make = [&] {
    std::vector<TelemetryRow> rows;
    rows.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      const int d = next_point / kPointsPerDevice;
      const int p = next_point % kPointsPerDevice;
      rows.push_back({++seq, plant_device(d), plant_point(p), kT0 + pass * kCycleNs, 20.0 + i * 0.25, "GOOD"});
      if (++next_point == kPlantPoints) {
        next_point = 0;
        ++pass;
      }
    }
    return rows;
  };
  // The first batches pay for retention's first measurement of the file and a cold cache.
  {
    InFlight warm(kWindow);
    for (int i = 0; i < 60; ++i) warm.submit(**store, make());
    if (warm.drain() < 0) throw std::runtime_error("warm-up failed");
  }
  const int cycles = static_cast<int>(state.range(0));
  std::int64_t written = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<TelemetryRow>> batches;
    batches.reserve(static_cast<std::size_t>(cycles));
    for (int c = 0; c < cycles; ++c) batches.push_back(make());
    state.ResumeTiming();
    const double cpu0 = process_cpu_s();
    InFlight flight(kWindow);
    for (auto& rows : batches) flight.submit(**store, std::move(rows));
    const auto n = flight.drain();
    cpu_s += process_cpu_s() - cpu0;
    if (n != static_cast<std::int64_t>(cycles) * kBatch) {
      state.SkipWithError("a batch failed");
      break;
    }
    written += n;
  }
  state.SetItemsProcessed(written);
  state.counters["rows_held"] = static_cast<double>(seq);
  state.counters["cpu_us_per_row"] = written > 0 ? cpu_s * 1e6 / static_cast<double>(written) : 0;
  store->reset();
  if (seq > kSeedRows + kSeedRows / 5) std::filesystem::remove_all(db.parent_path());
}
BENCHMARK(BM_SustainedWrite10M)->Arg(bench::sized(100, 2))->Iterations(bench::sized(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);

// The daemon's arrival pattern: every second each of 500 devices hands over its own cycle of 30
// rows, one every 2 ms, without waiting (as the data plane does), into a store that starts empty.
// The argument is the writer's commit window in ms. Reports the CPU of the whole process per
// million rows (the handing over included), the rows still unanswered at the end of each second
// (`behind`: a writer that keeps up has little more than one window's rows in hand) and the
// process's peak memory. Run it alone for that figure: a run before it leaves its own peak.
void BM_DaemonArrival(benchmark::State& state) {
  BenchDir dir;
  auto config = plant_config(dir.path() / "telemetry.db");
  config.commit_window = std::chrono::milliseconds(state.range(0));
  auto store = TelemetryStore::open(config, clock::system_clock());
  if (!store) throw std::runtime_error(store.error().to_string());
  std::int64_t seq = 0;
  std::int64_t second = 0;
  std::atomic<std::int64_t> answered{0};
  std::atomic<bool> failed{false};
  auto one_second = [&] {
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t ts = kT0 + second++ * kCycleNs;
    for (int d = 0; d < kDevices; ++d) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(2000 * d));
      std::vector<TelemetryRow> rows;
      rows.reserve(kPointsPerDevice);
      for (int p = 0; p < kPointsPerDevice; ++p) {
        rows.push_back({++seq, plant_device(d), plant_point(p), ts, 20.0 + p * 0.25, "GOOD"});
      }
      (*store)->submit_batch(std::move(rows), [&](Result<WriteOutcome> out) {
        if (out) answered += static_cast<std::int64_t>(out->inserted);
        else failed = true;
      });
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(1));
  };
  one_second();  // the first second creates the pages every later second writes into
  const double cpu0 = process_cpu_s();
  const std::int64_t rows0 = seq;
  double behind = 0;
  for (auto _ : state) {
    one_second();
    behind = std::max(behind, static_cast<double>(seq - answered.load()));
  }
  while (answered.load() < seq && !failed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu_s = process_cpu_s() - cpu0;
  if (failed.load()) state.SkipWithError("a batch failed");
  state.SetItemsProcessed(seq - rows0);
  state.counters["cpu_s_per_M_rows"] = cpu_s * 1e6 / static_cast<double>(seq - rows0);
  state.counters["behind"] = behind;
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_DaemonArrival)
    ->Apply([](benchmark::internal::Benchmark* b) { bench::args(b, {0, 50, 100, 250, 1000}, {250}); })
    ->Iterations(bench::sized(15, 1))->UseRealTime()->Unit(benchmark::kMillisecond);

std::uint64_t file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Writes at full rate into a store whose cap is the argument in MiB, until four times what the
// cap holds has been written, the way the data plane hands cycles over (batches of 1000 rows of
// the 500-device plant, 100 in flight). Reports the largest size telemetry.db and its log beside
// it reached against the cap (sampled every 20 batches and at the end), the bytes a kept row
// takes, the rate (the trim must keep up with the writer at its fastest), and the longest the
// writer went without answering a batch (a trim removing much at once stops the writes).
void BM_WriteAtCap(benchmark::State& state) {
  const std::uint64_t cap = static_cast<std::uint64_t>(state.range(0)) << 20;
  constexpr int kBatch = 1000;
  constexpr std::size_t kWindow = 100;
  std::uint64_t largest_db = 0;
  std::uint64_t largest_wal = 0;
  double bytes_per_row = 0;
  std::int64_t written = 0;
  double longest_gap_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    auto config = plant_config(dir.path() / "telemetry.db");
    config.max_db_bytes = cap;
    auto opened = TelemetryStore::open(config, clock::system_clock());
    if (!opened) throw std::runtime_error(opened.error().to_string());
    auto store = *opened;
    const auto db = dir.path() / "telemetry.db";
    const auto wal = dir.path() / "telemetry.db-wal";
    // At about 170 bytes a row the cap holds cap / 170 rows; four times that is written.
    const std::int64_t rows = static_cast<std::int64_t>(cap / 170 * 4);
    std::int64_t seq = 0;
    int next_point = 0;
    std::int64_t pass = 0;
    state.ResumeTiming();
    InFlight flight(kWindow);
    for (std::int64_t b = 0; seq < rows; ++b) {
      std::vector<TelemetryRow> batch;
      batch.reserve(kBatch);
      for (int i = 0; i < kBatch; ++i) {
        batch.push_back({++seq, plant_device(next_point / kPointsPerDevice), plant_point(next_point % kPointsPerDevice),
                         kT0 + pass * kCycleNs, 20.0 + i * 0.25, "GOOD"});
        if (++next_point == kPlantPoints) {
          next_point = 0;
          ++pass;
        }
      }
      flight.submit(*store, std::move(batch));
      if (b % 20 == 0) {
        largest_db = std::max(largest_db, file_bytes(db));
        largest_wal = std::max(largest_wal, file_bytes(wal));
      }
    }
    if (flight.drain() < 0) {
      state.SkipWithError("a batch failed");
      break;
    }
    state.PauseTiming();
    longest_gap_ms = std::max(longest_gap_ms, flight.longest_gap_ms());
    written += seq;
    largest_db = std::max(largest_db, file_bytes(db));
    largest_wal = std::max(largest_wal, file_bytes(wal));
    auto size = store->db_size();
    auto kept = store->row_count();
    if (size && kept && *kept > 0) bytes_per_row = static_cast<double>(size->used_bytes) / static_cast<double>(*kept);
    if (size) largest_db = std::max(largest_db, size->file_bytes);
    store.reset();
    state.ResumeTiming();
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  state.SetItemsProcessed(written);
  state.counters["cap_mib"] = static_cast<double>(cap) / kMiB;
  state.counters["db_mib_max"] = static_cast<double>(largest_db) / kMiB;
  state.counters["wal_mib_max"] = static_cast<double>(largest_wal) / kMiB;
  state.counters["bytes_per_row"] = bytes_per_row;
  state.counters["longest_stop_ms"] = longest_gap_ms;
}
BENCHMARK(BM_WriteAtCap)
    ->Apply([](auto* b) { bench::args(b, {16, 128, 512}, {4}); })
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A plant's cycles handed over at `rate` rows a second (100 devices x 50 points, a cycle each
// device), for a few seconds, while two threads read the last page of a device's long history back
// to back as the history route does, as clients paging through it would: some read always holds a
// snapshot. Reports the largest size the write-ahead log reached against the room the cap keeps
// for it, the rows written and the reads served per second, and how far the writer fell behind
// (rows handed over and not yet answered, at most).
void BM_WriteWhileReading(benchmark::State& state) {
  const std::int64_t rate = state.range(0);
  const int history = bench::sized(300'000, 20'000);
  const double seconds = bench::sized(20.0, 1.0);
  constexpr int kDevices = 100;
  constexpr int kPoints = 50;
  std::uint64_t largest_wal = 0;
  std::int64_t written = 0;
  std::int64_t reads = 0;
  std::int64_t behind = 0;
  double elapsed = 0;
  for (auto _ : state) {
    BenchDir dir;
    auto store = open_store(dir);
    std::int64_t seq = 0;
    for (int done = 0; done < history;) {
      std::vector<TelemetryRow> batch;
      for (int i = 0; i < 5000 && done < history; ++i, ++done) {
        batch.push_back({++seq, "big", fmt::format("p{}", done % 4), kT0 + done, 1.0, "GOOD"});
      }
      if (!store->write_batch(batch)) throw std::runtime_error("fill failed");
    }
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> served{0};
    auto reader = [&] {
      while (!stop.load()) {
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
              HistoryQuery query{"big", std::nullopt, kT0, kT0 + history, 1000,
                                 static_cast<std::uint64_t>(history - 1000)};
              auto page = co_await store->read_history(std::move(query));
              if (page) ++served;
            },
            boost::asio::detached);
        io.run();
      }
    };
    std::thread first(reader);
    std::thread second(reader);
    const auto wal = dir.path() / "telemetry.db-wal";
    std::atomic<std::int64_t> pending{0};
    const auto start = std::chrono::steady_clock::now();
    const auto per_cycle = std::chrono::nanoseconds(1'000'000'000LL * kPoints / rate);
    auto next = start;
    std::int64_t ts = kT0 + history;
    for (int d = 0; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); d = (d + 1) % kDevices) {
      std::this_thread::sleep_until(next);
      next += per_cycle;
      if (d == 0) ++ts;
      std::vector<TelemetryRow> rows;
      rows.reserve(kPoints);
      for (int p = 0; p < kPoints; ++p) {
        rows.push_back({++seq, fmt::format("device-{:03}", d), fmt::format("q{:02}", p), ts, 2.0, "GOOD"});
      }
      behind = std::max(behind, pending.fetch_add(kPoints) + kPoints);
      store->submit_batch(std::move(rows), [&pending](Result<WriteOutcome>) { pending.fetch_sub(kPoints); });
      largest_wal = std::max(largest_wal, file_bytes(wal));
      written += kPoints;
    }
    stop = true;
    first.join();
    second.join();
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reads += served.load();
    store.reset();  // waits for every batch handed over
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["room_mib"] = static_cast<double>(log_room_bytes(kDefaultMaxDbBytes)) / kMiB;
  state.counters["wal_mib_max"] = static_cast<double>(largest_wal) / kMiB;
  state.counters["rows_per_s"] = static_cast<double>(written) / elapsed;
  state.counters["reads_per_s"] = static_cast<double>(reads) / elapsed;
  state.counters["rows_behind_max"] = static_cast<double>(behind);
}
BENCHMARK(BM_WriteWhileReading)
    ->Apply([](auto* b) { bench::args(b, {5000, 20000}, {5000}); })
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
