// Requests per second of our Modbus client against a libmodbus server, beside libmodbus's own
// client in the same run, on one connection and aggregated over many connections on 2 io threads;
// and the driver's poll of 30 registers (one request per point, one at a time or several sent and
// unanswered at once): CPU per request and heap allocations per poll.
// Usage: modbus_client_bench [seconds per measurement, default 2] [only figures whose label has this]
#include <sys/resource.h>


#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <modbus.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/support/allocation_count.hpp"
#include "bench/support/cpu_time.hpp"
#include "daemon/driver/modbus/client.hpp"
#include "daemon/driver/modbus/driver.hpp"
#include "tests/peers/peer_process.hpp"
#include "bench/support/smoke.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using brenvo::driver::modbus::Client;
using brenvo::driver::modbus::Framing;
using Clock = std::chrono::steady_clock;
using brenvo::bench::cpu_seconds;
using brenvo::bench::user_cpu_seconds;

namespace {

struct Figure {
  double per_second = 0;
  double cpu_us_per_request = 0;
  std::uint64_t errors = 0;
  double allocations_per_poll = -1;  // driver polls only
  double user_us_per_request = -1;   // driver polls only
};

const char* only = nullptr;

bool wanted(const std::string& what) { return only == nullptr || what.find(only) != std::string::npos; }

void print(const std::string& what, const Figure& f) {
  std::printf("%-80s %10.0f req/s  %6.2f us CPU/req", what.c_str(), f.per_second,
              f.cpu_us_per_request);
  if (f.user_us_per_request >= 0) std::printf(" (%5.2f user)", f.user_us_per_request);
  if (f.allocations_per_poll >= 0) std::printf("  %6.2f allocs/poll", f.allocations_per_poll);
  std::printf("%s\n", f.errors != 0 ? "  (ERRORS)" : "");
  std::fflush(stdout);
}

// 500 connections need 500 descriptors plus the process's own.
void ensure_fd_limit(rlim_t wanted) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= wanted) return;
  rl.rlim_cur = std::min(wanted, rl.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < wanted) {
    std::fprintf(stderr, "bench: RLIMIT_NOFILE %lu is below %lu\n",
                 static_cast<unsigned long>(rl.rlim_cur), static_cast<unsigned long>(wanted));
  }
}

Figure libmodbus_client(std::uint16_t port, std::chrono::duration<double> span) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "bench: libmodbus connect: %s\n", modbus_strerror(errno));
    std::exit(1);
  }
  std::uint16_t reg = 0;
  Figure f;
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  std::uint64_t n = 0;
  while (Clock::now() - t0 < span) {
    for (int i = 0; i < 100; ++i, ++n) {
      if (modbus_read_registers(ctx, 0, 1, &reg) != 1 || reg != 0x1234) ++f.errors;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  f.per_second = static_cast<double>(n) / secs;
  f.cpu_us_per_request = (cpu_seconds() - c0) * 1e6 / static_cast<double>(n);
  modbus_close(ctx);
  modbus_free(ctx);
  return f;
}

// `connections` clients, each reading holding register 0 in a loop, on `threads` io threads.
// on_strand: each loop runs on its client's strand (no executor hop per request); otherwise on
// the io_context's executor (the client hops to its strand and back).
Figure our_client(std::uint16_t port, int connections, int threads, bool on_strand,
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
          auto client = co_await Client::connect(ex, endpoint, {.framing = Framing::tcp});
          ++connected;
          if (!client) {
            ++errors;
            co_return;
          }
          while (!stop.load(std::memory_order_relaxed)) {
            auto r = co_await client->read_holding_registers(0, 1);
            if (!r || r->front() != 0x1234) {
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

  Figure f;
  f.per_second = static_cast<double>(n1 - n0) / secs;
  f.cpu_us_per_request = (c1 - c0) * 1e6 / static_cast<double>(std::max<std::uint64_t>(n1 - n0, 1));
  f.errors = errors.load();
  return f;
}

// The driver polls 30 holding registers, one request per point, on one io thread, as a device's
// poll does: measured from the first poll after a warm-up. Allocations are counted inside the
// driver's read only (the caller's copy of the point list is outside the count).
// fresh_strand: each poll runs as a task of its own on a new strand, not on the strand the driver
// connected from (the client then hops to its own strand per request).
// keep_buffers: read_into() with the point list and the results kept from poll to poll, as the
// device's connection keeps them; otherwise read() with a new list and new results per poll.
// max_outstanding: the device setting of that name (reads sent and unanswered at once).
Figure driver_poll(std::uint16_t port, bool fresh_strand, bool keep_buffers,
                   std::chrono::duration<double> span, std::size_t max_outstanding = 1) {
  namespace mb = brenvo::driver::modbus;
  constexpr int kPoints = 30;
  asio::io_context ctx(1);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  mb::ModbusDriver driver(endpoint, Framing::tcp, 255, std::chrono::milliseconds(3000), {},
                          max_outstanding);
  std::vector<brenvo::driver::ReadPoint> points;
  for (std::uint32_t i = 0; i < kPoints; ++i) {
    brenvo::driver::ReadPoint point;
    point.address.area = U'4';
    point.address.start = i + 1;
    points.push_back(point);
  }
  std::uint64_t polls = 0, errors = 0, allocations = 0;
  std::vector<brenvo::driver::ReadResult> kept;
  const auto check = [&](bool ok) {
    if (ok) {
      ++polls;
    } else {
      ++errors;
    }
    return ok;
  };
  // A new list and new results per poll, in a coroutine of its own per poll.
  const auto poll = [&]() -> asio::awaitable<bool> {
    std::vector<brenvo::driver::ReadPoint> batch = points;
    const std::uint64_t a0 = g_allocations.load(std::memory_order_relaxed);
    auto read = co_await driver.read(std::move(batch));
    allocations += g_allocations.load(std::memory_order_relaxed) - a0;
    co_return check(read && read->size() == kPoints &&
                    (*read)[1].data == std::vector<std::uint8_t>{0, 1});
  };
  const auto run_for = [&](std::chrono::duration<double> d) -> asio::awaitable<void> {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      bool ok = false;
      if (keep_buffers) {
        // Straight from the loop, as a device's poll task calls its driver.
        const std::uint64_t a0 = g_allocations.load(std::memory_order_relaxed);
        auto read = co_await driver.read_into(points, kept);
        allocations += g_allocations.load(std::memory_order_relaxed) - a0;
        ok = check(read && kept.size() == kPoints &&
                   kept[1].data == std::vector<std::uint8_t>{0, 1});
      } else if (fresh_strand) {
        ok = co_await asio::co_spawn(asio::make_strand(ctx), poll(), asio::use_awaitable);
      } else {
        ok = co_await poll();
      }
      if (!ok) co_return;
    }
  };
  Figure f;
  double c0 = 0, secs = 0, c1 = 0, u0 = 0, u1 = 0;
  asio::co_spawn(
      asio::make_strand(ctx),
      [&]() -> asio::awaitable<void> {
        auto connected = co_await driver.connect();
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
        // The connection's deadline timer would otherwise keep the context running for a time-out.
        (void)co_await driver.disconnect();
      },
      asio::detached);
  ctx.run();
  const double requests = static_cast<double>(std::max<std::uint64_t>(polls, 1) * kPoints);
  f.per_second = requests / std::max(secs, 1e-9);
  f.cpu_us_per_request = (c1 - c0) * 1e6 / requests;
  f.user_us_per_request = (u1 - u0) * 1e6 / requests;
  f.allocations_per_poll =
      static_cast<double>(allocations) / static_cast<double>(std::max<std::uint64_t>(polls, 1));
  f.errors = errors;
  return f;
}

// `devices` drivers, each polling 30 holding registers in a loop on a strand of its own, on
// `threads` io threads: the io threads are busy, so a device's answers wait for them and are taken
// together, as in a daemon serving many devices.
Figure driver_polls(std::uint16_t port, int devices, int threads, std::size_t max_outstanding,
                    std::chrono::duration<double> span) {
  namespace mb = brenvo::driver::modbus;
  constexpr int kPoints = 30;
  asio::io_context ctx(threads);
  auto work = asio::make_work_guard(ctx);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  std::vector<brenvo::driver::ReadPoint> points;
  for (std::uint32_t i = 0; i < kPoints; ++i) {
    brenvo::driver::ReadPoint point;
    point.address.area = U'4';
    point.address.start = i + 1;
    points.push_back(point);
  }
  std::atomic<int> connected{0}, finished{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> polls{0}, errors{0};
  std::vector<std::unique_ptr<mb::ModbusDriver>> drivers;
  for (int d = 0; d < devices; ++d) {
    drivers.push_back(std::make_unique<mb::ModbusDriver>(
        endpoint, Framing::tcp, 255, std::chrono::milliseconds(3000),
        brenvo::southbound::ReconnectBackoff{}, max_outstanding));
    mb::ModbusDriver& driver = *drivers.back();
    asio::co_spawn(
        asio::make_strand(ctx),
        [&]() -> asio::awaitable<void> {
          auto ok = co_await driver.connect();
          ++connected;
          if (!ok) {
            ++errors;
            co_return;
          }
          std::vector<brenvo::driver::ReadResult> results;
          while (!stop.load(std::memory_order_relaxed)) {
            auto read = co_await driver.read_into(points, results);
            if (!read || results[1].data.size() != 2) {
              ++errors;
              co_return;
            }
            polls.fetch_add(1, std::memory_order_relaxed);
          }
          (void)co_await driver.disconnect();
        },
        [&](std::exception_ptr) { ++finished; });
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { ctx.run(); });
  while (connected < devices) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  const std::uint64_t n0 = polls.load();
  const double c0 = cpu_seconds();
  const double u0 = user_cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const std::uint64_t n1 = polls.load();
  const double c1 = cpu_seconds();
  const double u1 = user_cpu_seconds();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  while (finished < devices) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  work.reset();
  for (auto& t : pool) t.join();

  Figure f;
  const double requests = static_cast<double>(std::max<std::uint64_t>(n1 - n0, 1) * kPoints);
  f.per_second = requests / secs;
  f.cpu_us_per_request = (c1 - c0) * 1e6 / requests;
  f.user_us_per_request = (u1 - u0) * 1e6 / requests;
  f.errors = errors.load();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::duration<double> span(argc > 1 ? std::atof(argv[1]) : 2.0);
  if (argc > 2) only = argv[2];
  ensure_fd_limit(4096);
  // One server process for the side-by-side figures; one with 4 worker processes for the many
  // connections, so that the server's single core is not what the aggregate measures.
  brenvo::test::PeerProcess server({BRENVO_LIBMODBUS_SERVER, "0", "1"});
  brenvo::test::PeerProcess wide_server({BRENVO_LIBMODBUS_SERVER, "0", "4"});
  const std::uint16_t port = server.port();
  std::printf("libmodbus server on 127.0.0.1, %u hardware threads, %.1f s per figure\n",
              std::thread::hardware_concurrency(), span.count());
  std::printf("(CPU is this process only: client side)\n\n");

  const auto figure = [](const std::string& what, auto measure) {
    if (wanted(what)) print(what, measure());
  };
  figure("libmodbus client, 1 connection (modbus_read_registers)",
         [&] { return libmodbus_client(port, span); });
  figure("driver poll read_into, 30 registers (30 requests), poll on the driver's strand",
         [&] { return driver_poll(port, false, true, span); });
  for (const std::size_t window : {2, 4, 8, 16}) {
    figure("driver poll read_into, 30 registers (30 requests), max_outstanding " +
               std::to_string(window),
           [&] { return driver_poll(port, false, true, span, window); });
  }
  figure("driver poll read(), 30 registers (30 requests), poll on the driver's strand",
         [&] { return driver_poll(port, false, false, span); });
  figure("driver poll read(), 30 registers (30 requests), each poll on a new strand",
         [&] { return driver_poll(port, true, false, span); });
  figure("our client, 1 connection, 1 io thread, caller on strand",
         [&] { return our_client(port, 1, 1, true, span); });
  figure("our client, 1 connection, 1 io thread, caller off strand",
         [&] { return our_client(port, 1, 1, false, span); });
  figure("libmodbus client, 1 connection (again)", [&] { return libmodbus_client(port, span); });
  for (const int connections : brenvo::bench::sizes({1, 10, 100, 500}, {1, 10})) {
    figure("our client, " + std::to_string(connections) + " connections, 2 io threads",
           [&] { return our_client(port, connections, 2, true, span); });
  }
  for (const int connections : brenvo::bench::sizes({1, 10, 100, 500}, {1, 10})) {
    figure("our client, " + std::to_string(connections) +
               " connections, 2 io threads, 4 server workers",
           [&] { return our_client(wide_server.port(), connections, 2, true, span); });
  }
  for (const int devices : brenvo::bench::sizes({10, 100}, {10})) {
    for (const std::size_t window : {1, 8, 16}) {
      figure("driver polls, " + std::to_string(devices) +
                 " devices x 30 registers, 2 io threads, 4 server workers, max_outstanding " +
                 std::to_string(window),
             [&] { return driver_polls(wide_server.port(), devices, 2, window, span); });
    }
  }
  figure("our client, 500 connections, 2 io threads, 4 server workers, caller off strand",
         [&] { return our_client(wide_server.port(), 500, 2, false, span); });
  return 0;
}
