// Reads per second and client CPU per read of our OPC UA client against node-opcua's server, beside
// node-opcua's own client against the same server in the same run (one session, sequential reads),
// then client CPU per read over 10 to 500 concurrent sessions on one io thread.
// Usage: opcua_client_bench [seconds per measurement, default 3]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/common/async/task.hpp"
#include "daemon/driver/opcua/client.hpp"
#include "tests/peers/peer_process.hpp"
#include "bench/support/smoke.hpp"

namespace asio = boost::asio;
using namespace brenvo::driver::opcua;
using Clock = std::chrono::steady_clock;

namespace {

// Adds user and system time of all threads of this process; the OPC UA server runs as a process of
// its own and stays out of it. A difference of two calls is the CPU spent between them.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Raises only the soft limit, no further than the hard one, and leaves a higher limit alone. It
// has to run before the server is started, because a child process inherits its limits.
void ensure_fd_limit(rlim_t wanted) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= wanted) return;
  rl.rlim_cur = std::min(wanted, rl.rlim_max);
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Shared by reference among the readers of one `ours` call. The plain counters need no lock
// because a single thread runs the io_context.
struct Load {
  std::uint16_t port = 0;
  Clock::time_point end;
  std::uint64_t reads = 0;
  std::uint64_t errors = 0;
  int connected = 0;
};

// Takes the session by value, so the coroutine's frame keeps it alive for as long as its loop
// runs.
asio::awaitable<void> run_loop(std::shared_ptr<Session> s) { co_await s->run(); }

// One session: connect, activate, then sequential reads of one Int16 node until the end time.
asio::awaitable<void> reader(Load& load, std::vector<brenvo::async::TaskHandle>& loops, Clock::time_point start) {
  EndpointChoice endpoint;
  endpoint.url = "opc.tcp://127.0.0.1:" + std::to_string(load.port);
  endpoint.policy = "None";
  // Named arguments: g++ 12 destroys braced temporaries passed to a coroutine too early.
  const ClientConfig config;
  const Identity anonymous;
  auto session = co_await Session::connect(config, endpoint, anonymous);
  if (!session) {
    std::fprintf(stderr, "bench connect: %s\n", session.error().text().c_str());
    ++load.errors;
    co_return;
  }
  std::shared_ptr<Session> s = *session;
  // The loop runs beside this reader on the same executor; `ours` aborts it through the handle
  // once the measurement is over.
  loops.push_back(brenvo::async::spawn(co_await asio::this_coro::executor, run_loop(s),
                                       brenvo::async::OnDrop::abort));
  const bool up = co_await s->wait_connected();
  if (!up) {
    ++load.errors;
    co_return;
  }
  ++load.connected;
  // A session that is up only after `start` finds the timer expired and reads at once, for a
  // shorter time.
  asio::steady_timer gate(co_await asio::this_coro::executor, start);
  co_await gate.async_wait(asio::use_awaitable);
  ReadItem item;
  item.node.ns = 1;
  item.node.numeric = 1004;
  std::vector<ReadItem> items{item};
  while (Clock::now() < load.end) {
    auto values = co_await s->read(items);
    if (values) {
      ++load.reads;
    } else if (Clock::now() < load.end) {  // reads cut by the end of the run are no errors
      // Every error counts, but only the first is printed; a failed connect counted earlier
      // silences this message too.
      if (load.errors++ == 0) std::fprintf(stderr, "bench read: %s\n", values.error().text().c_str());
    }
  }
  (void)co_await s->close();
}

// The session defaults of 1 suit `node_client`, which leaves them unset; `ours` overwrites both.
struct Figure {
  double per_second = 0;
  double cpu_us = 0;
  std::uint64_t errors = 0;
  int sessions_up = 1;
  int sessions = 1;
};

// Runs the io_context on the calling thread, in slices of at most 10 ms so that the clock is
// checked even when nothing is ready. The head start for connecting grows with the sessions: 2.2 s
// for 10, 12 s for 500.
Figure ours(std::uint16_t port, int sessions, double seconds) {
  asio::io_context ctx(1);
  Load load;
  load.port = port;
  std::vector<brenvo::async::TaskHandle> loops;
  // Sessions come up first (not measured); the reads start together at `start`.
  const auto start = Clock::now() + std::chrono::seconds(2) + std::chrono::milliseconds(20 * sessions);
  load.end = start + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  for (int i = 0; i < sessions; ++i) asio::co_spawn(ctx, reader(load, loops, start), asio::detached);
  while (Clock::now() < start) ctx.run_one_for(std::chrono::milliseconds(10));
  // Taken after the head start, so that connecting costs nothing in the figure.
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  while (Clock::now() < load.end) ctx.run_one_for(std::chrono::milliseconds(10));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  // Copied before the drain below, in which reads still under way may complete and raise the
  // counter.
  const std::uint64_t reads = load.reads;
  for (auto& l : loops) l.abort();
  // Lets the readers leave their loops and close their sessions; returns before the 5 s are over
  // if no work is left.
  ctx.run_for(std::chrono::seconds(5));
  Figure f;
  f.per_second = static_cast<double>(reads) / wall;
  f.cpu_us = reads ? cpu * 1e6 / static_cast<double>(reads) : 0;
  f.errors = load.errors;
  f.sessions_up = load.connected;
  f.sessions = sessions;
  return f;
}

// The client measures itself and prints one line: READS 30000 WALL_MS 3000 CPU_US 1500000 gives
// 10000 reads/s and 50 us per read.
Figure node_client(std::uint16_t port, double seconds) {
  const std::string cmd = std::string("/usr/bin/node ") + BRENVO_BENCH_DIR + "/opcua_node_client.js " +
                          std::to_string(port) + " " + std::to_string(seconds) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  Figure f;
  if (p == nullptr) return f;
  unsigned long long reads = 0;
  double wall_ms = 0;
  unsigned long long cpu_us = 0;
  if (std::fscanf(p, "READS %llu WALL_MS %lf CPU_US %llu", &reads, &wall_ms, &cpu_us) != 3) f.errors = 1;
  // Waits for the client to exit, so it no longer competes for CPU with the next measurement.
  pclose(p);
  if (reads != 0 && wall_ms > 0) {
    f.per_second = static_cast<double>(reads) / (wall_ms / 1000);
    f.cpu_us = static_cast<double>(cpu_us) / static_cast<double>(reads);
  }
  return f;
}

void print(const std::string& what, const Figure& f) {
  std::printf("%-52s %9.0f reads/s  %7.2f us client CPU/read  %d/%d sessions up, %llu errors\n",
              what.c_str(), f.per_second, f.cpu_us, f.sessions_up, f.sessions,
              static_cast<unsigned long long>(f.errors));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  ensure_fd_limit(2048);
  brenvo::test::PeerProcess server({"/usr/bin/node", std::string(BRENVO_PEERS_DIR) + "/opcua_server.js",
                                    "--max-sessions", "600"},
                                   std::chrono::seconds(60));
  const Figure mine = ours(server.port(), 1, seconds);
  const Figure theirs = node_client(server.port(), seconds);
  print("ours, 1 session, sequential reads", mine);
  print("node-opcua client, 1 session, sequential reads", theirs);
  // Either figure is 0 when nothing was read, which would make the ratios meaningless. With 50 us
  // for theirs and 20 us for ours the first ratio is 2.5: above 1, ours is cheaper.
  if (mine.cpu_us > 0 && theirs.cpu_us > 0) {
    std::printf("client CPU per read: node-opcua / ours = %.1f; reads/s ours / node-opcua = %.2f\n",
                theirs.cpu_us / mine.cpu_us, mine.per_second / theirs.per_second);
  }
  // Each size gets a fresh io_context against the same server; 500 sessions stay below its limit
  // of 600.
  for (const int sessions : brenvo::bench::sizes({10, 100, 500}, {10})) {
    print("ours, " + std::to_string(sessions) + " sessions, one io thread", ours(server.port(), sessions, seconds));
  }
  return 0;
}
