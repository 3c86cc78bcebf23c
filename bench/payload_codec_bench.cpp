// Encode cost per point of the northbound payloads: JSON (one payload per device) and protobuf
// (one payload per batch), for batches shaped like a data-plane cycle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "daemon/codec/payload.hpp"

namespace {

using namespace brenvo::codec;

// `points` points spread over `devices` devices, each device with a name and four custom
// settings (one of them a secret, as HTTP devices carry); the devices map holds `configured`
// devices (at least `devices`), as every batch carries every configured device.
PointBatch make_batch(int points, int devices, int configured = 0) {
  auto meta = std::make_shared<DeviceMetaMap>();
  for (int d = 0; d < std::max(devices, configured); ++d) {
    (*meta)["device-" + std::to_string(d)] =
        DeviceMeta{"Device " + std::to_string(d),
                   {{"site", "north-hall"}, {"line", std::to_string(d % 7)}, {"unit_id", "1"}, {"token", "s3cr3t"}}};
  }
  PointBatch batch;
  batch.gateway_id = "gw-bench-01";
  batch.ts = 1'700'000'000'000'000'000ULL;
  batch.devices = std::move(meta);
  batch.points.reserve(static_cast<std::size_t>(points));
  for (int i = 0; i < points; ++i) {
    const std::string device = "device-" + std::to_string(i % devices);
    const std::string id = std::to_string(40001 + 2 * i);
    const std::string name = "temperature " + std::to_string(i);
    batch.points.push_back(point_from_sample(SampleView{.device_id = device,
                                                        .point_id = id,
                                                        .name = name,
                                                        .target_key = "",
                                                        .unit = "degC",
                                                        .value = 20.0 + i * 0.125,
                                                        .ts = batch.ts + static_cast<std::uint64_t>(i),
                                                        .quality_index = 1}));
  }
  return batch;
}

void report(benchmark::State& state, std::size_t bytes, int points) {
  state.SetItemsProcessed(state.iterations() * points);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}

void BM_JsonPerDevice(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  const PointBatch batch =
      make_batch(points, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto payloads = encode_json_per_device(batch);
    bytes = 0;
    for (const auto& p : payloads) bytes += p.size();
    benchmark::DoNotOptimize(payloads);
  }
  report(state, bytes, points);
}

void BM_Protobuf(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  const PointBatch batch =
      make_batch(points, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  const ProtobufCodec codec;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto payload = codec.encode(batch);
    bytes = payload->size();
    benchmark::DoNotOptimize(payload);
  }
  report(state, bytes, points);
}

void BM_PointFromSample(benchmark::State& state) {
  for (auto _ : state) {
    auto p = point_from_sample(SampleView{.device_id = "device-1",
                                          .point_id = "40001",
                                          .name = "temperature",
                                          .target_key = "",
                                          .unit = "degC",
                                          .value = 21.5,
                                          .ts = 1,
                                          .quality_index = 1});
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// {points per batch, devices, configured devices}: one device, a typical cycle, a wide gateway,
// and the data plane's own shape: one device's poll of 30 points in a plant of 500 devices.
void shapes(benchmark::internal::Benchmark* b) {
  b->Args({10, 1, 1})->Args({100, 10, 10})->Args({1000, 100, 100})->Args({30, 1, 500});
}

BENCHMARK(BM_JsonPerDevice)->Apply(shapes);
BENCHMARK(BM_Protobuf)->Apply(shapes);
BENCHMARK(BM_PointFromSample);

}  // namespace

BENCHMARK_MAIN();
