// Requests per second and client CPU per request of our ADS client against a fast responder
// process (one thread per connection): one connection, then 10 to 500 on 2 io threads; then a
// device's poll of 30 memory ranges through the driver, connected on the poll's strand or on another.
// Usage: ads_client_bench [seconds per measurement, default 2]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/driver/ads/address.hpp"
#include "daemon/driver/ads/client.hpp"
#include "daemon/driver/ads/driver.hpp"
#include "tests/peers/peer_process.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using brenvo::driver::ads::Client;
using Clock = std::chrono::steady_clock;

// Every heap allocation of the process is counted, so that a driver poll's own allocations can be
// told: operator new, and aligned_alloc, which Asio's recycling allocator (coroutine frames,
// operations) calls when its per-thread cache has no block that fits.
std::atomic<std::uint64_t> g_allocations{0};

extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// User-mode CPU only: what the client's own code costs, without the system calls and the
// loopback stack that dominate a request on the same host.
double user_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
  std::atomic<int> connected{0}, finished{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> requests{0}, errors{0};
  for (int i = 0; i < connections; ++i) {
    const asio::any_io_executor ex =
        on_strand ? asio::any_io_executor(asio::make_strand(ctx)) : ctx.get_executor();
    asio::co_spawn(
        ex,
        [&, ex]() -> asio::awaitable<void> {
          const brenvo::driver::ads::ClientOptions options{.target = {{127, 0, 0, 1, 1, 1}, 851}};
          auto client = co_await Client::connect(ex, endpoint, options);
          ++connected;
          if (!client) {
            ++errors;
            co_return;
          }
          while (!stop.load(std::memory_order_relaxed)) {
            auto r = co_await client->read(0x4020, 0, 4, "read data");
            if (!r || r->size() != 4) {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t n0 = requests.load();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const std::uint64_t n1 = requests.load();
  const double c1 = cpu_seconds();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  while (finished < connections) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  work.reset();
  for (auto& t : pool) t.join();
  const double n = static_cast<double>(std::max<std::uint64_t>(n1 - n0, 1));
  std::printf("%-70s %10.0f req/s  %6.2f us CPU/req%s\n", what.c_str(), n / secs, (c1 - c0) * 1e6 / n,
              errors.load() != 0 ? "  (ERRORS)" : "");
  std::fflush(stdout);
}

// A device's poll through the driver: `points` (one request each) per read_into, on one io thread,
// from the device task's strand. The driver connected on that strand, or (moved) on another one, a
// strand over an any_io_executor, as a connect made outside the device's task leaves it: the poll
// then moves to the client's strand.
void driver_poll(const std::string& what, const std::function<std::unique_ptr<brenvo::driver::DeviceDriver>()>& make,
                 const std::vector<brenvo::driver::ReadPoint>& points, bool moved,
                 std::chrono::duration<double> span) {
  asio::io_context ctx(1);
  const auto task = asio::make_strand(ctx);
  const asio::any_io_executor connect_on =
      moved ? asio::any_io_executor(asio::make_strand(asio::any_io_executor(ctx.get_executor())))
            : asio::any_io_executor(task);
  const std::unique_ptr<brenvo::driver::DeviceDriver> driver = make();
  std::vector<brenvo::driver::ReadResult> results;
  std::uint64_t polls = 0, errors = 0, allocations = 0;
  double c0 = 0, c1 = 0, u0 = 0, u1 = 0, secs = 0;
  const auto run_for = [&](std::chrono::duration<double> d) -> asio::awaitable<void> {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      const std::uint64_t a0 = g_allocations.load(std::memory_order_relaxed);
      auto read = co_await driver->read_into(points, results);
      allocations += g_allocations.load(std::memory_order_relaxed) - a0;
      if (!read || results.size() != points.size()) {
        ++errors;
        co_return;
      }
      ++polls;
    }
  };
  asio::co_spawn(
      task,
      [&]() -> asio::awaitable<void> {
        auto connected = co_await asio::co_spawn(connect_on, driver->connect(), asio::use_awaitable);
        if (!connected) {
          ++errors;
          co_return;
        }
        co_await run_for(std::chrono::milliseconds(300));  // warm-up
        polls = 0;
        allocations = 0;
        c0 = cpu_seconds();
        u0 = user_cpu_seconds();
        const auto t0 = Clock::now();
        co_await run_for(span);
        c1 = cpu_seconds();
        u1 = user_cpu_seconds();
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        (void)co_await driver->disconnect();
      },
      asio::detached);
  ctx.run();
  const double n = static_cast<double>(std::max<std::uint64_t>(polls, 1) * points.size());
  std::printf("%-70s %10.0f req/s  %6.2f us CPU/req  %5.2f us user/req  %6.1f alloc/poll%s\n", what.c_str(),
              n / std::max(secs, 1e-9), (c1 - c0) * 1e6 / n, (u1 - u0) * 1e6 / n,
              static_cast<double>(allocations) / static_cast<double>(std::max<std::uint64_t>(polls, 1)),
              errors != 0 ? "  (ERRORS)" : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::duration<double> span(argc > 1 ? std::atof(argv[1]) : 2.0);
  ensure_fd_limit(4096);
  brenvo::test::PeerProcess responder({BRENVO_ADS_RESPONDER});
  std::printf("ADS responder on 127.0.0.1 (one process, a thread per connection), %u hardware threads, "
              "%.1f s per figure\n(CPU is this process only: client side)\n\n",
              std::thread::hardware_concurrency(), span.count());
  measure("our ADS client, 1 connection, 1 io thread, caller on strand", responder.port(), 1, 1, true, span);
  measure("our ADS client, 1 connection, 1 io thread, caller off strand", responder.port(), 1, 1, false, span);
  for (const int connections : {10, 100, 500}) {
    measure("our ADS client, " + std::to_string(connections) + " connections, 2 io threads", responder.port(),
            connections, 2, true, span);
  }
  namespace ads = brenvo::driver::ads;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), responder.port());
  const auto make = [&] {
    return std::make_unique<ads::AdsDriver>(endpoint, ads::AmsAddress{{127, 0, 0, 1, 1, 1}, 851});
  };
  const std::vector<brenvo::driver::ReadPoint> ranges(30, {*ads::read_address("0x4020:0:4"), 1});
  driver_poll("driver, 30 x 0x4020:0:4 a poll, connected on the poll's strand", make,
              ranges, false, span);
  driver_poll("driver, 30 x 0x4020:0:4 a poll, connected on another strand", make,
              ranges, true, span);
  return 0;
}
