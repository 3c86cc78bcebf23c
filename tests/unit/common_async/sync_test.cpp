// Async mutex (exclusion, arrival order, aborted waiters) and the one-permit notify.
#include "daemon/common/async/mutex.hpp"
#include "daemon/common/async/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "io_threads.hpp"

namespace brenvo::async {
namespace {

using testing::IoThreads;
using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Section {
  int inside = 0;  // only touched under the async mutex
  int max_inside = 0;
  int entries = 0;
};

asio::awaitable<void> enter_repeatedly(AsyncMutex& mutex, Section& section, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await mutex.lock();
    ++section.inside;
    section.max_inside = std::max(section.max_inside, section.inside);
    ++section.entries;
    co_await sleep_for(0ms);  // other tasks run while the lock is held across this await
    --section.inside;
  }
}

TEST(AsyncMutex, ExcludesAcrossAwaitsOnFourIoThreads) {
  IoThreads io(4);
  AsyncMutex mutex;
  Section section;
  io.run([](AsyncMutex& mutex, Section& section) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < 16; ++t) tasks.push_back(spawn(ex, enter_repeatedly(mutex, section, 100)));
    for (auto& t : tasks) co_await t.join();
  }(mutex, section));
  EXPECT_EQ(section.entries, 1600);
  EXPECT_EQ(section.max_inside, 1);
  EXPECT_FALSE(mutex.is_locked());
}

asio::awaitable<void> take_in_turn(AsyncMutex& mutex, std::vector<int>& order, int id) {
  auto guard = co_await mutex.lock();
  order.push_back(id);
}

void wait_for_waiters(const AsyncMutex& mutex, std::size_t n) {
  for (int i = 0; i < 5000 && mutex.waiting() < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(mutex.waiting(), n);
}

// Waiters get the lock in the order they asked for it, and one that is aborted while waiting
// leaves the queue without blocking those behind it.
TEST(AsyncMutex, ServesWaitersInArrivalOrderAndSkipsAbortedOnes) {
  IoThreads io(4);
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  std::vector<TaskHandle> tasks;
  for (int id = 0; id < 8; ++id) {
    tasks.push_back(spawn(io.executor(), take_in_turn(mutex, order, id)));
    wait_for_waiters(mutex, static_cast<std::size_t>(id) + 1);
  }
  tasks[3].abort();
  EXPECT_EQ(io.run(tasks[3].join()).end, TaskEnd::aborted);
  EXPECT_EQ(mutex.waiting(), 7U);

  held.reset();  // hand the lock to the queue
  for (auto& t : tasks) io.run(t.join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(mutex.waiting(), 0U);
}

TEST(Notify, StoresOnePermitAndWakesOneWaiterPerSignal) {
  IoThreads io;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // a second signal before a wait stores nothing more
  auto first = io.run(with_timeout(notify.notified(), 5s));
  EXPECT_TRUE(first.has_value());
  auto second = io.run(with_timeout(notify.notified(), 30ms));
  EXPECT_FALSE(second.has_value());

  std::atomic<int> woken{0};
  auto waiter = [](Notify& n, std::atomic<int>& woken) -> asio::awaitable<void> {
    co_await n.notified();
    ++woken;
  };
  auto a = spawn(io.executor(), waiter(notify, woken));
  auto b = spawn(io.executor(), waiter(notify, woken));
  io.run(sleep_for(20ms));
  notify.notify_one();
  for (int i = 0; i < 5000 && woken == 0; ++i) std::this_thread::sleep_for(1ms);
  io.run(sleep_for(20ms));
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(notify.try_take());  // the signal went to a waiter, not into the permit
  notify.notify_one();
  io.run(a.join());
  io.run(b.join());
  EXPECT_EQ(woken.load(), 2);
}

}  // namespace
}  // namespace brenvo::async
