// The body of a script worker: each job is evaluated in a fresh, capped JavaScript heap that holds
// only the standard built-ins and the host objects of the job's phase.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "daemon/common/async/oneshot.hpp"
#include "daemon/common/thread/channel.hpp"
#include "daemon/script/types.hpp"

namespace brenvo::script {

class VarsStore;

namespace engine {

// How long a script may go on after its caller stopped waiting before the engine interrupts it.
inline constexpr std::chrono::seconds kInterruptGrace{1};

// What one evaluation needs; `deadline` is the caller's.
struct Evaluation {
  std::string device_id;
  std::string source;
  ScriptPayload payload;
  ScriptPhase phase = ScriptPhase::Pre;
  ScriptTargets targets;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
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
