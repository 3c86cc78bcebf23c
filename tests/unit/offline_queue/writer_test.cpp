// The SQLite tier: what the writer finds at start-up, the schema it leaves behind, and retention
// by age and by size with its warning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "daemon/logging/capture.hpp"
#include "daemon/offline_queue/queue.hpp"
#include "tests/unit/offline_queue/fixture.hpp"

namespace brenvo::offline_queue {
namespace {

using test::exec;
using test::scalar;

// Drives a real queue over an on-disk SQLite file and checks the result from outside, through a
// second connection opened on the same path. A test either lets open() build the database or first
// plants one of its own, so that start-up has to migrate it, number on from it or refuse it. The
// retention tests store rows of chosen size and age with persist_direct, trigger a pass, and
// compare the surviving rows with the captured warning. Ages are offsets from test::kStartNs, the
// time the queue's clock shows during these tests.
class WriterTest : public test::QueueTest {
 protected:
  // A file as older versions left it: no outlet column.
  void make_legacy_file(std::optional<std::string> last_seq, std::int64_t max_seq) {
    // SQLite creates a database file but not its directory, so the directory has to exist first.
    std::filesystem::create_directories(db_path().parent_path());
    auto conn = test::inspect(db_path());
    exec(conn,
         "CREATE TABLE queue (seq INTEGER PRIMARY KEY, gateway_id TEXT NOT NULL, payload BLOB NOT "
         "NULL, enqueued_ns INTEGER NOT NULL);"
         "CREATE TABLE queue_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);");
    // The value goes in as text, so a test can plant something that is no number. Without a value
    // the key is left out altogether.
    if (last_seq) exec(conn, "INSERT INTO queue_meta VALUES('last_seq', '" + *last_seq + "')");
    // One transaction around the loop; otherwise every insert would be a commit of its own. With
    // max_seq 0 the loop does nothing and the table stays empty.
    exec(conn, "BEGIN");
    for (std::int64_t seq = 1; seq <= max_seq; ++seq) {
      exec(conn, "INSERT INTO queue VALUES(" + std::to_string(seq) + ", 'gw-old', x'0102', " +
                     std::to_string(test::kStartNs) + ")");
    }
    exec(conn, "COMMIT");
  }

  // The size sets the payload length, which is what the size limit and the reported bytes count.
  QueueRow row(std::uint64_t seq, std::size_t size, std::int64_t enqueued_ns,
               std::string outlet = "a") {
    return QueueRow{"gw-test", test::payload_of(size, 0x11), seq, enqueued_ns, std::move(outlet)};
  }
};

TEST_F(WriterTest, NewDatabaseStartsAtOneInWalModeOwnerOnly) {
  auto q = open();
  EXPECT_TRUE(q->online());
  EXPECT_EQ(q->writer_name(), "offline-queue-writer");
  EXPECT_EQ(enqueue(*q, "a"), 1u);
  // An outlet without any acknowledgement reads 0, one below the first sequence number handed out.
  EXPECT_EQ(q->acked("a"), 0u);

  auto conn = test::inspect(db_path());
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pragma_table_info('queue') WHERE name = 'outlet'"),
            1);
  // A new file goes through the whole migration list, so this count has to change when a migration
  // is added.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM schema_migrations"), 5);
  auto mode = conn.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WriterTest, SequenceContinuesAboveEverythingStoredOrAcknowledged) {
  struct Case {
    std::optional<std::string> last_seq;
    std::int64_t max_seq;
    std::uint64_t next;
  };
  // The next number is one above the larger of last_seq and the highest stored row: 100 and 50
  // give 101, 100 and 120 give 121. A negative last_seq counts as nothing, so numbering begins at
  // 1.
  const Case cases[] = {
      {"100", 50, 101},
      {"100", 120, 121},
      {"-5", 0, 1},
      {std::nullopt, 3, 4},
  };
  for (const auto& tc : cases) {
    // Each case needs an empty directory, because CREATE TABLE fails on a file left by the case
    // before. That queue was already closed at the end of its loop pass.
    std::filesystem::remove_all(db_path().parent_path());
    make_legacy_file(tc.last_seq, tc.max_seq);
    auto q = open();
    EXPECT_EQ(enqueue(*q, "a"), tc.next) << tc.last_seq.value_or("none") << "/" << tc.max_seq;
  }
}

TEST_F(WriterTest, CorruptMetaRefusesToStart) {
  // No rows are stored, so the unreadable last_seq is the only thing that can stop the start.
  make_legacy_file("abc", 0);
  auto q = OfflineQueue::open(config(), clock_);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().to_string(),
            "StorageError: corrupt meta `last_seq`: invalid digit found in string");
}

TEST_F(WriterTest, NewerSchemaRefusesToStart) {
  std::filesystem::create_directories(db_path().parent_path());
  {
    // The inner scope closes this connection before the queue opens the same file.
    auto conn = test::inspect(db_path());
    exec(conn, "PRAGMA user_version = 99");
  }
  auto q = OfflineQueue::open(config(), clock_);
  ASSERT_FALSE(q);
  EXPECT_TRUE(
      q.error().message().starts_with("queue db migration failed: StorageError: "
                                      "database user_version 99 is newer"))
      << q.error().message();
}

TEST_F(WriterTest, PersistReplacesAnExistingSeqAndAckRaisesLastSeq) {
  auto q = open();
  ASSERT_EQ(q->persist_direct({row(5, 4, test::kStartNs)}), 1u);
  // Same sequence number with a longer payload: the row is replaced, and the replacement still
  // counts as one row stored.
  ASSERT_EQ(q->persist_direct({row(5, 9, test::kStartNs)}), 1u);
  auto conn = test::inspect(db_path());
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue"), 1);
  EXPECT_EQ(scalar(conn, "SELECT LENGTH(payload) FROM queue WHERE seq = 5"), 9);

  // The acknowledgement lies far above the only stored row, 5. It removes that row and also lifts
  // last_seq to 40.
  ASSERT_TRUE(q->ack_through("a", 40));
  EXPECT_EQ(scalar(conn, "SELECT v FROM queue_meta WHERE k = 'last_seq'"), 40);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue"), 0);
  // The first queue is closed so that 41 can only come from the file, not from a counter in
  // memory.
  q.reset();
  EXPECT_EQ(enqueue(*open(), "a"), 41u);
}

TEST_F(WriterTest, AgeRetentionRemovesRowsStrictlyBeforeTheCutoffAndWarns) {
  auto c = config();
  c.retention_ns = 1000;
  auto q = open(c);
  const std::int64_t cutoff = test::kStartNs - 1000;
  // One row on each side of the cutoff and one exactly on it: only the first, with its 10 bytes,
  // is old enough to go.
  ASSERT_EQ(q->persist_direct({row(1, 10, cutoff - 1), row(2, 20, cutoff), row(3, 30, cutoff + 1)}),
            3u);

  logging::ScopedCapture capture;
  // An empty flush is a retention pass.
  ASSERT_EQ(q->flush_to_disk(), 0u);
  auto conn = test::inspect(db_path());
  EXPECT_EQ(scalar(conn, "SELECT MIN(seq) FROM queue"), 2);

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].target, "daemon::offline_queue");
  EXPECT_EQ(records[0].message, "offline_queue: retention deleted unacknowledged batches");
  EXPECT_EQ(records[0].text("reason"),
            "retention_ns exceeded (cutoff " + std::to_string(cutoff) + ")");
  EXPECT_EQ(*records[0].field("rows"), logging::FieldValue(std::uint64_t{1}));
  EXPECT_EQ(*records[0].field("bytes"), logging::FieldValue(std::uint64_t{10}));
  const auto events = q->journal().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<Trimmed>(events.back()),
            (Trimmed{"retention_ns exceeded (cutoff " + std::to_string(cutoff) + ")", 1, 10}));
}

TEST_F(WriterTest, SizeRetentionDropsTheOldestButNeverTheNewest) {
  auto c = config();
  // The rows add up to 60 bytes. Dropping 10 leaves 50, still over 35; dropping 20 more leaves 30,
  // which fits. So two rows go, and the removed and the remaining bytes are both 30.
  c.max_db_bytes = 35;
  {
    auto q = open(c);
    ASSERT_EQ(q->persist_direct({row(1, 10, test::kStartNs), row(2, 20, test::kStartNs),
                                 row(3, 30, test::kStartNs)}),
              3u);
    logging::ScopedCapture capture;
    ASSERT_TRUE(q->flush_to_disk());
    auto conn = test::inspect(db_path());
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue"), 1);
    EXPECT_EQ(scalar(conn, "SELECT SUM(LENGTH(payload)) FROM queue"), 30);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text("reason"), "max_db_bytes exceeded (limit 35)");
    EXPECT_EQ(*records[0].field("rows"), logging::FieldValue(std::uint64_t{2}));
    EXPECT_EQ(*records[0].field("bytes"), logging::FieldValue(std::uint64_t{30}));
  }
  std::filesystem::remove_all(db_path().parent_path());
  auto q = open(c);
  // A single row of 100 bytes is over the limit but is also the newest, so it stays and nothing is
  // logged.
  ASSERT_EQ(q->persist_direct({row(1, 100, test::kStartNs)}), 1u);
  logging::ScopedCapture capture;
  ASSERT_TRUE(q->flush_to_disk());
  auto conn = test::inspect(db_path());
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue"), 1);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(WriterTest, EveryTwoHundredFiftySixthPersistRunsRetention) {
  auto c = config();
  c.retention_ns = 1000;
  auto q = open(c);
  auto conn = test::inspect(db_path());
  // Persist 1 stores an expired row; persists 2..255 pass without retention.
  ASSERT_EQ(q->persist_direct({row(1, 8, test::kStartNs - 5000)}), 1u);
  for (std::uint64_t i = 2; i <= 255; ++i) {
    ASSERT_EQ(q->persist_direct({row(i, 8, test::kStartNs)}), 1u);
  }
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue WHERE seq = 1"), 1);
  // The 256th call runs the pass: row 1 goes, and 255 of the 256 stored rows remain.
  ASSERT_EQ(q->persist_direct({row(256, 8, test::kStartNs)}), 1u);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue WHERE seq = 1"), 0);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue"), 255);
}

}  // namespace
}  // namespace brenvo::offline_queue
