// The store's handle, writer and readers: configuration checks, opening, batch writes (existing
// seq, nonce conflicts, roll-back), the reads, and closing.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/logging/capture.hpp"
#include "daemon/telemetry_store/sealing.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "tests/unit/telemetry_store/test_support.hpp"

namespace brenvo::telemetry_store {
namespace {

using test::kSecond;
using test::kT0;
using test::row;

std::string text_of(const DaemonError& e) { return e.to_string(); }

TEST(ValidateConfig, RefusesInOrder) {
  // A configuration that passes as it stands, with the size cap and retention left at their
  // defaults. Each case then spoils a fresh copy, so no change carries over to the next.
  auto base = [] {
    TelemetryStoreConfig c;
    c.db_path = "/var/lib/x/telemetry.db";
    c.gateway_id = "gw";
    c.key_material = "k";
    return c;
  };
  struct Case {
    const char* what;
    std::function<void(TelemetryStoreConfig&)> change;
    std::string message;  // empty: accepted
  };
  // A trailing slash leaves no file name, ".." names a directory, and the byte 0xff cannot occur
  // in UTF-8; all three get the same text. The name is compared exactly, so a capital T is
  // refused. U+3000 counts as blank, so the test for emptiness must know Unicode spaces. The
  // "x.db" case has two faults and fixes which one is reported.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"directory only", [](auto& c) { c.db_path = "/var/lib/x/"; }, "ConfigError: db_path must point to a database file"},
      {"parent component", [](auto& c) { c.db_path = "/var/lib/x/.."; }, "ConfigError: db_path must point to a database file"},
      {"non-UTF-8 name", [](auto& c) { c.db_path = "/tmp/telemetry\xff.db"; }, "ConfigError: db_path must point to a database file"},
      {"brenvo.db", [](auto& c) { c.db_path = "/data/brenvo.db"; },
       "ConfigError: telemetry db file must be named `telemetry.db` (got `brenvo.db`; `queue.db` belongs to task 17 and must not be shared)"},
      {"letter case", [](auto& c) { c.db_path = "Telemetry.db"; },
       "ConfigError: telemetry db file must be named `telemetry.db` (got `Telemetry.db`; `queue.db` belongs to task 17 and must not be shared)"},
      {"blank gateway (Unicode space)", [](auto& c) { c.gateway_id = " \t\u3000 "; }, "ConfigError: gateway_id must not be empty"},
      {"blank key", [](auto& c) { c.key_material = "  \n"; }, "ConfigError: key_material must not be empty"},
      {"name checked before gateway", [](auto& c) { c.db_path = "x.db"; c.gateway_id = ""; },
       "ConfigError: telemetry db file must be named `telemetry.db` (got `x.db`; `queue.db` belongs to task 17 and must not be shared)"},
      {"zero size cap", [](auto& c) { c.max_db_bytes = 0; }, "ConfigError: max_db_bytes must be greater than 0"},
      {"zero retention", [](auto& c) { c.retention_ns = 0; }, "ConfigError: retention_ns must be greater than 0"},
      {"negative retention", [](auto& c) { c.retention_ns = -1; }, "ConfigError: retention_ns must be greater than 0"},
  };
  for (const auto& c : cases) {
    auto cfg = base();
    c.change(cfg);
    auto r = validate_config(cfg);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.what;
    } else {
      // Fatal, because the next line reads the error, which exists only on a failed result.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(text_of(r.error()), c.message) << c.what;
    }
  }
}

TEST(RetentionFromDays, ZeroIsNoAgeLimitAndLargeValuesSaturate) {
  EXPECT_EQ(retention_ns_from_days(0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(retention_ns_from_days(7), 604'800'000'000'000LL);
  // 106,751 days are 9,223,286,400,000,000,000 ns, just under the signed 64-bit maximum of
  // 9,223,372,036,854,775,807. One more day would pass it, so 106,752 must saturate instead of
  // wrapping to a negative age.
  EXPECT_EQ(retention_ns_from_days(106'751), 106'751LL * 86'400'000'000'000LL);
  EXPECT_EQ(retention_ns_from_days(106'752), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(retention_ns_from_days(std::numeric_limits<std::uint32_t>::max()),
            std::numeric_limits<std::int64_t>::max());
}

// Tests that open the store more than once rely on open() reaching the same telemetry.db under dir
// each time.
class Store : public test::StoreFixture {};

// A cap outside what the store supports: 0, which earlier builds accepted and ignored, keeps to
// the cap those builds kept to, so that the first start deletes nothing they kept; each outside
// value says so in a WARN line.
TEST_F(Store, ACapOutsideItsRangeKeepsWhatEarlierBuildsKeptAndSaysSo) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::uint64_t mib;
    std::uint64_t bytes;
    const char* warning;  // empty: none
  };
  // The limit itself passes without a warning and one more MiB is cut back to it. The largest
  // 64-bit number shows that clamping must come before the multiplication, as the product in bytes
  // would wrap around.
  const Case cases[] = {
      {0, kDefaultMaxDbBytes, "max_size_mb is 0; the history keeps to the store's default cap of 2048 MiB"},
      {1, kMiB, ""},
      {512, 512 * kMiB, ""},
      {kMaxCapMiB, kMaxCapMiB * kMiB, ""},
      {kMaxCapMiB + 1, kMaxCapMiB * kMiB, "max_size_mb is above 1048576"},
      {std::numeric_limits<std::uint64_t>::max(), kMaxCapMiB * kMiB, "max_size_mb is above 1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mib);
    EXPECT_EQ(cap_bytes_from_mib(c.mib), c.bytes);
    config::GatewayConfig gc;
    // Has to be set, since a blank gateway id is refused before any store opens.
    gc.gateway.gateway_id = "gw-main";
    gc.gateway.cache.max_size_mb = c.mib;
    // Must be in place before open_for_gateway, which is where the warning is logged. A new
    // capture in each round keeps one case's lines out of the next.
    logging::ScopedCapture capture;
    auto store = open_for_gateway(dir.path(), gc, "secret");
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ((*store)->config().max_db_bytes, c.bytes);
    const std::string_view warning = c.warning;
    // Both warnings begin with this text, so its absence shows that a cap inside the range logs
    // neither of them.
    EXPECT_EQ(capture.contains("max_size_mb is"), !warning.empty());
    EXPECT_TRUE(warning.empty() || capture.contains(warning)) << warning;
  }
}

TEST_F(Store, OpenForGatewayCreatesAnOwnerOnlyDatabaseInTheDataDirectory) {
  config::GatewayConfig gc;
  gc.gateway.gateway_id = "gw-main";
  gc.gateway.cache.retention_days = 3;
  gc.gateway.cache.max_size_mb = 64;
  // The test creates neither directory, so opening has to make the missing parents as well.
  const auto data = dir.path() / "nested" / "data";
  auto store = open_for_gateway(data, gc, "secret");
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ((*store)->config().db_path, data / "telemetry.db");
  EXPECT_EQ((*store)->config().retention_ns, 3 * 86'400'000'000'000LL);
  // 64 MiB are 67,108,864 bytes. The configuration counts in MiB and days, the store in bytes and
  // nanoseconds.
  EXPECT_EQ((*store)->config().max_db_bytes, 64ULL * 1024 * 1024);
  EXPECT_EQ((*store)->writer_name(), "telemetry-store-writer");
  struct stat st {};
  ASSERT_EQ(::stat((data / "telemetry.db").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. What remains must be read and write
  // for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  gc.gateway.gateway_id = "   ";
  // Only the gateway id differs from the call that succeeded. The validation error comes through
  // unchanged, with no prefix from the opening step.
  auto refused = open_for_gateway(dir.path() / "other", gc, "secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "ConfigError: gateway_id must not be empty");
}

TEST_F(Store, OpenFailures) {
  // A file where the directory should be.
  test::TempDir other;
  const auto blocker = other.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  auto c = config();
  // A directory cannot be created below a regular file, so opening fails before any database
  // exists.
  c.db_path = blocker / "sub" / "telemetry.db";
  auto r = TelemetryStore::open(c, clock);
  ASSERT_FALSE(r);
  // Only the beginning is compared. What follows the path is the cause of the failure, which this
  // test does not pin.
  EXPECT_TRUE(text_of(r.error()).starts_with("StorageError: create db dir " + (blocker / "sub").string() + ": "))
      << text_of(r.error());

  // A database left by a newer build.
  {
    // The inner scope closes this connection before the store opens the file. A version number
    // alone is enough to trigger the refusal; no table is needed.
    auto conn = sqlite::Connection::open((dir.path() / "telemetry.db").string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(sqlite::set_user_version(*conn, 2));
  }
  r = TelemetryStore::open(config(), clock);
  ASSERT_FALSE(r);
  // The inner error keeps its own "StorageError:" inside the outer one, so the prefix appears
  // twice in the expected text.
  EXPECT_EQ(text_of(r.error()),
            "StorageError: telemetry db migration failed: StorageError: database user_version 2 is "
            "newer than supported version 1; forward-only migrations forbid downgrade");
}

TEST_F(Store, OpeningCreatesTheSchemaAtVersionOne) {
  auto store = open();
  ASSERT_TRUE(store);
  auto c = side_connection();
  // The fallback -1 makes a failed read fail the comparison too.
  EXPECT_EQ(sqlite::user_version(c).value_or(-1), 1);
  // Names starting with sqlite_ belong to indexes SQLite makes by itself, so the list holds only
  // those the schema declares.
  auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'telemetry' "
                      "AND name NOT LIKE 'sqlite_%' ORDER BY name");
  ASSERT_TRUE(st);
  std::vector<std::string> names;
  while (st->step().value_or(sqlite::Step::Done) == sqlite::Step::Row) names.emplace_back(st->column_text(0));
  // No index ordered by point: each would cost every point a hot page in the writer's cache and
  // every commit a page per row. The unique index, ordered as cycles arrive, serves the reads.
  EXPECT_EQ(names, (std::vector<std::string>{"idx_telemetry_ts", "uq_telemetry_nonce"}));
  // seqno is the column's position inside the index, so the list gives the key order and not just
  // the set of columns.
  auto columns = c.prepare("SELECT name FROM pragma_index_info('uq_telemetry_nonce') ORDER BY seqno");
  ASSERT_TRUE(columns);
  std::vector<std::string> order;
  while (columns->step().value_or(sqlite::Step::Done) == sqlite::Step::Row) order.emplace_back(columns->column_text(0));
  EXPECT_EQ(order, (std::vector<std::string>{"device_id", "ts_ns", "point_key"}));
  // WAL mode is recorded in the database file, which is why a separate connection can see what the
  // store chose.
  auto mode = c.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST_F(Store, AFileWithTheIndexesOfEarlierBuildsKeepsThemAndWorks) {
  // The handle is a temporary and is gone at the end of this statement, so the indexes are changed
  // with no store open.
  ASSERT_TRUE(open());
  // The old index has to go first, since two indexes cannot share a name. Its replacement covers
  // the same three columns in another order, so it enforces the same uniqueness.
  exec_side("DROP INDEX uq_telemetry_nonce");
  exec_side("CREATE UNIQUE INDEX uq_telemetry_nonce ON telemetry(device_id, point_key, ts_ns)");
  exec_side("CREATE INDEX idx_telemetry_device_ts ON telemetry(device_id, ts_ns)");
  exec_side("CREATE INDEX idx_telemetry_device_point ON telemetry(device_id, point_key, ts_ns)");
  auto store = open();
  ASSERT_TRUE(store);
  // The three numbers of a WriteOutcome are rows inserted, rows skipped for a nonce conflict, and
  // rows skipped because their seq was already stored.
  ASSERT_EQ(store->write_batch({row(1, "d1", "a", kT0, 1.0), row(2, "d1", "b", kT0, 2.0)}).value(),
            (WriteOutcome{2, 0, 0}));
  // Seq 3 is new, but device, point and time are those of row 1. The conflict must be recognised
  // through the older index as well, whatever its column order.
  EXPECT_EQ(store->write_batch({row(3, "d1", "a", kT0, 9.0)}).value(), (WriteOutcome{0, 1, 0}));
  EXPECT_EQ(store->latest("d1", "b").value()->value, 2.0);
  auto c = side_connection();
  // The index the current schema no longer creates is still there: opening does not drop it.
  auto st = c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_telemetry_device_point'");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_i64(0), 1);
  // SQLite compares the table with its indexes here and returns the single row "ok" when they
  // agree, so the writes above kept the older indexes up to date.
  auto check = c.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step());
  EXPECT_EQ(check->column_text(0), "ok");
}

// New files take small pages (each point's hot index leaf is then small, in the cache and in
// every commit); a file made with another page size keeps it and stays readable and writable.
TEST_F(Store, NewFilesTakeSmallPagesAndOlderFilesKeepTheirs) {
  // Asks through a new connection each time, so the answer comes from the file. The -1 for a
  // failed query matches no real page size.
  auto page_size = [&] {
    auto c = side_connection();
    auto st = c.prepare("PRAGMA page_size");
    return st && st->step() ? st->column_i64(0) : -1;
  };
  {
    // The block ends the store's life before the file is rebuilt below; VACUUM needs the database
    // to itself.
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->write_batch({row(1, "d1", "a", kT0, 1.0), row(2, "d1", "b", kT0, 2.0)}).value(),
              (WriteOutcome{2, 0, 0}));
  }
  EXPECT_EQ(page_size(), 2048);
  // The file as earlier builds made it: 4096-byte pages.
  exec_side("PRAGMA journal_mode = DELETE; PRAGMA page_size = 4096; VACUUM; PRAGMA journal_mode = WAL;");
  // SQLite cannot change the page size in WAL mode, and outside it the new size takes effect only
  // with VACUUM, hence the order of the statements above. Fatal, because without 4096-byte pages
  // the rest would prove nothing.
  ASSERT_EQ(page_size(), 4096);
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->write_batch({row(3, "d1", "a", kT0 + kSecond, 3.0), row(4, "d2", "a", kT0, 4.0)}).value(),
              (WriteOutcome{2, 0, 0}));
    // Both ends of the range are included, so the row at kT0 + kSecond is returned. Rows 1 and 2
    // share a time and come in seq order; the d2 row is filtered out.
    auto page = store->query_range("d1", std::nullopt, kT0, kT0 + kSecond, 10, 0);
    ASSERT_TRUE(page);
    std::vector<double> values;
    for (const auto& r : page->rows) values.push_back(r.value);
    EXPECT_EQ(values, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(store->latest("d2", "a").value()->value, 4.0);
  }
  // Opening and writing must not have converted the file to the smaller page size.
  EXPECT_EQ(page_size(), 4096);
  auto c = side_connection();
  auto check = c.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step());
  EXPECT_EQ(check->column_text(0), "ok");
}

TEST_F(Store, BatchWritesSkipExistingSeqAndCountThem) {
  auto store = open();
  ASSERT_TRUE(store);
  // An empty table gives 0, not an error; -1 would mean that the read failed.
  EXPECT_EQ(store->max_seq().value_or(-1), 0);
  // An empty batch is a success that changes nothing, so callers need not test for it.
  EXPECT_EQ(store->write_batch({}).value(), (WriteOutcome{0, 0, 0}));

  const std::vector<TelemetryRow> batch = {row(1, "d1", "a", kT0, 1.0), row(2, "d1", "b", kT0, 2.0),
                                           row(3, "d2", "a", kT0, 3.0)};
  EXPECT_EQ(store->write_batch(batch).value(), (WriteOutcome{3, 0, 0}));
  // Kept to compare later: a row sealed again with another identity or value would have a
  // different text.
  const std::string enc_before = stored_value_enc(2);
  // Written again: every seq is there already, so nothing is sealed or changed.
  EXPECT_EQ(store->write_batch(batch).value(), (WriteOutcome{0, 0, 3}));
  // Same seq, other content: skipped silently; the stored row stays as it was.
  EXPECT_EQ(store->write_batch({row(2, "d9", "z", kT0 + 5, 99.0, "BAD")}).value(), (WriteOutcome{0, 0, 1}));
  EXPECT_EQ(stored_value_enc(2), enc_before);
  auto latest = store->latest("d1", "b");
  // Two layers are checked: the result says whether the read worked, the optional inside it
  // whether a row was found.
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(**latest, row(2, "d1", "b", kT0, 2.0));
  // Two rows with one seq in one batch: the first is visible to the second inside the transaction.
  EXPECT_EQ(store->write_batch({row(10, "d3", "a", kT0, 1.0), row(10, "d3", "b", kT0, 2.0)}).value(),
            (WriteOutcome{1, 0, 1}));
  // The largest seq, not the number of rows: 4 to 9 were never used.
  EXPECT_EQ(store->max_seq().value_or(-1), 10);
  // Three rows from the first batch and one from the last; the skipped ones add nothing.
  EXPECT_EQ(store->row_count().value_or(0), 4u);
}

TEST_F(Store, NonceConflictIsSkippedWithAWarningAndTheBatchCommits) {
  auto store = open();
  ASSERT_TRUE(store);
  logging::ScopedCapture capture;
  // Rows 1 and 2 differ in seq and value but share device, point and time, which is what the
  // unique index covers. Row 3 is one nanosecond later and must still be written after the
  // conflict.
  auto out = store->write_batch({row(1, "d1", "p", kT0, 1.0), row(2, "d1", "p", kT0, 2.0),
                                 row(3, "d1", "p", kT0 + 1, 3.0)});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, (WriteOutcome{2, 1, 0}));

  std::vector<logging::CapturedRecord> warns;
  // Only warnings are gathered, so lines at other levels do not affect the count.
  for (auto& r : capture.records()) {
    if (r.level == logging::Level::Warn) warns.push_back(r);
  }
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "daemon::telemetry_store");
  EXPECT_EQ(warns[0].message, "telemetry nonce uniqueness conflict skipped (keystream reuse blocked)");
  EXPECT_EQ(warns[0].text("device_id"), "d1");
  EXPECT_EQ(warns[0].text("point_key"), "p");
  // field() gives a pointer, so it is checked for null before the next line reads through it.
  ASSERT_NE(warns[0].field("seq"), nullptr);
  // The field must be logged as a 64-bit integer: the comparison is with a typed value, not with
  // the text "2".
  EXPECT_EQ(*warns[0].field("seq"), logging::FieldValue(std::int64_t{2}));
  EXPECT_EQ(*warns[0].field("ts_ns"), logging::FieldValue(kT0));

  auto page = store->query_range("d1", "p", kT0, kT0 + 1, 10, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->rows[0].value, 1.0);  // the first value under that identity is the one kept
}

TEST_F(Store, AnyOtherInsertFailureRollsBackTheWholeBatch) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write_batch({row(1, "d", "p", kT0, 1.0)}));
  // From here on an insert for the device "boom" fails with the text expected below, an error that
  // is no nonce conflict and so must not be skipped.
  refuse_device_boom();
  // The good row comes first, so when the second one fails there is already an insert to undo.
  auto r = store->write_batch({row(2, "d", "p", kT0 + 1, 2.0), row(3, "boom", "p", kT0, 3.0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "StorageError: sqlite: device refused by test");
  // Only seq 1 is left, which shows that seq 2 went with its batch.
  EXPECT_EQ(store->row_count().value_or(0), 1u);
  // The handle stays usable.
  EXPECT_EQ(store->write_batch({row(4, "d", "p", kT0 + 2, 4.0)}).value(), (WriteOutcome{1, 0, 0}));
}

// Batches that queue up behind a busy writer are committed together; each caller still gets its own
// batch's outcome, and a failing batch fails alone. A large batch keeps the writer busy while the
// others queue up behind it (should some be served before, they are merely written alone).
TEST_F(Store, BatchesQueuedTogetherKeepTheirOwnOutcomes) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write_batch({row(1, "d", "p", kT0, 1.0)}));
  // The refusal is active in both rounds, but only the second round sends a row for "boom".
  refuse_device_boom();
  constexpr int kWriters = 8;
  constexpr int kBulkRows = 5000;
  for (const bool with_failure : {false, true}) {
    SCOPED_TRACE(with_failure ? "one batch fails" : "every batch succeeds");
    // The small batches use seq 10 to 25 in the first round and 100 to 115 in the second. The bulk
    // rows start at 100,000 and 200,000, so none of these ranges meet.
    const std::int64_t base = with_failure ? 100 : 10;
    const std::int64_t ts = kT0 + (with_failure ? 1 : 0);  // no identity of the first round again
    const std::uint64_t rows_before = store->row_count().value_or(0);
    std::vector<TelemetryRow> bulk;
    // Each bulk row has its own time, and each round its own point. Without the change of point,
    // most second-round rows would repeat a first-round identity and count as conflicts.
    for (int i = 0; i < kBulkRows; ++i) bulk.push_back(row(100'000 * (with_failure ? 2 : 1) + i, "bulk", with_failure ? "p2" : "p1", ts + i, 0.5));
    // Tells the main thread that the bulk writer is running and about to send. It does not prove
    // that the batch was queued first, and no check below depends on that.
    std::atomic<bool> bulk_sent{false};
    Result<WriteOutcome> bulk_result = WriteOutcome{};
    // Sized before the threads start. Each thread then writes only its own element, so no lock is
    // needed.
    std::vector<Result<WriteOutcome>> results(kWriters, WriteOutcome{});
    Result<std::uint64_t> counted = 0;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      bulk_sent = true;
      bulk_result = store->write_batch(bulk);
    });
    while (!bulk_sent.load()) std::this_thread::yield();
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        const std::string dev = "d" + std::to_string(t);
        // Two rows at one time under points p and q. In the failing round, writer 3 has a good row
        // first and "boom" second.
        std::vector<TelemetryRow> batch = {row(base + 2 * t, dev, "p", ts, 1.0),
                                           row(base + 2 * t + 1, with_failure && t == 3 ? "boom" : dev, "q", ts, 2.0)};
        // This row must be counted as already stored without holding back the other two rows of
        // its batch.
        if (t == 5) batch.push_back(row(1, "d", "p", kT0, 9.0));  // that seq is stored already
        results[t] = store->write_batch(batch);
      });
    }
    // A read queued among the writes is served after the writes before it.
    threads.emplace_back([&] { counted = store->row_count(); });
    // All threads must have ended before their results are read. It also keeps the captured locals
    // alive for as long as a thread uses them.
    for (auto& th : threads) th.join();

    ASSERT_TRUE(bulk_result) << bulk_result.error().to_string();
    EXPECT_EQ(*bulk_result, (WriteOutcome{kBulkRows, 0, 0}));
    std::uint64_t inserted = kBulkRows;
    for (int t = 0; t < kWriters; ++t) {
      SCOPED_TRACE(t);
      // The failing batch adds nothing to the expected total: 5000 + 8 * 2 = 5016 rows in the
      // first round, 5000 + 7 * 2 = 5014 in the second.
      if (with_failure && t == 3) {
        ASSERT_FALSE(results[t]);
        EXPECT_EQ(text_of(results[t].error()), "StorageError: sqlite: device refused by test");
        continue;
      }
      ASSERT_TRUE(results[t]) << results[t].error().to_string();
      // Writer 5 gets a 1 in the last place for its extra row. A non-zero count there for another
      // writer would mean that outcomes were mixed up.
      EXPECT_EQ(*results[t], (WriteOutcome{2, 0, t == 5 ? 1u : 0u}));
      inserted += 2;
    }
    EXPECT_EQ(store->row_count().value_or(0), rows_before + inserted);
    ASSERT_TRUE(counted);
    // Where the read lands among the writes depends on the threads, so only its bounds can be
    // checked.
    EXPECT_GE(*counted, rows_before);
    EXPECT_LE(*counted, rows_before + inserted);
    // The failing batch left nothing behind, not even its good row.
    EXPECT_EQ(store->count_range("d3", std::nullopt, ts, ts).value_or(99), with_failure ? 0u : 2u);
  }
}

TEST_F(Store, QueryRangeOrdersFiltersAndPages) {
  auto store = open();
  ASSERT_TRUE(store);
  // seq order differs from time order on purpose.
  ASSERT_TRUE(store->write_batch({row(5, "d", "b", kT0 + 2, 5.0), row(1, "d", "a", kT0 + 2, 1.0),
                                  row(2, "d", "a", kT0, 2.0), row(3, "d", "a", kT0 + 4, 3.0),
                                  row(4, "other", "a", kT0, 4.0)}));
  auto seqs = [](const RangePage& p) {
    std::vector<std::int64_t> out;
    for (const auto& r : p.rows) out.push_back(r.seq);
    return out;
  };
  // Above the signed 64-bit maximum that SQLite integers can hold. Passed on as a negative number,
  // a LIMIT would mean no limit at all.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::optional<std::string_view> point;
    std::int64_t from, to;
    std::uint64_t limit, offset;
    std::vector<std::int64_t> expected;
  };
  // By time the rows of "d" are seq 2 at kT0, 1 and 5 at kT0 + 2, and 3 at kT0 + 4; the tie is
  // settled by seq. So offset 1 with limit 2 gives 1 and 5, and offset 3 leaves only 3. An
  // inverted range or a limit of 0 gives an empty page, not an error.
  const Case cases[] = {
      {"all points, time then seq", std::nullopt, kT0, kT0 + 4, 10, 0, {2, 1, 5, 3}},
      {"one point", "a", kT0, kT0 + 4, 10, 0, {2, 1, 3}},
      {"from equals to", std::nullopt, kT0 + 2, kT0 + 2, 10, 0, {1, 5}},
      {"from after to", std::nullopt, kT0 + 4, kT0, 10, 0, {}},
      {"limit 0", std::nullopt, kT0, kT0 + 4, 0, 0, {}},
      {"limit and offset", std::nullopt, kT0, kT0 + 4, 2, 1, {1, 5}},
      {"limit and offset beyond the signed range", std::nullopt, kT0, kT0 + 4, kMax, kMax, {}},
      {"unbounded limit", std::nullopt, kT0, kT0 + 4, kMax, 3, {3}},
  };
  for (const auto& c : cases) {
    auto page = store->query_range("d", c.point, c.from, c.to, c.limit, c.offset);
    ASSERT_TRUE(page) << c.what << ": " << page.error().to_string();
    EXPECT_EQ(seqs(*page), c.expected) << c.what;
    EXPECT_EQ(page->skipped_undecryptable, 0u) << c.what;
  }
  auto page = store->query_range("d", "b", kT0, kT0 + 4, 10, 0).value();
  ASSERT_EQ(page.rows.size(), 1u);
  // Compares the whole row, so identity, time and quality must come back as well as the value.
  EXPECT_EQ(page.rows[0], row(5, "d", "b", kT0 + 2, 5.0));

  EXPECT_EQ(store->count_range("d", std::nullopt, kT0, kT0 + 4).value_or(0), 4u);
  // Seq 2 lies at kT0, before the window, and seq 5 belongs to point b, which leaves seq 1 and 3.
  EXPECT_EQ(store->count_range("d", "a", kT0 + 1, kT0 + 4).value_or(0), 2u);
  // The fallback 9 keeps a failed read from passing as the expected 0.
  EXPECT_EQ(store->count_range("d", std::nullopt, kT0 + 4, kT0).value_or(9), 0u);
  EXPECT_EQ(store->point_keys("d", kT0, kT0 + 4).value(), (std::vector<std::string>{"a", "b"}));
  // The window is applied before the points are collected: b has its only row at kT0 + 2 and so
  // drops out.
  EXPECT_EQ(store->point_keys("d", kT0 + 3, kT0 + 4).value(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(store->point_keys("d", kT0 + 4, kT0).value().empty());
  EXPECT_EQ(store->latest("d", "a").value(), row(3, "d", "a", kT0 + 4, 3.0));
  // A point with no rows is a successful read with an empty optional; callers must tell that from
  // an error.
  EXPECT_EQ(store->latest("d", "zzz").value(), std::nullopt);
}

TEST_F(Store, UndecryptableRowsUseTheirPlaceInThePageAndAreCounted) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<TelemetryRow> rows;
  // Twelve rows for a page of ten, so a row that wrongly moved up to fill a gap would be visible.
  for (int i = 1; i <= 12; ++i) rows.push_back(row(i, "d", "p", kT0 + i, i * 1.5));
  ASSERT_TRUE(store->write_batch(rows));
  // Row 11 moved out of the window (and so altered), row 7 given row 8's value, row 3 cut short;
  // row 4's quality and row 5's letter case are outside what the seal covers.
  exec_side("UPDATE telemetry SET ts_ns = ts_ns + 100 WHERE seq = 11;"
            "UPDATE telemetry SET value_enc = (SELECT value_enc FROM telemetry WHERE seq = 8) WHERE seq = 7;"
            "UPDATE telemetry SET quality = 'BAD' WHERE seq = 4;");
  // 71 characters can no longer be decoded as hex, so row 3 fails in a different way from row 7,
  // whose text is well formed but sealed for another row.
  exec_side("UPDATE telemetry SET value_enc = upper(value_enc) WHERE seq = 5;"
            "UPDATE telemetry SET value_enc = substr(value_enc, 1, 71) WHERE seq = 3;");
  logging::ScopedCapture capture;
  // Without row 11 the window holds eleven rows, and the limit takes seq 1 to 10 before any is
  // decrypted. Two of these fail, so eight come back and seq 12 is not pulled in to replace them.
  auto page = store->query_range("d", std::nullopt, kT0, kT0 + 12, 10, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->skipped_undecryptable, 2u);  // 3 and 7; quality and letter case do not matter
  std::vector<std::int64_t> seqs;
  for (const auto& r : page->rows) seqs.push_back(r.seq);
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 4, 5, 6, 8, 9, 10}));
  EXPECT_EQ(page->rows[2].quality, "BAD");
  // Index 3 is seq 5, as row 3 is missing from the page, and 5 * 1.5 is 7.5.
  EXPECT_EQ(page->rows[3].value, 7.5);
  std::size_t debug_lines = 0;
  for (const auto& r : capture.records()) {
    // Each skipped row must leave one debug line with its error, since the page itself gives only
    // a number.
    if (r.level == logging::Level::Debug && r.target == "daemon::telemetry_store" && r.text("error")) ++debug_lines;
  }
  EXPECT_EQ(debug_lines, 2u);
  // Counting decrypts nothing; the single-row read reports the failure instead of skipping.
  EXPECT_EQ(store->count_range("d", std::nullopt, kT0, kT0 + 12).value_or(0), 11u);
  auto latest = store->latest("d", "p");  // seq 11, moved to kT0 + 111
  ASSERT_FALSE(latest);
  // The time is part of what the tag covers, so the moved row fails authentication although its
  // value_enc was not touched.
  EXPECT_EQ(text_of(latest.error()), "StorageError: " + std::string(kAuthFailedText));
}

TEST_F(Store, AColumnOfTheWrongTypeFailsTheWholeRead) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write_batch({row(1, "d", "p", kT0, 1.0), row(2, "d", "p", kT0 + 1, 2.0)}));
  // The x'..' form stores a BLOB. Text that cannot be decrypted costs one row, but a wrong storage
  // class ends the read: the intact row 1 is not returned either.
  exec_side("UPDATE telemetry SET value_enc = x'0102' WHERE seq = 2;");
  auto page = store->query_range("d", std::nullopt, kT0, kT0 + 1, 10, 0);
  ASSERT_FALSE(page);
  EXPECT_EQ(text_of(page.error()), "StorageError: sqlite: column 4 (value_enc) holds BLOB, expected TEXT");
}

TEST_F(Store, HistoryOutlivesRestartsAndRenamesButNotAnotherKey) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write_batch({row(7, "d", "p", kT0 + 7, 7.0), row(8, "d", "p", kT0 + 8, 8.0)}));
  }
  // Each start under another gateway id reads every row, and what it writes stays readable under
  // the ids that follow.
  std::int64_t seq = 8;
  // The gateway id takes part in key derivation, yet rows written under one id must still decrypt
  // under the next. Coming back to gw-01 at the end checks that an id can be used again.
  for (const char* id : {"gw-01", "gw-02", "gw-03", "gw-01"}) {
    SCOPED_TRACE(id);
    auto store = open(config("key-material-1", id));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->max_seq().value_or(0), seq);
    auto page = store->query_range("d", std::nullopt, kT0, kT0 + seq, 100, 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->skipped_undecryptable, 0u);
    // The rows run from seq 7 to the current seq, so there are seq - 6 of them: 2 in the first
    // round and 5 in the last.
    ASSERT_EQ(page->rows.size(), static_cast<std::size_t>(seq - 6));
    EXPECT_EQ(page->rows.back().value, static_cast<double>(seq));
    ++seq;
    // Adds one row under the current id, which the following rounds then have to read under
    // theirs.
    ASSERT_TRUE(store->write_batch({row(seq, "d", "p", kT0 + seq, static_cast<double>(seq))}));
  }
  // Same file, other key material. Opening succeeds, because the mismatch shows only when rows are
  // decrypted.
  auto store = open(config("another-key"));
  ASSERT_TRUE(store);
  auto page = store->query_range("d", std::nullopt, kT0, kT0 + seq, 100, 0);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->rows.empty());
  // After the loop seq is 12, so all six rows from 7 to 12 are counted as skipped, and the read
  // itself still succeeds.
  EXPECT_EQ(page->skipped_undecryptable, static_cast<std::uint64_t>(seq - 6));
}

TEST_F(Store, ClosedHandleRefusesEveryOperation) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->writer_alive());
  store->close();
  store->close();  // a second close does nothing
  EXPECT_FALSE(store->writer_alive());
  // An open store accepts an empty batch, so this shows that the closed state is checked whatever
  // the batch holds. Writes have their own text, different from that of the reads below.
  auto w = store->write_batch({});
  ASSERT_FALSE(w);
  EXPECT_EQ(text_of(w.error()), "StorageError: write rejected: telemetry store is closed");
  const std::string closed = "StorageError: telemetry store is closed";
  EXPECT_EQ(text_of(store->max_seq().error()), closed);
  EXPECT_EQ(text_of(store->query_range("d", std::nullopt, 0, 1, 1, 0).error()), closed);
  EXPECT_EQ(text_of(store->count_range("d", std::nullopt, 0, 1).error()), closed);
  EXPECT_EQ(text_of(store->point_keys("d", 0, 1).error()), closed);
}

TEST_F(Store, ConcurrentCallersGetTheirOwnReplies) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string dev = "dev-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // Each thread has its own block of 25 numbers: thread 0 uses 1 to 25, thread 3 uses 76 to
        // 100. An overlap would show up as a row not inserted.
        const std::int64_t seq = 1 + t * kRounds + i;
        auto w = store->write_batch({row(seq, dev, "p", kT0 + i, double(seq))});
        // Counted in an atomic and checked once after the threads have ended.
        if (!w || w->inserted != 1) ++mismatches;
        // Each thread must see its own finished writes at once and none from other devices, so
        // after round i the count is exactly i + 1.
        auto n = store->count_range(dev, std::nullopt, kT0, kT0 + kRounds);
        if (!n || *n != static_cast<std::uint64_t>(i + 1)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 4 threads with 25 rows each leave 100 rows, so no write was lost or made twice.
  EXPECT_EQ(store->row_count().value_or(0), static_cast<std::uint64_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace brenvo::telemetry_store
