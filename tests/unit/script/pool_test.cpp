// The worker pool: ids and names, round robin, a missed budget retiring and replacing a worker,
// the cap on live script threads, workers whose thread never started.
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "daemon/common/async/timeout.hpp"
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

// A job as run_job sends it, with the ticket its caller and its worker share.
std::pair<ScriptJob, std::shared_ptr<JobTicket>> ticketed(std::string device, bool probe = false) {
  auto ticket = std::make_shared<JobTicket>(std::move(device), probe);
  auto channel = async::oneshot<ScriptReply>();
  engine::Evaluation work;
  work.ticket = ticket;
  return {ScriptJob{std::move(work), std::move(channel.first)}, ticket};
}

// The pools of these tests give up on a stuck worker sooner than the process's.
constexpr std::chrono::milliseconds kAbandonSoon{300};

// Runs the job on the (fake) worker, and its caller then gives up on it.
void stuck_after_caller_left(JobTicket& ticket) {
  ticket.take();
  ticket.leave();
}

// One job of each device, ended in time on an idle worker: the pool then knows their scripts end in
// time (a device not known yet takes the last clean worker only when nothing else is left).
void known_in_time(ScriptPool& pool, std::initializer_list<std::pair<const char*, bool>> devices) {
  for (const auto& [device, probe] : devices) {
    auto [job, ticket] = ticketed(device, probe);
    ASSERT_TRUE(pool.dispatch(std::move(job))) << device;
    ticket->take();
    ticket->finish();
  }
}

TEST(ScriptPool, JobsGoToIdleWorkersAndProbesShareOne) {
  FakeThreads threads;
  auto pool = ScriptPool::create(threads.spawner());
  const auto ids = pool->worker_ids();
  // Eight jobs: round robin starts at the first worker again.
  known_in_time(*pool, {{"d0", false}, {"d1", false}, {"d2", false}, {"d3", false}, {"e", false}, {"f", false},
                        {"g", false}, {"probe:x", true}});
  std::vector<std::shared_ptr<JobTicket>> tickets;
  for (std::size_t i = 0; i < 4; ++i) {
    auto [job, ticket] = ticketed("d" + std::to_string(i));
    EXPECT_EQ(*pool->dispatch(std::move(job)), ids[i]);
    ticket->take();
    tickets.push_back(ticket);
  }
  // Workers 3 and 4 are done: round robin would give worker 1, which is still busy.
  tickets[2]->finish();
  tickets[3]->finish();
  auto [next, next_ticket] = ticketed("e");
  EXPECT_EQ(*pool->dispatch(std::move(next)), ids[2]);
  // A queued job whose caller left does not keep its worker busy.
  next_ticket->leave();
  // A probe takes an idle worker (worker 3 again); the next probe queues behind it although worker
  // 4 is idle, and acquisition jobs keep out of its way.
  auto [probe1, probe1_ticket] = ticketed("probe:a", true);
  EXPECT_EQ(*pool->dispatch(std::move(probe1)), ids[2]);
  auto [probe2, probe2_ticket] = ticketed("probe:b", true);
  EXPECT_EQ(*pool->dispatch(std::move(probe2)), ids[2]);
  auto [other, other_ticket] = ticketed("f");
  EXPECT_EQ(*pool->dispatch(std::move(other)), ids[3]);
  // A device whose job is still on a worker queues behind it, although worker 4 is idle.
  auto [again, again_ticket] = ticketed("d1");
  EXPECT_EQ(*pool->dispatch(std::move(again)), ids[1]);
  // All busy: round robin over the workers whose script is not stuck.
  auto [busy, busy_ticket] = ticketed("g");
  EXPECT_EQ(*pool->dispatch(std::move(busy)), ids[1]);
}

TEST(ScriptPool, AWorkerWhoseScriptCannotBeStoppedIsAbandonedAndReplaced) {
  FakeThreads threads;
  auto pool = ScriptPool::create(threads.spawner(), kAbandonSoon);
  const auto ids = pool->worker_ids();
  auto [job, ticket] = ticketed("x");
  ASSERT_EQ(*pool->dispatch(std::move(job)), ids[0]);
  stuck_after_caller_left(*ticket);
  // Within the grace the engine may still be stopping it: nothing happens, and the device's next
  // job queues behind it.
  auto [early, early_ticket] = ticketed("x");
  EXPECT_EQ(*pool->dispatch(std::move(early)), ids[0]);
  early_ticket->leave();
  EXPECT_EQ(pool->worker_ids(), ids);
  std::this_thread::sleep_for(kAbandonSoon + std::chrono::milliseconds(100));
  // The next dispatch abandons the worker and starts a replacement in its place.
  auto [y, y_ticket] = ticketed("y");
  ASSERT_TRUE(pool->dispatch(std::move(y)));
  EXPECT_EQ(pool->worker_ids(), (std::vector<std::uint64_t>{ids[1], ids[2], ids[3], ids[3] + 1}));
  EXPECT_EQ(pool->abandoned(), 1U);
  EXPECT_EQ(pool->live_threads(), 5U);
  // The device gets no further worker while its abandoned script runs; other devices do.
  auto [again, again_ticket] = ticketed("x");
  EXPECT_EQ(pool->dispatch(std::move(again)).error().to_string(),
            "script error: an earlier script of this device still runs and cannot be interrupted");
  auto [z, z_ticket] = ticketed("z");
  EXPECT_TRUE(pool->dispatch(std::move(z)));
  // Once the abandoned thread ends, the device is served again.
  threads.started.front().on_exit();
  EXPECT_EQ(pool->abandoned(), 0U);
  EXPECT_EQ(pool->live_threads(), 4U);
  auto [back, back_ticket] = ticketed("x");
  EXPECT_TRUE(pool->dispatch(std::move(back)));
}

// The caller of a running job leaves after it ran a while, as a poll cut at its limit does: the
// script outran it (a job that waited longer than it ran before its caller left does not count).
void cut_at_the_limit(JobTicket& ticket) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ticket.leave();
}

TEST(ScriptPool, DevicesWhoseScriptsOutranTheirCallersLeaveOneWorkerToTheOthers) {
  FakeThreads threads;
  auto pool = ScriptPool::create(threads.spawner());
  // Runs a job of the device on the worker it is given (the fake worker takes it at once).
  const auto start = [&pool](const std::string& device) {
    auto [job, ticket] = ticketed(device);
    const auto id = pool->dispatch(std::move(job));
    if (id) ticket->take();
    return std::pair{id, ticket};
  };
  const std::string busy =
      "script error: script workers busy: the last free one is kept for devices whose scripts end in time";
  // The last two scripts of a, b, c and d were cut at their polls' time limit; those of h and i
  // ended in time.
  for (const char* device : {"a", "b", "c", "d", "a", "b", "c", "d", "h", "i"}) {
    auto [id, ticket] = start(device);
    ASSERT_TRUE(id) << device;
    if (*device < 'h') cut_at_the_limit(*ticket);
    ticket->finish();
  }
  std::set<std::uint64_t> late_workers;
  std::vector<std::shared_ptr<JobTicket>> late;
  for (const char* device : {"a", "b", "c"}) {
    auto [id, ticket] = start(device);
    ASSERT_TRUE(id) << device;
    late_workers.insert(*id);
    late.push_back(ticket);
  }
  ASSERT_EQ(late_workers.size(), 3U);
  // The fourth is refused rather than given the last idle worker or queued behind a late script.
  {
    auto [job, ticket] = ticketed("d");
    const auto refused = pool->dispatch(std::move(job));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), busy);
  }
  auto [h, h_ticket] = start("h");
  ASSERT_TRUE(h);
  EXPECT_FALSE(late_workers.contains(*h));
  // Another device whose scripts end in time queues behind h's job rather than a late one.
  auto [i, i_ticket] = ticketed("i");
  EXPECT_EQ(*pool->dispatch(std::move(i)), *h);
  i_ticket->leave();

  // h's script outruns its caller too and is ending on the fourth worker: d would take the last
  // clean one, and stays refused until some late scripts end.
  cut_at_the_limit(*h_ticket);
  auto [d, d_ticket] = ticketed("d");
  const auto refused = pool->dispatch(std::move(d));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), busy);
  for (auto& ticket : late) {
    cut_at_the_limit(*ticket);
    ticket->finish();
  }
  h_ticket->finish();

  // A script that ends in time clears its device; a job cut while it waited behind others never
  // counted: a and i take the last idle worker as anyone does.
  auto [a_again, a_ticket] = start("a");
  ASSERT_TRUE(a_again);
  a_ticket->finish();
  std::set<std::uint64_t> taken;
  for (const char* device : {"b", "c", "d"}) taken.insert(*start(device).first);
  EXPECT_EQ(taken.size(), 3U);
  for (const char* device : {"i", "a"}) {
    auto [last, ticket] = start(device);
    ASSERT_TRUE(last) << device;
    EXPECT_FALSE(taken.contains(*last)) << device;
    ticket->finish();
  }
}

// Beside late devices holding three workers, a device none of whose scripts outran its caller gets
// the last clean worker, whatever the pool knows of it: never refused for the others' scripts.
TEST(ScriptPool, ADeviceWhoseScriptsDoNotOutrunTheirCallersIsNeverRefusedForOthers) {
  // Long enough for the late devices to be learnt within it, with room for a loaded machine.
  constexpr std::chrono::milliseconds kMemory{2000};
  struct Case {
    std::string what;
    std::function<void(ScriptPool&)> before;  // what the pool learns of `h` before the late ones
  };
  const std::vector<Case> cases = {
      {"new", [](ScriptPool&) {}},
      {"frequent, its scripts ending in time", [](ScriptPool& pool) { known_in_time(pool, {{"h", false}}); }},
      {"rarely polled, forgotten since",
       [&](ScriptPool& pool) {
         known_in_time(pool, {{"h", false}});
         std::this_thread::sleep_for(kMemory + std::chrono::milliseconds(500));
       }},
      {"one script cut once (a loaded moment)",
       [](ScriptPool& pool) {
         auto [job, ticket] = ticketed("h");
         ASSERT_TRUE(pool.dispatch(std::move(job)));
         ticket->take();
         cut_at_the_limit(*ticket);
         ticket->finish();
       }},
  };
  for (const auto& c : cases) {
    FakeThreads threads;
    auto pool = ScriptPool::create(threads.spawner(), kAbandonAfter, kMemory);
    c.before(*pool);
    const auto start = [&pool](const std::string& device) {
      auto [job, ticket] = ticketed(device);
      const auto id = pool->dispatch(std::move(job));
      if (id) ticket->take();
      return std::pair{id, ticket};
    };
    // a, b, c and d outran their polls twice; a, b and c run again, d is kept off the last worker.
    for (const char* device : {"a", "b", "c", "d", "a", "b", "c", "d"}) {
      auto [id, ticket] = start(device);
      ASSERT_TRUE(id) << c.what << ": " << device;
      cut_at_the_limit(*ticket);
      ticket->finish();
    }
    std::set<std::uint64_t> late_workers;
    std::vector<std::shared_ptr<JobTicket>> late;
    for (const char* device : {"a", "b", "c"}) {
      auto [id, ticket] = start(device);
      ASSERT_TRUE(id) << c.what << ": " << device;
      late_workers.insert(*id);
      late.push_back(ticket);
    }
    ASSERT_FALSE(start("d").first) << c.what;
    auto [h, h_ticket] = start("h");
    ASSERT_TRUE(h) << c.what << ": " << h.error().to_string();
    EXPECT_FALSE(late_workers.contains(*h)) << c.what;
    // Its next poll queues behind its own job still ending.
    auto [again, again_ticket] = ticketed("h");
    EXPECT_EQ(*pool->dispatch(std::move(again)), *h) << c.what;
  }
}

TEST(ScriptPool, AbandonedThreadsStayWithinTheCapAndThePoolNeverEmpties) {
  FakeThreads threads;
  auto pool = ScriptPool::create(threads.spawner(), kAbandonSoon);
  std::vector<std::shared_ptr<JobTicket>> held;
  // Two rounds of four workers stuck at once: the first four are abandoned (eight threads), the
  // second four stay in the pool, since no thread is left to replace them.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      auto [job, ticket] = ticketed(fmt::format("r{}d{}", round, i));
      ASSERT_TRUE(pool->dispatch(std::move(job)));
      stuck_after_caller_left(*ticket);
      held.push_back(ticket);
    }
    std::this_thread::sleep_for(kAbandonSoon + std::chrono::milliseconds(100));
    auto [probe, probe_ticket] = ticketed("look", true);
    ASSERT_TRUE(pool->dispatch(std::move(probe)));
    probe_ticket->take();
    probe_ticket->finish();
  }
  EXPECT_EQ(pool->abandoned(), 4U);
  EXPECT_EQ(pool->live_threads(), 8U);
  EXPECT_EQ(pool->worker_ids().size(), 4U);
  // The probes end in time: they are never refused.
  auto [late, late_ticket] = ticketed("late", true);
  EXPECT_TRUE(pool->dispatch(std::move(late)));
  // One abandoned thread ends: the next dispatch abandons one of the stuck ones in its turn.
  threads.started.front().on_exit();
  auto [after, after_ticket] = ticketed("after", true);
  EXPECT_TRUE(pool->dispatch(std::move(after)));
  EXPECT_EQ(pool->abandoned(), 4U);
  EXPECT_EQ(pool->live_threads(), 8U);
  EXPECT_EQ(threads.started.size(), 9U);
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

TEST(ScriptPool, AMissedBudgetInterruptsTheScriptAndKeepsTheWorker) {
  auto pool = ScriptPool::create();
  const auto before = pool->worker_ids();
  const auto started = std::chrono::steady_clock::now();
  // A tail call runs without loops or stack growth: only the deadline stops it. With a device
  // time-out of 0 the budget is the 7 s grace.
  const auto reply = run_sync(run_job(ResponseParts{}, std::chrono::milliseconds(0), *pool, "d",
                                      "function f(){ return f() } f()", ScriptPhase::Post, {}));
  EXPECT_EQ(reply.error().to_string(), "script timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
  // Interrupted as its caller left: the same four workers take the next job at once.
  const auto next = run_sync(run_job(ResponseParts{}, std::chrono::milliseconds(0), *pool, "d",
                                     "points.set('ok', 1)", ScriptPhase::Post, {}));
  EXPECT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(pool->worker_ids(), before);
  EXPECT_EQ(pool->live_threads(), 4U);
  EXPECT_EQ(pool->abandoned(), 0U);
}

boost::asio::awaitable<void> give_up_after(ScriptPool& pool, std::chrono::milliseconds patience) {
  // The device time-out alone would let the script run for 10 s + 7 s. (Named arguments: g++ 12
  // destroys a braced temporary passed to a coroutine inside a coroutine twice.)
  ResponseParts payload;
  std::string device = "d";
  std::string source = "function f(){ return f() } f()";
  ScriptTargets targets;
  auto job = run_job(std::move(payload), std::chrono::milliseconds(10000), pool, std::move(device), std::move(source),
                     ScriptPhase::Post, std::move(targets));
  auto waited = co_await async::with_timeout(std::move(job), patience);
  EXPECT_FALSE(waited);
}

TEST(ScriptPool, ACallerThatStopsWaitingFreesItsWorkerAtOnce) {
  auto pool = ScriptPool::create();
  const auto before = pool->worker_ids();
  {
    // Four callers give up on four endless scripts, as polls cut by their time limit do.
    boost::asio::io_context io;
    for (int i = 0; i < 4; ++i) {
      boost::asio::co_spawn(io, give_up_after(*pool, std::chrono::milliseconds(300)), boost::asio::detached);
    }
    io.run();
  }
  const auto started = std::chrono::steady_clock::now();
  const auto reply = run_sync(run_job(ResponseParts{}, std::chrono::milliseconds(10000), *pool, "d",
                                      "points.set('ok', 1)", ScriptPhase::Post, {}));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(pool->worker_ids(), before);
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
