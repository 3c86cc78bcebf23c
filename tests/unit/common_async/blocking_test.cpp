// Blocking calls: they run off the io threads, report failures with the caller's text, survive an
// abandoned wait, and do not queue behind each other up to the pool's bound; beyond it they queue,
// and the threads a burst left behind end.
#include "daemon/common/async/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "io_threads.hpp"
#include "tests/support/eventually.hpp"

namespace brenvo::async {
namespace {

using testing::IoThreads;
using test::eventually;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(SpawnBlocking, RunsOffTheIoThreadsAndReturnsTheResult) {
  IoThreads io(4);
  const auto io_ids = io.thread_ids();
  auto result = io.run(spawn_blocking([] { return std::this_thread::get_id(); },
                                      JoinFailure::task(ErrorKind::StorageError, "flush")));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(io_ids.count(*result), 0U);

  std::atomic<int> ran{0};
  auto done = io.run(spawn_blocking([&ran] { ++ran; }, JoinFailure::task(ErrorKind::StorageError, "flush")));
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(ran.load(), 1);
}

struct FailureCase {
  JoinFailure failure;
  std::string expected;
};

TEST(SpawnBlocking, ExceptionBecomesTheCallersJoinError) {
  IoThreads io;
  const std::vector<FailureCase> cases{
      {JoinFailure::task(ErrorKind::NetworkError, "s7 read"),
       "NetworkError: s7 read task join failed: boom"},
      {JoinFailure::task(ErrorKind::NetworkError, "fins client"),
       "NetworkError: fins client task join failed: boom"},
      {JoinFailure{ErrorKind::NetworkError, "ads: join read task: {}"},
       "NetworkError: ads: join read task: boom"},
  };
  for (const auto& c : cases) {
    auto r = io.run(spawn_blocking([]() -> int { throw std::runtime_error("boom"); }, c.failure));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
  auto odd = io.run(spawn_blocking([] { throw 42; }, JoinFailure::task(ErrorKind::StorageError, "x")));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), "x task join failed: unknown exception");
}

// A wait that is given up (time-out) leaves the call running to its end on the pool.
TEST(SpawnBlocking, AbandonedWaitLetsTheCallFinishOnThePool) {
  IoThreads io;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> finished{false};
  auto r = io.run(with_timeout(spawn_blocking(
                                   [&] {
                                     {
                                       std::unique_lock lock(m);
                                       cv.wait(lock, [&] { return release; });
                                     }
                                     finished = true;
                                     return 1;
                                   },
                                   JoinFailure::task(ErrorKind::StorageError, "slow")),
                               20ms));
  EXPECT_FALSE(r.has_value());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 5000 && !finished; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished);
}

// Calls that each wait for all the others only finish when every one has its own thread.
TEST(SpawnBlocking, ConcurrentCallsDoNotQueueBehindEachOther) {
  IoThreads io(4);
  constexpr int kCalls = 24;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  auto all = io.run([](std::mutex& m, std::condition_variable& cv, int& arrived) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> ok{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < kCalls; ++i) {
      tasks.push_back(spawn(ex, [](std::mutex& m, std::condition_variable& cv, int& arrived,
                                   std::atomic<int>& ok) -> asio::awaitable<void> {
        auto r = co_await spawn_blocking(
            [&] {
              std::unique_lock lock(m);
              ++arrived;
              cv.notify_all();
              return cv.wait_for(lock, 10s, [&] { return arrived == kCalls; });
            },
            JoinFailure::task(ErrorKind::StorageError, "barrier"));
        if (r && *r) ++ok;
      }(m, cv, arrived, ok)));
    }
    for (auto& t : tasks) co_await t.join();
    co_return ok.load();
  }(m, cv, arrived));
  EXPECT_EQ(all, kCalls);
  EXPECT_GE(blocking_pool_threads(), static_cast<std::size_t>(kCalls));
}


// Jobs held until the test lets them go; counts those that ran.
class Gate {
public:
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(m_);
      open_cv_.wait(lock, [this] { return open_; });
      ++ran_;
    };
  }
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    open_cv_.notify_all();
  }
  int ran() {
    std::lock_guard lock(m_);
    return ran_;
  }

private:
  std::mutex m_;
  std::condition_variable open_cv_;
  bool open_ = false;
  int ran_ = 0;
};

// A burst larger than the bound holds the bound's threads and queues the rest; submitting never
// waits, and every queued job runs once a thread is free.
TEST(BlockingPool, ABurstBeyondTheBoundQueuesAndEveryJobRuns) {
  detail::BlockingPool pool(3, 10s);
  Gate gate;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.submit(gate.job()));
  EXPECT_EQ(pool.busy(), 10U);
  EXPECT_EQ(pool.threads(), 3U);
  gate.open();
  EXPECT_TRUE(eventually([&] { return gate.ran() == 10; }));
  EXPECT_TRUE(eventually([&] { return pool.busy() == 0; }));
  EXPECT_EQ(pool.threads(), 3U);
}

// Work that trickles in after a burst goes to the thread idle the shortest time, so the others stay
// idle and end; once nothing comes, the last one ends too.
TEST(BlockingPool, ThreadsABurstLeftBehindEnd) {
  detail::BlockingPool pool(8, 200ms);
  Gate gate;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.submit(gate.job()));
  EXPECT_EQ(pool.threads(), 8U);
  gate.open();
  ASSERT_TRUE(eventually([&] { return gate.ran() == 8; }));
  // One short job every 20 ms: eight threads taken in turn would each stay busy enough to live.
  std::atomic<int> trickled{0};
  EXPECT_TRUE(eventually([&] {
    pool.submit([&trickled] { ++trickled; });
    std::this_thread::sleep_for(20ms);
    return pool.threads() == 1;
  }));
  EXPECT_GT(trickled.load(), 0);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // An emptied pool starts a thread again for the next job.
  std::atomic<bool> again{false};
  ASSERT_TRUE(pool.submit([&again] { again = true; }));
  EXPECT_TRUE(eventually([&] { return again.load(); }));
}

// The pool's end runs what is still queued and leaves no thread behind.
TEST(BlockingPool, EndingThePoolRunsWhatIsQueued) {
  Gate gate;
  std::atomic<int> after{0};
  std::thread opener;
  {
    detail::BlockingPool pool(2, 10s);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(pool.submit(gate.job()));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.submit([&after] { ++after; }));
    opener = std::thread([&gate] {
      std::this_thread::sleep_for(50ms);
      gate.open();
    });
  }
  opener.join();
  EXPECT_EQ(gate.ran(), 2);
  EXPECT_EQ(after.load(), 5);
}

// Work queued without a waiter: a job that throws is its own loss, never the pool's. Its thread
// goes on, the job counts as done, and the next job runs.
TEST(SpawnBlockingDetached, AJobThatThrowsLeavesThePoolWhole) {
  ASSERT_TRUE(eventually([] { return blocking_calls_pending() == 0; }));
  ASSERT_TRUE(spawn_blocking_detached([] { throw std::runtime_error("nobody waits for this"); }));
  std::atomic<bool> next{false};
  ASSERT_TRUE(spawn_blocking_detached([&next] { next = true; }));
  EXPECT_TRUE(eventually([&] { return next.load(); }));
  EXPECT_TRUE(eventually([] { return blocking_calls_pending() == 0; })) << blocking_calls_pending() << " still pending";
}

}  // namespace
}  // namespace brenvo::async
