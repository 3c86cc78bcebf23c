// The watch of the stop's deadline over the whole process.
#include "daemon/bin/exit_guard.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon/common/async/blocking.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::bin {

namespace {

// How often a process leaving early looks again at what its stores still write.
constexpr std::chrono::milliseconds kInFlightLook{10};

}  // namespace

struct ExitAtDeadline::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<int(std::optional<int>)> code;
  std::function<std::uint64_t()> in_flight;
  std::optional<int> decided;
  bool done = false;
  // One thread ends the process at the deadline, whichever sees it first: the watch, or the
  // process's own end come late.
  bool ending = false;
  std::thread watch;
};

ExitAtDeadline::State& ExitAtDeadline::state() {
  // Never destroyed: its watch may still run while the process's statics go.
  static State* shared = new State;
  return *shared;
}

namespace {

[[noreturn]] void end_at_deadline(const std::function<int(std::optional<int>)>& code_of, std::optional<int> decided) {
  const int code = code_of(decided);
  BRENVO_LOG_ERROR("daemon::bootstrap")
      .field("exit_code", code)
      .msg("bootstrap: [ERROR] still closing at the stop's deadline (a write to disk not finished); the process "
           "ends now");
  logging::shutdown();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

void ExitAtDeadline::arm(std::chrono::steady_clock::time_point deadline, std::function<int(std::optional<int>)> code,
                         std::function<std::uint64_t()> in_flight) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.deadline || s.done) return;
  s.deadline = deadline;
  s.code = std::move(code);
  s.in_flight = std::move(in_flight);
  s.watch = std::thread([&s] {
    std::unique_lock held(s.mutex);
    const auto until = *s.deadline;
    if (s.changed.wait_until(held, until, [&s] { return s.done || s.ending; })) return;
    s.ending = true;
    const std::optional<int> decided = s.decided;
    held.unlock();
    end_at_deadline(s.code, decided);
  });
}

void ExitAtDeadline::decide(int code) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.decided = code;
}

void ExitAtDeadline::disarm() {
  State& s = state();
  std::thread watch;
  {
    std::lock_guard lock(s.mutex);
    s.done = true;
    watch = std::move(s.watch);
  }
  s.changed.notify_all();
  if (watch.joinable()) watch.join();
}

void ExitAtDeadline::finish(int code) {
  State& s = state();
  std::unique_lock held(s.mutex);
  s.decided = code;
  if (s.deadline && !s.done) {
    if (s.ending) {
      // The watch is ending the process: it does not come back.
      std::thread watch = std::move(s.watch);
      held.unlock();
      if (watch.joinable()) watch.join();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    // Past the deadline the process ends as the watch would have, had it been let run in time:
    // whether the record is written must not depend on which thread the machine ran first.
    if (std::chrono::steady_clock::now() >= *s.deadline) {
      s.ending = true;
      held.unlock();
      s.changed.notify_all();
      end_at_deadline(s.code, code);
    }
  }
  held.unlock();
  disarm();
}

bool ExitAtDeadline::wait_for_stores(int code) {
  State& s = state();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<std::uint64_t()> in_flight;
  {
    std::lock_guard lock(s.mutex);
    // The run's code stands should the deadline come while its stores still write: it counted
    // what the stop lost before this wait.
    s.decided = code;
    if (!s.done) {
      deadline = s.deadline;
      in_flight = s.in_flight;
    }
  }
  // The blocking call that keeps the process from its closing steps may be quite another one (a
  // name lookup whose server never answers): it alone is not waited for. At the deadline the watch
  // ends the process with its record and what was lost.
  const auto writing = [&] {
    if (in_flight && in_flight() > 0) return true;
    return code == 1 && async::blocking_calls_pending() > 0;
  };
  if (deadline) {
    while (writing() && std::chrono::steady_clock::now() < *deadline) std::this_thread::sleep_for(kInFlightLook);
  }
  return async::blocking_calls_pending() == 0;
}

void ExitAtDeadline::leave(int code) {
  finish(code);
  logging::shutdown();
  std::fflush(nullptr);
  std::_Exit(code);
}

ExitAtDeadline& exit_at_deadline() {
  static ExitAtDeadline guard;
  return guard;
}

}  // namespace brenvo::bin
