// Task handles: abort at an await, join after any ending, dropping a handle, failures.
#include "daemon/common/async/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/common/async/notify.hpp"
#include "daemon/common/async/oneshot.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/async/watch.hpp"
#include "io_threads.hpp"

namespace brenvo::async {
namespace {

using testing::IoThreads;
using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Progress {
  std::atomic<bool> started{false};
  std::atomic<bool> passed_await{false};
  std::atomic<bool> unwound{false};
};

// Parks on something that never comes; records how far it got.
asio::awaitable<void> park_forever(Notify& never, Progress& progress) {
  struct OnUnwind {
    Progress& p;
    ~OnUnwind() { p.unwound = true; }
  } guard{progress};
  progress.started = true;
  co_await never.notified();
  progress.passed_await = true;
}

void wait_until(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(flag);
}

TEST(Task, AbortStopsTaskAtItsAwaitAndJoinReportsIt) {
  IoThreads io;
  Notify never;
  Progress progress;
  auto task = spawn(io.executor(), park_forever(never, progress));
  wait_until(progress.started);
  EXPECT_FALSE(task.is_finished());
  task.abort();
  const auto exit = io.run(task.join());
  EXPECT_EQ(exit.end, TaskEnd::aborted);
  EXPECT_FALSE(progress.passed_await);
  EXPECT_TRUE(progress.unwound);
  EXPECT_TRUE(task.is_finished());
  // Joining again, and aborting what has ended, change nothing.
  task.abort();
  EXPECT_EQ(io.run(task.join()).end, TaskEnd::aborted);
  // The aborted waiter left the notify's queue: a permit now stays stored for the next waiter.
  never.notify_one();
  EXPECT_TRUE(never.try_take());
}

TEST(Task, AbortBeforeTheTaskFirstRunsStillEndsIt) {
  IoThreads io;
  Notify never;
  Progress progress;
  auto task = spawn(io.executor(), park_forever(never, progress));
  task.abort();
  EXPECT_EQ(io.run(task.join()).end, TaskEnd::aborted);
  EXPECT_FALSE(progress.passed_await);
}

asio::awaitable<void> finish_when(WatchReceiver<int> rx, std::atomic<int>& result) {
  co_await rx.changed();
  result = rx.borrow();
}

asio::awaitable<void> throw_after_await() {
  co_await sleep_for(1ms);
  throw std::runtime_error("poll blew up");
}

TEST(Task, JoinReportsHowTheTaskEnded) {
  IoThreads io;
  Watch<int> go(0);
  std::atomic<int> result{0};
  auto completes = spawn(io.executor(), finish_when(go.subscribe(), result));
  auto fails = spawn(io.executor(), throw_after_await());
  go.send(7);
  // Several joiners of one task all wake.
  auto joiners = io.run([](TaskHandle& t) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> woke{0};
    std::vector<TaskHandle> js;
    for (int i = 0; i < 3; ++i) {
      js.push_back(spawn(ex, [](const TaskHandle& t, std::atomic<int>& woke) -> asio::awaitable<void> {
        const auto exit = co_await t.join();
        if (exit.end == TaskEnd::completed) ++woke;
      }(t, woke)));
    }
    for (auto& j : js) co_await j.join();
    co_return woke.load();
  }(completes));
  EXPECT_EQ(joiners, 3);
  EXPECT_EQ(result.load(), 7);

  const auto failed = io.run(fails.join());
  EXPECT_EQ(failed.end, TaskEnd::failed);
  EXPECT_EQ(failed.error, "poll blew up");

  TaskHandle empty;
  EXPECT_TRUE(empty.is_finished());
  EXPECT_EQ(io.run(empty.join()).end, TaskEnd::completed);
}

TEST(Task, DroppingTheHandleDetachesUnlessAskedToAbort) {
  IoThreads io;
  Watch<int> go(0);
  std::atomic<int> detached_result{0};
  Notify never;
  Progress progress;
  {
    auto detached = spawn(io.executor(), finish_when(go.subscribe(), detached_result));
    auto aborting = spawn(io.executor(), park_forever(never, progress), OnDrop::abort);
  }
  wait_until(progress.unwound);  // the abort-on-drop task ended
  EXPECT_FALSE(progress.passed_await);
  go.send(11);  // the detached one still runs to its end
  for (int i = 0; i < 5000 && detached_result == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(detached_result.load(), 11);
}

// An abort that arrives while the task waits inside with_timeout ends the task; it is not taken for
// a time-out of the inner operation.
TEST(Task, AbortInsideWithTimeoutIsAnAbortNotATimeout) {
  IoThreads io;
  Notify never;
  std::atomic<bool> saw_timeout{false};
  std::atomic<bool> started{false};
  auto task = spawn(io.executor(), [](Notify& never, std::atomic<bool>& started,
                                      std::atomic<bool>& saw_timeout) -> asio::awaitable<void> {
    started = true;
    auto r = co_await with_timeout(never.notified(), 1h);
    if (!r) saw_timeout = true;
  }(never, started, saw_timeout));
  wait_until(started);
  io.run(sleep_for(10ms));
  task.abort();
  EXPECT_EQ(io.run(task.join()).end, TaskEnd::aborted);
  EXPECT_FALSE(saw_timeout);
}

// A runtime torn down under parked tasks: destroying the io_context destroys the task that holds a
// one-shot's sender; closing the sender wakes the receiving task through a strand service that is
// already shut down, which destroys that coroutine on the spot, and its receiver locks the channel
// again on the way out. The teardown must end rather than deadlock on the channel's lock.
TEST(Task, RuntimeTeardownUnderAParkedOneShotReceiverEnds) {
  struct Flags {
    std::atomic<bool> receiving{false};
    std::atomic<bool> sending{false};
    std::promise<void> torn_down;
  };
  auto flags = std::make_shared<Flags>();
  auto ended = flags->torn_down.get_future();
  std::thread runtime([flags] {
    {
      asio::io_context ioc(2);
      // The timer service (and its reactor) first: services shut down in reverse order, so the
      // strand service is gone by the time the reactor destroys the sender's pending sleep.
      asio::steady_timer registers_the_reactor_first(ioc);
      auto [tx, rx] = oneshot<int>();
      auto receiver = spawn(ioc.get_executor(), [](OneShotReceiver<int> rx,
                                                   std::shared_ptr<Flags> f) -> asio::awaitable<void> {
        f->receiving = true;
        (void)co_await rx.recv();
      }(std::move(rx), flags));
      auto sender = spawn(ioc.get_executor(), [](OneShotSender<int> tx,
                                                 std::shared_ptr<Flags> f) -> asio::awaitable<void> {
        f->sending = true;
        co_await sleep_for(1h);
        tx.send(1);
      }(std::move(tx), flags));
      std::vector<std::thread> threads;
      for (int i = 0; i < 2; ++i) threads.emplace_back([&ioc] { ioc.run(); });
      // Each flag is set in the same step that parks its task.
      for (int i = 0; i < 10'000 && !(flags->receiving && flags->sending); ++i) {
        std::this_thread::sleep_for(1ms);
      }
      ioc.stop();
      for (auto& t : threads) t.join();
    }
    flags->torn_down.set_value();
  });
  const bool finished = ended.wait_for(20s) == std::future_status::ready;
  if (finished) {
    runtime.join();
  } else {
    runtime.detach();  // deadlocked: leave it, the failure is reported below
  }
  EXPECT_TRUE(flags->receiving && flags->sending);
  ASSERT_TRUE(finished) << "the runtime's teardown did not end";
}

// One step under the task's limit, as a group task bounds its polls; true when the limit cut it.
asio::awaitable<bool> limited_step(StepLimit& limit, Clock::duration max, Clock::duration takes) {
  limit.start(max);
  try {
    co_await sleep_for(takes);
  } catch (const boost::system::system_error&) {
  }
  const bool cut = limit.finish();
  if (cut) co_await asio::this_coro::reset_cancellation_state();
  co_return cut;
}

struct StepOutcomes {
  int cut_in_time = 0;              // of the steps that ended within their limits
  bool shorter_limit_cut = false;   // a short limit after a long one
  bool late_step_cut = false;       // a step started while the last limit's timer was pending
  Clock::duration late_step_ran{};  // how long that step ran before it was cut
};

asio::awaitable<void> steps(std::shared_ptr<StepLimit> limit, StepOutcomes& out) {
  for (int i = 0; i < 50; ++i) {
    const bool cut = co_await limited_step(*limit, 1h, 0ms);
    if (cut) ++out.cut_in_time;
  }
  out.shorter_limit_cut = co_await limited_step(*limit, 30ms, 1h);
  // The first step's timer is still pending, due 10 ms into the second step: that expiry must
  // not cut the second, whose own limit is 50 ms.
  (void)co_await limited_step(*limit, 50ms, 0ms);
  co_await sleep_for(40ms);
  const auto start = Clock::now();
  out.late_step_cut = co_await limited_step(*limit, 50ms, 1h);
  out.late_step_ran = Clock::now() - start;
}

// A step that ends in time leaves the limit's timer to expire rather than cancelling it, so a
// later step meets a timer armed for an earlier one: each step must still be cut at its own limit,
// never sooner and never later.
TEST(StepLimit, EachStepIsCutAtItsOwnLimitWhateverTheStepsBeforeIt) {
  IoThreads io(2);
  auto limit = std::make_shared<StepLimit>();
  StepOutcomes out;
  auto task = spawn(io.executor(), steps(limit, out), OnDrop::abort, limit);
  const auto exit = io.run(task.join());
  EXPECT_EQ(exit.end, TaskEnd::completed) << exit.error;
  EXPECT_EQ(out.cut_in_time, 0);
  EXPECT_TRUE(out.shorter_limit_cut);
  EXPECT_TRUE(out.late_step_cut);
  EXPECT_GE(out.late_step_ran, 50ms);
}

}  // namespace
}  // namespace brenvo::async
