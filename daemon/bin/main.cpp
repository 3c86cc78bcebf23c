// Process entry of brenvo-daemon: one multi-threaded runtime that runs the asynchronous main to
// completion, whose result is the exit code, and a thread of the outlets' own.
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/bin/async_main.hpp"
#include "daemon/bin/exit_guard.hpp"
#include "daemon/bootstrap/interrupts.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/config/process_store.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/scheduler/runtime.hpp"

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kUnwindGrace{100};

// SIGINT, SIGTERM and SIGHUP held back until the daemon catches them: one that came earlier would
// end the process by its default action, or, for a process its parent started with them blocked,
// never reach the daemon at all.
void hold_stop_signals(int how) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(how, &stops, nullptr);
}

// The outlets' runtime. An outlet lets its next batches out as the broker acknowledges the ones
// it holds: on the runtime that polls, each acknowledgement would wait behind every poll queued
// there, and on a busy gateway the broker would get a fraction of what the polls read. Never
// destroyed: a handler still pending at the end may hold what the main runtime owned, which is
// gone by then. Kept in a static, so a leak check counts it as reachable.
asio::io_context& north_context() {
  static asio::io_context* const context = new asio::io_context(1);
  return *context;
}

}  // namespace

int main(int argc, char** argv) {
  hold_stop_signals(SIG_BLOCK);
  // A peer that closes its socket must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Before any thread of ours: the crypto library's exit-time cleanup must outlive them.
  brenvo::crypto::init();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const unsigned workers = brenvo::scheduler::io_thread_count();

  int code = 1;
  {
    asio::io_context& north = north_context();
    auto north_work = asio::make_work_guard(north);
    std::thread north_thread;
    const auto stop_north = [&] {
      north_work.reset();
      north.stop();
      if (north_thread.joinable()) north_thread.join();
    };
    asio::io_context runtime(static_cast<int>(workers));
    // Caught before any other thread exists; a signal held back until now is taken as a stop.
    std::shared_ptr<brenvo::bootstrap::Interrupts> interrupts;
    if (auto installed = brenvo::bootstrap::Interrupts::install(runtime.get_executor())) {
      interrupts = std::move(*installed);
    }  // else the bootstrap tries again and reports it
    hold_stop_signals(SIG_UNBLOCK);
    asio::co_spawn(runtime, brenvo::bin::async_main(std::move(args), std::move(interrupts), north.get_executor()),
                   [&](std::exception_ptr error, int result) {
                     code = result;
                     if (error) {
                       code = 1;
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         std::fprintf(stderr, "[brenvo-daemon] %s\n", e.what());
                       } catch (...) {
                       }
                     }
                     // Tasks aborted on the way out (those whose owners were released last, such as
                     // MQTT source sessions) unwind through a few posted handlers; stopping at once
                     // would leave them parked in their waits, never freed.
                     auto grace = std::make_shared<asio::steady_timer>(runtime, kUnwindGrace);
                     grace->async_wait([&runtime, grace](const boost::system::error_code&) { runtime.stop(); });
                   });
    std::vector<std::thread> threads;
    try {
      north_thread = std::thread([&north] {
        pthread_setname_np(pthread_self(), "brenvo-north");
        north.run();
      });
      for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
      runtime.stop();
      for (auto& t : threads) t.join();
      stop_north();
      return 1;
    }
    runtime.run();
    for (auto& t : threads) t.join();
    // The run retired every outlet before it ended: what is left there is dropped with the process.
    stop_north();
    // The control stores live for the process; closed here, they close also on the fast exit below.
    brenvo::config::release_process_stores();
    if (brenvo::async::blocking_calls_pending() > 0 && !brenvo::bin::exit_at_deadline().wait_for_stores(code)) {
      // A blocking call that outlived the run (a name lookup whose server never answers) would
      // post its completion into the runtime as it is destroyed, and the pool would hold the exit
      // until the call returns: leave now, as the pending tasks would have been dropped anyway.
      brenvo::bin::exit_at_deadline().leave(code);
    }
    // Tasks still pending are dropped with the runtime here.
  }
  // The stores closed within the stop's deadline (or it ended the process there).
  brenvo::bin::exit_at_deadline().finish(code);
  brenvo::logging::shutdown();
  return code;
}
