// Watch channel: seen-version semantics, wake-ups across io threads and OS threads, closing.
#include "daemon/common/async/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "io_threads.hpp"

namespace brenvo::async {
namespace {

using testing::IoThreads;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Watch, SubscriberStartsWithCurrentValueSeenAndEverySendIsAChange) {
  Watch<int> watch(1);
  watch.send(5);  // nobody listens: stored anyway
  auto rx = watch.subscribe();
  EXPECT_EQ(rx.borrow(), 5);
  EXPECT_FALSE(rx.has_changed());

  watch.send(5);  // the same value again still counts
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 5);
  EXPECT_FALSE(rx.has_changed());

  watch.send(6);
  watch.send(7);  // two sends between looks are one change, with the latest value
  EXPECT_TRUE(rx.consume_change());
  EXPECT_FALSE(rx.consume_change());
  EXPECT_EQ(rx.borrow(), 7);
  EXPECT_EQ(watch.receiver_count(), 1U);
}

TEST(Watch, ChangedWakesOnSendFromAnotherOsThread) {
  IoThreads io;
  Watch<int> watch(0);
  auto rx = watch.subscribe();
  auto result = io.run([](WatchReceiver<int>& rx, Watch<int>& watch) -> asio::awaitable<int> {
    std::thread sender([&watch] {
      std::this_thread::sleep_for(20ms);
      watch.send(42);
    });
    const bool changed = co_await rx.changed();
    sender.join();
    co_return changed ? rx.borrow() : -1;
  }(rx, watch));
  EXPECT_EQ(result, 42);
}

TEST(Watch, CloseWakesWaiterAfterUnseenValueIsReported) {
  IoThreads io;
  auto sender = std::make_unique<Watch<bool>>(false);
  auto rx = sender->subscribe();
  std::vector<bool> seen;
  std::atomic<bool> parked{false};
  auto task = spawn(io.executor(), [](WatchReceiver<bool>& rx, std::vector<bool>& seen,
                                      std::atomic<bool>& parked) -> asio::awaitable<void> {
    parked = true;
    for (;;) {
      const bool changed = co_await rx.changed();
      seen.push_back(changed);
      if (!changed) co_return;
    }
  }(rx, seen, parked));
  while (!parked) std::this_thread::sleep_for(1ms);
  sender->send(true);
  sender.reset();  // the last sender goes: the channel closes
  const auto exit = io.run(task.join());
  EXPECT_EQ(exit.end, TaskEnd::completed);
  // An unseen send is reported before the close, even when both happened before the wake-up.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, CopiedSenderKeepsChannelOpenUntilLastGoes) {
  auto first = std::make_unique<Watch<int>>(0);
  auto second = std::make_unique<Watch<int>>(*first);
  auto rx = first->subscribe();
  first.reset();
  EXPECT_FALSE(rx.is_closed());
  second->send(3);
  second.reset();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(rx.consume_change());  // the unseen send survives the close
}

// Many producers on several io threads; every consumer sees the values grow and ends on the
// final total, whatever it skipped on the way.
TEST(Watch, ManyProducersAndConsumersOnFourIoThreads) {
  IoThreads io(4);
  constexpr int kProducers = 8;
  constexpr int kSends = 500;
  constexpr int kTotal = kProducers * kSends;
  Watch<int> watch(0);
  std::atomic<int> regressions{0};

  auto body = [](Watch<int>& watch, std::atomic<int>& regressions) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<TaskHandle> consumers;
    std::vector<int> finals(4, -1);
    for (int c = 0; c < 4; ++c) {
      consumers.push_back(spawn(ex, [](WatchReceiver<int> rx, int& final_value, std::atomic<int>& regressions) -> asio::awaitable<void> {
        int last = rx.borrow_and_update();
        while (last < kTotal) {
          const bool open = co_await rx.changed();
          if (!open) co_return;
          const int now = rx.borrow();
          if (now < last) ++regressions;
          last = now;
        }
        final_value = last;
      }(watch.subscribe(), finals[static_cast<std::size_t>(c)], regressions)));
    }
    std::vector<TaskHandle> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(spawn(ex, [](Watch<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < kSends; ++i) {
          tx.send_modify([](int& v) { ++v; });
          if (i % 50 == 0) co_await sleep_for(0ms);
        }
      }(watch)));
    }
    for (auto& p : producers) co_await p.join();
    for (auto& c : consumers) co_await c.join();
    int lowest = kTotal;
    for (int f : finals) lowest = std::min(lowest, f);
    co_return lowest;
  };
  EXPECT_EQ(io.run(body(watch, regressions)), kTotal);
  EXPECT_EQ(watch.borrow(), kTotal);
  EXPECT_EQ(regressions.load(), 0);
}

}  // namespace
}  // namespace brenvo::async
