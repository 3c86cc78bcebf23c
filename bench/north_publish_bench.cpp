// Northbound throughput against a real mosquitto: batches per second and CPU per point through
// encode, submit and acknowledged publish (JSON and protobuf, QoS 1), and the replay rate of a
// backlog left in the offline queue by an outage.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "bench/support/north_rig.hpp"
#include "bench/support/smoke.hpp"
#include "daemon/codec/payload.hpp"

namespace {

namespace asio = boost::asio;
using namespace brenvo;
using namespace std::chrono_literals;

constexpr int kPointsPerBatch = 100;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

codec::PointBatch sample_batch() {
  codec::PointBatch b;
  b.gateway_id = "gw-bench";
  b.ts = 1'700'000'000'000'000'000ULL;
  auto devices = std::make_shared<codec::DeviceMetaMap>();
  for (int d = 0; d < 10; ++d) (*devices)[fmt::format("dev-{}", d)] = codec::DeviceMeta{fmt::format("Device {}", d), {}};
  b.devices = devices;
  for (int i = 0; i < kPointsPerBatch; ++i) {
    const std::string device = fmt::format("dev-{}", i % 10);
    const std::string point = fmt::format("p{}", i);
    codec::SampleView v{device, point, point, "", "degC", 20.5 + i, b.ts, 1};
    b.points.push_back(codec::point_from_sample(v));
  }
  return b;
}

using Rig = bench::NorthRig;

// Encodes and submits `batches` batches, each once the send queue has room (so none spills), and
// waits until the broker acknowledged them all.
void BM_EncodeAndPublish(benchmark::State& state, config::PayloadEncoding encoding) {
  Rig rig;
  rig.start(encoding);
  const codec::PointBatch batch = sample_batch();
  const codec::JsonCodec json;
  const codec::ProtobufCodec proto;
  const std::uint64_t batches = bench::sized<std::uint64_t>(2000, 20);
  std::uint64_t seq = 0;
  const auto outlet = rig.runtime->find_outlet("bench");
  double cpu = 0;
  std::uint64_t points = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    for (std::uint64_t i = 0; i < batches; ++i) {
      std::vector<codec::Payload> payloads;
      if (encoding == config::PayloadEncoding::Json) {
        payloads = codec::encode_json_per_device(batch);
      } else {
        payloads.push_back(*proto.encode(batch));
      }
      for (auto& p : payloads) {
        // Below the send queue's high water (32 queued or in flight), so that nothing spills.
        for (;;) {
          const auto counts = outlet->queue_counts();
          if (counts.queued + counts.in_flight < 32) break;
          std::this_thread::sleep_for(50us);
        }
        (void)rig.runtime->submit("bench", ++seq, std::move(p));
      }
    }
    rig.wait_drained();
    cpu += cpu_seconds() - cpu0;
    points += batches * kPointsPerBatch;
  }
  (void)json;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batches));
  state.counters["cpu_us_per_point"] = cpu * 1e6 / static_cast<double>(points);
  state.counters["messages"] = static_cast<double>(seq);
  state.counters["spilled"] = static_cast<double>(rig.runtime->stats().spilled);
}
BENCHMARK_CAPTURE(BM_EncodeAndPublish, protobuf, config::PayloadEncoding::Protobuf)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_EncodeAndPublish, json, config::PayloadEncoding::Json)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A backlog of 5000 batches in the offline queue (an outage's worth), replayed once the outlet
// starts against a live broker.
void BM_ReplayBacklog(benchmark::State& state) {
  const codec::PointBatch batch = sample_batch();
  const codec::Payload payload = *codec::ProtobufCodec().encode(batch);
  const std::uint64_t backlog = bench::sized<std::uint64_t>(5000, 50);
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>();
    for (std::uint64_t i = 0; i < backlog; ++i) (void)rig->queue->enqueue("bench", payload);
    (void)rig->queue->flush_to_disk();
    state.ResumeTiming();
    rig->start(config::PayloadEncoding::Protobuf);
    rig->wait_drained();
    state.PauseTiming();
    rig.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * backlog));
}
BENCHMARK(BM_ReplayBacklog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
