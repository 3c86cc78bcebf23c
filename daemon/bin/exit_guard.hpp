// The stop's deadline bounds the process, not only the stop's steps: whatever still runs then (a
// database closed on a disk whose syncs hang) ends with the process, under the stop's exit code.
#pragma once

#include <chrono>
#include <functional>

namespace brenvo::bin {

// Once armed, the process exits at the deadline unless it ended before: with the code decided by
// then, else the one `code` gives then. Process-wide, safe from any thread.
class ExitAtDeadline {
public:
  ExitAtDeadline() = default;
  ExitAtDeadline(const ExitAtDeadline&) = delete;
  ExitAtDeadline& operator=(const ExitAtDeadline&) = delete;

  // From now on the process ends by `deadline`. A second call changes nothing.
  void arm(std::chrono::steady_clock::time_point deadline, std::function<int()> code);
  // The exit code the run came to.
  void decide(int code);
  // The process ends now by itself: nothing more is watched.
  void disarm();

private:
  struct State;
  static State& state();
};

ExitAtDeadline& exit_at_deadline();

}  // namespace brenvo::bin
