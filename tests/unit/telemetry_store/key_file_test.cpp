// The installation's telemetry key file: created once, owner-only, read back unchanged, never
// replaced when unusable, and the same key for starts that race each other.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/logging/capture.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/telemetry_store/key_file.hpp"
#include "tests/unit/telemetry_store/test_support.hpp"

namespace brenvo::telemetry_store {
namespace {

// Binary mode keeps every byte, so a test sees the exact line ending. A file that cannot be opened
// reads as an empty string, the same as an empty file.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the text is in the file before the next call reads it.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// An empty string passes too, so the caller checks the length separately.
bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(KeyFile, CreatedOnceOwnerOnlyAndReadBackOnLaterStarts) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  logging::ScopedCapture capture;
  auto key = load_or_create_key(data);
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(key->size(), 64u);
  EXPECT_TRUE(is_lower_hex(*key));

  const auto path = data / "telemetry.key";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves read and write to the owner and nothing to
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(path), *key + "\n");
  // Nothing but the key file is left behind in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data), {}), 1);

  // A failed load becomes an empty string here, which cannot equal a key of 64 digits.
  EXPECT_EQ(load_or_create_key(data).value_or(""), *key);
  EXPECT_EQ(read_text(path), *key + "\n");

  // The key never reaches a log line, neither as message nor as field.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(*key), std::string::npos) << line;
  // Without a captured record the loop above could pass having compared nothing.
  EXPECT_FALSE(capture.records().empty());

  // Another directory gets another key.
  EXPECT_NE(load_or_create_key(dir.path() / "other").value_or(*key), *key);
}

TEST(KeyFile, AnEditedFileIsReadInCanonicalForm) {
  test::TempDir dir;
  const std::string key(64, 'a');
  // Two leading spaces, upper-case digits and a CRLF ending: the loaded key must come back trimmed
  // and in lower case.
  write_text(dir.path() / "telemetry.key", "  " + std::string(64, 'A') + "\r\n");
  EXPECT_EQ(load_or_create_key(dir.path()).value_or(""), key);
}

TEST(KeyFile, AnUnusableFileIsReportedAndNeverReplaced) {
  test::TempDir dir;
  const auto path = dir.path() / "telemetry.key";
  const std::string secretish = "deadbeef-not-a-key";
  // The lengths 62 and 66 lie on both sides of 64 and are even, so a check that the digits merely
  // form whole bytes would let them through.
  for (const std::string& content : {std::string(), secretish, std::string(62, 'a'), std::string(66, 'a')}) {
    write_text(path, content);
    auto r = load_or_create_key(dir.path());
    ASSERT_FALSE(r) << content;
    // The whole message is compared, which also shows that the file's content is not repeated in
    // it.
    EXPECT_EQ(r.error().to_string(),
              "StorageError: telemetry key file " + path.string() + ": expected 64 hexadecimal digits");
    EXPECT_EQ(read_text(path), content);
  }

  ::chmod(path.c_str(), 0);
  if (::access(path.c_str(), R_OK) != 0) {  // root reads any file
    auto r = load_or_create_key(dir.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("StorageError: telemetry key file " + path.string() + ": "));
  }

  // A data directory that cannot exist.
  const auto blocker = dir.path() / "blocker";
  // A regular file where a parent directory is needed makes creating the directory fail even for
  // root, which file permissions would not.
  write_text(blocker, "x");
  auto r = load_or_create_key(blocker / "data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("StorageError: telemetry key file "));
}

// A lost key beside a filled history is never replaced: the history stays readable once the key
// comes back, and no rows are sealed under a second key meanwhile.
TEST(KeyFile, NoNewKeyBesideAFilledHistory) {
  test::TempDir dir;
  const auto key_path = dir.path() / "telemetry.key";
  auto key = load_or_create_key(dir.path());
  ASSERT_TRUE(key) << key.error().to_string();
  TelemetryStoreConfig config{dir.path() / "telemetry.db", "gw-01", *key};
  {
    // This store is closed at the end of the block, before the key file is removed, so the row
    // read at the end comes from a store opened anew.
    auto store = TelemetryStore::open(config, nullptr);
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_TRUE((*store)->write_batch({test::row(1, "dev", "p", clock::wall_ns(), 21.5)}));
  }
  std::filesystem::remove(key_path);

  auto r = load_or_create_key(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "StorageError: telemetry key file " + key_path.string() + ": missing while " +
                (dir.path() / "telemetry.db").string() +
                " holds history; restore the key, or delete both files to start a new history");
  // A key file left by the refused call would be taken for the installation's key at the next
  // start.
  EXPECT_FALSE(std::filesystem::exists(key_path));

  // The key restored: the same key and the same history.
  write_text(key_path, *key + "\n");
  EXPECT_EQ(load_or_create_key(dir.path()).value_or(""), *key);
  auto store = TelemetryStore::open(config, nullptr);
  ASSERT_TRUE(store) << store.error().to_string();
  auto page = (*store)->query_range("dev", std::nullopt, 0, std::numeric_limits<std::int64_t>::max(), 10, 0);
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->rows.size(), 1u);
  // The value was sealed under the first key, so reading 21.5 back shows that the history can
  // still be opened.
  EXPECT_EQ(page->rows[0].value, 21.5);
}

TEST(KeyFile, ANewKeyOnlyWhereNoHistoryCanBeLost) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make_db;
    bool key_made;
  };
  // The connection closes when the inner lambda returns, before the key is asked for. A failed
  // ASSERT leaves only that lambda, so the failure is recorded but the case runs on.
  auto with_sql = [](const char* sql) {
    return [sql](const std::filesystem::path& db) {
      auto conn = sqlite::Connection::open(db.string());
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->exec(sql));
    };
  };
  // SQLite takes an empty file for an empty database, so nothing can be lost there. The 4096 bytes
  // of text cannot be read as a database, so whether they hold history stays unknown and no key is
  // made.
  const std::vector<Case> cases{
      {"an empty file", [](const auto& db) { write_text(db, ""); }, true},
      {"a database without the table", with_sql("CREATE TABLE other (x INTEGER)"), true},
      {"an empty history", with_sql("CREATE TABLE telemetry (seq INTEGER PRIMARY KEY)"), true},
      {"one row", with_sql("CREATE TABLE telemetry (seq INTEGER PRIMARY KEY); INSERT INTO telemetry VALUES (7)"), false},
      {"a file that is not a database", [](const auto& db) { write_text(db, std::string(4096, 'x')); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.make_db(dir.path() / "telemetry.db");
    auto r = load_or_create_key(dir.path());
    EXPECT_EQ(r.has_value(), c.key_made) << (r ? *r : r.error().to_string());
    EXPECT_EQ(std::filesystem::exists(dir.path() / "telemetry.key"), c.key_made);
  }
}

TEST(KeyFile, RacingStartsAgreeOnOneKey) {
  // A race shows only in some interleavings, so it is run several times, each in a fresh directory
  // without a key.
  for (int round = 0; round < 5; ++round) {
    test::TempDir dir;
    constexpr int kStarts = 8;
    // Sized before the threads start: each one writes only its own element, so no lock is needed.
    std::vector<std::string> keys(kStarts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i) {
      threads.emplace_back([&, i] { keys[i] = load_or_create_key(dir.path()).value_or("failed"); });
    }
    for (auto& t : threads) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    // If every start failed, all entries would be "failed" and still agree; the length check
    // catches that.
    EXPECT_EQ(keys[0].size(), 64u);
    EXPECT_EQ(read_text(dir.path() / "telemetry.key"), keys[0] + "\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

}  // namespace
}  // namespace brenvo::telemetry_store
