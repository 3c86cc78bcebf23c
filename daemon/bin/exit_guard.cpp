// The watch of the stop's deadline over the whole process.
#include "daemon/bin/exit_guard.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon/logging/logging.hpp"

namespace brenvo::bin {

struct ExitAtDeadline::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<int()> code;
  std::optional<int> decided;
  bool done = false;
  std::thread watch;
};

ExitAtDeadline::State& ExitAtDeadline::state() {
  // Never destroyed: its watch may still run while the process's statics go.
  static State* shared = new State;
  return *shared;
}

void ExitAtDeadline::arm(std::chrono::steady_clock::time_point deadline, std::function<int()> code) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.deadline || s.done) return;
  s.deadline = deadline;
  s.code = std::move(code);
  s.watch = std::thread([&s] {
    std::unique_lock held(s.mutex);
    const auto until = *s.deadline;
    if (s.changed.wait_until(held, until, [&s] { return s.done; })) return;
    const std::optional<int> decided = s.decided;
    held.unlock();
    const int code = decided ? *decided : s.code();
    BRENVO_LOG_ERROR("daemon::bootstrap")
        .field("exit_code", code)
        .msg("bootstrap: [ERROR] still closing at the stop's deadline (a write to disk not finished); the process "
             "ends now");
    logging::shutdown();
    std::fflush(nullptr);
    std::_Exit(code);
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

ExitAtDeadline& exit_at_deadline() {
  static ExitAtDeadline guard;
  return guard;
}

}  // namespace brenvo::bin
