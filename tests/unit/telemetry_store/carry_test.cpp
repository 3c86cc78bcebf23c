// The history recorded since a backup, carried into the restored file: kept readable under the
// restored file's key, in order above its own rows, once however often the carry runs, and what
// cannot be carried counted.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/telemetry_store/carry.hpp"
#include "tests/unit/telemetry_store/test_support.hpp"

namespace brenvo::telemetry_store {
namespace {

using test::kSecond;
using test::kT0;
using test::row;

// Rows 1..`upto` of one point, a second apart, each worth its seq.
void write_rows(TelemetryStore& store, std::int64_t from, std::int64_t upto) {
  std::vector<TelemetryRow> rows;
  for (std::int64_t seq = from; seq <= upto; ++seq) rows.push_back(row(seq, "tank", "level", kT0 + seq * kSecond, 1.0 * seq));
  auto written = store.write_batch(rows);
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_EQ(written->inserted, rows.size());
}

class HistoryCarryTest : public test::StoreFixture {
protected:
  // The backup: rows 1..10 under `backup_key`.
  void make_backup(const std::string& backup_key) {
    {
      auto store = open(config(backup_key));
      ASSERT_TRUE(store);
      write_rows(*store, 1, 10);
    }
    std::filesystem::create_directory(dir / "backup");
    std::filesystem::rename(dir / "telemetry.db", dir / "backup" / "telemetry.db");
  }

  // The backup, and the current file: the same rows, then 11..20, row 15 altered on disk.
  void make_files(const std::string& backup_key) {
    make_backup(backup_key);
    auto store = open(config(kCurrentKey));
    ASSERT_TRUE(store);
    write_rows(*store, 1, 20);
    store.reset();
    std::string altered = stored_value_enc(15);
    altered[30] = altered[30] == '0' ? '1' : '0';
    exec_side("UPDATE telemetry SET value_enc = '" + altered + "' WHERE seq = 15");
  }

  Result<HistoryCarry> carry(const std::string& backup_key) {
    return carry_history({dir / "backup" / "telemetry.db", backup_key, "gw-01"},
                         {dir / "telemetry.db", kCurrentKey, "gw-01"}, 10, kT0);
  }

  // Every row of the restored file, read through a store opened on it with its key.
  RangePage restored_rows(const std::string& backup_key) {
    auto c = config(backup_key);
    c.db_path = dir / "backup" / "telemetry.db";
    auto store = open(c);
    if (!store) return {};
    auto page = store->query_range("tank", std::nullopt, 0, kT0 * 2, 1000, 0);
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? *page : RangePage{};
  }

  static constexpr const char* kCurrentKey = "key-material-1";
};

TEST_F(HistoryCarryTest, RowsSinceTheBackupReadUnderTheRestoredKeyOnceWhateverTheRuns) {
  struct Case {
    const char* backup_key;
    std::uint64_t carried;        // rows 11..20, less the altered one where it must be opened
    std::uint64_t dropped;
    std::uint64_t unreadable;     // copied as it lay, as unreadable as before
  };
  for (const Case& c : {Case{kCurrentKey, 10, 0, 1}, Case{"key-material-2", 9, 1, 0}}) {
    SCOPED_TRACE(c.backup_key);
    std::filesystem::remove_all(dir / "backup");
    std::filesystem::remove(dir / "telemetry.db");
    make_files(c.backup_key);
    auto first = carry(c.backup_key);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->carried, c.carried);
    EXPECT_EQ(first->dropped, c.dropped);

    // A second run (a start cut short after the carry) adds nothing.
    auto again = carry(c.backup_key);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->carried, 0u);
    EXPECT_EQ(again->dropped, c.dropped);
    auto above = rows_above(dir / "backup" / "telemetry.db", 10);
    ASSERT_TRUE(above);
    EXPECT_EQ(*above, c.carried);

    const RangePage page = restored_rows(c.backup_key);
    EXPECT_EQ(page.skipped_undecryptable, c.unreadable);
    std::vector<std::int64_t> seqs;
    for (const TelemetryRow& r : page.rows) {
      seqs.push_back(r.seq);
      EXPECT_EQ(r.value, 1.0 * r.seq) << r.seq;
      EXPECT_EQ(r.ts_ns, kT0 + r.seq * kSecond) << r.seq;
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t seq = 1; seq <= 20; ++seq) {
      if (seq != 15) expected.push_back(seq);
    }
    EXPECT_EQ(seqs, expected);
  }
}

// A history begun anew since the backup numbers its rows from 1 again: its rows are carried all
// the same, above the restored ones.
TEST_F(HistoryCarryTest, AHistoryBegunAnewSinceTheBackupIsCarriedAboveTheRestoredRows) {
  make_backup(kCurrentKey);
  {
    auto store = open(config(kCurrentKey));
    ASSERT_TRUE(store);
    std::vector<TelemetryRow> rows;
    for (std::int64_t seq = 1; seq <= 5; ++seq) rows.push_back(row(seq, "tank", "level", kT0 + (100 + seq) * kSecond, 7.0));
    ASSERT_TRUE(store->write_batch(rows));
  }
  auto carried = carry(kCurrentKey);
  ASSERT_TRUE(carried) << carried.error().to_string();
  EXPECT_EQ((std::pair{carried->carried, carried->dropped}), (std::pair<std::uint64_t, std::uint64_t>{5, 0}));
  const RangePage page = restored_rows(kCurrentKey);
  ASSERT_EQ(page.rows.size(), 15u);
  EXPECT_EQ(page.skipped_undecryptable, 0u);
  for (std::size_t i = 10; i < 15; ++i) {
    EXPECT_EQ(page.rows[i].seq, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(page.rows[i].value, 7.0);
  }
}

}  // namespace
}  // namespace brenvo::telemetry_store
