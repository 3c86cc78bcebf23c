// Requests per second and client CPU per request of our FINS/UDP client against a fast responder
// process, on one socket and aggregated over several on 2 io threads; then a device's poll of 30
// words through the driver, opened on the poll's strand or on another one.
// Usage: fins_client_bench [seconds per measurement, default 2]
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
#include "daemon/driver/fins/address.hpp"
#include "daemon/driver/fins/client.hpp"
#include "daemon/driver/fins/driver.hpp"
#include "tests/peers/peer_process.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using brenvo::driver::fins::Client;
using Clock = std::chrono::steady_clock;
using brenvo::bench::cpu_seconds;

namespace {

// `sockets` clients, each reading DM100 (one word) in a loop, on `threads` io threads.
void measure(const std::string& what, std::uint16_t port, int sockets, int threads, bool on_strand,
             std::chrono::duration<double> span) {
  asio::io_context ctx(threads);
  // Keeps run() from returning while the clients are being started and stopped; it is released
  // only after the last one has finished.
  auto work = asio::make_work_guard(ctx);
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  std::atomic<int> started{0}, finished{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> requests{0}, errors{0};
  for (int i = 0; i < sockets; ++i) {
    // On a strand, the loop and its client share one executor. Otherwise the loop runs directly on
    // the context while the client is still given that same executor.
    const asio::any_io_executor ex =
        on_strand ? asio::any_io_executor(asio::make_strand(ctx)) : ctx.get_executor();
    // The coroutine refers to this function's locals, so measure() must not return before each
    // client has finished; the wait on `finished` and the joins below ensure that. Only `ex` is
    // copied.
    asio::co_spawn(
        ex,
        [&, ex]() -> asio::awaitable<void> {
          auto client = Client::open(ex, target, {.dest = {0, 0, 0}, .source = {0, 1, 0}});
          // Counted before the result is checked, so a client that failed to open still releases
          // the wait for `started`.
          ++started;
          if (!client) {
            ++errors;
            co_return;
          }
          while (!stop.load(std::memory_order_relaxed)) {
            auto r = co_await client->read(0x82, 100, 0, 1, false);
            // 0x12 is the high byte of the 0x1234 that the responder puts in each word. A wrong or
            // failed answer ends this client's loop, and the remaining clients carry on, so a
            // figure marked (ERRORS) may come from fewer sockets than its label says.
            if (!r || (*r)[0] != 0x12) {
              ++errors;
              co_return;
            }
            requests.fetch_add(1, std::memory_order_relaxed);
          }
        },
        [&](std::exception_ptr) { ++finished; });
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { ctx.run(); });
  while (started < sockets) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Lets the loops settle, so that opening the sockets and the first requests stay outside the
  // measured interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t n0 = requests.load();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  // The counters are sampled while the clients are still running, so winding them down adds
  // neither requests nor CPU time to the figure.
  const std::uint64_t n1 = requests.load();
  const double c1 = cpu_seconds();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Each client sees this only between two requests, so the one in flight completes first.
  stop = true;
  while (finished < sockets) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  work.reset();
  for (auto& t : pool) t.join();
  // At least 1, so that a run without a single answer does not divide by zero. For example, 100000
  // requests in 2 s with 1.5 s of CPU print as 50000 req/s and 15 us per request.
  const double n = static_cast<double>(std::max<std::uint64_t>(n1 - n0, 1));
  std::printf("%-70s %10.0f req/s  %6.2f us CPU/req%s\n", what.c_str(), n / secs, (c1 - c0) * 1e6 / n,
              errors.load() != 0 ? "  (ERRORS)" : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::duration<double> span(argc > 1 ? std::atof(argv[1]) : 2.0);
  // Lives until main returns, so the same responder process answers all the figures below.
  brenvo::test::PeerProcess responder({BRENVO_FINS_RESPONDER}, std::chrono::seconds(15),
                                      brenvo::test::PeerProcess::Ready::reported);
  std::printf("FINS responder on 127.0.0.1 (one process, one thread), %u hardware threads, %.1f s per "
              "figure\n(CPU is this process only: client side)\n\n",
              std::thread::hardware_concurrency(), span.count());
  // This figure and the next differ only in the executor of the calling loop, so the gap between
  // them is the cost of running off a strand.
  measure("our FINS client, 1 socket, 1 io thread, caller on strand", responder.port(), 1, 1, true, span);
  measure("our FINS client, 1 socket, 1 io thread, caller off strand", responder.port(), 1, 1, false, span);
  measure("our FINS client, 10 sockets, 2 io threads", responder.port(), 10, 2, true, span);
  namespace fins = brenvo::driver::fins;
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"), responder.port());
  // Each call builds a new driver for the same target, so the two driver figures share no
  // connection.
  const auto make = [&] { return std::make_unique<fins::FinsDriver>(target, 1, 0, std::chrono::milliseconds(2000)); };
  // The same one-word address 30 times over.
  const std::vector<brenvo::driver::ReadPoint> dm100(30, {*fins::read_address("DM100"), 1});
  brenvo::bench::driver_poll("driver, 30 x DM100 a poll, connected on the poll's strand", make, dm100,
              false, span);
  brenvo::bench::driver_poll("driver, 30 x DM100 a poll, connected on another strand", make, dm100,
              true, span);
  return 0;
}
