// Another connection holding telemetry.db's write lock for a moment (a backup, an operator's
// sqlite3 shell) must delay a history write within the busy timeout, not lose it.
#include <chrono>
#include <future>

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

}  // namespace
}  // namespace brenvo::telemetry_store
