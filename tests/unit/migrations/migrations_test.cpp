// Tests of the migration runner and the unified list on real database files.
#include "daemon/migrations/migrations.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "daemon/logging/capture.hpp"

namespace brenvo::migrations {
namespace {

namespace fs = std::filesystem;

// Runs migration lists against SQLite files in a temporary directory made for the test, then
// judges the outcome from the files themselves: the user_version number, the rows of
// schema_migrations and the names in sqlite_master. A test opens a connection, brings the file to
// some starting state, calls run_migrations and queries the same connection. The directory path is
// the one piece of state the fixture holds, so opening the same name twice in a test gives two
// connections to one file. Several tests run the list a second time, because a rerun has to keep
// existing rows.
class MigrationsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/brenvo-migrations-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs after the test body has returned, when the connections it held as locals are already
  // gone.
  void TearDown() override { fs::remove_all(dir_); }

  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one.
  sqlite::Connection open(std::string_view name = "brenvo.db") {
    auto c = sqlite::Connection::open((dir_ / name).string());
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  // Returns the first column of the first row. A failed step is turned into Done, so an error and
  // an empty result both fail the comparison with Row.
  static std::int64_t scalar(sqlite::Connection& c, std::string_view sql) {
    auto s = c.prepare(sql);
    EXPECT_TRUE(s.has_value()) << sql;
    EXPECT_EQ(s->step().value_or(sqlite::Step::Done), sqlite::Step::Row);
    return s->column_i64(0);
  }

  // Looks the name up without filtering on type, so the same check serves tables, indexes and
  // triggers.
  static bool has_object(sqlite::Connection& c, std::string_view name) {
    auto s = c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1");
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(s->bind(1, name).has_value());
    EXPECT_EQ(s->step().value_or(sqlite::Step::Done), sqlite::Step::Row);
    return s->column_i64(0) == 1;
  }

  fs::path dir_;
};

TEST_F(MigrationsTest, NewDatabaseGetsEveryStepOnceAndLaterOpenersApplyNothing) {
  // Declared outside the inner block so that one capture covers both the first run and the later
  // opener's run.
  logging::ScopedCapture capture;
  {
    auto c = open();
    ASSERT_TRUE(run_migrations(c, unified_migrations()).has_value());
    // The fallback differs from the expected value, so a failed read shows up as a mismatch.
    EXPECT_EQ(read_user_version(c).value_or(0), 5u);

    auto s = c.prepare("SELECT version, description FROM schema_migrations ORDER BY version");
    ASSERT_TRUE(s.has_value());
    std::vector<std::pair<std::int64_t, std::string>> ledger;
    // The loop also ends on a step error; the size check below then catches the short list.
    while (s->step().value_or(sqlite::Step::Done) == sqlite::Step::Row) {
      ledger.emplace_back(s->column_i64(0), std::string(s->column_text(1)));
    }
    // Must be fatal, since the lines below index up to ledger[4].
    ASSERT_EQ(ledger.size(), 5u);
    EXPECT_EQ(ledger[0], std::make_pair(std::int64_t{1}, std::string("create schema_migrations ledger table")));
    EXPECT_EQ(ledger[1], std::make_pair(std::int64_t{2}, std::string("create audit_log append-only chain table and audit_meta")));
    EXPECT_EQ(ledger[2].first, 3);
    EXPECT_EQ(ledger[3].first, 4);
    EXPECT_EQ(ledger[4].first, 5);
    for (std::string_view object :
         {"audit_log", "audit_log_ts_idx", "audit_log_event_idx", "audit_meta", "audit_log_no_update",
          "audit_log_no_delete", "devices", "points", "points_device_idx", "users", "oem"}) {
      EXPECT_TRUE(has_object(c, object)) << object;
    }
  }
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 10u);
  for (std::size_t i = 0; i < 5; ++i) {
    // Records come in pairs, so step i sits at 2i and 2i + 1: i = 1 reads records 2 and 3, both
    // for version 2.
    const auto& applying = records[2 * i];
    const auto& applied = records[2 * i + 1];
    EXPECT_EQ(applying.target, "daemon::migrations");
    EXPECT_EQ(applying.level, logging::Level::Info);
    EXPECT_EQ(applying.message, "migration: applying");
    EXPECT_EQ(*applying.field("version"), logging::FieldValue(std::uint64_t{i + 1}));
    EXPECT_TRUE(applying.text("description").has_value());
    EXPECT_EQ(applied.message, "migration: applied");
    EXPECT_EQ(*applied.field("version"), logging::FieldValue(std::uint64_t{i + 1}));
  }

  // The audit log and the offline queue open the same file afterwards.
  capture.clear();
  auto other = open();
  ASSERT_TRUE(run_migrations(other, unified_migrations()).has_value());
  // Silence in the log shows that no step was even started, which the ledger count alone would not
  // prove.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM schema_migrations"), 5);
}

// The telemetry list ends after the ledger step, so tables that later unified steps create must be
// absent here.
TEST_F(MigrationsTest, TelemetryDatabaseStopsAtVersionOne) {
  auto c = open("telemetry.db");
  ASSERT_TRUE(run_migrations(c, telemetry_migrations()).has_value());
  EXPECT_EQ(read_user_version(c).value_or(0), 1u);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM schema_migrations"), 1);
  EXPECT_FALSE(has_object(c, "audit_log"));
  EXPECT_FALSE(has_object(c, "devices"));
}

TEST_F(MigrationsTest, NewerDatabaseIsRefusedUntouched) {
  struct Case {
    std::int32_t version;
    std::vector<Migration> list;
    std::string message;
  };
  // The supported version in the message is that of the list's last step, and 0 for an empty list.
  const std::vector<Case> cases = {
      {6, unified_migrations(),
       "StorageError: database user_version 6 is newer than supported version 5; forward-only "
       "migrations forbid downgrade"},
      {3, telemetry_migrations(),
       "StorageError: database user_version 3 is newer than supported version 1; forward-only "
       "migrations forbid downgrade"},
      {2, {},
       "StorageError: database user_version 2 is newer than supported version 0; forward-only "
       "migrations forbid downgrade"},
  };
  for (const Case& c : cases) {
    // The case versions are distinct, so every case gets a fresh file.
    const std::string name = fmt::format("v{}.db", c.version);
    auto conn = open(name);
    ASSERT_TRUE(sqlite::set_user_version(conn, c.version).has_value());
    auto r = run_migrations(conn, c.list);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().to_string(), c.message);
    // The ledger table is the first thing a run would create, so its absence shows the refusal
    // came before any step.
    EXPECT_FALSE(has_object(conn, "schema_migrations")) << name;
    EXPECT_EQ(read_user_version(conn).value_or(0), static_cast<std::uint32_t>(c.version));
  }
  // Version 0 is not newer than an empty list's 0, so the run succeeds, and it creates nothing,
  // not even the ledger.
  auto empty = open("empty.db");
  EXPECT_TRUE(run_migrations(empty, {}).has_value());
  EXPECT_EQ(scalar(empty, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST_F(MigrationsTest, InvalidListIsRefusedBeforeTheDatabaseIsRead) {
  const auto step = [](std::uint32_t v) {
    return Migration{v, fmt::format("step {}", v), fmt::format("CREATE TABLE t{} (a);", v)};
  };
  struct Case {
    std::vector<Migration> list;
    std::string message;
  };
  // The message names the offending version and then the one before it. In the last case 0 breaks
  // both rules, being below 1 and not positive, and the positive rule is the one reported.
  const std::vector<Case> cases = {
      {{step(1), step(3), step(2)}, "ConfigError: migration versions must be strictly ascending (2 after 3)"},
      {{step(1), step(1)}, "ConfigError: migration versions must be strictly ascending (1 after 1)"},
      {{step(1), step(0)}, "ConfigError: migration version must be > 0 (got 0: `step 0`)"},
  };
  // One connection serves all the cases because a refused list must leave the database as it was.
  auto conn = open();
  // A newer database would be refused too; the list's own fault is reported first.
  ASSERT_TRUE(sqlite::set_user_version(conn, 9).has_value());
  for (const Case& c : cases) {
    auto r = run_migrations(conn, c.list);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // Every list starts with a valid step 1, so a missing t1 shows the whole list is checked before
  // its first step runs.
  EXPECT_FALSE(has_object(conn, "t1"));
}

TEST_F(MigrationsTest, AppliedAtIsWholeSecondsOfTheClock) {
  // 2024-01-01T00:00:00.5Z
  clock::ManualClock clock(1'704'067'200'500'000'000);
  auto c = open();
  ASSERT_TRUE(run_migrations(c, telemetry_migrations(), clock).has_value());
  // The half second is cut off, not rounded up: 1'704'067'200.5 s is stored as 1'704'067'200.
  EXPECT_EQ(scalar(c, "SELECT applied_at FROM schema_migrations WHERE version = 1"), 1'704'067'200);
}

TEST_F(MigrationsTest, NegativeVersionCountsAsZeroAndRerunsHarmlessly) {
  auto c = open();
  ASSERT_TRUE(run_migrations(c, unified_migrations()).has_value());
  // Two markers for the rerun: the device row would vanish if its table were made anew, and the
  // zeroed times reveal which ledger rows get written again.
  ASSERT_TRUE(c.exec("INSERT INTO devices (device_id) VALUES ('d1');"
                     "UPDATE schema_migrations SET applied_at = 0;")
                  .has_value());
  ASSERT_TRUE(sqlite::set_user_version(c, -5).has_value());
  // The fallback is 99 here because 0 is the expected answer and would hide a failed read.
  EXPECT_EQ(read_user_version(c).value_or(99), 0u);

  clock::ManualClock clock(1'800'000'000'000'000'000);
  ASSERT_TRUE(run_migrations(c, unified_migrations(), clock).has_value());
  EXPECT_EQ(read_user_version(c).value_or(0), 5u);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM devices"), 1);
  // All five ledger rows carry the second run's time, 1'800'000'000'000'000'000 ns in seconds, so
  // steps already recorded are recorded again without a conflict.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at = 1800000000"), 5);
}

TEST_F(MigrationsTest, AccountsOfAnEarlierFileGetAGenerationEachOnce) {
  auto c = open();
  auto list = unified_migrations();
  // Stops at version 3 to get a file whose users table has rows from before the generation step.
  const std::vector<Migration> up_to_3(list.begin(), list.begin() + 3);
  ASSERT_TRUE(run_migrations(c, up_to_3).has_value());
  ASSERT_TRUE(c.exec("INSERT INTO users (name, password_hash, role) VALUES ('a', 'h', 'ops'), ('b', 'h', 'ops')")
                  .has_value());
  ASSERT_TRUE(run_migrations(c, list).has_value());
  // Two distinct values of length 32 for two users: both rows were filled, and not with one shared
  // value.
  EXPECT_EQ(scalar(c, "SELECT COUNT(DISTINCT generation) FROM users WHERE length(generation) = 32"), 2);
  // Ordered by name so that two snapshots can be compared position by position.
  const auto generations = [&] {
    auto s = c.prepare("SELECT generation FROM users ORDER BY name");
    std::vector<std::string> out;
    while (s && s->step().value_or(sqlite::Step::Done) == sqlite::Step::Row) out.emplace_back(s->column_text(0));
    return out;
  };
  const auto first = generations();
  // Run again (a version reset by another tool): the column is there and no generation changes.
  ASSERT_TRUE(c.exec("PRAGMA user_version = 3").has_value());
  ASSERT_TRUE(run_migrations(c, list).has_value());
  EXPECT_EQ(generations(), first);
}

TEST_F(MigrationsTest, FailedStepIsRolledBackAndRetriedAtTheNextRun) {
  auto list = unified_migrations();
  auto broken = list;
  // Index 1 is version 2. Its first statement succeeds and its second fails, so half_done exists
  // inside the step until the rollback removes it.
  broken[1].sql = "CREATE TABLE half_done (a); SELECT * FROM no_such_table;";
  auto c = open();
  auto r = run_migrations(c, broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "StorageError: sqlite: no such table: no_such_table");
  // Step 1 stays applied although step 2 failed, so a failure costs the failing step and not those
  // before it.
  EXPECT_EQ(read_user_version(c).value_or(0), 1u);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM schema_migrations"), 1);
  EXPECT_FALSE(has_object(c, "half_done"));
  // A transaction left open would make the next run's BEGIN fail on this same connection.
  EXPECT_FALSE(c.in_transaction());

  ASSERT_TRUE(run_migrations(c, list).has_value());
  EXPECT_EQ(read_user_version(c).value_or(0), 5u);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM schema_migrations"), 5);
}

TEST_F(MigrationsTest, AuditLogIsAppendOnly) {
  auto c = open();
  ASSERT_TRUE(run_migrations(c, unified_migrations()).has_value());
  // SQLite triggers fire per affected row, so the table needs rows before an UPDATE or DELETE can
  // be refused.
  ASSERT_TRUE(c.exec("INSERT INTO audit_log (ts_ns, actor, event, outcome, detail, prev_hash, "
                     "entry_hash) VALUES (1, 'a', 'e', 'ok', '', '', 'h1'),"
                     "(2, 'a', 'e', 'ok', '', 'h1', 'h2')")
                  .has_value());
  auto update = c.exec("UPDATE audit_log SET actor = 'x' WHERE seq = 1");
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().message(), "sqlite: audit_log is append-only: update rejected");
  // Checked before the next statement runs on this connection, while the refused UPDATE is still
  // its latest error.
  EXPECT_TRUE(c.last_error().constraint());
  auto del = c.exec("DELETE FROM audit_log");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().message(), "sqlite: audit_log is append-only: delete rejected");
  // One count covers both refusals: a changed actor or a deleted row would bring it below 2.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM audit_log WHERE actor = 'a'"), 2);
}

TEST_F(MigrationsTest, StepWaitsOutAnotherConnectionsWriteLock) {
  // Long enough to outlast the wait below, which is a sixth of it: 5000 / 6 gives 833 ms.
  constexpr auto kBusy = std::chrono::milliseconds(5000);
  auto c = open();
  // In WAL mode a writer does not block readers, so the run can still read the database while the
  // other connection holds the write lock.
  ASSERT_TRUE(sqlite::set_wal(c).has_value());
  ASSERT_TRUE(sqlite::set_busy_timeout(c, kBusy).has_value());
  ASSERT_TRUE(run_migrations(c, unified_migrations()).has_value());
  // Steps 2 and 3 are due again while their objects are in place: each step then reads the
  // schema before its first write, the case where a deferred transaction never waits.
  ASSERT_TRUE(c.exec("PRAGMA user_version = 1").has_value());

  auto side = open();
  // BEGIN IMMEDIATE takes the write lock at once, and it is held until the COMMIT below.
  ASSERT_TRUE(side.exec("BEGIN IMMEDIATE; INSERT INTO audit_meta (key, value) VALUES ('k', 'v')").has_value());
  // The lambda borrows c by reference, so this thread leaves c alone until get() has returned.
  auto migrated = std::async(std::launch::async, [&] { return run_migrations(c, unified_migrations()); });
  // Held well under the busy timeout: the run may only end once the lock is released, and then
  // it must have applied both steps. An answer while the lock is held is the immediate
  // "database is locked" this guards against.
  const bool answered_while_locked = migrated.wait_for(kBusy / 6) == std::future_status::ready;
  ASSERT_TRUE(side.exec("COMMIT").has_value());
  const auto outcome = migrated.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_FALSE(answered_while_locked);
  EXPECT_EQ(read_user_version(c).value_or(0), 5u);
  // The row committed while the run was waiting is still there, so repeating the steps did not
  // replace audit_meta.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM audit_meta WHERE key = 'k'"), 1);
}

}  // namespace
}  // namespace brenvo::migrations
