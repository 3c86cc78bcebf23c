// Requests per second and client CPU per request of our ADS client against a fast responder
// process (one thread per connection): one connection, then 10 to 500 on 2 io threads; then a
// device's poll of 30 memory ranges through the driver, connected on the poll's strand or on another.
// Usage: ads_client_bench [seconds per measurement, default 2]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/support/driver_poll.hpp"
#include "daemon/driver/ads/address.hpp"
#include "daemon/driver/ads/client.hpp"
#include "daemon/driver/ads/driver.hpp"
#include "tests/peers/peer_process.hpp"
#include "bench/support/smoke.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using brenvo::driver::ads::Client;
using Clock = std::chrono::steady_clock;
using brenvo::bench::cpu_seconds;

namespace {

// Raises the soft descriptor limit to `wanted`, capped at the hard limit, and never lowers it:
// with 4096 wanted and a hard limit of 1024 the result is 1024.
void ensure_fd_limit(rlim_t wanted) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= wanted) return;
  rl.rlim_cur = std::min(wanted, rl.rlim_max);
  setrlimit(RLIMIT_NOFILE, &rl);
}

// `connections` clients, each reading 0x4020:0 (4 bytes) in a loop, on `threads` io threads.
void measure(const std::string& what, std::uint16_t port, int connections, int threads, bool on_strand,
             std::chrono::duration<double> span) {
  asio::io_context ctx(threads);
  auto work = asio::make_work_guard(ctx);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  // The coroutines hold these by reference from the pool's threads, so the function must not
  // return before every client has finished and the pool is joined.
  std::atomic<int> connected{0}, finished{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> requests{0}, errors{0};
  for (int i = 0; i < connections; ++i) {
    // Each connection gets a strand of its own, so strands do not serialise the connections
    // against each other; off strand, the caller runs on the bare context executor.
    const asio::any_io_executor ex =
        on_strand ? asio::any_io_executor(asio::make_strand(ctx)) : ctx.get_executor();
    // `ex` is captured by value because this iteration's copy is gone before the pool starts
    // running the coroutine.
    asio::co_spawn(
        ex,
        [&, ex]() -> asio::awaitable<void> {
          const brenvo::driver::ads::ClientOptions options{.target = {{127, 0, 0, 1, 1, 1}, 851}};
          auto client = co_await Client::connect(ex, endpoint, options);
          // Counted before the result is checked, so that a refused connection still lets the wait
          // for all clients end; the failure shows up in `errors` instead.
          ++connected;
          if (!client) {
            ++errors;
            co_return;
          }
          while (!stop.load(std::memory_order_relaxed)) {
            auto r = co_await client->read(0x4020, 0, 4, "read data");
            // A failed or short read ends this client for good. The others go on, so the figure
            // then comes from fewer connections and its line is marked with ERRORS.
            if (!r || r->size() != 4) {
              ++errors;
              co_return;
            }
            // Relaxed order is enough: the counter is a plain tally and publishes no other data.
            requests.fetch_add(1, std::memory_order_relaxed);
          }
        },
        [&](std::exception_ptr) { ++finished; });
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { ctx.run(); });
  while (connected < connections) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Lets the connection phase die down before the first readings, so that its CPU time stays out
  // of the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t n0 = requests.load();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  // The closing readings come before `stop` is set, which keeps the wind-down out of the figures.
  const std::uint64_t n1 = requests.load();
  const double c1 = cpu_seconds();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Clients look at the flag only between reads, so each completes the read in flight first. The
  // completion handler counts a client that gave up early too, so the wait below does not hang on
  // it.
  stop = true;
  while (finished < connections) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Without dropping the guard, run() would not return in the pool's threads and the joins would
  // block forever.
  work.reset();
  for (auto& t : pool) t.join();
  // At least 1, so that a window without a request does not divide by zero. For example, 100000
  // requests in 2 s with 1.5 s of CPU print as 50000 req/s and 15 us per request.
  const double n = static_cast<double>(std::max<std::uint64_t>(n1 - n0, 1));
  std::printf("%-70s %10.0f req/s  %6.2f us CPU/req%s\n", what.c_str(), n / secs, (c1 - c0) * 1e6 / n,
              errors.load() != 0 ? "  (ERRORS)" : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::duration<double> span(argc > 1 ? std::atof(argv[1]) : 2.0);
  // Set before the responder is started: a child process inherits the limit, and it too needs a
  // descriptor per connection, up to 500 here.
  ensure_fd_limit(4096);
  brenvo::test::PeerProcess responder({BRENVO_ADS_RESPONDER});
  std::printf("ADS responder on 127.0.0.1 (one process, a thread per connection), %u hardware threads, "
              "%.1f s per figure\n(CPU is this process only: client side)\n\n",
              std::thread::hardware_concurrency(), span.count());
  measure("our ADS client, 1 connection, 1 io thread, caller on strand", responder.port(), 1, 1, true, span);
  measure("our ADS client, 1 connection, 1 io thread, caller off strand", responder.port(), 1, 1, false, span);
  for (const int connections : brenvo::bench::sizes({10, 100, 500}, {10})) {
    measure("our ADS client, " + std::to_string(connections) + " connections, 2 io threads", responder.port(),
            connections, 2, true, span);
  }
  namespace ads = brenvo::driver::ads;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), responder.port());
  const auto make = [&] {
    return std::make_unique<ads::AdsDriver>(endpoint, ads::AmsAddress{{127, 0, 0, 1, 1, 1}, 851});
  };
  // The address is parsed once and the resulting point repeated 30 times, so parsing is not part
  // of the measured poll.
  const std::vector<brenvo::driver::ReadPoint> ranges(30, {*ads::read_address("0x4020:0:4"), 1});
  brenvo::bench::driver_poll("driver, 30 x 0x4020:0:4 a poll, connected on the poll's strand", make,
              ranges, false, span);
  // Differs from the run above only in the flag, so the gap between the two figures is the price
  // of crossing strands.
  brenvo::bench::driver_poll("driver, 30 x 0x4020:0:4 a poll, connected on another strand", make,
              ranges, true, span);
  return 0;
}
