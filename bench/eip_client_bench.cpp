// Requests per second and client CPU per request of the EtherNet/IP client (one Read Tag of a DINT
// per request, unconnected) on one connection and aggregated over 10 to 500 connections on 2 io
// threads, against a minimal responder that this binary runs as a child process (--serve); then a
// device's poll of 30 tags through the driver, connected on the poll's strand or on another one.
// Usage: eip_client_bench [seconds per measurement, default 2] [only figures whose label has this]
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/support/driver_poll.hpp"
#include "daemon/driver/eip/client.hpp"
#include "daemon/driver/eip/driver.hpp"
#include "tests/peers/peer_process.hpp"
#include "bench/support/smoke.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using brenvo::driver::eip::Client;
using brenvo::driver::eip::parse_tag_path;
using Clock = std::chrono::steady_clock;
using brenvo::bench::cpu_seconds;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- the responder (child process) ------------------------------------------------------------

// Answers RegisterSession with a session and every SendRRData with a Read Tag reply of DINT 42,
// echoing the sender context; nothing else is looked at.
asio::awaitable<void> serve(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  std::array<std::uint8_t, 24> header{};
  std::vector<std::uint8_t> body(1024);
  // Header (24) + CPF (16) + Read Tag reply: CC 00 00 00, type C4 00, value 2A 00 00 00.
  std::array<std::uint8_t, 50> reply{0x6F, 0x00, 26, 0x00};
  const std::array<std::uint8_t, 26> cpf_and_reply{0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0,
                                                    10, 0, 0xCC, 0, 0, 0, 0xC4, 0, 42, 0, 0, 0};
  std::memcpy(reply.data() + 24, cpf_and_reply.data(), cpf_and_reply.size());
  for (;;) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), use_tuple);
    if (ec) co_return;
    const std::size_t length = header[2] | header[3] << 8;
    if (length > body.size()) co_return;
    std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(body.data(), length), use_tuple);
    if (ec) co_return;
    if (header[0] == 0x65) {
      header[4] = 0x01;  // session handle 1
      std::array<std::uint8_t, 28> registered{};
      std::memcpy(registered.data(), header.data(), 24);
      std::memcpy(registered.data() + 24, body.data(), 4);
      std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(registered), use_tuple);
    } else if (header[0] == 0x6F) {
      std::memcpy(reply.data() + 4, header.data() + 4, 4);     // session
      std::memcpy(reply.data() + 12, header.data() + 12, 8);   // sender context
      std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
    } else {
      co_return;
    }
    if (ec) co_return;
  }
}

int run_responder(int threads) {
  asio::io_context ctx(threads);
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(1024);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ctx), use_tuple);
          if (ec) co_return;
          auto ex = socket.get_executor();
          asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  std::printf("LISTENING %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  return 0;
}

// ---- the client side --------------------------------------------------------------------------

struct Figure {
  double per_second = 0;
  double cpu_us_per_request = 0;
  std::uint64_t errors = 0;
};

const char* only = nullptr;

bool wanted(const std::string& what) { return only == nullptr || what.find(only) != std::string::npos; }

void print(const std::string& what, const Figure& f) {
  std::printf("%-72s %10.0f req/s  %6.2f us CPU/req%s\n", what.c_str(), f.per_second,
              f.cpu_us_per_request, f.errors != 0 ? "  (ERRORS)" : "");
  std::fflush(stdout);
}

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

// `connections` clients, each reading the DINT tag Total in a loop, on `threads` io threads.
// on_strand: each loop runs on its client's strand (no executor hop per request).
Figure our_client(std::uint16_t port, int connections, int threads, bool on_strand,
                  std::chrono::duration<double> span) {
  asio::io_context ctx(threads);
  auto work = asio::make_work_guard(ctx);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  const std::vector<std::uint8_t> path = *parse_tag_path("Program:Main.Total");
  std::atomic<int> connected{0}, finished{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> requests{0}, errors{0};

  for (int i = 0; i < connections; ++i) {
    const asio::any_io_executor ex =
        on_strand ? asio::any_io_executor(asio::make_strand(ctx)) : ctx.get_executor();
    asio::co_spawn(
        ex,
        [&, ex]() -> asio::awaitable<void> {
          Client client(ex, endpoint);
          // The first request opens the connection and the session.
          auto first = co_await client.read_tag(path, "Program:Main.Total");
          ++connected;
          if (!first) {
            ++errors;
            co_return;
          }
          while (!stop.load(std::memory_order_relaxed)) {
            auto r = co_await client.read_tag(path, "Program:Main.Total");
            if (!r || r->data.size() != 4 || r->data[0] != 42) {
              ++errors;
              co_return;
            }
            requests.fetch_add(1, std::memory_order_relaxed);
          }
          (void)co_await client.close();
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
  if (argc > 2 && std::strcmp(argv[1], "--serve") == 0) return run_responder(std::atoi(argv[2]));
  const std::chrono::duration<double> span(argc > 1 ? std::atof(argv[1]) : 2.0);
  if (argc > 2) only = argv[2];
  ensure_fd_limit(4096);
  // One responder thread for the single connection; four for many, so that the responder's core
  // is not what the aggregate measures.
  brenvo::test::PeerProcess server({"/proc/self/exe", "--serve", "1"});
  brenvo::test::PeerProcess wide_server({"/proc/self/exe", "--serve", "4"});
  std::printf("EtherNet/IP responder on 127.0.0.1, %u hardware threads, %.1f s per figure\n",
              std::thread::hardware_concurrency(), span.count());
  std::printf("(CPU is this process only: client side; one Read Tag of a DINT per request)\n\n");

  const auto figure = [](const std::string& what, auto measure) {
    if (wanted(what)) print(what, measure());
  };
  figure("1 connection, 1 io thread, caller on strand",
         [&] { return our_client(server.port(), 1, 1, true, span); });
  figure("1 connection, 1 io thread, caller off strand",
         [&] { return our_client(server.port(), 1, 1, false, span); });
  for (const int connections : brenvo::bench::sizes({10, 50, 100, 250, 500}, {10})) {
    figure(std::to_string(connections) + " connections, 2 io threads, 4 responder threads",
           [&] { return our_client(wide_server.port(), connections, 2, true, span); });
  }
  namespace eip = brenvo::driver::eip;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.port());
  const auto make = [&] { return std::make_unique<eip::EipDriver>(endpoint, std::chrono::milliseconds(3000)); };
  const std::vector<brenvo::driver::ReadPoint> totals(30, {*eip::check_tag("Program:Main.Total"), 1});
  for (const bool moved : {false, true}) {
    const std::string what = std::string("driver, 30 tags a poll, connected on ") +
                             (moved ? "another strand" : "the poll's strand");
    if (wanted(what)) brenvo::bench::driver_poll(what, make, totals, moved, span);
  }
  return 0;
}
