// HTTP device polls through the real driver (one request, JSON parse, two points) against the
// project's HTTP device peer (tests/peers/http_device.py, a child process): polls per second and
// the gateway side's CPU time per poll, for 1 to 500 devices each polled once per second on two io
// threads, and for back-to-back polls of a few devices.
// Usage: http_poll_bench [seconds per measurement, default 5]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/driver/http/driver.hpp"
#include "tests/peers/peer_process.hpp"
#include "bench/support/smoke.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using brenvo::driver::ReadPoint;
using brenvo::driver::http::HttpDriver;
using brenvo::driver::http::HttpDriverConfig;

namespace {

// Shared by all devices of one measurement, which run on two threads, hence the atomics.
struct Counters {
  std::atomic<std::uint64_t> ok{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> late{0};
};

struct Cpu {
  double user = 0;
  double system = 0;
};

// Covers all threads of this process but not the running peer, which is a separate process.
// Seconds and microseconds are joined: 2 s and 250000 us give 2.25.
Cpu cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6,
          static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6};
}

std::vector<ReadPoint> two_points() {
  std::vector<ReadPoint> points(2);
  for (std::uint32_t i = 0; i < 2; ++i) {
    points[i].address.area = U'H';
    points[i].address.start = i;
  }
  return points;
}

// One device: polls at `period` (zero: back to back) until `end`, counting outcomes.
asio::awaitable<void> device(std::uint16_t port, Clock::duration offset, Clock::duration period,
                             Clock::time_point end, Counters& counters) {
  HttpDriverConfig config;
  config.url = "http://127.0.0.1:" + std::to_string(port) + "/doc";
  config.points = {{"t", "data.temperature"}, {"v", "items.0.value"}};
  config.script.timeout = std::chrono::milliseconds(3000);
  HttpDriver driver(std::move(config));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Read when the coroutine first runs, not when it is spawned.
  auto next = Clock::now() + offset;
  // Tests when the next poll is due, so a poll begun just before `end` still runs to completion
  // and is counted.
  while (next < end) {
    if (period.count() > 0) {
      // An absolute time, so the length of a poll does not add up as drift from one period to the
      // next.
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
    }
    const auto result = co_await driver.read(two_points());
    (result ? counters.ok : counters.failed).fetch_add(1);
    if (period.count() > 0) {
      next += period;
      // Late means the poll ended after the next one was already due. With a period of 1 s, a poll
      // due at 10.0 that ends at 11.2 is late; the timer for 11.0 has then expired, so the next
      // poll starts at once and the schedule catches up instead of skipping.
      if (Clock::now() > next) counters.late.fetch_add(1);
    } else {
      next = Clock::now();
    }
  }
}

void measure(const char* label, std::uint16_t port, int devices, Clock::duration period, double seconds) {
  asio::io_context ctx(2);
  Counters counters;
  // A lead of 100 ms leaves time to spawn the devices before the first poll is due.
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < devices; ++i) {
    // Spreads the devices evenly over one period instead of letting them poll in a burst: with 4
    // devices and 1 s, they start at 0, 250, 500 and 750 ms after `start`. Back-to-back devices
    // begin at once.
    const auto offset = period.count() > 0 ? (start - Clock::now()) + period * i / devices : Clock::duration{};
    asio::co_spawn(asio::make_strand(ctx), device(port, offset, period, end, counters), asio::detached);
  }
  const Cpu cpu0 = cpu_seconds();
  const auto wall0 = Clock::now();
  std::thread second([&ctx] { ctx.run(); });
  // The calling thread is the second io thread. There is no work guard, so both run() calls return
  // once the last device has finished, and the counters outlive their users.
  ctx.run();
  second.join();
  // The real elapsed time, including the lead and the last polls, is the divisor for the rates
  // rather than the requested seconds.
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const Cpu cpu1 = cpu_seconds();
  const double user = cpu1.user - cpu0.user;
  const double cpu = user + cpu1.system - cpu0.system;
  // Failed polls count as well, since they also cost CPU time. For example, 0.5 s of CPU over 1000
  // polls is 500 us per poll.
  const double polls = static_cast<double>(counters.ok.load() + counters.failed.load());
  // The cpu percentage is relative to one core, so two busy io threads can bring it near 200%.
  std::printf("%-20s devices=%4d  polls/s=%7.1f  cpu_us/poll=%6.1f (user %6.1f)  cpu=%5.1f%%  failed=%llu  late=%llu\n",
              label, devices, polls / wall, polls > 0 ? cpu / polls * 1e6 : 0.0,
              polls > 0 ? user / polls * 1e6 : 0.0, cpu / wall * 100.0,
              static_cast<unsigned long long>(counters.failed.load()),
              static_cast<unsigned long long>(counters.late.load()));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  brenvo::test::PeerProcess peer({BRENVO_PYTHON, BRENVO_HTTP_PEER, "--log", "/dev/null"});
  for (const int n : brenvo::bench::sizes({1, 10, 100, 250, 500}, {1, 10})) {
    measure("1 poll/s per device", peer.port(), n, std::chrono::seconds(1), seconds);
  }
  // A zero period selects the branch of device() that never waits on the timer.
  for (const int n : {1, 8}) measure("back to back", peer.port(), n, Clock::duration{}, seconds);
  return 0;
}
