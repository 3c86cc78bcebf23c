// The send queue: admission below the high-water mark, spill at and above it, hand-back at the
// hard limit, water-mark hysteresis, and the in-flight bookkeeping of drain, ack, requeue and
// take-all, each with the events it records.
#include "daemon/backpressure/send_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/unit/backpressure/fixture.hpp"

namespace brenvo::backpressure {
namespace {

using test::batch;
using test::kNowNs;
using Lines = std::vector<std::string>;

// Reduces batches to their sequence numbers so a test can check order without payloads. The `auto`
// parameter lets it take both the vector that `drain` returns and the deque behind `in_flight`.
std::vector<std::uint64_t> seqs(const auto& batches) {
  std::vector<std::uint64_t> out;
  for (const auto& b : batches) out.push_back(b.batch_seq);
  return out;
}
using Seqs = std::vector<std::uint64_t>;

// TEST_F pastes the fixture name into the name of the class it generates, so a qualified
// `test::SendQueueTest` would not compile. This empty subclass gives the shared fixture a plain
// name here.
class SendQueueTest : public test::SendQueueTest {};

// Push compares the rows already held with the mark before it admits the batch. Batch 32 therefore
// finds 31 rows and stays, and batch 33 finds 32, enters high water and goes to the sink, leaving
// rows and bytes at 32 and 320.
TEST_F(SendQueueTest, TheOutletLimitsQueueThirtyTwoThenEnterHighWaterAndSpill) {
  SendQueue q = make();
  fill(q, 1, 32);
  EXPECT_TRUE(log_->drain().empty());
  EXPECT_FALSE(q.in_high_water());  // the 32nd push saw 31 rows; the next check catches up
  EXPECT_EQ(q.admitted(), 32u);
  EXPECT_EQ(q.bytes(), 320u);

  // Moving the clock between the fill and the push makes the expected `ts_ns` end in 5, which ties
  // both events to this push.
  clock_->set_ns(kNowNs + 5);
  EXPECT_EQ(q.push(batch(33)), PushOutcome(Spilled{1}));
  EXPECT_EQ(json_lines(),
            (Lines{R"j({"kind":"HighWaterEntered","rows":"32","bytes":"320","high_water_rows":"32","ts_ns":"1704067200000000005"})j",
                   R"j({"kind":"SlowConsumerSpilled","pending":"32","high_water":"32","spilled":"1","reason":"send queue above high water (32/32): degraded to disk","ts_ns":"1704067200000000005"})j"}));
  EXPECT_EQ(sink_->offered, std::vector<NorthBatch>{batch(33)});
  EXPECT_TRUE(q.in_high_water());
  EXPECT_EQ(q.rows(), 32u);
  EXPECT_EQ(q.bytes(), 320u);
  EXPECT_EQ(q.admitted(), 32u);
  EXPECT_EQ(q.spilled(), 1u);
}

// The spills of a whole high-water episode (a broker outage spills every batch) are recorded as
// the episode starts, then summed up once a minute and when it ends: every spilled batch is
// counted in exactly one event, and the log does not get a line per batch.
TEST_F(SendQueueTest, AnEpisodeOfSpillsIsRecordedWhenItStartsThenSummedUpOnceAMinuteAndAtItsEnd) {
  SendQueue q = make();
  fill(q, 1, 32);
  // Running total of what the events claim was spilled. It is compared with `q.spilled()` at the
  // end of each episode, so a batch counted twice or left out of a summary shows up as a mismatch.
  std::uint64_t reported = 0;
  // Empties the log and drops events of other kinds, so a crossing recorded in the same stretch is
  // lost to later checks. Where the order against a crossing matters, the test drains the log
  // itself and adds to `reported` by hand.
  const auto spill_events = [&] {
    std::vector<SlowConsumerSpilled> out;
    for (const auto& e : log_->drain()) {
      if (const auto* s = e.get_if<SlowConsumerSpilled>()) {
        out.push_back(*s);
        reported += s->spilled;
      }
    }
    return out;
  };
  const auto push_spilled = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t seq = first; seq <= last; ++seq) {
      // The clock moves before the push, so a spill is stamped with the time after the step. The
      // test relies on this when it sets the clock half a second short of the minute.
      clock_->advance_ms(500);
      ASSERT_EQ(q.push(batch(seq)), PushOutcome(Spilled{1})) << seq;
    }
  };

  push_spilled(33, 33);
  const auto started = spill_events();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].spilled, 1u);
  const std::int64_t start_ns = clock_->now_ns();

  push_spilled(34, 100);  // 33.5 s
  EXPECT_TRUE(spill_events().empty());
  // The next push adds the missing 500 ms and lands exactly 60 s after the first report, which
  // shows that the interval is inclusive.
  clock_->set_ns(start_ns + 60'000'000'000 - 500'000'000);
  push_spilled(101, 101);  // a minute after the first report
  const auto summary = spill_events();
  ASSERT_EQ(summary.size(), 1u);
  // Batches 34 to 100 are 67 spills that went unreported, and batch 101, which triggers the
  // summary, is included in it: 68.
  EXPECT_EQ(summary[0].spilled, 68u);
  EXPECT_EQ(summary[0].pending, 32u);
  EXPECT_EQ(summary[0].reason, "send queue above high water (32/32): degraded to disk");
  EXPECT_EQ(summary[0].ts_ns, start_ns + 60'000'000'000);

  // The episode ends when the acknowledgements bring the queue below the mark: the rest is
  // reported before the crossing.
  push_spilled(102, 110);
  EXPECT_TRUE(spill_events().empty());
  // Draining alone does not lower the row count, because batches in flight still count. The queue
  // falls to 31, below the mark of 32, when one of them is acknowledged.
  ASSERT_EQ(q.drain(32).size(), 32u);
  EXPECT_EQ(q.ack(1), 1u);
  const auto end = log_->drain();
  ASSERT_EQ(end.size(), 2u);
  ASSERT_NE(end[0].get_if<SlowConsumerSpilled>(), nullptr);
  EXPECT_EQ(end[0].get_if<SlowConsumerSpilled>()->spilled, 9u);
  reported += 9;
  EXPECT_EQ(end[1].kind(), BackpressureEventKind::HighWaterCleared);
  // 1 at the start, 68 in the summary and 9 at the end make 78, the number of batches from 33 to
  // 110.
  EXPECT_EQ(reported, q.spilled());

  // The next episode is reported as it starts again; taking everything (a cut-off outlet) ends it.
  fill(q, 111, 111);
  // Batch 111 brought the queue from 31 back to 32 rows, so 112 starts a new episode and is
  // reported at once. The other eight wait for the summary that `take_all` triggers.
  push_spilled(112, 120);
  EXPECT_EQ(spill_events().size(), 1u);
  (void)q.take_all();
  const auto taken = spill_events();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].spilled, 8u);
  EXPECT_EQ(reported, q.spilled());
}

// A batch kept because the sink refused it is in neither the admitted nor the spilled count,
// though it does add to rows and bytes. Code that adds up the counters must not expect them to
// match the rows held.
TEST_F(SendQueueTest, ARefusedSpillAboveHighWaterKeepsTheBatchWithoutCountingItAdmitted) {
  SendQueue q = make();
  fill(q, 1, 32);
  sink_->accept = false;
  fill(q, 33, 40);
  (void)log_->drain();

  clock_->set_ns(kNowNs + 9);
  EXPECT_EQ(q.push(batch(41, 7)), PushOutcome(Queued{}));
  // `pending` is the count the push found, 40, not the 41 rows held afterwards. The crossing into
  // high water was recorded by batch 33 and drained above, so it is not repeated here.
  EXPECT_EQ(json_lines(),
            Lines{R"j({"kind":"SpillFailedAdmitted","pending":"40","reason":"spill sink unavailable at high water; batch kept in bounded memory (hard limit still enforced)","ts_ns":"1704067200000000009"})j"});
  EXPECT_EQ(q.admitted(), 32u);
  EXPECT_EQ(q.spilled(), 0u);
  EXPECT_EQ(q.rows(), 41u);
  EXPECT_EQ(q.bytes(), 407u);
  EXPECT_EQ(q.queued().back(), batch(41, 7));
}

// The sink is still asked when the queue is full, and the hard limit decides what a refusal means:
// below 64 rows the batch is kept in memory, at 64 it goes back to the caller.
TEST_F(SendQueueTest, AtTheHardLimitASpillIsTakenOrTheBatchComesBack) {
  SendQueue q = make();
  fill(q, 1, 32);
  sink_->accept = false;
  fill(q, 33, 64);
  (void)log_->drain();
  ASSERT_EQ(q.rows(), 64u);

  sink_->accept = true;
  clock_->set_ns(kNowNs + 1);
  EXPECT_EQ(q.push(batch(65)), PushOutcome(Spilled{1}));
  EXPECT_EQ(json_lines(),
            Lines{R"j({"kind":"SlowConsumerSpilled","pending":"64","high_water":"32","spilled":"1","reason":"send queue at hard limit (64/64): degraded to disk","ts_ns":"1704067200000000001"})j"});
  EXPECT_EQ(q.spilled(), 1u);

  sink_->accept = false;
  clock_->set_ns(kNowNs + 2);
  // The length of 12 differs from the usual 10 so that the batch's own size in the reason text can
  // be told apart from the 640 bytes the queue holds.
  const PushOutcome out = q.push(batch(66, 12));
  const auto* rejected = std::get_if<Rejected>(&out);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->batches, std::vector<NorthBatch>{batch(66, 12)});
  EXPECT_EQ(rejected->reason,
            "send queue at hard limit (64/64) and spill sink rejected the batch (12 bytes); data "
            "returned to caller, never silently dropped");
  EXPECT_EQ(json_lines(),
            Lines{R"j({"kind":"OverflowRejected","batch_seq":"66","rows":"64","bytes":"640","limit":"64","reason":"send queue at hard limit (64/64) and spill sink rejected the batch (12 bytes); data returned to caller, never silently dropped","ts_ns":"1704067200000000002"})j"});
  EXPECT_EQ(q.rejected(), 1u);
  EXPECT_EQ(q.rows(), 64u);
  EXPECT_EQ(q.bytes(), 640u);
  EXPECT_EQ(q.admitted(), 32u);
}

// Row limits of 100 are out of reach here, so the byte limits decide each outcome. Three batches
// of 10 reach the mark of 30, and the refused fifth fills the queue to exactly 40, which is still
// allowed; the sixth is rejected.
TEST_F(SendQueueTest, TheByteLimitsBoundTheQueueLikeTheRowLimits) {
  SendQueue q = make({.high_water_rows = 100, .max_rows = 100, .high_water_bytes = 30,
                      .max_bytes = 40});
  fill(q, 1, 3);  // 30 bytes after the third
  EXPECT_EQ(q.push(batch(4)), PushOutcome(Spilled{1}));
  sink_->accept = false;
  EXPECT_EQ(q.push(batch(5)), PushOutcome(Queued{}));  // kept: 40 bytes
  EXPECT_TRUE(std::holds_alternative<Rejected>(q.push(batch(6))));
  const auto events = log_->drain();
  ASSERT_EQ(events.size(), 4u);
  // The third value is the row mark, 100, even though it was the byte mark that was reached.
  EXPECT_EQ(events[0], BackpressureEvent(HighWaterEntered{3, 30, 100, kNowNs}));
  EXPECT_EQ(events[1].kind(), BackpressureEventKind::SlowConsumerSpilled);
  EXPECT_EQ(events[2].kind(), BackpressureEventKind::SpillFailedAdmitted);
  const auto* overflow = events[3].get_if<OverflowRejected>();
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(overflow->rows, 4u);
  EXPECT_EQ(overflow->bytes, 40u);
  EXPECT_EQ(overflow->batch_seq, 6u);
}

// A clock that moves one nanosecond every time it is read.
class TickingClock final : public clock::Clock {
public:
  // `fetch_add` returns the value before the increment, so the first read gives 100 and the next
  // 101. The counter is mutable because the interface's `now_ns` is const.
  std::int64_t now_ns() const override { return next_.fetch_add(1); }
  std::int64_t mono_ns() const override { return 0; }

private:
  mutable std::atomic<std::int64_t> next_{100};
};

TEST_F(SendQueueTest, TheCrossingIsRecordedBeforeTheSpillAndEachEventReadsTheClock) {
  SendQueue q({.high_water_rows = 1, .max_rows = 2}, sink_, log_,
              std::make_shared<TickingClock>());
  fill(q, 1, 1);
  ASSERT_EQ(q.push(batch(2)), PushOutcome(Spilled{1}));
  const auto events = log_->drain();
  ASSERT_EQ(events.size(), 2u);
  // A timestamp of 100 also proves that neither the constructor nor the first push read `now_ns`;
  // an earlier read would have shifted it.
  EXPECT_EQ(events[0], BackpressureEvent(HighWaterEntered{1, 10, 1, 100}));
  EXPECT_EQ(events[1].kind(), BackpressureEventKind::SlowConsumerSpilled);
  EXPECT_EQ(events[1].ts_ns(), 101);
}

// Feeds the counts straight to `check_water`, so the queues themselves stay empty. The cases sit
// on both sides of the marks: 3 rows with 99 bytes is below both, while 3 rows with 100 bytes is
// at the byte mark.
TEST_F(SendQueueTest, WaterChecksEnterAtAnyMarkAndClearOnlyBelowEveryMark) {
  const SendQueueLimits limits{.high_water_rows = 4, .max_rows = 8, .high_water_bytes = 100,
                               .max_bytes = 200};
  struct Case {
    std::uint64_t rows, bytes;
    bool below;
  };
  const std::vector<Case> cases = {
      {0, 0, true}, {3, 99, true}, {4, 0, false}, {3, 100, false}, {8, 0, false}, {0, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << c.rows << " bytes " << c.bytes);
    SendQueue fresh = make(limits);
    fresh.check_water(c.rows, c.bytes);
    EXPECT_EQ(fresh.in_high_water(), !c.below);
    // The same counts are tried on a queue already in high water, to show that entering and
    // clearing share one boundary with no gap between them.
    SendQueue entered = make(limits);
    entered.check_water(4, 0);
    entered.check_water(c.rows, c.bytes);
    EXPECT_EQ(entered.in_high_water(), !c.below);
    auto events = log_->drain();
    // Both queues write to the one log, so the events follow the order of the calls. For {3, 100}
    // that is an entry from each queue and nothing for the second check of `entered`, since
    // staying in high water is silent.
    std::vector<BackpressureEvent> expected;
    if (!c.below) expected.push_back(HighWaterEntered{c.rows, c.bytes, 4, kNowNs});
    expected.push_back(HighWaterEntered{4, 0, 4, kNowNs});
    if (c.below) expected.push_back(HighWaterCleared{c.rows, c.bytes, kNowNs});
    EXPECT_EQ(events, expected);
  }

  // A hard limit below the high-water mark still counts as a mark.
  SendQueue inverted = make({.high_water_rows = 10, .max_rows = 5});
  inverted.check_water(5, 0);
  EXPECT_TRUE(inverted.in_high_water());
}

// Six rows are in flight and the mark is 4. Acknowledging two leaves 4, which still counts as
// high; one more leaves 3 and clears the state.
TEST_F(SendQueueTest, AcknowledgementsClearTheHighWaterStateOnceTheCountFallsBelowIt) {
  SendQueue q = make({.high_water_rows = 4, .max_rows = 8});
  fill(q, 1, 4);
  sink_->accept = false;
  fill(q, 5, 6);  // enters at 4 rows, keeps 5 and 6 in memory
  ASSERT_EQ(seqs(q.drain(6)), (Seqs{1, 2, 3, 4, 5, 6}));
  (void)log_->drain();

  EXPECT_EQ(q.ack(0), 0u);
  EXPECT_EQ(q.ack(2), 2u);  // 4 rows left: still at the mark
  EXPECT_TRUE(log_->drain().empty());
  EXPECT_EQ(q.ack(1), 1u);
  EXPECT_EQ(log_->drain(), (std::vector<BackpressureEvent>{HighWaterCleared{3, 30, kNowNs}}));
  EXPECT_FALSE(q.in_high_water());

  // Back up to the mark: the push that finds 4 rows enters again.
  fill(q, 7, 7);
  EXPECT_TRUE(log_->drain().empty());
  EXPECT_EQ(q.push(batch(8)), PushOutcome(Queued{}));
  const auto events = log_->drain();
  ASSERT_EQ(events.size(), 2u);
  // The 4 rows are three still in flight plus batch 7 waiting in the queue. The sink still
  // refuses, so batch 8 is kept and a failed spill follows the crossing.
  EXPECT_EQ(events[0], BackpressureEvent(HighWaterEntered{4, 40, 4, kNowNs}));
  EXPECT_EQ(events[1].kind(), BackpressureEventKind::SpillFailedAdmitted);
}

// An acknowledgement is capped at what was drained: asked for 3 with two in flight, it releases 2.
// One that releases nothing records no event and leaves the state alone.
TEST_F(SendQueueTest, AckReleasesOnlyWhatIsInFlightAndChecksOnlyWhenSomethingWent) {
  SendQueue q = make({.high_water_rows = 2, .max_rows = 4});
  fill(q, 1, 2);
  ASSERT_EQ(q.push(batch(3)), PushOutcome(Spilled{1}));
  (void)log_->drain();
  ASSERT_TRUE(q.in_high_water());

  EXPECT_EQ(q.ack(1), 0u);  // nothing in flight
  EXPECT_TRUE(log_->drain().empty());
  EXPECT_TRUE(q.in_high_water());

  ASSERT_EQ(q.drain(5).size(), 2u);
  EXPECT_EQ(q.ack(0), 0u);
  EXPECT_TRUE(log_->drain().empty());
  EXPECT_EQ(q.ack(3), 2u);
  // The single spill was already reported when the episode began, so clearing adds no summary with
  // a count of zero.
  EXPECT_EQ(log_->drain(), (std::vector<BackpressureEvent>{HighWaterCleared{0, 0, kNowNs}}));
  EXPECT_EQ(q.rows(), 0u);
  EXPECT_EQ(q.bytes(), 0u);
}

TEST_F(SendQueueTest, DrainHandsOutTheOldestAndKeepsCopiesInFlight) {
  SendQueue q = make();
  fill(q, 1, 3);
  EXPECT_TRUE(q.drain(0).empty());
  // Drained batches stay in `in_flight` until acknowledged, so a failed send can still be
  // requeued. That is why rows and bytes remain 3 and 30 after everything has been handed out.
  EXPECT_EQ(q.drain(2), (std::vector<NorthBatch>{batch(1), batch(2)}));
  EXPECT_EQ(q.in_flight(), (std::deque<NorthBatch>{batch(1), batch(2)}));
  EXPECT_EQ(seqs(q.queued()), Seqs{3});
  EXPECT_EQ(seqs(q.drain(10)), Seqs{3});
  EXPECT_EQ(q.rows(), 3u);
  EXPECT_EQ(q.bytes(), 30u);
  EXPECT_EQ(q.admitted(), 3u);
  EXPECT_TRUE(log_->drain().empty());
}

// Requeueing removes the in-flight copies with it. Without that, the three returned batches would
// count twice and bytes would read 100, not 70.
TEST_F(SendQueueTest, RequeueFrontRestoresTheGivenOrderAndReplacesInFlightCopies) {
  SendQueue q = make({.high_water_rows = 8, .max_rows = 16});
  fill(q, 1, 7);
  ASSERT_EQ(q.drain(7).size(), 7u);

  q.requeue_front({batch(5), batch(6), batch(7)});
  EXPECT_EQ(seqs(q.queued()), (Seqs{5, 6, 7}));
  EXPECT_EQ(seqs(q.in_flight()), (Seqs{1, 2, 3, 4}));
  EXPECT_EQ(q.bytes(), 70u);
  EXPECT_TRUE(log_->drain().empty());

  // A batch that was never in flight (a replayed one) is requeued too, and counts from then on.
  q.requeue_front({batch(100, 25)});
  EXPECT_EQ(seqs(q.queued()), (Seqs{100, 5, 6, 7}));
  EXPECT_EQ(q.rows(), 8u);
  EXPECT_EQ(q.bytes(), 95u);
  // Requeueing checks the water marks too: four queued and four in flight make 8 rows, and 70 + 25
  // bytes make 95.
  EXPECT_EQ(log_->drain(), (std::vector<BackpressureEvent>{HighWaterEntered{8, 95, 8, kNowNs}}));

  // Once everything is sent and acknowledged the byte count returns to zero exactly.
  ASSERT_EQ(q.drain(10).size(), 4u);
  EXPECT_EQ(q.ack(10), 8u);
  EXPECT_EQ(q.bytes(), 0u);
}

// In-flight batches are older than queued ones, so putting them first keeps the sequence order. No
// spill is waiting to be reported here, so the log stays empty; leaving high water this way
// records no clearing event.
TEST_F(SendQueueTest, TakeAllReturnsInFlightFirstAndLeavesHighWaterSilently) {
  SendQueue q = make({.high_water_rows = 2, .max_rows = 4});
  sink_->accept = false;
  fill(q, 1, 4);
  ASSERT_EQ(seqs(q.drain(2)), (Seqs{1, 2}));
  ASSERT_TRUE(q.in_high_water());
  (void)log_->drain();

  EXPECT_EQ(q.take_all(), (std::vector<NorthBatch>{batch(1), batch(2), batch(3), batch(4)}));
  EXPECT_TRUE(log_->drain().empty());
  EXPECT_FALSE(q.in_high_water());
  EXPECT_EQ(q.rows(), 0u);
  EXPECT_EQ(q.bytes(), 0u);

  // The sink still refuses, so an empty log shows that the push found an empty queue below the
  // mark and did not try to spill.
  EXPECT_EQ(q.push(batch(5)), PushOutcome(Queued{}));
  EXPECT_TRUE(log_->drain().empty());
}

}  // namespace
}  // namespace brenvo::backpressure
