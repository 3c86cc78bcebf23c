// The commit window: batches handed over without waiting share one transaction with the batches
// that follow them, and each caller hears its own outcome only once that transaction is over.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/telemetry_store/test_support.hpp"

namespace brenvo::telemetry_store {
namespace {

using test::kT0;
using test::row;

constexpr auto kBound = std::chrono::seconds(60);

class CommitWindow : public test::StoreFixture {
protected:
  // A window longer than any wait of the test (kBound): only what the test does ends it.
  std::shared_ptr<TelemetryStore> open_with_window(std::chrono::milliseconds window = std::chrono::seconds(90)) {
    auto c = config();
    c.commit_window = window;
    return open(std::move(c));
  }

  // Rows another connection sees: what has been committed.
  std::uint64_t committed_rows() const {
    auto c = side_connection();
    auto st = c.prepare("SELECT COUNT(*) FROM telemetry");
    if (!st || !st->step()) throw std::runtime_error("count rows");
    return static_cast<std::uint64_t>(st->column_i64(0));
  }

  // One handed-over batch: its answer, and the rows committed when it came.
  struct Handed {
    std::future<Result<WriteOutcome>> answer;
    std::shared_ptr<std::uint64_t> committed_then = std::make_shared<std::uint64_t>(0);
  };

  Handed hand_over(TelemetryStore& store, std::vector<TelemetryRow> rows) {
    auto promise = std::make_shared<std::promise<Result<WriteOutcome>>>();
    Handed h{promise->get_future()};
    store.submit_batch(std::move(rows), [this, promise, seen = h.committed_then](Result<WriteOutcome> out) {
      *seen = committed_rows();
      promise->set_value(std::move(out));
    });
    return h;
  }
};

TEST_F(CommitWindow, HandedOverBatchesWaitForTheWindowAndAreAnsweredAfterItsCommit) {
  // What ends the window before its time: a count of rows, a write whose caller waits, the store
  // closing.
  enum class Ender { Read, WaitedWrite, Close };
  for (const Ender ender : {Ender::Read, Ender::WaitedWrite, Ender::Close}) {
    SCOPED_TRACE(static_cast<int>(ender));
    for (const char* f : {"telemetry.db", "telemetry.db-wal", "telemetry.db-shm"}) std::filesystem::remove(dir / f);
    auto store = open_with_window();
    ASSERT_TRUE(store);
    auto a = hand_over(*store, {row(1, "d1", "p", kT0, 1.0), row(2, "d1", "q", kT0, 2.0)});
    auto b = hand_over(*store, {row(3, "d2", "p", kT0, 3.0), row(4, "d2", "q", kT0, 4.0)});
    EXPECT_EQ(a.answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(committed_rows(), 0u);

    std::uint64_t expected = 4;
    if (ender == Ender::Read) {
      // The count sees every batch handed over before it.
      auto read = std::async(std::launch::async, [&] { return store->row_count(); });
      ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
      EXPECT_EQ(read.get().value_or(0), 4u);
    } else if (ender == Ender::WaitedWrite) {
      auto write = std::async(std::launch::async, [&] { return store->write_batch({row(5, "d3", "p", kT0, 5.0)}); });
      ASSERT_EQ(write.wait_for(kBound), std::future_status::ready);
      EXPECT_EQ(write.get().value_or(WriteOutcome{}), (WriteOutcome{1, 0, 0}));
      expected = 5;
    } else {
      store->close();
    }
    for (auto* h : {&a, &b}) {
      ASSERT_EQ(h->answer.wait_for(kBound), std::future_status::ready);
      EXPECT_EQ(h->answer.get().value_or(WriteOutcome{}), (WriteOutcome{2, 0, 0}));
      EXPECT_EQ(*h->committed_then, expected) << "answered before its rows were committed";
    }
    EXPECT_EQ(committed_rows(), expected);
  }
}

TEST_F(CommitWindow, ABatchAloneIsCommittedOnceTheWindowHasPassed) {
  auto store = open_with_window(std::chrono::milliseconds(50));
  ASSERT_TRUE(store);
  auto a = hand_over(*store, {row(1, "d1", "p", kT0, 1.0)});
  ASSERT_EQ(a.answer.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(a.answer.get().value_or(WriteOutcome{}), (WriteOutcome{1, 0, 0}));
  EXPECT_EQ(*a.committed_then, 1u);
}

TEST_F(CommitWindow, AFailingBatchInTheWindowGetsItsOwnOutcomeAndTheOthersAreStored) {
  auto store = open_with_window();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write_batch({row(1, "d", "p", kT0, 1.0)}));
  refuse_device_boom();
  auto good = hand_over(*store, {row(2, "d1", "p", kT0, 2.0), row(3, "d1", "q", kT0, 3.0)});
  auto bad = hand_over(*store, {row(4, "d2", "p", kT0, 4.0), row(5, "boom", "q", kT0, 5.0)});
  auto seen = hand_over(*store, {row(6, "d3", "p", kT0, 6.0), row(1, "d", "p", kT0, 9.0)});
  store->close();

  ASSERT_EQ(good.answer.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(bad.answer.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(seen.answer.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(good.answer.get().value_or(WriteOutcome{}), (WriteOutcome{2, 0, 0}));
  const auto refused = bad.answer.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "StorageError: sqlite: device refused by test");
  EXPECT_EQ(seen.answer.get().value_or(WriteOutcome{}), (WriteOutcome{1, 0, 1}));
  // The failing batch left nothing behind, not even its good row.
  EXPECT_EQ(committed_rows(), 4u);
}

}  // namespace
}  // namespace brenvo::telemetry_store
