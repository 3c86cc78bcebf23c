// Cost of one script job: a fresh engine heap with the host objects, a small post script, the
// outcome read back; alone on the calling thread, and as a round trip through the worker pool.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/script/engine.hpp"
#include "daemon/script/pool.hpp"
#include "daemon/script/vars_store.hpp"

namespace {

using namespace brenvo::script;

constexpr const char* kPostScript =
    "var d = response.json(); points.set('t', d.data.temperature * 1.8 + 32);"
    "vars.set('last', d.data.temperature)";

ResponseParts sample_response() {
  return ResponseParts{200, {{"Content-Type", "application/json"}}, R"({"data":{"temperature":21.5}})"};
}

void BM_ScriptJobFreshHeap(benchmark::State& state) {
  auto vars = std::make_shared<VarsStore>();
  engine::Evaluation job;
  job.device_id = "bench";
  job.source = kPostScript;
  job.payload = sample_response();
  job.phase = ScriptPhase::Post;
  for (auto _ : state) {
    auto reply = engine::evaluate(job, vars);
    if (!reply) state.SkipWithError(reply.error().to_string().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ScriptJobFreshHeap)->Unit(benchmark::kMicrosecond);

void BM_ScriptJobEmptyScript(benchmark::State& state) {
  auto vars = std::make_shared<VarsStore>();
  engine::Evaluation job;
  job.device_id = "bench";
  job.source = "";
  job.payload = sample_response();
  job.phase = ScriptPhase::Post;
  for (auto _ : state) benchmark::DoNotOptimize(engine::evaluate(job, vars));
}
BENCHMARK(BM_ScriptJobEmptyScript)->Unit(benchmark::kMicrosecond);

boost::asio::awaitable<void> pool_round_trips(ScriptPool& pool, benchmark::State& state) {
  for (auto _ : state) {
    auto reply = co_await run_job(sample_response(), std::chrono::milliseconds(3000), pool, "bench", kPostScript,
                                  ScriptPhase::Post, {});
    if (!reply) state.SkipWithError(reply.error().to_string().c_str());
  }
}

// Dispatch, the worker's evaluation and the reply's wake-up of the waiting task, one at a time.
void BM_ScriptJobThroughPool(benchmark::State& state) {
  auto pool = ScriptPool::create();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, pool_round_trips(*pool, state), boost::asio::detached);
  io.run();
}
BENCHMARK(BM_ScriptJobThroughPool)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
