// The update manifest reply with an inline package: what a check used to parse on the io thread
// (the reply read for "available"), the two parses it used to make in all, and the single parse
// that now runs on the blocking pool.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "daemon/common/text/encoding.hpp"
#include "daemon/ota/manifest.hpp"
#include "tests/unit/ota/signer.hpp"
#include "bench/support/smoke.hpp"

namespace {

using namespace brenvo;

struct Reply {
  std::string body;
  crypto::Ed25519PublicKey key;
};

// A signed offer of version 6 whose inline package is `mib` MiB.
Reply reply_of(std::int64_t mib) {
  const test::OtaSigner signer;
  const std::string payload(static_cast<std::size_t>(mib) << 20, 'p');
  const std::string digest = text::hex_encode(crypto::sha256(payload));
  nlohmann::json m = {{"available", true}, {"version", "6"}, {"ts_ns", "1"},
                      {"size", std::to_string(payload.size())}, {"payload_sha256", digest},
                      {"sig_b64", signer.sign_manifest(6, digest)},
                      {"payload_b64", text::base64_encode(payload)}};
  return {m.dump(), signer.public_key()};
}

void report(benchmark::State& state, const Reply& r) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(r.body.size()));
  state.counters["reply_MiB"] = static_cast<double>(r.body.size()) / (1 << 20);
}

void BM_IoThreadPartBefore(benchmark::State& state) {
  const Reply r = reply_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ota::parse_manifest_response(r.body));
  report(state, r);
}

void BM_SeparateParses(benchmark::State& state) {
  const Reply r = reply_of(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ota::parse_manifest_response(r.body));
    benchmark::DoNotOptimize(ota::parse_and_verify_manifest(5, r.key, r.body));
  }
  report(state, r);
}

void BM_OneParse(benchmark::State& state) {
  const Reply r = reply_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ota::read_manifest_reply(5, r.key, r.body));
  report(state, r);
}

// Packages of 1, 16 and 45 MiB.
void manifest_sizes(benchmark::internal::Benchmark* b) { brenvo::bench::args(b, {1, 16, 45}, {1}); }

BENCHMARK(BM_IoThreadPartBefore)->Apply(manifest_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeparateParses)->Apply(manifest_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneParse)->Apply(manifest_sizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
