// An outlet that spills under a burst and then has to catch up while batches keep coming: a burst
// of batches beyond the send queue at once (a plant's tick before the broker's first
// acknowledgements), then steady production at a given rate against a live mosquitto. Reports how
// long the outlet took to send live again, the replay's rate beside the rate batches were made, the
// largest backlog and what the offline queue's file grew to.
//
//   north_spill_bench [rate=1860] [seconds=60] [burst=20000] [busy_ms=0] [pollers=0] [outage=0] [cpus=-]
// The defaults: a plant making 1,860 batches a second whose outlet fell 20,000 batches behind (a
// stall of about ten seconds), enough for the backlog to go through the disk. With busy_ms, another
// connection holds brenvo.db's write lock that long every second, as configuration writes and
// audit appends on a busy gateway do. With outage=1 the broker is stopped before the burst and stays
// down: the outlet spills everything, and the figures are the offline queue's memory tier (what a
// crash would lose) and the batches it refused; `pollers` threads meanwhile read the queue status
// (per-outlet counts and the disk backlog, as GET /api/queue/status does) one after the other.
// With cpus (a range "first-last"), the benchmark and the broker it starts run on those cores only:
// a broker sharing the gateway's busy cores answers each publish later, and the replay has to
// catch up through that round trip.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/north_rig.hpp"
#include "bench/support/smoke.hpp"
#include "daemon/codec/payload.hpp"
#include "daemon/common/sqlite/sqlite.hpp"

namespace {

using namespace brenvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One device's cycle of 30 points as the JSON outlet sends it: one batch.
codec::Payload device_cycle() {
  codec::PointBatch b;
  b.gateway_id = "gw-bench";
  b.ts = 1'700'000'000'000'000'000ULL;
  auto devices = std::make_shared<codec::DeviceMetaMap>();
  (*devices)["dev-1"] = codec::DeviceMeta{"Device 1", {}};
  b.devices = devices;
  for (int i = 0; i < 30; ++i) {
    const std::string point = fmt::format("4{:04d}", i + 1);
    codec::SampleView v{"dev-1", point, point, "", "degC", 20.5 + i, b.ts, 1};
    b.points.push_back(codec::point_from_sample(v));
  }
  return codec::encode_json_per_device(b).front();
}

std::uintmax_t file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
  const double rate = argc > 1 ? std::atof(argv[1]) : bench::sized(1860.0, 200.0);
  const double seconds = argc > 2 ? std::atof(argv[2]) : bench::sized(60.0, 5.0);
  const long burst = argc > 3 ? std::atol(argv[3]) : bench::sized(20000L, 1100L);
  const long busy_ms = argc > 4 ? std::atol(argv[4]) : 0;
  const int pollers = argc > 5 ? std::atoi(argv[5]) : 0;
  const bool outage = argc > 6 && std::atoi(argv[6]) != 0;

  if (argc > 7 && std::string(argv[7]) != "-") {
    const std::string range = argv[7];
    const auto dash = range.find('-');
    const int first = std::atoi(range.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(range.c_str() + dash + 1);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    // Before the broker starts: it inherits the affinity.
    if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  }
  bench::NorthRig rig;
  rig.start(config::PayloadEncoding::Json);
  const auto outlet = rig.outlet();
  const codec::Payload payload = device_cycle();
  const auto db = rig.dir / "brenvo.db";
  const auto db_wal = rig.dir / "brenvo.db-wal";
  std::uint64_t seq = 0;
  std::uint64_t refused = 0;
  const auto submit = [&] {
    auto r = rig.runtime->submit("bench", ++seq, codec::Payload(payload));
    if (outage && r && std::holds_alternative<backpressure::Rejected>(*r)) {
      refused += std::get<backpressure::Rejected>(*r).batches.size();
      return;
    }
    if (!r || std::holds_alternative<backpressure::Rejected>(*r)) {
      std::fprintf(stderr, "batch %llu not taken\n", static_cast<unsigned long long>(seq));
      std::exit(1);
    }
  };
  // Published from the send queue or the replay, minus what went to the offline queue: what is
  // still to be replayed.
  const auto backlog = [&] {
    const auto spilled = outlet->queue_counts().spilled;
    const auto replayed = rig.runtime->stats().replayed;
    return spilled > replayed ? spilled - replayed : 0;
  };

  std::atomic<bool> running{true};
  std::thread busy([&] {
    if (busy_ms <= 0) return;
    auto other = sqlite::Connection::open(db.string());
    if (!other) return;
    while (running) {
      if (other->exec("BEGIN IMMEDIATE")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(busy_ms));
        (void)other->exec("ROLLBACK");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1000 - busy_ms, 1L)));
    }
  });

  std::atomic<std::uint64_t> status_reads{0};
  std::vector<std::thread> polling;
  for (int i = 0; i < pollers; ++i) {
    polling.emplace_back([&] {
      while (running) {
        (void)rig.queue->pending_by_outlet();
        (void)rig.queue->disk_backlog();
        status_reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  if (outage) rig.broker.stop();
  std::uint64_t peak_memory = 0;

  // The burst, then steady production at `rate` for `seconds`, watching for the outlet to send live.
  for (long i = 0; i < burst; ++i) submit();
  const std::uint64_t spilled_in_burst = outlet->queue_counts().spilled;
  const auto start = Clock::now();
  const std::uint64_t made_at_start = seq;
  std::uint64_t peak_backlog = 0;
  std::uintmax_t peak_db = 0;
  std::optional<Clock::duration> live_after;
  std::uint64_t replayed_at_live = 0;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = start;
  auto sample_at = start;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const auto now = Clock::now();
    while (next <= now) {
      submit();
      next += period;
    }
    if (now >= sample_at) {
      sample_at = now + 100ms;
      peak_backlog = std::max(peak_backlog, backlog());
      peak_memory = std::max(peak_memory, rig.queue->memory_rows());
      peak_db = std::max(peak_db, file_bytes(db) + file_bytes(db_wal));
      if (!live_after && !outlet->behind()) {
        live_after = now - start;
        replayed_at_live = rig.runtime->stats().replayed;
      }
    }
    std::this_thread::sleep_until(std::min(next, sample_at));
  }
  running = false;
  busy.join();
  for (auto& t : polling) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t made = seq - made_at_start;
  const std::uint64_t left = backlog();
  const auto stats = rig.runtime->stats();

  std::printf("north spill catch-up: burst %ld batches (%llu spilled), then %.0f batches/s for %.0f s, %zu-byte payloads, "
              "brenvo.db held by another writer %ld ms a second\n",
              burst, static_cast<unsigned long long>(spilled_in_burst), rate, seconds, payload.size(), busy_ms);
  std::printf("  made %.0f batches/s; spilled %llu in all, replayed %llu\n", static_cast<double>(made) / elapsed,
              static_cast<unsigned long long>(stats.spilled), static_cast<unsigned long long>(stats.replayed));
  if (outage) {
    std::printf("  broker down all along, %d status pollers (%.0f reads/s): memory tier at most %llu batches, "
                "%llu at the end, %llu refused\n",
                pollers, static_cast<double>(status_reads.load()) / elapsed, static_cast<unsigned long long>(peak_memory),
                static_cast<unsigned long long>(rig.queue->memory_rows()), static_cast<unsigned long long>(refused));
    return 0;
  }
  if (live_after) {
    const double s = std::chrono::duration<double>(*live_after).count();
    std::printf("  live again after %.2f s: replayed %.0f batches/s meanwhile\n", s,
                s > 0 ? static_cast<double>(replayed_at_live) / s : 0.0);
  } else {
    std::printf("  NOT live again within %.0f s: replayed %.0f batches/s, %llu still to replay\n", elapsed,
                static_cast<double>(stats.replayed) / elapsed, static_cast<unsigned long long>(left));
  }
  std::printf("  largest backlog %llu batches; brenvo.db with its log at most %.1f MiB\n",
              static_cast<unsigned long long>(peak_backlog), static_cast<double>(peak_db) / (1024.0 * 1024.0));
  // The smoke run asks only that the whole path ran; a measurement that never caught up says so.
  return live_after || bench::smoke() ? 0 : 2;
}
