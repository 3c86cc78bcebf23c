// Requests per second and client CPU per request of our S7 driver against node-snap7's S7Server,
// beside node-snap7's own S7Client on the same server, and of our MC driver against our MC
// responder; one connection, then 10 to 500 connections on 2 io threads.
// Usage: s7_mc_client_bench [seconds per measurement, default 2] [only figures whose label has this]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/driver/mc/driver.hpp"
#include "daemon/driver/s7/driver.hpp"
#include "daemon/southbound/address.hpp"
#include "tests/peers/peer_process.hpp"
#include "bench/support/smoke.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using brenvo::driver::DeviceDriver;
using brenvo::driver::ReadPoint;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time of all threads of this process so far; callers subtract two readings. The
// peer servers are processes of their own and don't count.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The two rates cover the measured span only, while `errors` covers the whole run, connecting and
// warm-up included.
struct Figure {
  double per_second = 0;
  double cpu_us_per_request = 0;
  std::uint64_t errors = 0;
};

// Part of a label to look for, case-sensitive; null lets every figure run. Set at the start of
// main, before the first call of wanted().
const char* only = nullptr;
bool wanted(const std::string& what) { return only == nullptr || what.find(only) != std::string::npos; }

void print(const std::string& what, const Figure& f) {
  std::printf("%-72s %9.0f req/s  %7.2f us CPU/req%s\n", what.c_str(), f.per_second, f.cpu_us_per_request,
              f.errors != 0 ? "  (ERRORS)" : "");
  std::fflush(stdout);
}

// Raises the soft limit only, and no further than the hard one: with a soft limit of 1024 and a
// hard one of 2048, asking for 4096 gives 2048. Each connection needs a descriptor.
void ensure_fd_limit(rlim_t wanted) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= wanted) return;
  rl.rlim_cur = std::min(wanted, rl.rlim_max);
  setrlimit(RLIMIT_NOFILE, &rl);
}

using MakeDriver = std::function<std::unique_ptr<DeviceDriver>()>;

// `connections` drivers, each reading `point` in a loop, on `threads` io threads.
Figure our_driver(const MakeDriver& make, const ReadPoint& point, int connections, int threads,
                  std::chrono::duration<double> span) {
  // The coroutines below hold references to the locals of this function, so it must not return
  // before all of them have finished and the threads are joined.
  asio::io_context ctx(threads);
  auto work = asio::make_work_guard(ctx);
  std::atomic<int> connected{0}, finished{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> requests{0}, errors{0};
  for (int i = 0; i < connections; ++i) {
    // A strand per connection keeps each driver on one thread at a time, while different
    // connections still run in parallel.
    asio::co_spawn(
        asio::make_strand(ctx),
        [&]() -> asio::awaitable<void> {
          std::unique_ptr<DeviceDriver> driver = make();
          auto c = co_await driver->connect();
          // Counted before the result is checked, so that a refused connection also brings the
          // wait below to its end.
          ++connected;
          if (!c) {
            ++errors;
            co_return;
          }
          std::vector<ReadPoint> points{point};
          // The flag is looked at between reads only: a read under way when it is set completes
          // first.
          while (!stop.load(std::memory_order_relaxed)) {
            auto r = co_await driver->read(points);
            // A failed read ends this connection for the rest of the run; the others go on, and
            // the printed line is marked.
            if (!r) {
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
  while (connected < connections) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm-up
  // Requests and CPU are both taken as differences from here, which leaves connecting and warm-up
  // out of the figure. The second readings come before `stop` is set, so winding down stays out as
  // well.
  const std::uint64_t n0 = requests.load();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const std::uint64_t n1 = requests.load();
  const double c1 = cpu_seconds();
  // The time that really passed, since the sleep may last longer than `span`.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  while (finished < connections) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Only the guard still keeps run() from returning once the coroutines are done; without this
  // reset the joins would wait forever.
  work.reset();
  for (auto& t : pool) t.join();
  Figure f;
  f.per_second = static_cast<double>(n1 - n0) / secs;
  // 40,000 requests that used 1 s of CPU give 25 us each. The lower bound of 1 avoids a division
  // by zero when no request succeeded.
  f.cpu_us_per_request = (c1 - c0) * 1e6 / static_cast<double>(std::max<std::uint64_t>(n1 - n0, 1));
  f.errors = errors.load();
  return f;
}

// node-snap7's S7Client in its own process; it prints its own figure line.
void snap7_client(std::uint16_t port, std::chrono::duration<double> span) {
  const std::string command = "node " BRENVO_SOURCE_DIR "/bench/s7_snap7_client_bench.js " +
                              std::to_string(port) + " " + std::to_string(span.count());
  // The child writes to the same stdout, so lines still buffered here would otherwise come out
  // after its own.
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "bench: node-snap7 client failed\n");
}

// An address that doesn't parse ends the whole program, as no figure could be measured with it.
ReadPoint point(std::string_view text) {
  auto a = brenvo::southbound::PointAddressParser::parse(text);
  if (!a) {
    std::fprintf(stderr, "bench: %s\n", a.error().to_string().c_str());
    std::exit(1);
  }
  return ReadPoint{*a, 1};
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::duration<double> span(argc > 1 ? std::atof(argv[1]) : 2.0);
  if (argc > 2) only = argv[2];
  ensure_fd_limit(4096);
  brenvo::test::PeerProcess s7_server({"/usr/bin/node", BRENVO_SOURCE_DIR "/tests/peers/npm/snap7/server.js"});
  brenvo::test::PeerProcess mc_server({"/usr/bin/python3", BRENVO_SOURCE_DIR "/tests/peers/mc_server.py"});
  std::printf("node-snap7 S7Server and our MC responder (Python) on 127.0.0.1, %u hardware threads, "
              "%.1f s per figure\n(CPU is the measuring process only: client side)\n\n",
              std::thread::hardware_concurrency(), span.count());
  const tcp::endpoint s7(asio::ip::make_address("127.0.0.1"), s7_server.port());
  const tcp::endpoint mc(asio::ip::make_address("127.0.0.1"), mc_server.port());
  const MakeDriver make_s7 = [&] {
    return std::make_unique<brenvo::driver::s7::S7Driver>(s7, std::chrono::seconds(3), 1);
  };
  const MakeDriver make_mc = [&] {
    return std::make_unique<brenvo::driver::mc::McDriver>(mc, std::chrono::seconds(3));
  };
  // `measure` runs only if the label is wanted, so a figure filtered out opens no connections.
  const auto figure = [](const std::string& what, auto measure) {
    if (wanted(what)) print(what, measure());
  };
  // Filtered by a fixed name, since the child prints its line itself: "MC" as the filter skips
  // this and the S7 figures.
  if (wanted("node-snap7")) snap7_client(s7_server.port(), span);
  figure("our S7 driver, DB1.DBW0, 1 connection, 1 io thread",
         [&] { return our_driver(make_s7, point("DB1.DBW0"), 1, 1, span); });
  for (const int connections : brenvo::bench::sizes({10, 100, 500}, {10})) {
    figure("our S7 driver, " + std::to_string(connections) + " connections, 2 io threads",
           [&] { return our_driver(make_s7, point("DB1.DBW0"), connections, 2, span); });
  }
  // point() sets the second field to 1, so only its address is taken and the point is built again
  // with 2.
  figure("our MC driver, D100 x 2 words, 1 connection, 1 io thread",
         [&] { return our_driver(make_mc, ReadPoint{point("D100").address, 2}, 1, 1, span); });
  for (const int connections : brenvo::bench::sizes({10, 100, 500}, {10})) {
    figure("our MC driver, " + std::to_string(connections) + " connections, 2 io threads",
           [&] { return our_driver(make_mc, ReadPoint{point("D100").address, 2}, connections, 2, span); });
  }
  return 0;
}
