// Whole-database restores on real files: which files may stand in for the data directory's, the
// staged set, and the swap at start-up that keeps the current files when the set is bad.
#include "daemon/migrations/restore.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/common/file/atomic_file.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/migrations/migrations.hpp"

namespace brenvo::migrations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class RestoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brenvo-restore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A database as its store leaves it: the ledger, the owner's table and one row naming `tag`.
  static sqlite::Connection make_db(const fs::path& path, RestoreKind kind, std::string_view tag) {
    auto conn = sqlite::Connection::open(path.string());
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(sqlite::set_wal(*conn).has_value());
    const bool config = kind == RestoreKind::ConfigDatabase;
    const auto list = config ? unified_migrations() : telemetry_migrations();
    EXPECT_TRUE(run_migrations(*conn, list).has_value());
    EXPECT_TRUE(conn->exec(config ? "CREATE TABLE config (section TEXT PRIMARY KEY, data TEXT NOT NULL)"
                                  : "CREATE TABLE telemetry (seq INTEGER PRIMARY KEY, value_enc TEXT NOT NULL)")
                    .has_value());
    EXPECT_TRUE(conn->execute(config ? "INSERT INTO config VALUES ('tag', ?1)" : "INSERT INTO telemetry VALUES (1, ?1)",
                              std::string(tag))
                    .has_value());
    return std::move(*conn);
  }
  static void make_closed_db(const fs::path& path, RestoreKind kind, std::string_view tag) {
    auto conn = make_db(path, kind, tag);
    EXPECT_TRUE(sqlite::checkpoint_truncate(conn).has_value());
  }

  static std::string tag_of(const fs::path& path, RestoreKind kind) {
    auto conn = sqlite::Connection::open(path.string(), {.create = false});
    EXPECT_TRUE(conn.has_value());
    auto stmt = conn->prepare(kind == RestoreKind::ConfigDatabase ? "SELECT data FROM config" : "SELECT value_enc FROM telemetry");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_EQ(stmt->step().value_or(sqlite::Step::Done), sqlite::Step::Row);
    return std::string(stmt->column_text(0));
  }

  fs::path dir_;
};

TEST_F(RestoreTest, OnlyFilesOfThisGatewayThatThisBuildCanOpenAreRestorable) {
  const fs::path good = dir_ / "good.db";
  make_closed_db(good, RestoreKind::ConfigDatabase, "x");
  const fs::path telemetry = dir_ / "telemetry.db";
  make_closed_db(telemetry, RestoreKind::TelemetryDatabase, "x");

  const fs::path garbage = dir_ / "garbage.db";
  put(garbage, std::string(8192, 'z'));
  const fs::path foreign = dir_ / "foreign.db";
  {
    auto conn = sqlite::Connection::open(foreign.string());
    ASSERT_TRUE(conn->exec("CREATE TABLE t (x INTEGER)").has_value());
  }
  const fs::path newer = dir_ / "newer.db";
  {
    auto conn = make_db(newer, RestoreKind::ConfigDatabase, "x");
    ASSERT_TRUE(conn.exec("INSERT INTO schema_migrations VALUES (99, 'a later step', 0); PRAGMA user_version = 99").has_value());
  }
  const fs::path other_ledger = dir_ / "other-ledger.db";
  {
    auto conn = make_db(other_ledger, RestoreKind::ConfigDatabase, "x");
    ASSERT_TRUE(conn.exec("UPDATE schema_migrations SET description = 'someone else''s step' WHERE version = 2").has_value());
  }
  // A torn copy: the first pages of a database whose pages reach beyond them.
  const fs::path torn = dir_ / "torn.db";
  {
    auto conn = make_db(dir_ / "big.db", RestoreKind::ConfigDatabase, "x");
    ASSERT_TRUE(conn.exec("CREATE TABLE filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < 200) INSERT INTO filler SELECT randomblob(2000) FROM n")
                    .has_value());
    ASSERT_TRUE(sqlite::checkpoint_truncate(conn).has_value());
    const std::string bytes = slurp(dir_ / "big.db");
    put(torn, std::string_view(bytes).substr(0, bytes.size() / 2));
  }
  const fs::path key = dir_ / "telemetry.key";
  put(key, kKey);
  const fs::path short_key = dir_ / "short.key";
  put(short_key, "0011\n");

  struct Case {
    fs::path path;
    RestoreKind kind;
    std::string refusal;  // empty: restorable
  };
  const std::vector<Case> cases{
      {good, RestoreKind::ConfigDatabase, ""},
      {telemetry, RestoreKind::TelemetryDatabase, ""},
      {key, RestoreKind::KeyFile, ""},
      {garbage, RestoreKind::ConfigDatabase, "integrity check failed: "},
      {torn, RestoreKind::ConfigDatabase, "integrity check failed: "},
      {foreign, RestoreKind::ConfigDatabase, "not a database of this gateway (no schema_migrations ledger)"},
      {newer, RestoreKind::ConfigDatabase, "schema version 99 is newer than this build supports (5)"},
      {other_ledger, RestoreKind::ConfigDatabase, "schema ledger row 2 is not a migration of this gateway"},
      {telemetry, RestoreKind::ConfigDatabase, "not a database of this gateway (no config table)"},
      {good, RestoreKind::TelemetryDatabase, "schema version 5 is newer than this build supports (1)"},
      {short_key, RestoreKind::KeyFile, "expected 64 hexadecimal digits"},
      {dir_ / "none.db", RestoreKind::ConfigDatabase, "missing or not a regular file"},
  };
  for (const auto& c : cases) {
    auto checked = check_restorable(c.path, c.kind);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.path << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.path;
      EXPECT_TRUE(checked.error().message().starts_with(c.refusal)) << c.path << ": " << checked.error().message();
    }
  }
  // The check leaves nothing beside the file it read.
  EXPECT_FALSE(fs::exists(dir_ / "good.db-wal"));
  EXPECT_FALSE(fs::exists(dir_ / "good.db-shm"));
}

TEST_F(RestoreTest, StagedSetIsSwappedInWholeAndTheReplacedFilesKeptUntilAStartSucceeds) {
  const fs::path backup = dir_ / "backups" / "7";
  fs::create_directories(backup);
  make_closed_db(backup / "brenvo.db", RestoreKind::ConfigDatabase, "restored");
  make_closed_db(backup / "telemetry.db", RestoreKind::TelemetryDatabase, "restored-history");
  put(backup / "telemetry.key", kKey);
  const std::vector<RestoreSource> sources{
      {backup / "brenvo.db", "brenvo.db", RestoreKind::ConfigDatabase},
      {backup / "telemetry.db", "telemetry.db", RestoreKind::TelemetryDatabase},
      {backup / "telemetry.key", "telemetry.key", RestoreKind::KeyFile},
  };
  ASSERT_TRUE(stage_restore(dir_, sources).has_value());
  // Staged again: the later set replaces the earlier one whole.
  ASSERT_TRUE(stage_restore(dir_, sources).has_value());
  const fs::path staged = dir_ / kStagedRestoreDir;
  EXPECT_EQ(fs::status(staged).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(staged / "telemetry.key").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The live files as a crash leaves them: a log of the current database beside it, and a key.
  {
    auto live = make_db(dir_ / "brenvo.db", RestoreKind::ConfigDatabase, "current");
    make_closed_db(dir_ / "telemetry.db", RestoreKind::TelemetryDatabase, "current-history");
    put(dir_ / "telemetry.key", "ff" + std::string(62, '0'));
    ASSERT_TRUE(live.exec("INSERT INTO config VALUES ('only-in-the-log', 'x')").has_value());
    ASSERT_TRUE(fs::copy_file(dir_ / "brenvo.db-wal", dir_ / "kept-wal"));
  }
  fs::rename(dir_ / "kept-wal", dir_ / "brenvo.db-wal");
  put(dir_ / "jwt.key", kKey);

  auto swapped = apply_staged_restore(dir_);
  ASSERT_TRUE(swapped.has_value()) << swapped.error().message();
  EXPECT_EQ(*swapped, (std::vector<std::string>{"brenvo.db", "telemetry.db", "telemetry.key"}));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(dir_ / "brenvo.db-wal"));  // the log of the replaced file went with it
  EXPECT_EQ(tag_of(dir_ / "brenvo.db", RestoreKind::ConfigDatabase), "restored");
  EXPECT_EQ(tag_of(dir_ / "telemetry.db", RestoreKind::TelemetryDatabase), "restored-history");
  EXPECT_EQ(slurp(dir_ / "telemetry.key"), kKey);
  EXPECT_EQ(slurp(dir_ / "jwt.key"), kKey);  // not in the set: untouched
  // The replaced database opens whole, with the rows its log held.
  EXPECT_EQ(slurp(dir_ / "telemetry.key.replaced"), "ff" + std::string(62, '0'));
  {
    auto replaced = sqlite::Connection::open((dir_ / "brenvo.db.replaced").string(), {.create = false});
    ASSERT_TRUE(replaced.has_value());
    auto stmt = replaced->prepare("SELECT count(*) FROM config");
    ASSERT_EQ(stmt->step().value_or(sqlite::Step::Done), sqlite::Step::Row);
    EXPECT_EQ(stmt->column_i64(0), 2);
  }
  // Nothing staged: nothing done.
  EXPECT_TRUE(apply_staged_restore(dir_)->empty());

  drop_replaced_files(dir_);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".replaced"), std::string::npos) << entry.path();
  }
}

TEST_F(RestoreTest, ABadStagedSetIsNeverSwappedIn) {
  make_closed_db(dir_ / "brenvo.db", RestoreKind::ConfigDatabase, "current");
  const fs::path source = dir_ / "source.db";
  make_closed_db(source, RestoreKind::ConfigDatabase, "restored");

  // Refused while staging: nothing is staged, and an earlier staged set stays as it was.
  const std::vector<RestoreSource> good{{source, "brenvo.db", RestoreKind::ConfigDatabase}};
  ASSERT_TRUE(stage_restore(dir_, good).has_value());
  put(dir_ / "garbage", "not a database at all");
  const std::vector<RestoreSource> bad{{dir_ / "garbage", "brenvo.db", RestoreKind::ConfigDatabase}};
  auto refused = stage_restore(dir_, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("brenvo.db: copy failed its check: ")) << refused.error().message();
  EXPECT_EQ(slurp(dir_ / kStagedRestoreDir / "brenvo.db"), slurp(source));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }

  // Damaged after it was staged: the start goes on with the current files and puts the set aside.
  const std::string key_before = std::string(kKey);
  put(dir_ / "telemetry.key", key_before);
  put(dir_ / kStagedRestoreDir / "telemetry.key", "ff" + std::string(62, '0'));
  put(dir_ / kStagedRestoreDir / "brenvo.db", std::string(4096, '\0'));
  auto swapped = apply_staged_restore(dir_);
  ASSERT_TRUE(swapped.has_value());
  EXPECT_TRUE(swapped->empty());
  EXPECT_EQ(tag_of(dir_ / "brenvo.db", RestoreKind::ConfigDatabase), "current");
  EXPECT_EQ(slurp(dir_ / "telemetry.key"), key_before);
  EXPECT_FALSE(fs::exists(dir_ / kStagedRestoreDir));
  EXPECT_TRUE(fs::exists(dir_ / kRejectedRestoreDir / "brenvo.db"));
  EXPECT_FALSE(fs::exists(dir_ / "brenvo.db.replaced"));

  // A staging cut short by a crash is cleared and never swapped in.
  fs::create_directory(dir_ / "restore.staged.tmp-1-1");
  put(dir_ / "restore.staged.tmp-1-1" / "brenvo.db", slurp(source));
  EXPECT_TRUE(apply_staged_restore(dir_)->empty());
  EXPECT_FALSE(fs::exists(dir_ / "restore.staged.tmp-1-1"));
  EXPECT_EQ(tag_of(dir_ / "brenvo.db", RestoreKind::ConfigDatabase), "current");
}

TEST(RestoreSet, AHistoryGoesOnlyWithItsKeyAndNoSetWithoutTheConfiguration) {
  struct Case {
    std::vector<std::string_view> names;
    std::string refusal;  // empty: a set
  };
  const std::vector<Case> cases{
      {{"brenvo.db"}, ""},
      {{"brenvo.db", "jwt.key"}, ""},
      {{"brenvo.db", "telemetry.db", "telemetry.key"}, ""},
      {{"brenvo.db", "telemetry.key", "jwt.key"}, "telemetry.key without its telemetry.db"},
      {{"brenvo.db", "telemetry.db"}, "telemetry.db without its telemetry.key"},
      {{"telemetry.db", "telemetry.key"}, "the set holds no brenvo.db"},
  };
  for (const auto& c : cases) {
    auto checked = check_restore_set(c.names);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.names.size();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.refusal;
      EXPECT_TRUE(checked.error().message().starts_with(c.refusal)) << checked.error().message();
    }
  }
}

// What a crash leaves at each step, and what the next start makes of it: a staging folder never
// published goes; an earlier set moved aside comes back unless the later one was published; a
// swap cut between its files is completed; a start that failed on the restored files gets the
// replaced ones back, also when that was cut short.
TEST_F(RestoreTest, EveryCutIsSettledByTheNextStart) {
  make_closed_db(dir_ / "source.db", RestoreKind::ConfigDatabase, "restored");
  make_closed_db(dir_ / "history.db", RestoreKind::TelemetryDatabase, "restored-history");
  put(dir_ / "source.key", kKey);
  const std::vector<RestoreSource> sources{{dir_ / "source.db", "brenvo.db", RestoreKind::ConfigDatabase},
                                           {dir_ / "history.db", "telemetry.db", RestoreKind::TelemetryDatabase},
                                           {dir_ / "source.key", "telemetry.key", RestoreKind::KeyFile}};
  const auto live = [&] {
    make_closed_db(dir_ / "brenvo.db", RestoreKind::ConfigDatabase, "current");
    make_closed_db(dir_ / "telemetry.db", RestoreKind::TelemetryDatabase, "current-history");
    put(dir_ / "telemetry.key", "ff" + std::string(62, '0'));
  };
  live();
  const fs::path staged = dir_ / kStagedRestoreDir;
  const fs::path earlier = dir_ / kEarlierStagedDir;

  // Cut between moving the earlier set aside and publishing the later one: the earlier set.
  ASSERT_TRUE(stage_restore(dir_, sources).has_value());
  fs::rename(staged, earlier);
  ASSERT_TRUE(stage_restore(dir_, sources).has_value());
  EXPECT_FALSE(fs::exists(earlier)) << "the later set published, the earlier one goes";
  fs::rename(staged, earlier);
  fs::create_directory(dir_ / "restore.staged.tmp-9-9");
  auto swapped = apply_staged_restore(dir_);
  ASSERT_TRUE(swapped.has_value()) << swapped.error().message();
  EXPECT_EQ(swapped->size(), 3u);
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_FALSE(fs::exists(dir_ / "restore.staged.tmp-9-9"));
  EXPECT_EQ(tag_of(dir_ / "telemetry.db", RestoreKind::TelemetryDatabase), "restored-history");

  // The start on them failed: the replaced files go back, the restored ones to the rejected set.
  ASSERT_TRUE(revert_restore(dir_, *swapped).has_value());
  EXPECT_EQ(tag_of(dir_ / "brenvo.db", RestoreKind::ConfigDatabase), "current");
  EXPECT_EQ(tag_of(dir_ / "telemetry.db", RestoreKind::TelemetryDatabase), "current-history");
  EXPECT_EQ(slurp(dir_ / "telemetry.key"), "ff" + std::string(62, '0'));
  EXPECT_EQ(tag_of(dir_ / kRejectedRestoreDir / "brenvo.db", RestoreKind::ConfigDatabase), "restored");
  EXPECT_FALSE(fs::exists(dir_ / "brenvo.db.replaced"));
  EXPECT_FALSE(fs::exists(dir_ / kRevertJournal));

  // A swap cut after its first file: the next start completes it, and the replaced files stay.
  ASSERT_TRUE(stage_restore(dir_, sources).has_value());
  put(dir_ / kSwapJournal, "brenvo.db\ntelemetry.db\ntelemetry.key\n");
  fs::rename(dir_ / "brenvo.db", dir_ / "brenvo.db.replaced");
  fs::rename(staged / "brenvo.db", dir_ / "brenvo.db");
  fs::rename(dir_ / "telemetry.db", dir_ / "telemetry.db.replaced");  // cut between the two renames
  swapped = apply_staged_restore(dir_);
  ASSERT_TRUE(swapped.has_value()) << swapped.error().message();
  EXPECT_EQ(*swapped, (std::vector<std::string>{"brenvo.db", "telemetry.db", "telemetry.key"}));
  EXPECT_EQ(tag_of(dir_ / "brenvo.db", RestoreKind::ConfigDatabase), "restored");
  EXPECT_EQ(tag_of(dir_ / "telemetry.db", RestoreKind::TelemetryDatabase), "restored-history");
  EXPECT_EQ(slurp(dir_ / "telemetry.key"), kKey);
  EXPECT_EQ(tag_of(dir_ / "telemetry.db.replaced", RestoreKind::TelemetryDatabase), "current-history");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(dir_ / kSwapJournal));

  // A reversal cut after its first file: completed by the next start.
  put(dir_ / kRevertJournal, "brenvo.db\ntelemetry.db\ntelemetry.key\n");
  fs::remove_all(dir_ / kRejectedRestoreDir);
  fs::create_directory(dir_ / kRejectedRestoreDir);
  fs::rename(dir_ / "telemetry.key", dir_ / kRejectedRestoreDir / "telemetry.key");
  fs::rename(dir_ / "telemetry.key.replaced", dir_ / "telemetry.key");
  swapped = apply_staged_restore(dir_);
  ASSERT_TRUE(swapped.has_value()) << swapped.error().message();
  EXPECT_TRUE(swapped->empty());
  EXPECT_EQ(tag_of(dir_ / "brenvo.db", RestoreKind::ConfigDatabase), "current");
  EXPECT_EQ(tag_of(dir_ / "telemetry.db", RestoreKind::TelemetryDatabase), "current-history");
  EXPECT_EQ(slurp(dir_ / kRejectedRestoreDir / "telemetry.key"), kKey);
  EXPECT_FALSE(fs::exists(dir_ / kRevertJournal));
}

TEST(AtomicFile, ReplacesWholeOwnerOnlyAndLeavesNoTemporary) {
  char tmpl[] = "/tmp/brenvo-atomic-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path target = dir / "file";
  put(target, "old");
  ASSERT_TRUE(file::write_atomically(target, "new bytes").has_value());
  EXPECT_EQ(slurp(target), "new bytes");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(file::copy_atomically(target, dir / "copy").has_value());
  EXPECT_EQ(slurp(dir / "copy"), "new bytes");
  // A copy that cannot be read leaves the target as it was and no temporary beside it.
  auto failed = file::copy_atomically(dir, dir / "copy");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(slurp(dir / "copy"), "new bytes");
  auto renamed = file::rename_durably(dir / "none", dir / "copy");
  ASSERT_FALSE(renamed.has_value());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brenvo::migrations
