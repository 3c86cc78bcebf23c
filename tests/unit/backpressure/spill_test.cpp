// The spill into a real offline queue on a temporary directory: spilled batches land in the
// outlet's offline rows, a refusing queue hands every batch back with its payload, and a failed
// flush leaves the batch in the offline queue's memory.
#include "daemon/backpressure/spill.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/logging/capture.hpp"
#include "tests/unit/backpressure/fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::backpressure {
namespace {

using test::batch;
using test::kNowNs;

constexpr const char* kOutlet = "north-a";
// `lines_of` compares whole messages, so these texts must match the logged ones exactly. A stale
// text would let the checks for an absent line pass unnoticed.
constexpr const char* kRefusedLine =
    "slow-consumer spill rejected: queue refused the batch (data returned to caller, never "
    "silently dropped)";
constexpr const char* kFlushFailedLine = "slow-consumer spill flush failed; batch stays in memory";

using ::brenvo::test::TempDir;

// Adds a real offline queue to the shared fixture. `make` still wires the scripted sink, so a test
// that should reach the disk has to build its queue with `make_real`.
class SpillTest : public test::SendQueueTest {
protected:
  // The work is done here and not in a constructor because ASSERT macros need a function returning
  // void. A fatal failure at this point also keeps the test body from running on a null
  // `offline_`.
  void SetUp() override {
    offline_queue::OfflineQueueConfig c;
    c.db_path = dir_.path() / "brenvo.db";
    c.gateway_id = "gw-test";
    auto q = offline_queue::OfflineQueue::open(c, clock_);
    ASSERT_TRUE(q) << q.error().to_string();
    offline_ = *q;
  }

  SendQueue make_real(SendQueueLimits limits = {}) {
    return SendQueue(limits, std::make_shared<OfflineQueueSpillSink>(offline_, kOutlet), log_,
                     clock_);
  }

  // Makes every insert into the queue table fail, as a full disk would.
  void refuse_disk_writes() {
    auto conn = sqlite::Connection::open((dir_.path() / "brenvo.db").string());
    ASSERT_TRUE(conn) << conn.error().to_string();
    // The offline queue has the same file open, so creating the trigger may have to wait for a
    // lock; the timeout lets it wait up to three seconds before failing.
    ASSERT_TRUE(sqlite::set_busy_timeout(*conn, std::chrono::milliseconds(3000)));
    ASSERT_TRUE(conn->exec("CREATE TRIGGER no_insert BEFORE INSERT ON queue BEGIN "
                           "SELECT RAISE(ABORT, 'disk full'); END"));
  }

  // The result points into `records`, so the caller must keep that vector alive while using it.
  // The tests store the captured records in a local variable first for this reason.
  static std::vector<const logging::CapturedRecord*> lines_of(
      const std::vector<logging::CapturedRecord>& records, std::string_view message) {
    std::vector<const logging::CapturedRecord*> out;
    for (const auto& r : records) {
      if (r.message == message) out.push_back(&r);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of `offline_` before the
  // directory object is destroyed. Keep this order.
  TempDir dir_;
  std::shared_ptr<offline_queue::OfflineQueue> offline_;
};

TEST_F(SpillTest, BatchesAboveHighWaterLandOnDiskUnderTheOutletsName) {
  logging::ScopedCapture capture;
  SendQueue q = make_real({.high_water_rows = 2, .max_rows = 4});
  fill(q, 1, 2);
  EXPECT_EQ(q.push(batch(3, 40)), PushOutcome(Spilled{1}));
  EXPECT_EQ(q.push(batch(4, 50)), PushOutcome(Spilled{1}));
  EXPECT_EQ(q.spilled(), 2u);
  EXPECT_EQ(q.rows(), 2u);

  EXPECT_EQ(offline_->memory_rows(), 0u);  // each spill flushed to disk
  // Two rows and 40 + 50 bytes. The two lengths differ from each other and from the 10 of the
  // batches kept in memory, so a mixed-up batch would change the sum or the payloads below.
  EXPECT_EQ(offline_->disk_backlog(), (offline_queue::Backlog{2, 90}));
  const auto rows = offline_->peek_after(kOutlet, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].payload, batch(3, 40).payload);
  EXPECT_EQ((*rows)[0].outlet, kOutlet);
  EXPECT_EQ((*rows)[1].payload, batch(4, 50).payload);
  EXPECT_TRUE(offline_->peek_after("other", 10)->empty());
  EXPECT_TRUE(capture.records().empty());
}

// Batches are refused one by one, with a warning for each, and come back in their original order.
// The flush is skipped when nothing was accepted, hence no flush warning.
TEST_F(SpillTest, AClosedQueueHandsEveryBatchBackAndIsNotFlushed) {
  offline_->shutdown_writer();
  logging::ScopedCapture capture;
  const SpillOutcome out = spill_slow_consumer(*offline_, kOutlet, {batch(7, 30), batch(8, 5)});
  EXPECT_EQ(out.spilled, 0u);
  EXPECT_EQ(out.rejected, 2u);
  EXPECT_EQ(out.returned, (std::vector<NorthBatch>{batch(7, 30), batch(8, 5)}));

  const auto records = capture.records();
  EXPECT_TRUE(lines_of(records, kFlushFailedLine).empty());
  const auto refused = lines_of(records, kRefusedLine);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]->level, logging::Level::Warn);
  EXPECT_EQ(refused[0]->target, "daemon::backpressure");
  EXPECT_EQ(refused[0]->text("error"), "StorageError: enqueue rejected: queue is closed");
  ASSERT_NE(refused[0]->field("batch_seq"), nullptr);
  EXPECT_EQ(*refused[0]->field("batch_seq"), logging::FieldValue(std::uint64_t{7}));
  EXPECT_EQ(*refused[1]->field("batch_seq"), logging::FieldValue(std::uint64_t{8}));
}

// Batch 2 finds one row, at the mark but below the limit of 2, so the refusal keeps it in memory.
// Batch 3 finds two rows and goes back to the caller.
TEST_F(SpillTest, WithTheOfflineQueueClosedTheSendQueueKeepsThenReturnsTheBatch) {
  offline_->shutdown_writer();
  SendQueue q = make_real({.high_water_rows = 1, .max_rows = 2});
  fill(q, 1, 1);
  EXPECT_EQ(q.push(batch(2, 20)), PushOutcome(Queued{}));
  const PushOutcome out = q.push(batch(3, 30));
  const auto* rejected = std::get_if<Rejected>(&out);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->batches, std::vector<NorthBatch>{batch(3, 30)});
  EXPECT_EQ(q.rejected(), 1u);
  EXPECT_EQ(q.take_all(), (std::vector<NorthBatch>{batch(1), batch(2, 20)}));
  // The clock never moves, so the three timestamps are equal. In the last event, `bytes` is what
  // the queue holds, 10 + 20, while the 30 bytes in the reason are the length of batch 3; the two
  // merely coincide.
  EXPECT_EQ(json_lines(),
            (std::vector<std::string>{
                R"j({"kind":"HighWaterEntered","rows":"1","bytes":"10","high_water_rows":"1","ts_ns":"1704067200000000000"})j",
                R"j({"kind":"SpillFailedAdmitted","pending":"1","reason":"spill sink unavailable at high water; batch kept in bounded memory (hard limit still enforced)","ts_ns":"1704067200000000000"})j",
                R"j({"kind":"OverflowRejected","batch_seq":"3","rows":"2","bytes":"30","limit":"2","reason":"send queue at hard limit (2/2) and spill sink rejected the batch (30 bytes); data returned to caller, never silently dropped","ts_ns":"1704067200000000000"})j"}));
}

// Enqueueing succeeds in memory and the write to disk then fails. The offline queue still holds
// the batch, so it is not returned; handing it back as well would leave two copies of the same
// data.
TEST_F(SpillTest, AFailedFlushIsLoggedAndTheBatchStillCountsAsSpilled) {
  refuse_disk_writes();
  logging::ScopedCapture capture;
  const SpillOutcome out = spill_slow_consumer(*offline_, kOutlet, {batch(9, 16)});
  EXPECT_EQ(out.spilled, 1u);
  EXPECT_EQ(out.rejected, 0u);
  EXPECT_TRUE(out.returned.empty());
  EXPECT_EQ(offline_->memory_rows(), 1u);

  const auto records = capture.records();
  const auto failed = lines_of(records, kFlushFailedLine);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->level, logging::Level::Warn);
  EXPECT_EQ(failed[0]->target, "daemon::backpressure");
  EXPECT_EQ(failed[0]->text("error"), "StorageError: sqlite: disk full");
  // A failed flush and a refused batch are separate outcomes with separate warnings, and here the
  // batch was accepted.
  EXPECT_TRUE(lines_of(records, kRefusedLine).empty());
}

}  // namespace
}  // namespace brenvo::backpressure
