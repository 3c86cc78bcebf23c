// Broadcast channel: exact lag accounting, late subscribers, closing, and many producers and
// receivers on several io threads.
#include "daemon/common/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "io_threads.hpp"

namespace brenvo::async {
namespace {

using testing::IoThreads;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// One lag scenario: missed is how far sent exceeds capacity, so 300 values into a ring of 256 lose
// 300 - 256 = 44.
struct LagCase {
  std::size_t capacity;
  int sent;
  std::uint64_t missed;  // 0: no Lagged result expected
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

// A reader that comes late learns exactly how many values it lost, then reads the oldest held
// values in order, then learns that the channel is closed.
TEST_P(BroadcastLag, LateReaderIsToldExactlyHowManyItMissed) {
  const auto c = GetParam();
  Broadcast<int> tx(c.capacity);
  auto rx = tx.subscribe();
  for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1U);
  // Closing before the first read makes Closed the final item, after the values still held.
  tx.close();

  std::vector<Received<int>> got;
  while (auto item = rx.try_recv()) {
    got.push_back(*item);
    if (std::holds_alternative<Closed>(*item)) break;
  }
  std::vector<Received<int>> want;
  if (c.missed > 0) want.emplace_back(Lagged{c.missed});
  // Values are sent as 0, 1, 2 and so on, so the count missed is also the oldest value still held.
  // With capacity 1 and 10 sent, the reader gets Lagged{9}, then 9, then Closed.
  for (int i = static_cast<int>(c.missed); i < c.sent; ++i) want.emplace_back(i);
  want.emplace_back(Closed{});
  EXPECT_EQ(got, want);
}

// The pairs around a full ring matter most: 256 of 256 loses nothing, 257 loses one. With nothing
// sent, only Closed is expected.
INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         ::testing::Values(LagCase{256, 300, 44}, LagCase{256, 256, 0},
                                           LagCase{256, 257, 1}, LagCase{4, 4, 0},
                                           LagCase{1, 10, 9}, LagCase{64, 0, 0}));

TEST(Broadcast, LateSubscriberSeesOnlyLaterValuesAndSendWithoutReceiverIsDropped) {
  Broadcast<int> tx(8);
  EXPECT_EQ(tx.send(1), 0U);  // nobody listens
  auto early = tx.subscribe();
  // Ten values overrun the ring of 8, yet the late subscriber below must see neither old values
  // nor a lag.
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto late = tx.subscribe();
  EXPECT_FALSE(late.try_recv().has_value());
  tx.send(99);
  ASSERT_TRUE(late.try_recv().has_value());
  EXPECT_EQ(tx.receiver_count(), 2U);
}

TEST(Broadcast, CloseWakesWaitingReceiver) {
  IoThreads io;
  auto tx = std::make_unique<Broadcast<int>>(4);
  auto rx = tx->subscribe();
  std::vector<Received<int>> got;
  // The references are parameters, not captures: the closure is a temporary that dies after this
  // statement, while the coroutine frame lives on.
  auto reader = spawn(io.executor(), [](BroadcastReceiver<int>& rx, std::vector<Received<int>>& got) -> asio::awaitable<void> {
    for (;;) {
      got.push_back(co_await rx.recv());
      if (std::holds_alternative<Closed>(got.back())) co_return;
    }
  }(rx, got));
  // Gives the reader time to park in recv(), so that the send and the close have a waiter to wake.
  io.run(sleep_for(20ms));
  tx->send(7);
  tx.reset();  // last sender gone
  EXPECT_EQ(io.run(reader.join()).end, TaskEnd::completed);
  EXPECT_EQ(got, (std::vector<Received<int>>{7, Closed{}}));
}

struct Tally {
  std::uint64_t values = 0;
  std::uint64_t missed = 0;
  bool in_order = true;
};

// Owns its receiver and returns only on Closed; the tally must outlive the task.
asio::awaitable<void> read_all(BroadcastReceiver<std::uint64_t> rx, Tally& tally) {
  std::map<std::uint64_t, std::uint64_t> last_of_producer;
  for (;;) {
    auto item = co_await rx.recv();
    if (auto* v = std::get_if<std::uint64_t>(&item)) {
      ++tally.values;
      // Undoes the packing in produce(): producer 2 with sequence 5 travels as 0x200000005.
      const auto producer = *v >> 32U;
      const auto seq = *v & 0xffffffffU;
      auto [it, fresh] = last_of_producer.try_emplace(producer, seq);
      if (!fresh) {
        // Gaps are allowed, since lagging skips values, but a repeat or a step back within one
        // producer is not. Order between producers is not checked.
        if (seq <= it->second) tally.in_order = false;
        it->second = seq;
      }
    } else if (auto* lag = std::get_if<Lagged>(&item)) {
      tally.missed += lag->missed;
    } else {
      co_return;
    }
  }
}

asio::awaitable<void> produce(Broadcast<std::uint64_t> tx, std::uint64_t id, int count) {
  for (int i = 0; i < count; ++i) {
    tx.send((id << 32U) | static_cast<std::uint64_t>(i));
    // Suspends at 0, 64, 128 and so on, which lets the producers and readers interleave.
    if (i % 64 == 0) co_await sleep_for(0ms);
  }
}

// Received plus missed adds up to exactly what was sent, for a roomy ring (nothing lost) and for
// a tiny one (heavy lagging), while producers and receivers run on four io threads.
TEST(Broadcast, EveryValueIsReceivedOrCountedAsMissedUnderContention) {
  for (const std::size_t capacity : {std::size_t{8192}, std::size_t{4}}) {
    SCOPED_TRACE(capacity);
    IoThreads io(4);
    constexpr int kProducers = 4;
    constexpr int kEach = 1000;
    Broadcast<std::uint64_t> tx(capacity);
    std::vector<Tally> tallies(3);

    io.run([](Broadcast<std::uint64_t>& tx, std::vector<Tally>& tallies) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<TaskHandle> readers;
      // Each subscription is made here, before a producer is spawned, so every reader is
      // accountable for all 4000 values.
      for (auto& tally : tallies) readers.push_back(spawn(ex, read_all(tx.subscribe(), tally)));
      std::vector<TaskHandle> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.push_back(spawn(ex, produce(tx, static_cast<std::uint64_t>(p), kEach)));
      }
      for (auto& p : producers) co_await p.join();
      // Close only after all producers have ended, or late sends would upset the sums; the readers
      // need it to finish, and joining them makes the tallies safe to read.
      tx.close();
      for (auto& r : readers) co_await r.join();
    }(tx, tallies));

    for (const auto& tally : tallies) {
      EXPECT_EQ(tally.values + tally.missed, std::uint64_t{kProducers * kEach});
      EXPECT_TRUE(tally.in_order);
      // Only 8192 exceeds the 4000 values sent, so only that ring can promise no loss.
      if (capacity > kProducers * kEach) {
        EXPECT_EQ(tally.missed, 0U);
      }
    }
  }
}

}  // namespace
}  // namespace brenvo::async
