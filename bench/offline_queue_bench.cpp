// Batches per second through the offline queue: spilling into the memory tier with its flushes,
// writing batches to disk one by one, and replaying them through an outlet's cursor.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "daemon/offline_queue/queue.hpp"
#include "daemon/offline_queue/replay_cursor.hpp"

namespace {

using namespace brenvo::offline_queue;

class TempQueue {
 public:
  explicit TempQueue(OfflineQueueConfig config = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "oq-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    config.db_path = dir_ / "brenvo.db";
    config.gateway_id = "gw-bench";
    auto q = OfflineQueue::open(config);
    if (!q) throw std::runtime_error(q.error().to_string());
    queue = *q;
  }
  ~TempQueue() {
    queue.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::shared_ptr<OfflineQueue> queue;

 private:
  std::filesystem::path dir_;
};

Payload batch(benchmark::State& state) {
  return Payload(static_cast<std::size_t>(state.range(0)), 0x42);
}

// The send queue's spill: every batch into the memory tier, the tier to disk at 8192 rows.
void BM_Spill(benchmark::State& state) {
  TempQueue t;
  const Payload payload = batch(state);
  for (auto _ : state) {
    auto seq = t.queue->enqueue("north", payload);
    benchmark::DoNotOptimize(seq);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Spill)->Arg(256)->Arg(4096)->UseRealTime();

// What the queue does above its high-water mark: one transaction per batch.
void BM_PersistDirect(benchmark::State& state) {
  TempQueue t;
  const Payload payload = batch(state);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    auto n = t.queue->persist_direct({QueueRow{"gw-bench", payload, seq, 0, "north"}});
    if (!n) state.SkipWithError(n.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PersistDirect)->Arg(256)->UseRealTime();

// An outlet's replay pass with a free window of 64: fetch, mark, acknowledge through the last.
void BM_Replay(benchmark::State& state) {
  TempQueue t;
  const Payload payload = batch(state);
  ReplayCursor cursor(t.queue, "north");
  std::int64_t replayed = 0;
  auto refill = [&] {
    for (int i = 0; i < 8192; ++i) (void)t.queue->enqueue("north", payload);
    (void)t.queue->flush_to_disk();
  };
  refill();
  for (auto _ : state) {
    auto rows = cursor.next_batch(64);
    if (!rows) {
      state.SkipWithError(rows.error().to_string().c_str());
      break;
    }
    if (rows->empty()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
      continue;
    }
    for (const auto& row : *rows) (void)cursor.mark_in_flight(row.seq);
    if (auto r = cursor.ack_through(rows->back().seq); !r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    replayed += static_cast<std::int64_t>(rows->size());
  }
  state.SetItemsProcessed(replayed);
}
BENCHMARK(BM_Replay)->Arg(256)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
