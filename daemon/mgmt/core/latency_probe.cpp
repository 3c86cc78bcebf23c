// Histogram of the server's own time per request, written for the load benchmarks to read.
#include "daemon/mgmt/core/latency_probe.hpp"

#ifdef BRENVO_MGMT_LATENCY_PROBE

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace brenvo::mgmt::latency_probe {

namespace {

// 1 µs steps up to 2 ms, then 100 µs steps up to 200 ms, then one bucket for the rest.
constexpr std::size_t kFine = 2000;
constexpr std::size_t kCoarse = 1980;
constexpr std::size_t kBuckets = kFine + kCoarse + 1;

std::size_t bucket_of(long long us) {
  if (us < 0) return 0;
  if (us < static_cast<long long>(kFine)) return static_cast<std::size_t>(us);
  const auto coarse = static_cast<std::size_t>((us - static_cast<long long>(kFine)) / 100);
  return coarse < kCoarse ? kFine + coarse : kBuckets - 1;
}

// Upper bound of a bucket in µs; the last one is open.
long long bound_of(std::size_t b) {
  if (b < kFine) return static_cast<long long>(b) + 1;
  if (b < kFine + kCoarse) return static_cast<long long>(kFine + (b - kFine + 1) * 100);
  return -1;
}

class Histogram {
public:
  Histogram() {
    if (const char* path = std::getenv("BRENVO_MGMT_LATENCY_FILE")) {
      path_ = path;
      writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
  }
  void add(long long us) { counts_[bucket_of(us)].fetch_add(1, std::memory_order_relaxed); }

private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      write();
    }
  }
  // Whole file under a temporary name, then renamed, so a reader never sees half of it.
  void write() {
    const std::string tmp = path_ + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const auto n = counts_[b].load(std::memory_order_relaxed);
      if (n != 0) std::fprintf(f, "%lld %llu\n", bound_of(b), static_cast<unsigned long long>(n));
    }
    std::fclose(f);
    std::rename(tmp.c_str(), path_.c_str());
  }

  std::array<std::atomic<unsigned long long>, kBuckets> counts_{};
  std::string path_;
  std::jthread writer_;
};

Histogram& histogram() {
  static Histogram instance;
  return instance;
}

}  // namespace

void record(Stamp since) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since);
  histogram().add(us.count());
}

}  // namespace brenvo::mgmt::latency_probe

#endif
