// Tests of the legacy database import with legacy files made by the sqlite3 command line.
#include "daemon/config_store/legacy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/logging/capture.hpp"
#include "daemon/migrations/migrations.hpp"
#include "daemon/migrations/tables.hpp"
#include "tests/unit/config_store/support.hpp"

namespace brenvo::config_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::sqlite3_cli;

// Legacy tables as the older programs made them: the queue without `outlet`.
constexpr std::string_view kLegacyQueue =
    "CREATE TABLE queue (seq INTEGER PRIMARY KEY, gateway_id TEXT NOT NULL, payload BLOB NOT "
    "NULL, enqueued_ns INTEGER NOT NULL);"
    "CREATE TABLE queue_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);";
// The audit tables have the same two-part form as the queue: a log, and a table of keys and
// values.
constexpr std::string_view kLegacyAudit =
    "CREATE TABLE audit_log (seq INTEGER PRIMARY KEY, ts_ns INTEGER NOT NULL, actor TEXT NOT "
    "NULL, event TEXT NOT NULL, outcome TEXT NOT NULL, detail TEXT NOT NULL, prev_hash TEXT NOT "
    "NULL, entry_hash TEXT NOT NULL);"
    "CREATE TABLE audit_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
// Only one of the control tables. A file made from this has no `control_command`, which a test
// below relies on.
constexpr std::string_view kLegacyControlBatch =
    "CREATE TABLE control_batch (idempotency_key TEXT PRIMARY KEY, actor TEXT NOT NULL, "
    "submitted_at_ns INTEGER NOT NULL, status TEXT NOT NULL, detail TEXT NOT NULL, reason TEXT "
    "NOT NULL DEFAULT '');";

// Gives each test its own directory with a prepared `brenvo.db`. A test places legacy files beside
// it, runs the import, then inspects the returned table names, the log records, the target and the
// files left on disk.
class LegacyImportTest : public ::testing::Test {
protected:
  void SetUp() override { make_target(dir_.path()); }

  // brenvo.db as the stores leave it before the import: migrated, with the owners' tables.
  static void make_target(const fs::path& dir) {
    // The directory is a parameter so that a test can prepare a second target outside the
    // fixture's own directory. A failed ASSERT leaves only this helper, not the test that called
    // it.
    auto c = sqlite::Connection::open((dir / "brenvo.db").string());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(sqlite::set_wal(*c).has_value());
    ASSERT_TRUE(migrations::run_migrations(*c, migrations::unified_migrations()).has_value());
    ASSERT_TRUE(c->exec(migrations::kCreateQueueTables).has_value());
    ASSERT_TRUE(c->exec(migrations::kCreateControlTables).has_value());
  }

  // Runs SQL through the command line tool, which creates the file if it does not exist. Tests
  // also use it on `brenvo.db` to change the target between imports.
  static void legacy(const fs::path& file, std::string_view sql) {
    const auto r = sqlite3_cli(file, sql);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // The query must yield one whole number, because `std::stoll` throws on output without one.
  // Numbers stored as text work too, such as the `v` column of `queue_meta`.
  static std::int64_t count(const fs::path& db, std::string_view sql) {
    const auto r = sqlite3_cli(db, sql);
    EXPECT_EQ(r.status, 0) << r.out;
    return std::stoll(r.out);
  }

  // On success the result names the tables copied by this call, each as `file:table`. Tables that
  // were skipped or failed are absent from it.
  Result<std::vector<std::string>> import(LegacyImportOptions options = {}) {
    return migrate_legacy(dir_.path(), dir_ / "brenvo.db", options);
  }

  static std::vector<std::string> messages(const logging::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.target, "daemon::config_store") << r.message;
      out.push_back(r.message);
    }
    return out;
  }

  testing::TempDir dir_{"brenvo-legacy"};
};

TEST_F(LegacyImportTest, NothingToImportIsQuiet) {
  logging::ScopedCapture capture;
  auto r = import();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  // Not even an informational record is expected when there is no legacy file.
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(LegacyImportTest, QueueRowsAreCopiedByNameAndTheFileIsSetAside) {
  const fs::path q = dir_ / "queue.db";
  // The recursive query counts from 1 to 120, giving 120 queue rows without writing them out.
  legacy(q, std::string(kLegacyQueue) +
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
                "INSERT INTO queue SELECT i, 'gw-1', x'0102', i * 1000 FROM n;"
                "INSERT INTO queue_meta VALUES ('last_seq', '120'), ('ack_seq', '7');");
  logging::ScopedCapture capture;
  auto r = import();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::string>{"queue.db:queue", "queue.db:queue_meta"}));

  const auto records = capture.records();
  // One record for each copied table and one for the rename; the fixed count also rules out any
  // extra warning.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "migrate_legacy: copied 120 rows from queue");
  // The row count is logged as a 64-bit integer field, not as text, so the comparison needs that
  // exact type.
  EXPECT_EQ(*records[0].field("rows"), logging::FieldValue(std::int64_t{120}));
  EXPECT_EQ(records[0].text("table"), "queue");
  EXPECT_EQ(records[0].text("source"), q.string());
  EXPECT_EQ(records[1].message, "migrate_legacy: copied 2 rows from queue_meta");
  EXPECT_EQ(records[2].message, "migrate_legacy: legacy DB renamed to .bak");
  EXPECT_EQ(records[2].text("old"), q.string());
  EXPECT_EQ(records[2].text("new"), (dir_ / "queue.db.bak").string());

  EXPECT_FALSE(fs::exists(q));
  EXPECT_TRUE(fs::exists(dir_ / "queue.db.bak"));
  const fs::path target = dir_ / "brenvo.db";
  // The target's `queue` has an `outlet` column that the legacy table lacks. Copying by column
  // name leaves it NULL and puts each payload in its proper column.
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM queue WHERE outlet IS NULL AND payload = x'0102'"), 120);
  EXPECT_EQ(count(target, "SELECT v FROM queue_meta WHERE k = 'ack_seq'"), 7);
}

TEST_F(LegacyImportTest, TargetWithRowsIsSkippedAndTheOtherTableStillCopied) {
  legacy(dir_ / "audit.db",
         std::string(kLegacyAudit) +
             "INSERT INTO audit_log VALUES (1, 1, 'old', 'e', 'ok', '', '', 'h1');"
             "INSERT INTO audit_meta VALUES ('key_id', 'k1');");
  // Both files hold an `audit_log` row with seq 1. The target already has two rows, so the old log
  // must not be mixed into it.
  legacy(dir_ / "brenvo.db",
         "INSERT INTO audit_log VALUES (1, 5, 'new', 'e', 'ok', '', '', 'a'),"
         "(2, 6, 'new', 'e', 'ok', '', 'a', 'b');");
  logging::ScopedCapture capture;
  auto r = import();
  ASSERT_TRUE(r.has_value());
  // The skip applies to one table, not to the file: `audit_meta` was empty in the target and is
  // still copied.
  EXPECT_EQ(*r, std::vector<std::string>{"audit.db:audit_meta"});
  const auto records = capture.records();
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0].message, "migrate_legacy: target table already has data, skipping");
  EXPECT_EQ(records[0].text("table"), "audit_log");
  EXPECT_EQ(*records[0].field("count"), logging::FieldValue(std::int64_t{2}));
  EXPECT_EQ(count(dir_ / "brenvo.db", "SELECT COUNT(*) FROM audit_log WHERE actor = 'old'"), 0);
  EXPECT_EQ(count(dir_ / "brenvo.db", "SELECT COUNT(*) FROM audit_meta"), 1);
  // The file is set aside even though `audit_log` was skipped, so the old log rows now exist only
  // in the backup.
  EXPECT_TRUE(fs::exists(dir_ / "audit.db.bak"));
}

TEST_F(LegacyImportTest, LastingReasonsStillSetTheFileAside) {
  // control.db without control_command; audit.db whose audit_meta lacks a column; queue.db that
  // is no database at all.
  legacy(dir_ / "control.db", std::string(kLegacyControlBatch) +
                                  "INSERT INTO control_batch VALUES ('k1', 'op', 1, 'accepted', "
                                  "'issued', ''), ('k2', 'op', 2, 'claimed', '', 'why');");
  // One column here against two in the target. Trying again would fail in the same way, so the
  // file is not kept for another start.
  legacy(dir_ / "audit.db", "CREATE TABLE audit_meta (key TEXT);"
                            "INSERT INTO audit_meta VALUES ('a');");
  { std::ofstream(dir_ / "queue.db") << "this is not a database, only some text"; }

  logging::ScopedCapture capture;
  auto r = import();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<std::string>{"control.db:control_batch"});
  EXPECT_EQ(count(dir_ / "brenvo.db", "SELECT COUNT(*) FROM control_batch"), 2);

  bool column_count_logged = false;
  for (const auto& rec : capture.records()) {
    // Every record with this message must concern `audit_meta`. The absent `control_command` table
    // and the unreadable `queue.db` therefore must not be reported as failed copies.
    if (rec.message != "migrate_legacy: copy failed, skipping") continue;
    EXPECT_EQ(rec.text("table"), "audit_meta");
    EXPECT_EQ(rec.text("error"), "sqlite: table main.audit_meta has 2 columns but 1 values were supplied");
    column_count_logged = true;
  }
  EXPECT_TRUE(column_count_logged);
  // All three files are renamed, although only one of them gave any rows.
  for (std::string_view name : {"control.db", "audit.db", "queue.db"}) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    EXPECT_TRUE(fs::exists(dir_ / (std::string(name) + ".bak"))) << name;
  }
}

TEST_F(LegacyImportTest, EarlierBackupIsNeverReplaced) {
  { std::ofstream(dir_ / "control.db.bak") << "first import"; }
  { std::ofstream(dir_ / "control.db.bak.1") << "second import"; }
  // Both `control.db.bak` and `control.db.bak.1` are taken, so this file has to end up as
  // `control.db.bak.2`.
  legacy(dir_ / "control.db", std::string(kLegacyControlBatch) +
                                  "INSERT INTO control_batch VALUES ('k', 'a', 1, 's', 'd', '');");
  logging::ScopedCapture capture;
  ASSERT_TRUE(import().has_value());
  EXPECT_FALSE(fs::exists(dir_ / "control.db"));
  // Unchanged sizes, 12 and 13 bytes, show that neither earlier backup was written over.
  EXPECT_EQ(fs::file_size(dir_ / "control.db.bak"), std::string_view("first import").size());
  EXPECT_EQ(fs::file_size(dir_ / "control.db.bak.1"), std::string_view("second import").size());
  EXPECT_EQ(count(dir_ / "control.db.bak.2", "SELECT COUNT(*) FROM control_batch"), 1);
  EXPECT_TRUE(capture.contains("migrate_legacy: legacy DB renamed to .bak"));
}

TEST_F(LegacyImportTest, DirectoryWithASingleQuote) {
  testing::TempDir parent{"brenvo-legacy-quote"};
  // A single quote ends an SQL string literal, so a path like this breaks any statement that holds
  // it unescaped.
  const fs::path dir = parent / "it's data";
  fs::create_directory(dir);
  make_target(dir);
  legacy(dir / "queue.db", std::string(kLegacyQueue) +
                               "INSERT INTO queue VALUES (1, 'gw', x'00', 1), (2, 'gw', x'01', 2);");
  // Called directly because `import()` works on the fixture's directory only.
  auto r = migrate_legacy(dir, dir / "brenvo.db");
  ASSERT_TRUE(r.has_value());
  // `queue_meta` exists in the legacy file but holds no rows, and a table without rows is not
  // listed.
  EXPECT_EQ(*r, std::vector<std::string>{"queue.db:queue"});
  EXPECT_EQ(count(dir / "brenvo.db", "SELECT COUNT(*) FROM queue"), 2);
  EXPECT_TRUE(fs::exists(dir / "queue.db.bak"));
}

TEST_F(LegacyImportTest, LockedFileSurvivesForTheNextStart) {
  const fs::path control = dir_ / "control.db";
  legacy(control, std::string(kLegacyControlBatch) +
                      "INSERT INTO control_batch VALUES ('k', 'a', 1, 's', 'd', '');");
  // The lock is held on the legacy file itself, so its table cannot be copied while the holder
  // lives.
  testing::LockHolder holder(control, dir_ / "locked.marker");
  ASSERT_TRUE(holder.locked());

  {
    logging::ScopedCapture capture;
    // The short timeout makes the blocked copy give up after about 100 ms, so the test does not
    // wait long.
    auto r = import({.busy_timeout = 100ms});
    // A locked legacy file is not an error of the import: the call succeeds with an empty list and
    // the reason goes to the log.
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(fs::exists(control));
    EXPECT_FALSE(fs::exists(dir_ / "control.db.bak"));
    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().message, "migrate_legacy: copy failed, skipping");
    EXPECT_EQ(records.front().text("error"), "sqlite: database is locked");
    EXPECT_EQ(records.back().message,
              "migrate_legacy: legacy DB kept for another import at the next start");
    EXPECT_EQ(records.back().text("path"), control.string());
  }

  // With the lock gone, the same call finds the kept file and finishes the work.
  holder.release();
  auto r = import({.busy_timeout = 100ms});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<std::string>{"control.db:control_batch"});
  EXPECT_FALSE(fs::exists(control));
  // The backup still holds its row: the import copies rows out and does not delete them from the
  // legacy file.
  EXPECT_EQ(count(dir_ / "control.db.bak", "SELECT COUNT(*) FROM control_batch"), 1);
}

// A file kept because one table failed for a passing reason: the table copied already is not
// copied again at the next start, although its rows were consumed meanwhile (an acknowledged
// queue would be sent twice).
class PartlyImported : public LegacyImportTest {
protected:
  // Imports queue.db while another connection writes to brenvo.db from the second table on:
  // `queue` is copied, `queue_meta` fails for a passing reason, and the file is kept.
  void SetUp() override {
    // Must run first, since it creates the `brenvo.db` that the import and the lock both need.
    LegacyImportTest::SetUp();
    legacy(q_, std::string(kLegacyQueue) +
                   "INSERT INTO queue VALUES (1, 'gw', x'01', 1), (2, 'gw', x'02', 2), (3, 'gw', x'03', 3);"
                   "INSERT INTO queue_meta VALUES ('last_seq', '3');");
    // Declared outside the callback so that the lock outlives it and is still held while
    // `queue_meta` is tried.
    std::optional<testing::LockHolder> writer;
    // `before_table` is called with a table's name before that table is copied. Waiting for
    // `queue_meta` lets `queue` be copied first, so the two tables of one file end differently.
    auto r = import({.busy_timeout = 100ms, .before_table = [&](std::string_view table) {
                       if (table == "queue_meta") writer.emplace(target_, dir_ / "locked.marker");
                     }});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(writer && writer->locked());
    EXPECT_EQ(*r, std::vector<std::string>{"queue.db:queue"});
    EXPECT_TRUE(fs::exists(q_));
  }

  // `dir_` belongs to the base class and is therefore constructed before these paths are built
  // from it.
  const fs::path q_ = dir_ / "queue.db";
  const fs::path target_ = dir_ / "brenvo.db";
};

TEST_F(PartlyImported, ATableIsNeverCopiedTwice) {
  const fs::path& q = q_;
  const fs::path& target = target_;
  // The copied backlog was sent and acknowledged.
  legacy(target, "DELETE FROM queue;");

  // The target's `queue` is empty again, so the check for existing rows would not prevent a second
  // copy. Only the record of the earlier import does.
  logging::ScopedCapture capture;
  auto r = import({.busy_timeout = 100ms});
  ASSERT_TRUE(r.has_value());
  // Only the table that failed before is copied now. With that the file is finished and can be set
  // aside.
  EXPECT_EQ(*r, std::vector<std::string>{"queue.db:queue_meta"});
  EXPECT_TRUE(capture.contains("migrate_legacy: table imported at an earlier start, skipping"));
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM queue"), 0);
  EXPECT_EQ(count(target, "SELECT v FROM queue_meta WHERE k = 'last_seq'"), 3);
  EXPECT_FALSE(fs::exists(q));
  EXPECT_TRUE(fs::exists(dir_ / "queue.db.bak"));
  // Nothing is left to remember: a queue.db found later is a new file, imported in full.
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'legacy_import'"), 0);
}

TEST_F(PartlyImported, AFileRemovedByHandIsForgotten) {
  fs::remove(q_);
  // With `queue.db` gone there is nothing to copy, but the import still drops its `legacy_import`
  // table.
  ASSERT_TRUE(import().has_value());
  EXPECT_EQ(count(target_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'legacy_import'"), 0);

  // Another queue.db placed later is imported whole.
  legacy(target_, "DELETE FROM queue; DELETE FROM queue_meta;");
  legacy(q_, std::string(kLegacyQueue) + "INSERT INTO queue VALUES (9, 'gw', x'09', 9);");
  auto r = import();
  ASSERT_TRUE(r.has_value());
  // Had the earlier record stayed, `queue` would be skipped as already imported and row 9 would be
  // lost to the target.
  EXPECT_EQ(*r, std::vector<std::string>{"queue.db:queue"});
  EXPECT_EQ(count(target_, "SELECT COUNT(*) FROM queue WHERE seq = 9"), 1);
}

TEST_F(LegacyImportTest, TargetThatCannotBeOpenedFails) {
  // The directory `missing` does not exist, and SQLite creates files but not directories. Unlike
  // trouble with a legacy file, which is logged, a target that cannot be opened makes the whole
  // call fail.
  auto r = migrate_legacy(dir_.path(), dir_ / "missing" / "brenvo.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "StorageError: migrate_legacy: open target: unable to open database file");
}

}  // namespace
}  // namespace brenvo::config_store
