// The stop's deadline bounds the process, not only the stop's steps: whatever still runs then (a
// database closed on a disk whose syncs hang) ends with the process, under the stop's exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace brenvo::bin {

// Once armed, the process exits at the deadline unless it ended before: with the code `code` gives
// then, told the code decided by then (none when the run came to none). Process-wide, safe from
// any thread.
class ExitAtDeadline {
public:
  ExitAtDeadline() = default;
  ExitAtDeadline(const ExitAtDeadline&) = delete;
  ExitAtDeadline& operator=(const ExitAtDeadline&) = delete;

  // From now on the process ends by `deadline`. `in_flight` tells what the stores still write that
  // the process would lose were it to end now (read without waiting for any writer). A second call
  // changes nothing.
  void arm(std::chrono::steady_clock::time_point deadline, std::function<int(std::optional<int>)> code,
           std::function<std::uint64_t()> in_flight = {});
  // The exit code the run came to.
  void decide(int code);
  // The process ends now by itself: nothing more is watched.
  void disarm();
  // The run ended with `code` and blocking calls are still pending: waits, up to the deadline,
  // while the stores still write what the process would lose, and, after a stop that lost
  // something (code 1), while any blocking call runs (the writes it gave up on may still reach
  // the disk). Whether no blocking call is left, so that the process may close as usual.
  bool wait_for_stores(int code);
  // The run ended with `code` and its closing steps are done: what is left is the process's own.
  void finish(int code);
  // The run ended with `code` and the process leaves without its closing steps (a blocking call
  // still pending would hold the exit).
  [[noreturn]] void leave(int code);

private:
  struct State;
  static State& state();
};

ExitAtDeadline& exit_at_deadline();

}  // namespace brenvo::bin
