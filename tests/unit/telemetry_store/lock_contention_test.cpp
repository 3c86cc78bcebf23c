// Another connection holding telemetry.db's write lock for a moment (a backup, an operator's
// sqlite3 shell) must delay a history write within the busy timeout, not lose it.
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "daemon/telemetry_store/telemetry_store.hpp"
#include "daemon/telemetry_store/writer.hpp"
#include "tests/unit/telemetry_store/test_support.hpp"

namespace brenvo::telemetry_store {
namespace {

using test::kT0;
using test::row;

class LockContention : public test::StoreFixture {};

TEST_F(LockContention, BatchWrittenWhileAnotherConnectionHoldsTheWriteLockIsStored) {
  auto store = open();
  ASSERT_TRUE(store);
  // The writer's connection has read the table before: its write starts from a read, as every
  // batch does (each row's seq is looked up before it is inserted).
  ASSERT_TRUE(store->write_batch({row(1, "d", "p", kT0, 1.0)}));

  auto side = side_connection();
  ASSERT_TRUE(side.exec("BEGIN IMMEDIATE"));
  auto written = std::async(std::launch::async, [&] {
    return store->write_batch({row(2, "d", "p", kT0 + 1, 2.0), row(3, "d", "q", kT0 + 1, 3.0)});
  });
  // The lock is held well under the store's busy timeout: the write may only finish once it is
  // released, and then it must have stored the batch. A reply while the lock is still held is the
  // failure this guards against (an immediate "database is locked").
  const bool answered_while_locked =
      written.wait_for(std::chrono::milliseconds(kBusyTimeoutMs / 6)) == std::future_status::ready;
  ASSERT_TRUE(side.exec("COMMIT"));
  const auto outcome = written.get();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(answered_while_locked);
  EXPECT_EQ(*outcome, (WriteOutcome{2, 0, 0}));
  EXPECT_EQ(store->row_count().value_or(0), 3u);
}

TEST_F(LockContention, HandedOverBatchesAreWrittenWholeOrNotAtAllAndWritingResumesOnceTheLockIsGone) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write_batch({row(1, "d", "p", kT0, 1.0)}));
  auto handed = [&](std::vector<TelemetryRow> rows) {
    auto answer = std::make_shared<std::promise<Result<WriteOutcome>>>();
    auto future = answer->get_future();
    store->submit_batch(std::move(rows), [answer](Result<WriteOutcome> out) { answer->set_value(std::move(out)); });
    return future;
  };
  // Held past the busy timeout: the batches waiting together fail together, none half written.
  auto side = side_connection();
  ASSERT_TRUE(side.exec("BEGIN IMMEDIATE"));
  auto first = handed({row(2, "d", "p", kT0 + 1, 2.0), row(3, "d", "q", kT0 + 1, 3.0)});
  auto second = handed({row(4, "d", "p", kT0 + 2, 4.0), row(5, "d", "q", kT0 + 2, 5.0)});
  constexpr auto kBound = std::chrono::milliseconds(kBusyTimeoutMs * 4);
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(side.exec("COMMIT"));
  for (auto* f : {&first, &second}) {
    const auto out = f->get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "StorageError: sqlite: database is locked");
  }
  EXPECT_EQ(store->row_count().value_or(0), 1u);

  auto third = handed({row(6, "d", "p", kT0 + 3, 6.0), row(7, "d", "q", kT0 + 3, 7.0)});
  ASSERT_EQ(third.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(third.get().value_or(WriteOutcome{}), (WriteOutcome{2, 0, 0}));
  EXPECT_EQ(store->row_count().value_or(0), 3u);
}

TEST_F(LockContention, AStoreOpenedWhileAnotherConnectionHasTheFileToItselfWaitsForIt) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write_batch({row(1, "d", "p", kT0, 1.0)}));
  }
  // As a copy or a check of the file by another program, or its recovery of the log after a kill,
  // holds it: every other connection is kept from reading it, the opening's first pragmas too.
  std::optional<sqlite::Connection> side(side_connection());
  ASSERT_TRUE(side->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT COUNT(*) FROM telemetry;"));
  auto opened = std::async(std::launch::async, [this] { return TelemetryStore::open(config(), clock); });
  const bool answered_while_held =
      opened.wait_for(std::chrono::milliseconds(kBusyTimeoutMs / 6)) == std::future_status::ready;
  side.reset();
  auto store = opened.get();
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_FALSE(answered_while_held);
  EXPECT_EQ((*store)->row_count().value_or(0), 1u);
}

TEST_F(LockContention, ABatchHandedToAClosedStoreIsAnsweredAtOnce) {
  auto store = open();
  ASSERT_TRUE(store);
  store->close();
  std::optional<Result<WriteOutcome>> answer;
  store->submit_batch({row(1, "d", "p", kT0, 1.0)}, [&](Result<WriteOutcome> out) { answer = std::move(out); });
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().to_string(), "StorageError: write rejected: telemetry store is closed");
}

}  // namespace
}  // namespace brenvo::telemetry_store
