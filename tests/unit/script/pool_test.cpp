// The worker pool: ids and names, round robin, a missed budget retiring and replacing a worker,
// the cap on live script threads, workers whose thread never started.
#include <chrono>
#include <thread>

#include "daemon/script/pool.hpp"
#include "tests/unit/script/fixture.hpp"

namespace brenvo::script {
namespace {

using testing::run_sync;

// A spawner that starts no thread: it keeps each worker's channel and exit callback, so a test can
// answer jobs by hand and end "threads" when it likes.
struct FakeThreads {
  struct Worker {
    std::uint64_t id;
    thread::RequestReceiver<ScriptJob> jobs;
    std::function<void()> on_exit;
  };
  std::vector<Worker> started;
  std::set<std::uint64_t> refuse;

  ScriptPool::Spawner spawner() {
    return [this](std::uint64_t id, thread::RequestReceiver<ScriptJob> jobs, std::shared_ptr<VarsStore>,
                  std::function<void()> on_exit) {
      if (refuse.contains(id)) return false;
      started.push_back({id, std::move(jobs), std::move(on_exit)});
      return true;
    };
  }
};

ScriptJob empty_job() {
  auto channel = async::oneshot<ScriptReply>();
  return ScriptJob{engine::Evaluation{}, std::move(channel.first)};
}

TEST(ScriptPool, NamesKeepTheIdVisibleWithinFifteenBytes) {
  EXPECT_EQ(worker_thread_name(5), "brenvo-script-5");
  EXPECT_EQ(worker_os_thread_name(5), "brenvo-script-5");
  EXPECT_EQ(worker_os_thread_name(12), "brenvo-scrip-12");
  EXPECT_EQ(worker_os_thread_name(12345), "brenvo-sc-12345");
}

TEST(ScriptPool, JobsGoRoundRobinInIdOrder) {
  FakeThreads threads;
  auto pool = ScriptPool::create(threads.spawner());
  const auto ids = pool->worker_ids();
  ASSERT_EQ(ids.size(), 4U);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(ids[i], ids[0] + i);
  std::vector<std::uint64_t> chosen;
  for (int i = 0; i < 5; ++i) chosen.push_back(*pool->dispatch(empty_job()));
  EXPECT_EQ(chosen, (std::vector<std::uint64_t>{ids[0], ids[0] + 1, ids[0] + 2, ids[0] + 3, ids[0]}));
  // Retiring the second worker brings in the next id; the order follows the ids.
  pool->refill(ids[1]);
  EXPECT_EQ(pool->worker_ids(), (std::vector<std::uint64_t>{ids[0], ids[2], ids[3], ids[0] + 4}));
}

TEST(ScriptPool, AWorkerWhoseThreadNeverStartedFailsItsFirstJob) {
  FakeThreads threads;
  const std::uint64_t first = ScriptPool::create(FakeThreads{}.spawner())->worker_ids().back() + 1;
  threads.refuse = {first, first + 1, first + 2, first + 3};
  auto pool = ScriptPool::create(threads.spawner());
  EXPECT_EQ(pool->live_threads(), 0U);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pool->dispatch(empty_job()).error().to_string(),
              "script engine internal error: script worker channel closed");
  }
  EXPECT_EQ(pool->dispatch(empty_job()).error().to_string(),
            "script engine internal error: script worker pool is empty");
}

TEST(ScriptPool, ReplacementsWaitWhileEightScriptThreadsRun) {
  FakeThreads threads;
  auto pool = ScriptPool::create(threads.spawner());
  // Four retirements whose threads go on running: eight live threads.
  for (int i = 0; i < 4; ++i) pool->refill(pool->worker_ids().front());
  EXPECT_EQ(pool->live_threads(), 8U);
  EXPECT_EQ(threads.started.size(), 8U);
  // The fifth replacement is held back, and starts as soon as one retired thread ends.
  pool->refill(pool->worker_ids().front());
  EXPECT_EQ(pool->worker_ids().size(), 3U);
  EXPECT_EQ(pool->held_back(), 1U);
  EXPECT_EQ(threads.started.size(), 8U);
  threads.started.front().on_exit();
  EXPECT_EQ(pool->held_back(), 0U);
  EXPECT_EQ(pool->worker_ids().size(), 4U);
  EXPECT_EQ(threads.started.size(), 9U);
  EXPECT_EQ(pool->live_threads(), 8U);
}

TEST(ScriptPool, RealWorkersRunJobsAndShareVariables) {
  auto pool = ScriptPool::create();
  // Eight jobs over four workers; the counter lives in the device's variables.
  for (int i = 0; i < 8; ++i) {
    const auto reply = run_sync(run_job(ResponseParts{200, {}, ""}, std::chrono::milliseconds(3000), *pool, "d",
                                        "vars.set('n', (vars.get('n') || 0) + 1); points.set('n', vars.get('n'))",
                                        ScriptPhase::Post, {}));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(std::get<PointValues>(*reply), (PointValues{{"n", i + 1}}));
  }
  const auto pre = run_sync(run_job(RequestParts{"GET", "u", {}, ""}, std::chrono::milliseconds(3000), *pool, "d",
                                    "request.body = String(vars.get('n'))", ScriptPhase::Pre, {}));
  ASSERT_TRUE(pre);
  EXPECT_EQ(std::get<RequestParts>(*pre).body, "8");
  // The engine's native and compiler recursion limits fit the workers' stacks: a script error at
  // the limit, never a crashed thread; just below the compiler's limit the script runs.
  for (const std::string& source : {std::string("function g(){ [1].map(g) } g()"),
                                    std::string(3000, '(') + "1" + std::string(3000, ')')}) {
    const auto deep = run_sync(run_job(ResponseParts{}, std::chrono::milliseconds(3000), *pool, "d", source,
                                       ScriptPhase::Post, {}));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), ScriptError::Kind::Script) << deep.error().to_string();
  }
  const auto nested = run_sync(run_job(ResponseParts{}, std::chrono::milliseconds(3000), *pool, "d",
                                       std::string(2400, '(') + "points.set('n', 1)" + std::string(2400, ')'),
                                       ScriptPhase::Post, {}));
  ASSERT_TRUE(nested) << nested.error().to_string();
  EXPECT_EQ(std::get<PointValues>(*nested), (PointValues{{"n", 1}}));
  // A mismatched pairing is the engine's bug, not the script's.
  const auto mismatch = run_sync(run_job(RequestParts{}, std::chrono::milliseconds(3000), *pool, "d", "1",
                                         ScriptPhase::Post, {}));
  EXPECT_EQ(mismatch.error().to_string(), "script engine internal error: phase/payload mismatch (engine bug)");
}

TEST(ScriptPool, AMissedBudgetRetiresTheWorkerAndTheStuckThreadEnds) {
  auto pool = ScriptPool::create();
  const auto before = pool->worker_ids();
  const auto started = std::chrono::steady_clock::now();
  // A tail call runs without loops or stack growth: only the deadline stops it. With a device
  // time-out of 0 the budget is the 7 s grace.
  const auto reply = run_sync(run_job(ResponseParts{}, std::chrono::milliseconds(0), *pool, "d",
                                      "function f(){ return f() } f()", ScriptPhase::Post, {}));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.error().to_string(), "script timeout");
  EXPECT_GE(waited, std::chrono::seconds(7));
  const auto after = pool->worker_ids();
  EXPECT_EQ(after, (std::vector<std::uint64_t>{before[1], before[2], before[3], before[3] + 1}));
  // The retired thread is interrupted shortly after and ends: four live threads again.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pool->live_threads() > 4 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool->live_threads(), 4U);
}

TEST(ScriptPool, AHardDeadlineEndsTheWaitAndTheStuckScriptByThen) {
  auto pool = ScriptPool::create();
  const auto started = std::chrono::steady_clock::now();
  // The device time-out alone would wait 10 s + 7 s; the caller's own deadline comes first, and
  // the engine's interruption of the script is part of it.
  const auto hard = started + std::chrono::seconds(4);
  const auto reply = run_sync(run_job(ResponseParts{}, std::chrono::milliseconds(10000), *pool, "d",
                                      "function f(){ return f() } f()", ScriptPhase::Post, {}, hard));
  EXPECT_EQ(reply.error().to_string(), "script timeout");
  EXPECT_LT(std::chrono::steady_clock::now(), hard);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pool->live_threads() > 4 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool->live_threads(), 4U);
}

}  // namespace
}  // namespace brenvo::script
