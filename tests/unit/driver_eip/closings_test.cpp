// The count of sessions closing on tasks of their own, on a multi-threaded runtime as the daemon
// runs it: closes and set-up holds begun and ended from several threads while the stop waits.
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "daemon/driver/closings.hpp"
#include "tests/unit/common_async/io_threads.hpp"

namespace brenvo::driver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A close that takes a few hops across the io threads (and now and then a short timer), then
// counts itself finished as the very last thing it does.
asio::awaitable<void> close_in_hops(int hops, bool timer, std::atomic<int>& finished) {
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < hops; ++i) co_await asio::post(executor, asio::use_awaitable);
  if (timer) {
    asio::steady_timer wait(executor, 1ms);
    co_await wait.async_wait(asio::use_awaitable);
  }
  finished.fetch_add(1);
}

struct Drained {
  int finished_at_return = -1;
  std::size_t running_at_return = 1;
};

asio::awaitable<Drained> wait_drained(SessionClosings& closings, const std::atomic<int>& finished) {
  co_await closings.drained();
  Drained seen;
  seen.finished_at_return = finished.load();
  seen.running_at_return = closings.running();
  co_return seen;
}

// The stop waits while four threads start closes and take and drop set-up holds; a hold of the
// test's own keeps the count above zero until they are all started, so the wait may end only once
// every one of them has finished: none missed, none still running, the count back at zero.
TEST(SessionClosings, NoCloseStartedFromAnyThreadOutlivesTheWait) {
  async::testing::IoThreads io(4);
  constexpr int kThreads = 4;
  constexpr int kClosesPerThread = 250;
  for (int round = 0; round < 5; ++round) {
    SessionClosings closings;
    std::atomic<int> finished{0};
    std::optional<SessionClosings::Hold> gate(closings.hold());
    std::atomic<bool> go{false};
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t) {
      starters.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kClosesPerThread; ++i) {
          closings.spawn(io.executor(), close_in_hops(1 + (i + t) % 4, i % 50 == 0, finished));
          // A set-up that ends without a session (taken and dropped at once).
          if (i % 7 == 0) {
            const SessionClosings::Hold setting_up = closings.hold();
          }
        }
      });
    }
    std::thread waiter;
    std::optional<Drained> drained;
    waiter = std::thread([&] {
      try {
        drained = io.run(wait_drained(closings, finished), 60s);
      } catch (const std::exception&) {
        // left empty: the wait did not end in time
      }
    });
    go.store(true);
    for (auto& s : starters) s.join();
    gate.reset();
    waiter.join();
    ASSERT_TRUE(drained) << "round " << round;
    EXPECT_EQ(drained->finished_at_return, kThreads * kClosesPerThread) << "round " << round;
    EXPECT_EQ(drained->running_at_return, 0U) << "round " << round;
    EXPECT_EQ(closings.running(), 0U) << "round " << round;
  }
}

}  // namespace
}  // namespace brenvo::driver
