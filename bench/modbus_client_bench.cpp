// Requests per second of our Modbus client against a libmodbus server, beside libmodbus's own
// client in the same run, on one connection and aggregated over many connections on 2 io threads.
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
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/driver/modbus/client.hpp"
#include "tests/peers/peer_process.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using brenvo::driver::modbus::Client;
using brenvo::driver::modbus::Framing;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figure {
  double per_second = 0;
  double cpu_us_per_request = 0;
  std::uint64_t errors = 0;
};

const char* only = nullptr;

bool wanted(const std::string& what) { return only == nullptr || what.find(only) != std::string::npos; }

void print(const std::string& what, const Figure& f) {
  std::printf("%-80s %10.0f req/s  %6.2f us CPU/req%s\n", what.c_str(), f.per_second,
              f.cpu_us_per_request,
              f.errors != 0 ? "  (ERRORS)" : "");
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
  figure("our client, 1 connection, 1 io thread, caller on strand",
         [&] { return our_client(port, 1, 1, true, span); });
  figure("our client, 1 connection, 1 io thread, caller off strand",
         [&] { return our_client(port, 1, 1, false, span); });
  figure("libmodbus client, 1 connection (again)", [&] { return libmodbus_client(port, span); });
  for (const int connections : {1, 10, 100, 500}) {
    figure("our client, " + std::to_string(connections) + " connections, 2 io threads",
           [&] { return our_client(port, connections, 2, true, span); });
  }
  for (const int connections : {1, 10, 100, 500}) {
    figure("our client, " + std::to_string(connections) +
               " connections, 2 io threads, 4 server workers",
           [&] { return our_client(wide_server.port(), connections, 2, true, span); });
  }
  figure("our client, 500 connections, 2 io threads, 4 server workers, caller off strand",
         [&] { return our_client(wide_server.port(), 500, 2, false, span); });
  return 0;
}
