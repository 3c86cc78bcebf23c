// Retention: expired rows are removed oldest first, in short batches, at open and then once per
// period, and rows over the size cap as writes bring the file near it; both interleaved with the
// requests that keep arriving.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/logging/capture.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "daemon/telemetry_store/writer.hpp"
#include "tests/unit/telemetry_store/test_support.hpp"

namespace brenvo::telemetry_store {
namespace {

using test::kSecond;
using test::kT0;
using test::row;

std::vector<std::int64_t> stored_seqs(const TelemetryStore& store) {
  auto page = store.query_range("d", std::nullopt, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max(), 1000, 0);
  EXPECT_TRUE(page);
  std::vector<std::int64_t> out;
  if (page) {
    for (const auto& r : page->rows) out.push_back(r.seq);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Retention : public test::StoreFixture {
protected:
  TelemetryStoreConfig limits(std::int64_t retention_ns, std::uint64_t max_db_bytes) const {
    auto c = config();
    c.retention_ns = retention_ns;
    c.max_db_bytes = max_db_bytes;
    return c;
  }
};

std::uint64_t file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(RetentionRun, RemovesExpiredRowsOldestFirstAndKeepsTheNewestRowWhateverTheCap) {
  constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::int64_t retention_ns;
    std::uint64_t max_db_bytes;  // below what an empty file takes: all but the newest row go
    std::uint64_t batch_rows;
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // seq, ts offset from now
    std::optional<std::uint64_t> removed;                     // by the request itself, by age
    std::vector<std::int64_t> kept;
  };
  const Case cases[] = {
      {"within both limits", 10 * kSecond, kNoCap, 100, {{1, -5 * kSecond}, {2, 0}}, 0, {1, 2}},
      {"a row exactly at the cut-off stays", 10 * kSecond, kNoCap, 100,
       {{1, -20 * kSecond}, {2, -10 * kSecond - 1}, {3, -10 * kSecond}, {4, 0}}, 2, {3, 4}},
      {"retention of 1 ns", 1, kNoCap, 100, {{1, -2}, {2, -1}, {3, 0}}, 1, {2, 3}},
      {"across batches", 10 * kSecond, kNoCap, 2,
       {{1, -60 * kSecond}, {2, -50 * kSecond}, {3, -40 * kSecond}, {4, -30 * kSecond},
        {5, -20 * kSecond}, {10, -4}, {11, -3}}, 5, {10, 11}},
      {"one row larger than the cap stays", 10 * kSecond, 10, 100, {{1, 0}}, std::nullopt, {1}},
      {"the newest by time stays, not the highest seq", kSecond * 1000, 10, 100,
       {{9, -3}, {4, -3}, {1, -1}, {2, -2}, {5, 0}, {3, -4}}, std::nullopt, {5}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto clock = std::make_shared<clock::ManualClock>(kT0, 0);
    TelemetryStoreConfig cfg{dir.path() / "telemetry.db", "gw", "k", c.max_db_bytes, c.retention_ns};
    auto store = TelemetryStore::open(cfg, clock, {std::chrono::hours(1), c.batch_rows});
    ASSERT_TRUE(store) << c.what;
    std::vector<TelemetryRow> rows;
    // One point per row, so that equal timestamps are distinct identities.
    for (auto [seq, offset] : c.rows) rows.push_back(row(seq, "d", fmt::format("p{}", seq), kT0 + offset, 1.0));
    ASSERT_TRUE((*store)->write_batch(rows)) << c.what;

    auto removed = (*store)->apply_retention();
    ASSERT_TRUE(removed) << c.what << ": " << removed.error().to_string();
    if (c.removed) {
      EXPECT_EQ(*removed, *c.removed) << c.what;
    }
    EXPECT_EQ(stored_seqs(**store), c.kept) << c.what;
  }
}

TEST_F(Retention, RunsAtOpenBeforeTheFirstRequestIsServed) {
  {
    auto store = open(limits(10 * kSecond, kDefaultMaxDbBytes));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write_batch({row(1, "d", "p", kT0 - 60 * kSecond, 1.0),
                                    row(2, "d", "p", kT0 - 30 * kSecond, 2.0),
                                    row(3, "d", "p", kT0, 3.0)}));
    EXPECT_EQ(store->row_count().value_or(0), 3u);  // expired after the run at open: kept for now
  }
  auto store = open(limits(10 * kSecond, kDefaultMaxDbBytes));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->row_count().value_or(0), 1u);
}

TEST_F(Retention, RunsAgainOncePerPeriodOfMonotonicTime) {
  auto store = open(limits(10 * kSecond, kDefaultMaxDbBytes));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write_batch({row(1, "d", "p", kT0, 1.0), row(2, "d", "p", kT0 + 1, 2.0)}));

  // The rows expire by the wall clock, but the period has not passed.
  clock->set_ns(kT0 + 3600 * kSecond);
  EXPECT_EQ(store->row_count().value_or(0), 2u);
  clock->advance(std::chrono::minutes(59));
  EXPECT_EQ(store->row_count().value_or(0), 2u);

  logging::ScopedCapture capture;
  clock->advance(std::chrono::minutes(1));
  EXPECT_EQ(store->row_count().value_or(9), 0u);
  bool logged = false;
  for (const auto& r : capture.records()) {
    if (r.message == "telemetry_store: retention removed expired rows") {
      logged = true;
      EXPECT_EQ(r.level, logging::Level::Info);
      EXPECT_EQ(*r.field("removed"), logging::FieldValue(std::uint64_t{2}));
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(Retention, ALargeBacklogIsRemovedInBatchesBetweenRequests) {
  {
    auto store = open(limits(kDefaultRetentionNs, kDefaultMaxDbBytes));
    ASSERT_TRUE(store);
    std::vector<TelemetryRow> rows;
    for (int i = 1; i <= 10; ++i) rows.push_back(row(i, "d", "p", kT0 - 100 * kSecond + i, 1.0));
    ASSERT_TRUE(store->write_batch(rows));
  }
  // Reopened with a short retention: all ten are expired, four are removed per batch, and every
  // request is served after at most one further batch.
  auto store = open(limits(10 * kSecond, kDefaultMaxDbBytes), {std::chrono::hours(1), 4});
  ASSERT_TRUE(store);
  EXPECT_LE(store->row_count().value_or(99), 6u);
  EXPECT_TRUE(store->write_batch({row(11, "d", "p", kT0, 1.0)}));
  EXPECT_EQ(store->row_count().value_or(99), 1u);
  EXPECT_EQ(stored_seqs(*store), std::vector<std::int64_t>{11});
}

// A plant's cycles written far past the cap, into a new store and into a file that holds more
// than its cap (a cap lowered, a file of an earlier build): the file and its write-ahead log
// together never grow past the cap, resp. the file past what it held (it does not shrink) and the
// log past its room, the newest cycles are whole and the oldest are gone.
TEST_F(Retention, AStoreWrittenPastItsCapKeepsItsSize) {
  constexpr std::uint64_t kCap = 1 << 20;
  constexpr int kDevices = 10;
  constexpr int kPoints = 20;
  constexpr int kCycles = 120;  // 24,000 rows, about four times what the cap holds
  const auto db = dir.path() / "telemetry.db";
  const auto wal = dir.path() / "telemetry.db-wal";
  std::int64_t seq = 0;
  std::int64_t cycle = 0;
  auto write_cycles = [&](const TelemetryStore& store, std::uint64_t& largest) {
    for (int c = 0; c < kCycles; ++c, ++cycle) {
      std::vector<TelemetryRow> rows;
      for (int d = 0; d < kDevices; ++d) {
        for (int p = 0; p < kPoints; ++p) {
          rows.push_back(row(++seq, fmt::format("dev-{}", d), fmt::format("p{}", p), kT0 + cycle * kSecond, 1.0));
        }
      }
      ASSERT_TRUE(store.write_batch(rows));
      largest = std::max(largest, file_bytes(db) + file_bytes(wal));
    }
  };
  for (const bool filled_before : {false, true}) {
    SCOPED_TRACE(filled_before ? "a file over its cap" : "a new store");
    std::uint64_t bound = kCap;
    if (filled_before) {
      auto uncapped = open(limits(kDefaultRetentionNs, kDefaultMaxDbBytes));
      ASSERT_TRUE(uncapped);
      std::uint64_t ignored = 0;
      write_cycles(*uncapped, ignored);
      uncapped.reset();
      ASSERT_GT(file_bytes(db), 3 * kCap);
      bound = file_bytes(db) + log_room_bytes(kCap);
    }
    std::uint64_t largest = 0;
    {
      auto store = open(limits(kDefaultRetentionNs, kCap));
      ASSERT_TRUE(store);
      write_cycles(*store, largest);
      const std::int64_t newest = kT0 + (cycle - 1) * kSecond;
      for (int d = 0; d < kDevices; ++d) {
        EXPECT_EQ(store->count_range(fmt::format("dev-{}", d), std::nullopt, newest, newest).value_or(0),
                  static_cast<std::uint64_t>(kPoints));
      }
      EXPECT_EQ(store->count_range("dev-0", std::nullopt, kT0, kT0).value_or(1), 0u);
      // Trimming stops at a 16th below the cap: most of what the cap holds is kept.
      const auto kept = store->row_count().value_or(0);
      EXPECT_GT(kept, 3000u);
      EXPECT_LT(kept, 8000u);
    }
    largest = std::max(largest, file_bytes(db) + file_bytes(wal));
    EXPECT_LE(largest, bound);
    cycle += 1000;  // the next round starts on later timestamps
    for (const char* f : {"telemetry.db", "telemetry.db-wal", "telemetry.db-shm"}) std::filesystem::remove(dir.path() / f);
  }
}

// Batches handed over without waiting, each larger than a group may be at this cap: the writer
// trims before every one of them and the trim between them never gets to its low mark.
TEST_F(Retention, TheFirstTrimAtTheCapIsToldWhileWritesKeepComing) {
  constexpr std::uint64_t kCap = 1 << 20;
  constexpr int kCycles = 120;  // 24,000 rows, about four times what the cap holds
  constexpr std::string_view kTrimmed = "telemetry_store: history at its size cap; oldest rows removed";
  logging::ScopedCapture capture;
  std::promise<std::vector<logging::CapturedRecord>> at_last;  // the lines when the last batch is answered
  auto lines = at_last.get_future();
  auto store = open(limits(kDefaultRetentionNs, kCap));
  ASSERT_TRUE(store);
  // Made first, so that the batches reach the writer faster than it writes them.
  std::vector<std::vector<TelemetryRow>> batches(kCycles);
  std::int64_t seq = 0;
  for (int c = 0; c < kCycles; ++c) {
    for (int d = 0; d < 10; ++d) {
      for (int p = 0; p < 20; ++p) {
        batches[c].push_back(row(++seq, fmt::format("dev-{}", d), fmt::format("p{}", p), kT0 + c * kSecond, 1.0));
      }
    }
  }
  for (int c = 0; c < kCycles; ++c) {
    store->submit_batch(std::move(batches[c]), [&, last = c == kCycles - 1](Result<WriteOutcome> out) {
      EXPECT_TRUE(out);
      if (last) at_last.set_value(capture.records());
    });
  }
  ASSERT_EQ(lines.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  std::vector<logging::CapturedRecord> told;  // routine trims after the first are Debug
  for (auto& r : lines.get()) {
    if (r.message == kTrimmed && r.level == logging::Level::Info) told.push_back(std::move(r));
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(*told.front().field("removed"), logging::FieldValue(std::uint64_t{0}));
}

// A group that needs room, then a request for retention while the trim that made the room goes
// on: the rows the trim removed are told once, and not in the request's count.
TEST_F(Retention, ATrimTakenOverByARetentionRequestIsToldAndNotCountedTwice) {
  constexpr std::uint64_t kCap = 16 << 20;
  constexpr std::size_t kBatch = 1000;
  const std::uint64_t budget = kCap - log_room_bytes(kCap);
  const std::uint64_t trim_at = budget - budget / kTrimAt;
  auto store = open(limits(3600 * kSecond, kCap));
  ASSERT_TRUE(store);
  std::int64_t seq = 0;
  auto batch = [&seq](std::int64_t ts) {
    std::vector<TelemetryRow> rows;
    for (std::size_t i = 0; i < kBatch; ++i) {
      rows.push_back(row(++seq, fmt::format("dev-{}", i / 20), fmt::format("p{}", i % 20), ts, 1.0));
    }
    return rows;
  };
  // Expired rows, up to where the next batch needs room made for it (192 bytes a row, taken high).
  for (std::int64_t cycle = 0;; ++cycle) {
    auto size = store->db_size();
    ASSERT_TRUE(size);
    if (size->used_bytes + kBatch * 192 > trim_at) break;
    ASSERT_TRUE(store->write_batch(batch(kT0 - 7200 * kSecond + cycle * kSecond)));
  }
  const auto expired = store->row_count().value_or(0);
  logging::ScopedCapture capture;
  std::promise<Result<WriteOutcome>> written;
  store->submit_batch(batch(kT0), [&written](Result<WriteOutcome> out) { written.set_value(std::move(out)); });
  auto removed = store->apply_retention();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(written.get_future().get());
  EXPECT_EQ(store->row_count().value_or(0), kBatch);
  std::uint64_t trimmed = 0;
  int told = 0;
  for (const auto& r : capture.records()) {
    if (r.message != "telemetry_store: history at its size cap; oldest rows removed") continue;
    ++told;
    EXPECT_EQ(r.level, logging::Level::Info);
    if (const auto* f = r.field("removed"); f && std::holds_alternative<std::uint64_t>(*f)) {
      trimmed = std::get<std::uint64_t>(*f);
    }
  }
  EXPECT_EQ(told, 1);
  EXPECT_GT(trimmed, 0u);
  EXPECT_EQ(*removed + trimmed, expired);
}

TEST_F(Retention, AFailedBatchKeepsEarlierBatchesAndIsRetriedNextPeriod) {
  auto store = open(limits(10 * kSecond, kDefaultMaxDbBytes), {std::chrono::hours(1), 2});
  ASSERT_TRUE(store);
  std::vector<TelemetryRow> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back(row(i, "d", "p", kT0 - 100 * kSecond + i, 1.0));
  ASSERT_TRUE(store->write_batch(rows));
  exec_side("CREATE TRIGGER keep_four BEFORE DELETE ON telemetry WHEN OLD.seq = 4 "
            "BEGIN SELECT RAISE(ABORT, 'row 4 is pinned'); END;");

  auto r = store->apply_retention();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "StorageError: sqlite: row 4 is pinned");
  EXPECT_EQ(stored_seqs(*store), (std::vector<std::int64_t>{3, 4, 5}));

  {
    logging::ScopedCapture capture;
    clock->advance(std::chrono::hours(1));
    EXPECT_EQ(store->row_count().value_or(0), 3u);
    EXPECT_TRUE(capture.contains("telemetry_store: retention batch failed; retrying at the next period"));
  }
  exec_side("DROP TRIGGER keep_four;");
  clock->advance(std::chrono::hours(1));
  // Two batches of two rows: the second request is served after both at the latest.
  EXPECT_LE(store->row_count().value_or(9), 1u);
  EXPECT_EQ(store->row_count().value_or(9), 0u);
}

}  // namespace
}  // namespace brenvo::telemetry_store
