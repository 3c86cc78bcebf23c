// The two tiers of the offline queue: high water, the flush of the memory tier, direct persists
// and hard limits while the disk refuses writes, per-outlet peeks and acknowledgements, restart,
// and a writer thread that dies.
#include "daemon/offline_queue/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "daemon/migrations/tables.hpp"
#include "tests/unit/offline_queue/fixture.hpp"

namespace brenvo::offline_queue {
namespace {

using test::exec;
using test::scalar;
using test::seqs_of;
using Seqs = std::vector<std::uint64_t>;

class TwoTierTest : public test::QueueTest {};

TEST_F(TwoTierTest, TheHighWaterBatchFlushesTheWholeMemoryTier) {
  auto q = open();
  ASSERT_EQ(q->row_high_water(), 8192u);
  ASSERT_EQ(q->byte_high_water(), 214748364u);
  for (int i = 0; i < 8191; ++i) enqueue(*q, "a", 8);
  EXPECT_EQ(q->memory_rows(), 8191u);
  EXPECT_EQ(q->disk_backlog(), (Backlog{0, 0}));

  enqueue(*q, "a", 8);
  EXPECT_EQ(q->memory_rows(), 0u);
  EXPECT_EQ(q->disk_backlog(), (Backlog{8192, 8192 * 8}));
  EXPECT_EQ(std::get<Persisted>(q->journal().events().back()), Persisted{8192});
  EXPECT_EQ(q->status(), 8192u);
}

// The send queue's spill: never a writer call; the tier is due for the disk once full or old.
TEST_F(TwoTierTest, InMemoryEnqueuesLeaveTheDiskToWhoeverFlushesWhenDue) {
  OfflineQueueConfig c = config();
  c.max_mem_rows = 10;
  c.mem_high_water_rows = 4;
  auto q = open(c);
  EXPECT_FALSE(q->flush_due());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->enqueue_in_memory("a", test::payload_of(8, 1)));
  EXPECT_FALSE(q->flush_due()) << "below the high-water mark and young";
  clock_->advance(OfflineQueue::kMemoryTierMaxAge);
  EXPECT_TRUE(q->flush_due()) << "the oldest row waited long enough";
  ASSERT_TRUE(q->ack_through("a", 3));
  EXPECT_FALSE(q->flush_due()) << "acknowledged before the disk saw them";

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q->enqueue_in_memory("a", test::payload_of(8, 2)));
  EXPECT_TRUE(q->flush_due()) << "at the high-water mark";
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(q->enqueue_in_memory("a", test::payload_of(8, 3)));
  auto refused = q->enqueue_in_memory("a", test::payload_of(8, 4));
  ASSERT_FALSE(refused) << "the hard limit holds";
  EXPECT_EQ(refused.error().payload, test::payload_of(8, 4));
  EXPECT_EQ(q->memory_rows(), 10u);
  EXPECT_EQ(q->disk_backlog(), (Backlog{0, 0})) << "nothing was written meanwhile";
  EXPECT_EQ(q->flush_to_disk(), 10u);
  EXPECT_FALSE(q->flush_due());
  EXPECT_EQ(seqs_of(*q->peek_after("a", 100)), (Seqs{4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

// An outlet reserves a seq as it makes a batch and may hand the batch over long after newer ones
// spilled: it still replays first, from memory or disk, and after a restart.
TEST_F(TwoTierTest, ABatchUnderAnEarlierReservedSeqReplaysBeforeLaterOnes) {
  auto q = open();
  const std::uint64_t first = q->reserve_seq();
  const std::uint64_t second = q->reserve_seq();
  EXPECT_EQ(Seqs({first, second}), Seqs({1, 2}));
  EXPECT_EQ(enqueue(*q, "a"), 3u);
  ASSERT_EQ(q->flush_to_disk(), 1u);
  EXPECT_EQ(q->enqueue_in_memory("a", test::payload_of(8, 2), second), second);
  EXPECT_EQ(q->enqueue("a", test::payload_of(8, 1), first), first);
  EXPECT_EQ(seqs_of(*q->peek_after("a", 100)), (Seqs{1, 2, 3}));

  q->shutdown_writer();
  q = open();
  EXPECT_EQ(seqs_of(*q->peek_after("a", 100)), (Seqs{1, 2, 3}));
  EXPECT_EQ(q->reserve_seq(), 4u) << "new batches come after every stored one";
}

// A batch keeps the number its outlet gave it, in memory, on disk and after a restart, and the
// outlet's highest number is known again from what was stored or queued: an outlet's numbers go
// on across restarts.
TEST_F(TwoTierTest, BatchNumbersTravelWithTheBatchesAndOutliveARestart) {
  auto q = open();
  EXPECT_EQ(q->last_number("a"), 0u);
  ASSERT_TRUE(q->enqueue("a", test::payload_of(8, 1), 0, 41));
  ASSERT_TRUE(q->enqueue_in_memory("a", test::payload_of(8, 2), 0, 42));
  ASSERT_TRUE(q->enqueue("b", test::payload_of(8, 3)));
  EXPECT_EQ(q->last_number("a"), 42u) << "the memory tier counts too";
  ASSERT_EQ(q->flush_to_disk(), 3u);
  const auto numbers = [](const std::vector<QueueRow>& rows) {
    Seqs out;
    for (const QueueRow& row : rows) out.push_back(row.number);
    return out;
  };
  EXPECT_EQ(numbers(*q->peek_after("a", 100)), (Seqs{41, 42}));
  EXPECT_EQ(numbers(*q->peek_after("b", 100)), (Seqs{0})) << "a batch without a number";
  ASSERT_TRUE(q->store_last_number("b", 7));

  q->shutdown_writer();
  q = open();
  EXPECT_EQ(numbers(*q->peek_after("a", 100)), (Seqs{41, 42}));
  EXPECT_EQ(q->last_number("a"), 42u) << "from the queued rows";
  EXPECT_EQ(q->last_number("b"), 7u) << "as stored";
  // Stored ahead by a run that crashed, then acknowledged away: the stored count still holds.
  ASSERT_TRUE(q->store_last_number("a", 1066));
  ASSERT_TRUE(q->ack_through("a", 100));
  EXPECT_EQ(q->last_number("a"), 1066u);
  // A clean stop stores the last number really used, below what was stored ahead.
  ASSERT_TRUE(q->store_last_number("a", 50));
  EXPECT_EQ(q->last_number("a"), 50u);
}

// A file from before rows carried their number gets the column, its rows none.
TEST_F(TwoTierTest, AnOlderFileGetsTheNumberColumn) {
  std::filesystem::create_directories(db_path().parent_path());
  {
    auto conn = test::inspect(db_path());
    exec(conn,
         "CREATE TABLE queue (seq INTEGER PRIMARY KEY, gateway_id TEXT NOT NULL, payload BLOB NOT NULL,"
         " enqueued_ns INTEGER NOT NULL, outlet TEXT);"
         "CREATE TABLE queue_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);");
    exec(conn, "INSERT INTO queue VALUES (5, 'gw-test', x'01', " + std::to_string(test::kStartNs) + ", 'a')");
  }
  auto q = open();
  const auto rows = q->peek_after("a", 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].number, 0u);
  ASSERT_TRUE(q->enqueue("a", test::payload_of(8, 1), 0, 3));
  ASSERT_TRUE(q->flush_to_disk());
  EXPECT_EQ(q->last_number("a"), 3u);
}

TEST_F(TwoTierTest, HighWaterIsEightyPercentOfTheRowLimitWhenThatIsLower) {
  auto c = config();
  c.max_mem_rows = 10;
  c.mem_high_water_rows = 100;
  auto q = open(c);
  EXPECT_EQ(q->row_high_water(), 8u);
  for (int i = 0; i < 7; ++i) enqueue(*q, "a");
  EXPECT_EQ(q->memory_rows(), 7u);
  enqueue(*q, "a");
  EXPECT_EQ(q->memory_rows(), 0u);
  EXPECT_EQ(q->disk_backlog()->count, 8u);
}

TEST_F(TwoTierTest, WhileTheDiskRefusesWritesBatchesWaitInMemoryUntilTheHardLimit) {
  auto c = config();
  c.max_mem_rows = 6;  // high water 4
  auto q = open(c);
  auto conn = test::inspect(db_path());
  const std::string block =
      "CREATE TRIGGER no_insert BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'disk full'); END";
  exec(conn, block);

  for (std::uint64_t seq = 1; seq <= 5; ++seq) EXPECT_EQ(enqueue(*q, "a"), seq);
  EXPECT_EQ(q->memory_rows(), 5u);
  auto failed = q->flush_to_disk();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "StorageError: sqlite: disk full");
  EXPECT_EQ(q->memory_rows(), 5u);

  // With the disk back, a batch above high water bypasses the memory tier.
  exec(conn, "DROP TRIGGER no_insert");
  EXPECT_EQ(enqueue(*q, "a"), 6u);
  EXPECT_EQ(q->memory_rows(), 5u);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue"), 1);
  EXPECT_EQ(scalar(conn, "SELECT seq FROM queue"), 6);

  exec(conn, block);
  EXPECT_EQ(enqueue(*q, "a"), 7u);
  EXPECT_EQ(q->memory_rows(), 6u);
  const Payload refused_payload = test::payload_of(33, 0x5A);
  auto refused = q->enqueue("a", refused_payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.to_string(),
            "StorageError: enqueue rejected: memory queue at hard limit (batch_seq 8 overflowed, "
            "data returned to caller)");
  EXPECT_EQ(refused.error().payload, refused_payload);
  EXPECT_EQ(std::get<Rejected>(q->journal().events().back()),
            (Rejected{"memory hard limit reached (rows 6/6, bytes 96/268435456); enqueue rejected, "
                      "data returned to caller",
                      8}));

  exec(conn, "DROP TRIGGER no_insert");
  EXPECT_EQ(q->flush_to_disk(), 6u);
  EXPECT_EQ(q->memory_rows(), 0u);
  EXPECT_EQ(seqs_of(*q->peek_after("a", 100)), (Seqs{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(enqueue(*q, "a"), 9u);
}

TEST_F(TwoTierTest, PeekMergesBothTiersAscendingUpToTheLimit) {
  auto q = open();
  for (int i = 0; i < 3; ++i) enqueue(*q, "a");
  ASSERT_EQ(q->flush_to_disk(), 3u);
  for (int i = 0; i < 2; ++i) enqueue(*q, "a");
  ASSERT_EQ(q->memory_rows(), 2u);

  EXPECT_EQ(seqs_of(*q->peek_after("a", 10)), (Seqs{1, 2, 3, 4, 5}));
  EXPECT_EQ(seqs_of(*q->peek_after("a", 2)), (Seqs{1, 2}));
  EXPECT_EQ(seqs_of(*q->peek_after("a", 0)), Seqs{});
  const auto rows = *q->peek_after("a", 1);
  EXPECT_EQ(rows[0].gateway_id, "gw-test");
  EXPECT_EQ(rows[0].outlet, "a");
  EXPECT_EQ(rows[0].enqueued_ns, test::kStartNs);
  EXPECT_EQ(rows[0].payload, test::payload_of(16, 0xAB));
  EXPECT_EQ(q->status(), 5u);
}

// A flush of the oldest rows leaves the rest in memory; a replay that has read past everything on
// disk reads memory only, without waiting for the writer (here: a database another connection
// holds locked), and misses nothing whichever tier a row is in.
TEST_F(TwoTierTest, AFlushOfTheOldestRowsAndPeeksAcrossTheTiers) {
  auto q = open();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(q->enqueue_in_memory("a", test::payload_of(8, 1)));
  const auto flushed = q->try_flush_to_disk(4);
  ASSERT_TRUE(flushed && *flushed);
  EXPECT_EQ(**flushed, 4u);
  EXPECT_EQ(q->memory_rows(), 2u);
  ASSERT_TRUE(q->enqueue_in_memory("b", test::payload_of(8, 2)));
  ASSERT_TRUE(q->enqueue_in_memory("a", test::payload_of(8, 3)));

  EXPECT_EQ(seqs_of(*q->peek_after("a", 10)), (Seqs{1, 2, 3, 4, 5, 6, 8}));
  EXPECT_EQ(seqs_of(*q->peek_after("a", 10, 2)), (Seqs{3, 4, 5, 6, 8}));
  auto blocker = test::inspect(db_path());
  exec(blocker, "BEGIN IMMEDIATE");
  EXPECT_EQ(seqs_of(*q->peek_after("a", 10, 4)), (Seqs{5, 6, 8}));
  EXPECT_EQ(seqs_of(*q->peek_after("a", 2, 4)), (Seqs{5, 6}));
  exec(blocker, "ROLLBACK");
  EXPECT_EQ(seqs_of(*q->peek_after("b", 10)), Seqs{7});
}

// While a flush waits for the database the rows are on neither tier's books unless the queue keeps
// them visible: a replay peeking meanwhile would skip them and acknowledge past them.
TEST_F(TwoTierTest, RowsOnTheirWayToDiskStillCount) {
  auto q = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->enqueue_in_memory("a", test::payload_of(8, 1)));
  auto blocker = test::inspect(db_path());
  exec(blocker, "BEGIN IMMEDIATE");
  std::thread flusher([&] { EXPECT_EQ(q->flush_to_disk(), 3u); });
  // The flush takes the tier at once and then waits on the lock; the rows must stay counted.
  std::uint64_t fewest = 3;
  for (int i = 0; i < 200; ++i) {
    fewest = std::min(fewest, q->memory_rows());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  exec(blocker, "ROLLBACK");
  flusher.join();
  EXPECT_EQ(fewest, 3u);
  EXPECT_EQ(q->memory_rows(), 0u);
  EXPECT_EQ(seqs_of(*q->peek_after("a", 10)), (Seqs{1, 2, 3}));
}

// The queue status is read by anyone, often: it must not wait for the writer (here held up by
// another connection holding brenvo.db's write lock, with writes queued behind it), nor hold the
// flush the outlets' store tasks need while it would.
TEST_F(TwoTierTest, TheStatusCountsWithoutWaitingForTheWriterOrHoldingTheFlush) {
  auto q = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->enqueue_in_memory("a", test::payload_of(8, 1)));
  ASSERT_EQ(q->flush_to_disk(), 3u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(q->enqueue_in_memory("b", test::payload_of(8, 2)));

  auto blocker = test::inspect(db_path());
  exec(blocker, "BEGIN IMMEDIATE");
  // Three writes queued at the writer, each waiting out its busy time-out in turn.
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&q, this] {
      std::vector<QueueRow> one;
      one.push_back(QueueRow{"gw-test", test::payload_of(8, 3), q->reserve_seq(), test::kStartNs, "a", 0});
      (void)q->persist_direct(std::move(one));
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (q->memory_rows() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(q->memory_rows(), 5u);

  auto counts = std::async(std::launch::async, [&q] { return q->pending_by_outlet(); });
  auto backlog = std::async(std::launch::async, [&q] { return q->disk_backlog(); });
  const bool answered = counts.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                        backlog.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  exec(blocker, "ROLLBACK");
  for (auto& t : writers) t.join();
  ASSERT_TRUE(answered) << "the status waited for the writer";
  EXPECT_EQ(counts.get(), (OutletCounts{{"a", 6}, {"b", 2}}));
  EXPECT_EQ(backlog.get(), (Backlog{3, 24}));
}

// Counted while flushes move the memory tier to disk a block at a time, each batch is counted
// once: in memory, on its way, or on disk.
TEST_F(TwoTierTest, TheStatusCountsEachBatchOnceWhileFlushesRun) {
  OfflineQueueConfig c = config();
  c.max_mem_rows = 4000;
  auto q = open(c);
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(q->enqueue_in_memory(i % 3 == 0 ? "b" : "a", test::payload_of(8, 1)));
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (q->memory_rows() > 0) (void)q->try_flush_to_disk(7);
    done = true;
  });
  do {
    auto counts = q->pending_by_outlet();
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_EQ(*counts, (OutletCounts{{"a", 1000}, {"b", 500}}));
  } while (!done.load());
  flusher.join();
  EXPECT_EQ(q->pending_by_outlet(), (OutletCounts{{"a", 1000}, {"b", 500}}));
}

TEST_F(TwoTierTest, EachOutletSeesAndAcknowledgesOnlyItsOwnBatches) {
  auto q = open();
  for (int i = 0; i < 3; ++i) {
    enqueue(*q, "a", 10, 0xA0);  // 1, 3, 5
    enqueue(*q, "b", 20, 0xB0);  // 2, 4, 6
  }
  ASSERT_EQ(q->flush_to_disk(), 6u);
  enqueue(*q, "a", 10, 0xA0);  // 7, memory
  enqueue(*q, "b", 20, 0xB0);  // 8, memory

  EXPECT_EQ(seqs_of(*q->peek_after("a", 100)), (Seqs{1, 3, 5, 7}));
  EXPECT_EQ(seqs_of(*q->peek_after("b", 100)), (Seqs{2, 4, 6, 8}));

  ASSERT_TRUE(q->ack_through("a", 8));
  EXPECT_EQ(q->acked("a"), 8u);
  EXPECT_EQ(q->acked("b"), 0u);
  EXPECT_EQ(seqs_of(*q->peek_after("a", 100)), Seqs{});
  EXPECT_EQ(seqs_of(*q->peek_after("b", 100)), (Seqs{2, 4, 6, 8}));
  EXPECT_EQ(q->memory_rows(), 1u);
  EXPECT_EQ(q->disk_backlog(), (Backlog{3, 60}));
  EXPECT_EQ(q->status(), 4u);

  // Acknowledged or not, every outlet's state survives a restart.
  q.reset();
  q = open();
  EXPECT_EQ(seqs_of(*q->peek_after("a", 100)), Seqs{});
  const auto b = *q->peek_after("b", 100);
  EXPECT_EQ(seqs_of(b), (Seqs{2, 4, 6, 8}));
  for (const auto& row : b) EXPECT_EQ(row.payload, test::payload_of(20, 0xB0));
  EXPECT_EQ(enqueue(*q, "a"), 9u);
}

TEST_F(TwoTierTest, RowsWithoutAnOutletGoToTheFirstOutletThatAsks) {
  std::filesystem::create_directories(db_path().parent_path());
  {
    auto conn = test::inspect(db_path());
    exec(conn,
         "CREATE TABLE queue (seq INTEGER PRIMARY KEY, gateway_id TEXT NOT NULL, payload BLOB NOT "
         "NULL, enqueued_ns INTEGER NOT NULL);"
         "INSERT INTO queue VALUES(1, 'gw-old', x'01', " +
             std::to_string(test::kStartNs) +
             ");"
             "INSERT INTO queue VALUES(2, 'gw-old', x'02', " +
             std::to_string(test::kStartNs) + ");");
  }
  auto q = open();
  enqueue(*q, "b");  // 3
  EXPECT_EQ(seqs_of(*q->peek_after("a", 100)), (Seqs{1, 2}));
  EXPECT_EQ(seqs_of(*q->peek_after("b", 100)), (Seqs{3}));
  EXPECT_EQ(seqs_of(*q->peek_after("a", 100)), (Seqs{1, 2}));
  ASSERT_TRUE(q->ack_through("a", 2));
  auto conn = test::inspect(db_path());
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue"), 0);
  EXPECT_EQ(seqs_of(*q->peek_after("b", 100)), (Seqs{3}));
}

TEST_F(TwoTierTest, AFailedAcknowledgementIsRetriedForReal) {
  auto q = open();
  for (int i = 0; i < 4; ++i) enqueue(*q, "a");
  ASSERT_EQ(q->flush_to_disk(), 4u);
  auto conn = test::inspect(db_path());
  exec(conn,
       "CREATE TRIGGER no_delete BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'locked by "
       "test'); END");

  auto failed = q->ack_through("a", 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "StorageError: sqlite: locked by test");
  EXPECT_EQ(q->acked("a"), 0u);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue"), 4);

  exec(conn, "DROP TRIGGER no_delete");
  ASSERT_TRUE(q->ack_through("a", 3));
  EXPECT_EQ(q->acked("a"), 3u);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue"), 1);
  EXPECT_EQ(scalar(conn, "SELECT seq FROM queue"), 4);
}

// Another program holds brenvo.db: the broker's acknowledgement of replayed rows cannot be stored,
// but the rows it covers leave the memory tier all the same, which would otherwise fill up with
// delivered batches and refuse new ones.
TEST_F(TwoTierTest, AcknowledgedRowsLeaveMemoryWhileTheDiskRefusesTheAcknowledgement) {
  auto c = config();
  c.max_mem_rows = 4;
  auto q = open(c);
  for (std::uint64_t number = 1; number <= 4; ++number) {
    ASSERT_TRUE(q->enqueue_in_memory("a", test::payload_of(16, 0xAB), 0, number));
  }
  ASSERT_FALSE(q->enqueue_in_memory("a", test::payload_of(16, 0xAB), 0, 5)) << "the memory tier is full";
  auto conn = test::inspect(db_path());
  for (const char* when : {"INSERT", "UPDATE"}) {
    exec(conn, fmt::format("CREATE TRIGGER no_meta_{0} BEFORE {0} ON queue_meta BEGIN SELECT RAISE(ABORT, 'locked by "
                           "test'); END",
                           when));
  }

  auto failed = q->ack_through("a", 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "StorageError: sqlite: locked by test");
  EXPECT_EQ(q->acked("a"), 0u) << "not stored";
  EXPECT_EQ(q->memory_rows(), 1u);
  const auto seq = q->enqueue_in_memory("a", test::payload_of(16, 0xCD), 0, 6);
  ASSERT_TRUE(seq) << "room again";
  EXPECT_EQ(seqs_of(*q->peek_after("a", 10)), (Seqs{4, *seq}));

  exec(conn, "DROP TRIGGER no_meta_INSERT");
  exec(conn, "DROP TRIGGER no_meta_UPDATE");
  ASSERT_TRUE(q->ack_through("a", 3));
  EXPECT_EQ(q->acked("a"), 3u);
  ASSERT_EQ(q->flush_to_disk(), 2u);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM queue"), 2);
}

TEST_F(TwoTierTest, AckAtOrBelowTheWatermarkNeedsNoWriter) {
  auto q = open();
  for (int i = 0; i < 3; ++i) enqueue(*q, "a");
  ASSERT_EQ(q->flush_to_disk(), 3u);
  ASSERT_TRUE(q->ack_through("a", 2));
  auto conn = test::inspect(db_path());
  exec(conn,
       "CREATE TRIGGER no_delete BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'locked by "
       "test'); END");
  EXPECT_TRUE(q->ack_through("a", 2));
  EXPECT_TRUE(q->ack_through("a", 1));
  EXPECT_FALSE(q->ack_through("a", 3));
}

TEST_F(TwoTierTest, ReleasingTheLastHandleFlushesAndClosesOnce) {
  auto q = open();
  for (int i = 0; i < 10; ++i) enqueue(*q, "a", 16, static_cast<std::uint8_t>(i));
  ASSERT_EQ(q->memory_rows(), 10u);
  q->shutdown_writer();
  q->shutdown_writer();
  EXPECT_FALSE(q->online());
  const Payload late = test::payload_of(4, 1);
  auto refused = q->enqueue("a", late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.to_string(), "StorageError: enqueue rejected: queue is closed");
  EXPECT_EQ(refused.error().payload, late);
  q.reset();

  q = open();
  EXPECT_EQ(q->memory_rows(), 0u);
  const auto rows = *q->peek_after("a", 100);
  ASSERT_EQ(rows.size(), 10u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].seq, i + 1);
    EXPECT_EQ(rows[i].payload, test::payload_of(16, static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(enqueue(*q, "a"), 11u);
}

// A clock that can be made to throw, which ends the writer thread the way any escaping failure
// would.
class FailingClock final : public clock::Clock {
 public:
  std::int64_t now_ns() const override {
    if (armed.load()) throw std::runtime_error("clock failure");
    return test::kStartNs;
  }
  std::int64_t mono_ns() const override { return 0; }
  std::atomic<bool> armed{false};
};

TEST_F(TwoTierTest, ADeadWriterShowsAsOfflineAndEveryCallSaysSo) {
  auto failing = std::make_shared<FailingClock>();
  auto opened = OfflineQueue::open(config(), failing);
  ASSERT_TRUE(opened);
  auto q = *opened;
  for (int i = 0; i < 3; ++i) enqueue(*q, "a");
  ASSERT_TRUE(q->online());

  failing->armed = true;
  auto flushed = q->flush_to_disk();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().to_string(), "StorageError: queue writer thread did not respond");
  EXPECT_EQ(q->memory_rows(), 3u);

  for (int i = 0; i < 500 && q->online(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(q->online());
  auto status = q->status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "StorageError: queue writer thread is gone");
  EXPECT_EQ(q->peek_after("a", 0), std::vector<QueueRow>{});
}

// A restored database takes each outlet's number from the database it replaces where that is
// higher (stored or carried by a queued batch), so that its outlets never give a published number
// again; where its own is higher it stays.
TEST_F(TwoTierTest, ARestoredDatabaseContinuesAboveTheNumbersTheReplacedOnePublished) {
  const auto restored = dir_.path() / "restored" / "brenvo.db";
  std::filesystem::create_directories(restored.parent_path());
  {
    // The backup: outlet a stored ahead at 1024, b at 900, c unknown to it.
    auto conn = test::inspect(restored);
    test::exec(conn, std::string(migrations::kCreateQueueTables) +
                         "; INSERT INTO queue_meta VALUES ('batch_seq:a', '1024'), ('batch_seq:b', '900')");
  }
  auto q = open();
  ASSERT_TRUE(q->store_last_number("a", 2430));
  ASSERT_TRUE(q->store_last_number("b", 12));
  ASSERT_TRUE(q->enqueue("c", test::payload_of(8, 1), 0, 77));
  ASSERT_EQ(q->flush_to_disk(), 1u);
  q->shutdown_writer();

  const std::uint32_t tag = q->client_tag();
  EXPECT_EQ(open()->client_tag(), tag) << "kept across restarts";

  auto raised = carry_batch_numbers(restored, db_path());
  ASSERT_TRUE(raised) << raised.error().to_string();
  EXPECT_EQ(*raised, 2u);
  // The restored file opened as the queue: each outlet goes on from the larger number, and the
  // gateway keeps its client tag.
  auto restored_config = config();
  restored_config.db_path = restored;
  auto again = open(restored_config);
  EXPECT_EQ(again->last_number("a"), 2430u);
  EXPECT_EQ(again->last_number("b"), 900u);
  EXPECT_EQ(again->last_number("c"), 77u);
  EXPECT_EQ(again->client_tag(), tag);
  again->shutdown_writer();
  // Run again for the same pair, nothing more is raised.
  EXPECT_EQ(carry_batch_numbers(restored, db_path()).value_or(99), 0u);
}

// The batches still waiting in the database a restore replaces are carried into the restored
// queue in their order, under seqs above every seq the restored queue used, each with
// its outlet and number; one both hold is carried once, and carrying again adds nothing.
TEST_F(TwoTierTest, ARestoredQueueTakesOverTheBatchesStillWaiting) {
  auto q = open();
  ASSERT_TRUE(q->enqueue("a", test::payload_of(8, 1), 0, 5));
  ASSERT_EQ(q->flush_to_disk(), 1u);
  q->shutdown_writer();
  // The backup, taken while batch 5 waited; its queue had used seqs up to 100 before.
  const auto restored = dir_.path() / "restored" / "brenvo.db";
  std::filesystem::create_directories(restored.parent_path());
  std::filesystem::copy_file(db_path(), restored);
  {
    auto conn = test::inspect(restored);
    test::exec(conn, "INSERT OR REPLACE INTO queue_meta VALUES ('last_seq', '100')");
  }
  q = open();
  ASSERT_TRUE(q->enqueue("a", test::payload_of(8, 2), 0, 6));
  ASSERT_TRUE(q->enqueue("b", test::payload_of(8, 3), 0, 1));
  ASSERT_EQ(q->flush_to_disk(), 2u);
  q->shutdown_writer();

  auto carried = carry_queued_batches(restored, db_path());
  ASSERT_TRUE(carried) << carried.error().to_string();
  EXPECT_EQ(*carried, 2u);
  EXPECT_EQ(carry_queued_batches(restored, db_path()).value_or(99), 0u);

  auto restored_config = config();
  restored_config.db_path = restored;
  auto again = open(restored_config);
  const auto a = again->peek_after("a", 10).value();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].number, 5u);
  EXPECT_EQ(a[1].number, 6u);
  EXPECT_EQ(a[1].payload, test::payload_of(8, 2));
  EXPECT_GT(a[1].seq, 100u);
  const auto b = again->peek_after("b", 10).value();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].number, 1u);
  EXPECT_GT(b[0].seq, a[1].seq);
  again->shutdown_writer();
}

TEST_F(TwoTierTest, AQueueOpenedWhileAnotherConnectionHasTheFileToItselfWaitsForIt) {
  {
    auto q = open();
    enqueue(*q, "a");
    ASSERT_TRUE(q->flush_to_disk());
  }
  // As a copy or a check of brenvo.db by another program, or its recovery of the log after a kill,
  // holds it: every other connection is kept from reading it, the opening's first pragmas too.
  std::optional<sqlite::Connection> side(test::inspect(db_path()));
  exec(*side, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT COUNT(*) FROM queue;");
  auto opened = std::async(std::launch::async, [this] { return OfflineQueue::open(config(), clock_); });
  const bool answered_while_held =
      opened.wait_for(std::chrono::milliseconds(kBusyTimeoutMs / 6)) == std::future_status::ready;
  side.reset();
  auto q = opened.get();
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_FALSE(answered_while_held);
  EXPECT_EQ((*q)->status().value_or(0), 1u);
}

}  // namespace
}  // namespace brenvo::offline_queue
