// The replay cursor: pending tests, marks, acknowledgements through the queue, eviction from the
// in-flight set, and two outlets replaying from one queue.
#include "daemon/offline_queue/replay_cursor.hpp"

#include <gtest/gtest.h>

#include "tests/unit/offline_queue/fixture.hpp"

namespace brenvo::offline_queue {
namespace {

using test::seqs_of;
using Seqs = std::vector<std::uint64_t>;

class ReplayCursorTest : public test::QueueTest {
 protected:
  // A queue holding outlet "a"'s batches 1..15 on disk, acknowledged through 10.
  void SetUp() override {
    queue_ = open();
    for (int i = 0; i < 15; ++i) enqueue(*queue_, "a");
    ASSERT_EQ(queue_->flush_to_disk(), 15u);
    ASSERT_TRUE(queue_->ack_through("a", 10));
  }

  // The queue's acknowledgement for "a", counting its calls and failing while `fail_next` is set.
  OfflineQueue::AckFn counting_ack() {
    return [this, ack = queue_->ack_callback("a")](std::uint64_t n) -> Result<void> {
      ++ack_calls_;
      if (fail_next_) {
        fail_next_ = false;
        return fail(ErrorKind::StorageError, "queue writer thread is gone");
      }
      return ack(n);
    };
  }

  std::shared_ptr<OfflineQueue> queue_;
  int ack_calls_ = 0;
  bool fail_next_ = false;
};

TEST_F(ReplayCursorTest, OutcomesOfMarksAndAcknowledgements) {
  ReplayCursor cursor(queue_, "a", counting_ack(), queue_->acked("a"));
  EXPECT_EQ(cursor.watermark(), 10u);
  EXPECT_FALSE(cursor.is_pending(10));
  EXPECT_TRUE(cursor.is_pending(11));

  EXPECT_EQ(cursor.mark_in_flight(11), MarkOutcome{Marked{}});
  EXPECT_EQ(cursor.mark_in_flight(11), MarkOutcome{AlreadyInFlight{}});
  EXPECT_EQ(cursor.mark_in_flight(13), MarkOutcome{Marked{}});
  EXPECT_EQ(cursor.refused(), 1u);
  EXPECT_EQ(cursor.inserted(), 2u);
  EXPECT_FALSE(cursor.is_pending(11));

  auto advanced = cursor.ack_through(12);
  ASSERT_TRUE(advanced);
  EXPECT_EQ(*advanced, AckOutcome{(Advanced{10, 12})});
  EXPECT_EQ(ack_calls_, 1);
  EXPECT_EQ(cursor.in_flight(), 1u);  // 13 stays in flight
  EXPECT_EQ(cursor.mark_in_flight(12), MarkOutcome{AtOrBelowFloor{12}});
  EXPECT_EQ(seqs_of(*queue_->peek_after("a", 100)), (Seqs{13, 14, 15}));

  auto again = cursor.ack_through(12);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, AckOutcome{Unchanged{12}});
  EXPECT_EQ(ack_calls_, 1);

  fail_next_ = true;
  auto failed = cursor.ack_through(15);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "StorageError: queue writer thread is gone");
  EXPECT_EQ(cursor.watermark(), 12u);
  EXPECT_EQ(cursor.in_flight(), 1u);
  EXPECT_EQ(seqs_of(*queue_->peek_after("a", 100)), (Seqs{13, 14, 15}));

  auto retried = cursor.ack_through(15);
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, AckOutcome{(Advanced{12, 15})});
  EXPECT_EQ(cursor.in_flight(), 0u);
  EXPECT_EQ(seqs_of(*queue_->peek_after("a", 100)), Seqs{});
}

TEST_F(ReplayCursorTest, NextBatchLeavesOutWhatIsInFlight) {
  ReplayCursor cursor(queue_, "a");
  EXPECT_EQ(cursor.watermark(), 10u);
  ASSERT_EQ(cursor.mark_in_flight(12), MarkOutcome{Marked{}});
  EXPECT_EQ(seqs_of(*cursor.next_batch(3)), (Seqs{11, 13}));
  EXPECT_EQ(seqs_of(*cursor.next_batch(100)), (Seqs{11, 13, 14, 15}));
}

// Reading ahead of the window: each read starts above what is marked in flight, so rows read
// before are not read again, and spilled rows in memory follow those on disk.
TEST_F(ReplayCursorTest, ReadAheadStartsAboveWhatIsInFlight) {
  ReplayCursor cursor(queue_, "a");
  const auto first = *cursor.read_ahead(3);
  EXPECT_EQ(seqs_of(first), (Seqs{11, 12, 13}));
  for (const auto& row : first) ASSERT_EQ(cursor.mark_in_flight(row.seq), MarkOutcome{Marked{}});
  enqueue(*queue_, "a");  // 16, memory
  EXPECT_EQ(seqs_of(*cursor.read_ahead(100)), (Seqs{14, 15, 16}));
  ASSERT_TRUE(cursor.ack_through(13));
  EXPECT_EQ(seqs_of(*cursor.read_ahead(2)), (Seqs{14, 15})) << "nothing in flight: from the watermark";
}

TEST_F(ReplayCursorTest, TheFullInFlightSetEvictsItsSmallest) {
  ReplayCursor cursor(queue_, "a");
  for (std::uint64_t seq = 11; seq < 11 + ReplayCursor::kCapacity + 1; ++seq) {
    ASSERT_EQ(cursor.mark_in_flight(seq), MarkOutcome{Marked{}});
  }
  EXPECT_EQ(cursor.in_flight(), ReplayCursor::kCapacity);
  EXPECT_TRUE(cursor.is_pending(11));
  EXPECT_FALSE(cursor.is_pending(12));
}

TEST_F(ReplayCursorTest, AnOutletNeverReplaysAnotherOutletsBatches) {
  enqueue(*queue_, "b", 8, 0xBB);  // 16
  enqueue(*queue_, "a");           // 17
  ASSERT_TRUE(queue_->flush_to_disk());
  enqueue(*queue_, "b", 8, 0xBB);  // 18, memory
  enqueue(*queue_, "a");           // 19, memory
  ReplayCursor a(queue_, "a");
  ReplayCursor b(queue_, "b");
  EXPECT_EQ(b.watermark(), 0u);
  EXPECT_EQ(seqs_of(*b.next_batch(100)), (Seqs{16, 18}));

  const auto for_a = *a.next_batch(100);
  EXPECT_EQ(seqs_of(for_a), (Seqs{11, 12, 13, 14, 15, 17, 19}));
  for (const auto& row : for_a) ASSERT_EQ(a.mark_in_flight(row.seq), MarkOutcome{Marked{}});
  ASSERT_TRUE(a.ack_through(19));

  // a's acknowledgement through 19 leaves b's 16 and 18, on disk as in memory.
  EXPECT_EQ(seqs_of(*a.next_batch(100)), Seqs{});
  const auto for_b = *b.next_batch(100);
  EXPECT_EQ(seqs_of(for_b), (Seqs{16, 18}));
  for (const auto& row : for_b) EXPECT_EQ(row.payload, test::payload_of(8, 0xBB));
  ASSERT_TRUE(queue_->flush_to_disk());
  EXPECT_EQ(seqs_of(*b.next_batch(100)), (Seqs{16, 18}));
}

}  // namespace
}  // namespace brenvo::offline_queue
