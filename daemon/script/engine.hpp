// The body of a script worker: each job is evaluated in a fresh, capped JavaScript heap that holds
// only the standard built-ins and the host objects of the job's phase.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/common/async/oneshot.hpp"
#include "daemon/common/thread/channel.hpp"
#include "daemon/script/types.hpp"

namespace brenvo::script {

class VarsStore;

// What a job's caller and its worker know of each other. The caller leaves when it stops waiting
// for whatever reason (reply, time-out, its poll abandoned), and the engine interrupts a script
// whose caller has left; the worker skips a job whose caller left while it was queued. The pool
// reads it to tell an idle worker from a busy one and an interrupted script from one the engine
// could not stop.
class JobTicket {
public:
  using Clock = std::chrono::steady_clock;

  JobTicket(std::string device_id, bool probe)
      : device_id_(std::move(device_id)), probe_(probe), queued_at_ns_(now_ns()) {}

  const std::string& device_id() const { return device_id_; }
  // A job of the management API's device probe rather than of acquisition.
  bool probe() const { return probe_; }

  // Caller side: it no longer waits for the reply. Only the first call counts.
  void leave() {
    std::int64_t expected = 0;
    left_at_ns_.compare_exchange_strong(expected, std::max<std::int64_t>(1, now_ns()));
  }
  bool caller_gone() const { return left_at_ns_.load(std::memory_order_relaxed) != 0; }
  // Since when the caller is gone and the worker still runs the job; zero when not so.
  Clock::duration overdue(Clock::time_point now) const {
    const std::int64_t left = left_at_ns_.load();
    if (left == 0 || stage_.load() != Stage::Running) return Clock::duration::zero();
    return std::max(Clock::duration::zero(), now.time_since_epoch() - std::chrono::nanoseconds(left));
  }

  // Worker side: false (the job is to be skipped) when the caller has already left.
  bool take() {
    if (caller_gone()) {
      stage_.store(Stage::Done);
      return false;
    }
    started_at_ns_.store(now_ns());
    stage_.store(Stage::Running);
    return true;
  }
  void finish() {
    ended_late_.store(caller_gone());
    stage_.store(Stage::Done);
  }
  // The script itself outran its caller: the caller left while it ran (or before it ended), after
  // it had run for at least as long as it had waited in the queue. A job cut short because it
  // waited behind others does not count.
  bool outran() const {
    const Stage s = stage_.load();
    const std::int64_t left = left_at_ns_.load();
    const std::int64_t started = started_at_ns_.load();
    if (started == 0 || left == 0 || !(s == Stage::Running || ended_late_.load())) return false;
    return left - started >= started - queued_at_ns_;
  }
  // The job was run and ended while its caller still waited.
  bool ended_in_time() const {
    return stage_.load() == Stage::Done && started_at_ns_.load() != 0 && !ended_late_.load();
  }
  // Still ahead of the worker or being run, for a caller that waits.
  bool pending() const {
    const Stage s = stage_.load();
    return s == Stage::Running || (s == Stage::Queued && !caller_gone());
  }

private:
  enum class Stage : std::uint8_t { Queued, Running, Done };
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

  std::string device_id_;
  bool probe_;
  const std::int64_t queued_at_ns_;
  std::atomic<std::int64_t> started_at_ns_{0};
  std::atomic<std::int64_t> left_at_ns_{0};
  std::atomic<Stage> stage_{Stage::Queued};
  std::atomic<bool> ended_late_{false};
};

namespace engine {

// How long a script may go on after its caller stopped waiting: the engine interrupts a script
// at once then, so a job still running this long after is held by a call the engine cannot stop.
inline constexpr std::chrono::seconds kInterruptGrace{1};

// What one evaluation needs; `deadline` is the caller's, `ticket` (absent in direct calls) tells
// whether the caller still waits.
struct Evaluation {
  std::string device_id;
  std::string source;
  ScriptPayload payload;
  ScriptPhase phase = ScriptPhase::Pre;
  ScriptTargets targets;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<JobTicket> ticket;
  // Set for scripts a device probe brought with its request: the name of that probe's own
  // variables (VarsScope of a probe), so that they never read what a device's scripts keep.
  std::optional<std::string> probe_vars;
  // Otherwise the identity of the device's configuration its variables belong to (VarsScope).
  std::string vars_identity;
};

}  // namespace engine

// The message on a worker's job channel.
struct ScriptJob {
  engine::Evaluation work;
  async::OneShotSender<ScriptReply> reply;
};

namespace engine {

// Evaluates one job on the calling thread. Never throws: every failure is a ScriptError.
ScriptReply evaluate(const Evaluation& job, const std::shared_ptr<VarsStore>& vars);

// Takes jobs in queue order until the channel is closed and empty; replies to each.
void worker_main(thread::RequestReceiver<ScriptJob> jobs, std::shared_ptr<VarsStore> vars);

// Bytes the heap of the evaluation running on this thread holds (0 outside an evaluation).
std::size_t current_heap_bytes();

}  // namespace engine
}  // namespace brenvo::script
