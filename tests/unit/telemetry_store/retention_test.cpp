// Retention: expired rows and rows over the size cap are removed oldest first, in short batches,
// at open and then once per period, interleaved with the requests that keep arriving.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/logging/capture.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "tests/unit/telemetry_store/test_support.hpp"

namespace brenvo::telemetry_store {
namespace {

using test::kSecond;
using test::kT0;
using test::row;

constexpr std::uint64_t kRowBytes = 136;  // 72 hex characters + 64 bytes of overhead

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

TEST(RetentionRun, RemovesExpiredThenOldestOverTheCap) {
  constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::int64_t retention_ns;
    std::uint64_t max_db_bytes;
    std::uint64_t batch_rows;
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // seq, ts offset from now
    std::uint64_t removed;
    std::vector<std::int64_t> kept;
  };
  const Case cases[] = {
      {"within both limits", 10 * kSecond, 3 * kRowBytes, 100, {{1, -5 * kSecond}, {2, 0}}, 0, {1, 2}},
      {"a row exactly at the cut-off stays", 10 * kSecond, kNoCap, 100,
       {{1, -20 * kSecond}, {2, -10 * kSecond - 1}, {3, -10 * kSecond}, {4, 0}}, 2, {3, 4}},
      {"retention of 1 ns", 1, kNoCap, 100, {{1, -2}, {2, -1}, {3, 0}}, 1, {2, 3}},
      {"oldest by time first, then lowest seq", kSecond * 1000, 3 * kRowBytes, 100,
       {{9, -3}, {4, -3}, {1, -1}, {2, -2}, {5, 0}}, 2, {1, 2, 5}},
      {"one row larger than the cap stays", 10 * kSecond, 10, 100, {{1, 0}}, 0, {1}},
      {"the last row always stays", 10 * kSecond, 10, 100, {{1, -2}, {2, -1}, {3, 0}}, 2, {3}},
      {"across batches: age then size", 10 * kSecond, 2 * kRowBytes, 2,
       {{1, -60 * kSecond}, {2, -50 * kSecond}, {3, -40 * kSecond}, {4, -30 * kSecond},
        {5, -20 * kSecond}, {10, -4}, {11, -3}, {12, -2}, {13, -1}, {14, 0}},
       8, {13, 14}},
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
    EXPECT_EQ((*store)->size_estimate().value_or(0), c.rows.size() * kRowBytes) << c.what;

    auto removed = (*store)->apply_retention();
    ASSERT_TRUE(removed) << c.what << ": " << removed.error().to_string();
    EXPECT_EQ(*removed, c.removed) << c.what;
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
    if (r.message == "telemetry_store: retention removed expired or excess rows") {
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

TEST_F(Retention, SizeRunInterleavedWithWritesNeverRemovesMoreThanTheCapNeeds) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<TelemetryRow> rows;
    for (int i = 1; i <= 10; ++i) rows.push_back(row(i, "d", "p", kT0 + i, 1.0));
    ASSERT_TRUE(store->write_batch(rows));
  }
  auto store = open(limits(kDefaultRetentionNs, 5 * kRowBytes), {std::chrono::hours(1), 2});
  ASSERT_TRUE(store);
  ASSERT_EQ(store->write_batch({row(11, "d", "p", kT0 + 100, 1.0), row(12, "d", "p", kT0 + 101, 1.0)})
                .value(),
            (WriteOutcome{2, 0, 0}));
  for (int i = 0; i < 8; ++i) {
    EXPECT_GE(store->row_count().value_or(0), 5u);
  }
  // Whether the write landed during the run (then counted in it) or after its end, the newest
  // rows are the ones kept and the run went no further than the cap.
  const auto seqs = stored_seqs(*store);
  ASSERT_TRUE(seqs.size() == 5 || seqs.size() == 7) << seqs.size();
  std::vector<std::int64_t> newest;
  for (auto s = 13 - static_cast<std::int64_t>(seqs.size()); s <= 12; ++s) newest.push_back(s);
  EXPECT_EQ(seqs, newest);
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
