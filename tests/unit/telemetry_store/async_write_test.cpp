// Awaited history writes: they hold no blocking-pool thread while the writer is busy, and an
// aborted task leaves the writer's late answer nowhere to land but a state that outlives it.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "tests/support/run_io.hpp"
#include "tests/unit/telemetry_store/test_support.hpp"

namespace brenvo::telemetry_store {
namespace {

namespace asio = boost::asio;
using test::kT0;
using test::row;

// Coroutine arguments are built as named values first (a braced argument trips g++ 12).
std::vector<TelemetryRow> one_row(std::int64_t seq, std::int64_t ts, double value) {
  return {row(seq, "d", "p", ts, value)};
}

class AsyncWrite : public test::StoreFixture {
protected:
  // Runs the io_context on this thread until `done` holds, bounded so that a lost wake fails the
  // test instead of hanging it.
  template <typename Done>
  void run_until(asio::io_context& io, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(done()) << "condition not reached in time";
  }
};

TEST_F(AsyncWrite, ManyWritesFromOneIoThreadCompleteWithoutPoolThreads) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kWrites = 200;
  const std::size_t threads_before = async::blocking_pool_threads();

  asio::io_context io;
  int finished = 0;
  int wrong = 0;
  std::size_t most_pending = 0;
  for (int i = 0; i < kWrites; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          std::vector<TelemetryRow> rows{row(1 + i, "dev", "p", kT0 + i, double(i))};
          auto written = co_await store->write_batch_async(std::move(rows));
          if (!written || *written != WriteOutcome{1, 0, 0}) ++wrong;
          most_pending = std::max(most_pending, async::blocking_calls_pending());
          ++finished;
        },
        asio::detached);
  }
  run_until(io, [&] { return finished == kWrites; });

  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(most_pending, 0u);
  EXPECT_EQ(async::blocking_pool_threads(), threads_before);
  EXPECT_EQ(store->row_count().value_or(0), static_cast<std::uint64_t>(kWrites));
}

TEST_F(AsyncWrite, EmptyAndClosedMatchTheBlockingCall) {
  auto store = open();
  ASSERT_TRUE(store);
  asio::io_context io;
  auto empty = brenvo::test::run(io, store->write_batch_async(std::vector<TelemetryRow>()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, WriteOutcome{});

  store->close();
  auto closed = brenvo::test::run(io, store->write_batch_async(one_row(1, kT0, 1.0)));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "StorageError: write rejected: telemetry store is closed");
  auto seq = brenvo::test::run(io, store->max_seq_async());
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().to_string(), "StorageError: telemetry store is closed");
}

TEST_F(AsyncWrite, AwaitedCallsKeepTheOrderOfTheQueue) {
  auto store = open();
  ASSERT_TRUE(store);
  asio::io_context io;
  auto first = brenvo::test::run(io, store->write_batch_async(one_row(7, kT0, 1.0)));
  ASSERT_TRUE(first);
  // Same seq again: the writer served the first batch before this one.
  auto again = brenvo::test::run(io, store->write_batch_async(one_row(7, kT0 + 1, 2.0)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (WriteOutcome{0, 0, 1}));
  auto seq = brenvo::test::run(io, store->max_seq_async());
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 7);
}

// The task is aborted while its batch waits behind others in the writer's queue, and its io_context
// is destroyed before the writer answers: the answer must find no frame to resume (ASan), and the
// batch is written all the same.
TEST_F(AsyncWrite, AbortWhileQueuedDropsTheAnswerAndTheBatchIsStillWritten) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kAhead = 20;
  constexpr int kRowsAhead = 200;
  std::vector<std::thread> ahead;
  std::atomic<int> queued{0};
  for (int t = 0; t < kAhead; ++t) {
    ahead.emplace_back([&, t] {
      std::vector<TelemetryRow> rows;
      for (int r = 0; r < kRowsAhead; ++r) rows.push_back(row(100 + t * kRowsAhead + r, "bulk", "p", kT0 + t * kRowsAhead + r, 1.0));
      ++queued;
      (void)store->write_batch(rows);
    });
  }
  while (queued.load() < kAhead) std::this_thread::yield();
  {
    asio::io_context io;
    bool posted = false;
    auto task = async::spawn(io.get_executor(), [](std::shared_ptr<TelemetryStore> s, bool& posted) -> asio::awaitable<void> {
      std::vector<TelemetryRow> rows{row(1, "dev", "p", kT0, 1.0), row(2, "dev", "q", kT0, 2.0)};
      posted = true;
      auto written = co_await s->write_batch_async(std::move(rows));
      (void)written;
    }(store, posted));
    run_until(io, [&] { return posted; });
    task.abort();
    run_until(io, [&] { return task.is_finished(); });
  }
  for (auto& th : ahead) th.join();
  auto rows = store->row_count();
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, 2u + kAhead * kRowsAhead);
  auto stored = store->count_range("dev", std::nullopt, kT0, kT0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 2u);
}

}  // namespace
}  // namespace brenvo::telemetry_store
