// Tests of the SQLite wrapper on temporary directories.
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/sqlite/open_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace brenvo::sqlite {
namespace {

using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brenvo-sqlite-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  Connection open(std::string_view name, OpenFlags flags = {}) {
    auto c = Connection::open(path(name), flags);
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    return std::move(*c);
  }

  // A WAL database with table t(id INTEGER PRIMARY KEY, v TEXT) and two rows.
  Connection open_wal_with_rows(std::string_view name) {
    Connection c = open(name);
    EXPECT_EQ(set_wal(c).value_or(""), "wal");
    EXPECT_TRUE(c.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                       "INSERT INTO t VALUES (1, 'a'), (2, 'b');")
                    .has_value());
    return c;
  }

  static std::int64_t count(Connection& c, std::string_view sql = "SELECT COUNT(*) FROM t") {
    auto s = c.prepare(sql);
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(s->step().value_or(Step::Done), Step::Row);
    return s->column_i64(0);
  }

  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  std::filesystem::path dir_;
};

TEST_F(SqliteTest, CreatedDatabaseAndItsLogAreOwnerOnly) {
  const mode_t old_mask = ::umask(022);
  {
    Connection c = open_wal_with_rows("a.db");
    EXPECT_EQ(mode_of(path("a.db")), 0600u);
    EXPECT_EQ(mode_of(path("a.db-wal")), 0600u);
    EXPECT_EQ(c.path(), path("a.db"));
  }
  ::umask(old_mask);
}

TEST_F(SqliteTest, OpenFlags) {
  auto missing = Connection::open(path("missing.db"), {.create = false});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "StorageError: sqlite: unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(path("missing.db")));

  { Connection c = open_wal_with_rows("ro.db"); }
  Connection ro = open("ro.db", {.read_only = true});
  EXPECT_EQ(count(ro), 2);
  auto w = ro.exec("INSERT INTO t VALUES (3, 'c')");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "sqlite: attempt to write a readonly database");
  EXPECT_EQ(ro.last_error().primary(), SQLITE_READONLY);

  auto nul = Connection::open(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), ErrorKind::StorageError);
}

TEST_F(SqliteTest, ErrorsCarrySqliteTextAndCode) {
  Connection c = open_wal_with_rows("e.db");
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::StorageError);
  EXPECT_EQ(bad.error().message(), "sqlite: near \"SELEC\": syntax error");
  EXPECT_EQ(c.last_error().primary(), SQLITE_ERROR);
  EXPECT_EQ(c.last_error().text, "near \"SELEC\": syntax error");

  auto batch = c.exec("CREATE TABLE u(x); SELEC 1;");
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().message(), "sqlite: near \"SELEC\": syntax error");

  auto dup = c.execute("INSERT INTO t(id, v) VALUES (?1, ?2)", 1, "again");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "sqlite: UNIQUE constraint failed: t.id");
  EXPECT_TRUE(c.last_error().constraint());
  EXPECT_FALSE(c.last_error().busy());

  // SQLite compiles only the first statement of a text; the rest must not vanish silently.
  auto two = c.prepare("INSERT INTO t VALUES (5, 'x'); INSERT INTO t VALUES (6, 'y')");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(count(c), 2);
  EXPECT_TRUE(c.prepare("SELECT 1;  \n").has_value());
  EXPECT_FALSE(c.prepare("   ").has_value());
}

TEST_F(SqliteTest, BindsEachTypeAsDocumented) {
  Connection c = open("b.db");
  struct Case {
    std::string name;
    std::function<Result<void>(Statement&)> bind;
    std::string_view type;
    std::string_view text;
  };
  const std::vector<std::uint8_t> blob = {0x00, 0xFF, 0x10};
  const std::vector<std::uint8_t> empty_blob;
  const Case cases[] = {
      {"i64", [](Statement& s) { return s.bind(1, std::int64_t{-5}); }, "integer", "-5"},
      {"int", [](Statement& s) { return s.bind(1, 7); }, "integer", "7"},
      {"bool", [](Statement& s) { return s.bind(1, true); }, "integer", "1"},
      {"u64 max fitting",
       [](Statement& s) { return s.bind(1, std::uint64_t{9223372036854775807ULL}); }, "integer",
       "9223372036854775807"},
      {"double", [](Statement& s) { return s.bind(1, 2.5); }, "real", "2.5"},
      {"text literal", [](Statement& s) { return s.bind(1, "hé"); }, "text", "hé"},
      {"std::string", [](Statement& s) { return s.bind(1, std::string("x")); }, "text", "x"},
      {"blob", [&](Statement& s) { return s.bind(1, blob); }, "blob",
       std::string_view("\0\xff\x10", 3)},
      {"empty blob", [&](Statement& s) { return s.bind(1, empty_blob); }, "blob", ""},
      {"null", [](Statement& s) { return s.bind(1, nullptr); }, "null", ""},
      {"empty optional", [](Statement& s) { return s.bind(1, std::optional<int>{}); }, "null", ""},
      {"optional", [](Statement& s) { return s.bind(1, std::optional<std::string>("o")); }, "text",
       "o"},
      {"by name", [](Statement& s) { return s.bind(":v", 42); }, "integer", "42"},
  };
  for (const auto& k : cases) {
    const bool named = k.name == "by name";
    auto s = c.prepare(named ? "SELECT typeof(:v), CAST(:v AS BLOB)"
                             : "SELECT typeof(?1), CAST(?1 AS BLOB)");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(k.bind(*s).has_value()) << k.name;
    ASSERT_EQ(s->step().value_or(Step::Done), Step::Row);
    EXPECT_EQ(s->column_text(0), k.type) << k.name;
    auto bytes = s->column_blob(1);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), k.text)
        << k.name;
  }

  auto s = c.prepare("SELECT ?1");
  ASSERT_TRUE(s.has_value());
  auto too_big = s->bind(1, std::uint64_t{9223372036854775808ULL});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(),
            "sqlite: integer 9223372036854775808 does not fit a signed 64-bit value");
  EXPECT_EQ(c.last_error().code, SQLITE_RANGE);
  auto no_name = s->bind(":nope", 1);
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error().message(), "sqlite: no parameter named :nope");
  EXPECT_FALSE(s->bind(2, 1).has_value());  // index past the statement's parameters
}

TEST_F(SqliteTest, StrictGettersCheckStoredType) {
  Connection c = open("g.db");
  auto s = c.prepare("SELECT 1 AS i, 'x' AS s, NULL AS n, 2.5 AS r, x'00ff' AS b");
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->step().value_or(Step::Done), Step::Row);
  EXPECT_EQ(s->get<std::int64_t>(0).value_or(-1), 1);
  EXPECT_EQ(s->get<double>(0).value_or(-1), 1.0);  // an INTEGER reads as REAL
  EXPECT_EQ(s->get<std::string>(1).value_or(""), "x");
  EXPECT_EQ(s->get<double>(3).value_or(-1), 2.5);
  EXPECT_EQ(s->get<std::vector<std::uint8_t>>(4).value_or(std::vector<std::uint8_t>{}),
            (std::vector<std::uint8_t>{0x00, 0xFF}));
  EXPECT_EQ(s->get<std::optional<std::int64_t>>(2).value_or(std::optional<std::int64_t>(7)),
            std::nullopt);
  EXPECT_EQ(s->get<std::optional<std::string>>(1).value_or(std::nullopt), "x");

  auto wrong = s->get<std::int64_t>(1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "sqlite: column 1 (s) holds TEXT, expected INTEGER");
  auto null_text = s->get<std::string>(2);
  ASSERT_FALSE(null_text.has_value());
  EXPECT_EQ(null_text.error().message(), "sqlite: column 2 (n) holds NULL, expected TEXT");
  EXPECT_FALSE(s->get<std::optional<std::int64_t>>(1).has_value());  // optional still checks type
}

TEST_F(SqliteTest, CachedStatementIsReusedWithBindingsCleared) {
  Connection c = open("c.db");
  const std::string_view sql = "SELECT ?1";
  Statement* first = nullptr;
  {
    auto s = c.cached(sql);
    ASSERT_TRUE(s.has_value());
    first = s->get();
    ASSERT_TRUE((*s)->bind(1, 5).has_value());
    ASSERT_EQ((*s)->step().value_or(Step::Done), Step::Row);
    EXPECT_EQ((*s)->column_i64(0), 5);
  }
  auto again = c.cached(sql);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), first);
  ASSERT_EQ((*again)->step().value_or(Step::Done), Step::Row);
  EXPECT_TRUE((*again)->column_is_null(0));

  // The same SQL while it is lent out gets a statement of its own; both work side by side.
  auto nested = c.cached(sql);
  ASSERT_TRUE(nested.has_value());
  EXPECT_NE(nested->get(), first);
  ASSERT_TRUE((*nested)->bind(1, 9).has_value());
  ASSERT_EQ((*nested)->step().value_or(Step::Done), Step::Row);
  EXPECT_EQ((*nested)->column_i64(0), 9);

  auto bad = c.cached("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "sqlite: near \"SELEC\": syntax error");
}

TEST_F(SqliteTest, ExecuteReturnsChangedRows) {
  Connection c = open_wal_with_rows("x.db");
  EXPECT_EQ(c.execute("UPDATE t SET v = ?1 WHERE id >= ?2", "z", 1).value_or(-1), 2);
  EXPECT_EQ(c.execute("DELETE FROM t WHERE id = ?1", 99).value_or(-1), 0);
  EXPECT_EQ(c.execute("INSERT INTO t(v) VALUES (?1)", std::optional<std::string>{}).value_or(-1),
            1);
  EXPECT_EQ(c.last_insert_rowid(), 3);
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBackOnScopeExit) {
  Connection c = open_wal_with_rows("t.db");
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (3, 'c')").has_value());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c), 2);
  {
    auto tx = Transaction::begin(c, TxKind::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (3, 'c')").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(count(c), 3);
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute("DELETE FROM t").has_value());
    ASSERT_TRUE(tx->rollback().has_value());
    EXPECT_FALSE(c.in_transaction());
  }
  EXPECT_EQ(count(c), 3);
}

TEST_F(SqliteTest, FailedCommitStillRollsBack) {
  // In rollback-journal mode a commit needs every reader gone; a reader makes it fail busy.
  Connection a = open("j.db");
  ASSERT_TRUE(a.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)").has_value());
  ASSERT_TRUE(set_busy_timeout(a, 0ms).has_value());
  Connection b = open("j.db");
  {
    auto tx = Transaction::begin(a);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(a.execute("INSERT INTO t VALUES (1, 'a')").has_value());
    auto reader = Transaction::begin(b);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(count(b), 0);
    auto commit = tx->commit();
    ASSERT_FALSE(commit.has_value());
    EXPECT_TRUE(a.last_error().busy());
    EXPECT_TRUE(a.in_transaction());
  }
  EXPECT_FALSE(a.in_transaction());
  EXPECT_EQ(count(b), 0);
  EXPECT_EQ(count(a), 0);
}

TEST_F(SqliteTest, BusyWhenAnotherConnectionHoldsTheWriteLock) {
  Connection a = open_wal_with_rows("busy.db");
  Connection b = open("busy.db");
  ASSERT_TRUE(set_busy_timeout(b, 0ms).has_value());
  auto held = Transaction::begin(a, TxKind::Immediate);
  ASSERT_TRUE(held.has_value());

  auto tx = Transaction::begin(b, TxKind::Immediate);
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().to_string(), "StorageError: sqlite: database is locked");
  EXPECT_TRUE(b.last_error().busy());
  EXPECT_FALSE(b.last_error().constraint());

  auto write = b.execute("INSERT INTO t VALUES (3, 'c')");
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(b.last_error().busy());
  EXPECT_EQ(count(b), 2);  // readers still read under WAL

  ASSERT_TRUE(held->commit().has_value());
  EXPECT_TRUE(b.execute("INSERT INTO t VALUES (3, 'c')").has_value());
}

TEST_F(SqliteTest, WalModeAndPragmaHelpers) {
  Connection c = open("p.db");
  EXPECT_EQ(set_wal(c).value_or(""), "wal");
  auto mem = Connection::open(":memory:");
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(set_wal(*mem).value_or(""), "memory");

  EXPECT_EQ(user_version(c).value_or(-1), 0);
  ASSERT_TRUE(set_user_version(c, 3).has_value());
  EXPECT_EQ(user_version(c).value_or(-1), 3);
  ASSERT_TRUE(set_user_version(c, -5).has_value());
  EXPECT_EQ(user_version(c).value_or(0), -5);

  EXPECT_FALSE(table_exists(c, "t").value_or(true));
  ASSERT_TRUE(c.exec("CREATE TABLE t(x); CREATE INDEX t_x ON t(x);").has_value());
  EXPECT_TRUE(table_exists(c, "t").value_or(false));
  EXPECT_FALSE(table_exists(c, "t_x").value_or(true));
}

TEST_F(SqliteTest, CheckpointIncompleteWhileReaderHoldsSnapshot) {
  Connection writer = open_wal_with_rows("w.db");
  ASSERT_TRUE(set_busy_timeout(writer, 0ms).has_value());
  Connection reader = open("w.db");
  {
    auto tx = Transaction::begin(reader);
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(count(reader), 2);  // the read transaction now holds its snapshot
    ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (3, 'c')").has_value());
    auto partial = checkpoint_truncate(writer);
    ASSERT_TRUE(partial.has_value()) << partial.error().to_string();
    EXPECT_FALSE(*partial);
  }
  // A cached SELECT dropped half-read must not keep a snapshot open either.
  {
    auto s = reader.cached("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ((*s)->step().value_or(Step::Done), Step::Row);
  }
  auto full = checkpoint_truncate(writer);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(*full);
  EXPECT_EQ(std::filesystem::file_size(path("w.db-wal")), 0u);
}

TEST_F(SqliteTest, OnlineBackupCopiesLiveDatabase) {
  Connection src = open_wal_with_rows("live.db");
  ASSERT_TRUE(src.execute("INSERT INTO t VALUES (3, ?1)", std::string(5000, 'q')).has_value());
  Connection other = open("live.db");  // another writer stays connected during the copy
  ASSERT_TRUE(other.execute("INSERT INTO t VALUES (4, 'd')").has_value());

  auto r = backup_to(src, path("copy.db"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(mode_of(path("copy.db")), 0600u);
  {
    Connection copy = open("copy.db", {.read_only = true});
    EXPECT_EQ(count(copy), 4);
    EXPECT_EQ(count(copy, "SELECT length(v) FROM t WHERE id = 3"), 5000);
  }

  auto again = backup_to(src, path("copy.db"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            fmt::format("sqlite: backup destination {} already exists", path("copy.db")));
  Connection copy = open("copy.db", {.read_only = true});
  EXPECT_EQ(count(copy), 4);  // the existing file is left as it was

  auto nowhere = backup_to(src, path("no/such/dir/copy.db"));
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(src.last_error().code, SQLITE_CANTOPEN);
}

TEST_F(SqliteTest, ConnectionMovesKeepStatementsWorking) {
  Connection a = open_wal_with_rows("m.db");
  std::optional<Connection> moved;
  {
    auto s = a.cached("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(s.has_value());
    moved.emplace(std::move(a));
    ASSERT_EQ((*s)->step().value_or(Step::Done), Step::Row);
    EXPECT_EQ((*s)->column_i64(0), 2);
    auto bad = (*s)->get<std::string>(0);
    ASSERT_FALSE(bad.has_value());
  }
  EXPECT_EQ(moved->last_error().code, SQLITE_MISMATCH);  // failures land on the moved handle
}

TEST_F(SqliteTest, OpenStoreMakesTheFolderAndSchemaAndNamesEachFailedStep) {
  const StoreTexts texts{.create_dir = "s: create dir", .open = "s open", .busy_timeout = "s busy", .schema = "s migrate"};
  const std::filesystem::path nested = dir_ / "a" / "b" / "s.db";
  auto opened = open_store(nested, "CREATE TABLE IF NOT EXISTS t(x)", texts, 250ms);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(count(*opened), 0);
  auto busy = opened->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(busy.has_value());
  ASSERT_EQ(busy->step().value_or(Step::Done), Step::Row);
  EXPECT_EQ(busy->column_i64(0), 250);

  // A file where the folder should be; a folder where the file should be; a schema that fails.
  ASSERT_TRUE(Connection::open(path("plain")).has_value());
  std::filesystem::create_directories(dir_ / "dir.db");
  struct Case {
    std::filesystem::path path;
    std::string_view schema;
    std::string prefix;
  };
  const Case cases[] = {
      {dir_ / "plain" / "s.db", "SELECT 1", "s: create dir " + (dir_ / "plain").string() + ": "},
      {dir_ / "dir.db", "SELECT 1", "s open " + (dir_ / "dir.db").string() + ": sqlite: "},
      {dir_ / "bad.db", "CREATE TABLE", "s migrate: sqlite: "},
  };
  for (const Case& c : cases) {
    auto failed = open_store(c.path, c.schema, texts, 250ms);
    ASSERT_FALSE(failed.has_value()) << c.path;
    EXPECT_EQ(failed.error().kind(), ErrorKind::StorageError);
    EXPECT_TRUE(failed.error().message().starts_with(c.prefix)) << failed.error().message();
  }
  // Without a create_dir text the folder must already exist.
  EXPECT_FALSE(open_store(dir_ / "missing" / "s.db", "SELECT 1", {.create_dir = {}, .open = "s open", .busy_timeout = {}, .schema = "s migrate"}, 250ms)
                   .has_value());
}

}  // namespace
}  // namespace brenvo::sqlite
