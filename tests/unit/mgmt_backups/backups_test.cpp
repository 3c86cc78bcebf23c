// Backup policy values and database copies taken from live databases (the staged restore is
// tested with the migrations, configuration backups in config_backups_test.cpp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/mgmt/ops/backup_policy.hpp"
#include "daemon/mgmt/system/system_api.hpp"
#include "daemon/migrations/backup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenvo;

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/brenvo-backups-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ParseU32Field, AcceptsDigitsAndRefusesTheRest) {
  struct Case {
    const char* json;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {R"(" 25 ")", 25},         {"25", 25},
      {R"("+25")", 25},          {R"("0025")", 25},
      {"4294967295", 4294967295u}, {R"("4294967295")", 4294967295u},
      {"4294967296", std::nullopt}, {R"("4294967296")", std::nullopt},
      {R"("99999999999999999999999")", std::nullopt},
      {"-1", std::nullopt},      {"1.5", std::nullopt},
      {"1e3", std::nullopt},     {R"("25x")", std::nullopt},
      {R"("")", std::nullopt},   {R"("+")", std::nullopt},
      {R"("-3")", std::nullopt}, {"true", std::nullopt},
      {"null", std::nullopt},    {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = nlohmann::json::parse(c.json);
    auto parsed = mgmt::ops::parse_u32_field(value);
    if (c.value) {
      ASSERT_TRUE(parsed.has_value()) << c.json;
      EXPECT_EQ(*parsed, *c.value) << c.json;
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.json;
    EXPECT_EQ(parsed.error().status, 400u) << c.json;
    const auto body = nlohmann::json::parse(parsed.error().body);
    EXPECT_EQ(body["field"], "value");
    // A refused array or object is named by its kind, never echoed.
    const std::string shown = value.is_array() ? "an array" : value.is_object() ? "an object" : value.dump();
    EXPECT_EQ(body["reason"], "not a valid u32: " + shown) << c.json;
    EXPECT_EQ(body["allowed"], "integer >= 0 (u32); string or number");
  }
}

TEST(BackupId, OnlyDecimalDigitsWithinSixtyFourBits) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"7", 7}, {"+42", 42}, {"0042", 42}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-5", std::nullopt}, {"1e3", std::nullopt}, {"abc", std::nullopt}, {"..", std::nullopt},
      {"1/..", std::nullopt}, {" 1", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(mgmt::system::parse_backup_id(name), id) << name;
}

// A database with committed rows still in its write-ahead log, which a reader keeps from being
// checkpointed: a byte copy of the main file alone would miss them.
struct LiveDatabase {
  sqlite::Connection writer;
  sqlite::Connection reader;
};

LiveDatabase open_live(const fs::path& path) {
  auto writer = sqlite::Connection::open(path.string());
  EXPECT_TRUE(writer.has_value());
  EXPECT_TRUE(sqlite::set_wal(*writer).has_value());
  EXPECT_TRUE(writer->exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1);").has_value());
  auto reader = sqlite::Connection::open(path.string());
  EXPECT_TRUE(reader.has_value());
  EXPECT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM t;").has_value());
  EXPECT_TRUE(writer->exec("INSERT INTO t VALUES (2); INSERT INTO t VALUES (3);").has_value());
  return {std::move(*writer), std::move(*reader)};
}

std::int64_t row_count(const fs::path& path) {
  auto conn = sqlite::Connection::open(path.string(), sqlite::OpenFlags{.read_only = true, .create = false});
  EXPECT_TRUE(conn.has_value());
  auto stmt = conn->prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_EQ(stmt->step().value(), sqlite::Step::Row);
  return stmt->column_i64(0);
}

TEST(DatabaseCopy, TakesEveryCommittedRowFromALiveDatabase) {
  TempDir dir;
  const fs::path live = dir.path / "brenvo.db";
  LiveDatabase db = open_live(live);
  ASSERT_TRUE(fs::exists(dir.path / "brenvo.db-wal"));

  const fs::path copy = dir.path / "backups" / "1" / "brenvo.db";
  fs::create_directories(copy.parent_path());
  write_file(copy, "an older copy");  // replaced, not appended to
  auto copied = mgmt::system::copy_database(live, copy);
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  // Self-contained: no log beside it, and every committed row inside.
  EXPECT_FALSE(fs::exists(dir.path / "backups" / "1" / "brenvo.db-wal"));
  EXPECT_EQ(row_count(copy), 3);

  auto missing = mgmt::system::copy_database(dir.path / "none.db", copy);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().to_string().starts_with("StorageError: backup: open ")) << missing.error().to_string();
  EXPECT_FALSE(fs::exists(dir.path / "none.db"));
}

}  // namespace
