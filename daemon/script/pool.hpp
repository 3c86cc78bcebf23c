// The script worker pool: four named threads that run script jobs off the asynchronous runtime,
// with a time budget per job. A job goes to an idle worker, taken round robin, or queues behind a
// job of the same device still on its worker (all probes count as one device, so probes hold one
// worker at most); a device whose scripts outrun their callers never takes the last worker left to
// devices whose scripts end in time, and every other device always gets one; a script whose caller
// left is interrupted, and a worker whose script the engine could not stop is abandoned and
// replaced; at most kMaxLiveThreads script threads exist at once, abandoned ones included, and a
// device holds at most one abandoned thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/thread/channel.hpp"
#include "daemon/script/engine.hpp"
#include "daemon/script/types.hpp"

namespace brenvo::script {

class VarsStore;

inline constexpr std::size_t kPoolSize = 4;
inline constexpr std::size_t kMaxLiveThreads = 8;
// How long a script may still run after its caller left before its worker counts as stuck: the
// engine interrupts it at once then, but ending a run that was deep in a native call (a garbage
// collection near the memory cap, a long built-in) takes a while on a loaded machine.
inline constexpr std::chrono::milliseconds kAbandonAfter{10'000};
// How long the pool remembers how a device's scripts ended once it has no news of it.
inline constexpr std::chrono::milliseconds kRecordMemory{3'600'000};

// "brenvo-script-{id}" and the form the operating system keeps (at most 15 bytes, id kept whole).
std::string worker_thread_name(std::uint64_t id);
std::string worker_os_thread_name(std::uint64_t id);

class ScriptPool {
public:
  // How a worker thread is started; tests replace it to see a refused thread.
  using Spawner = std::function<bool(std::uint64_t id, thread::RequestReceiver<ScriptJob> jobs,
                                     std::shared_ptr<VarsStore> vars, std::function<void()> on_exit)>;

  // A pool with four workers whose ids come from the process-wide first-id counter; it remembers
  // how a device's scripts ended for `record_memory` once it has no news of the device. Its
  // variables are the process's (process_vars_store), which the configuration follower trims to
  // the devices in force; a pool made with a spawner of a test's has a store of its own.
  static std::shared_ptr<ScriptPool> create(std::chrono::milliseconds record_memory = kRecordMemory);
  static std::shared_ptr<ScriptPool> create(Spawner spawner, std::chrono::milliseconds abandon_after = kAbandonAfter,
                                            std::chrono::milliseconds record_memory = kRecordMemory);

  ~ScriptPool();
  ScriptPool(const ScriptPool&) = delete;
  ScriptPool& operator=(const ScriptPool&) = delete;

  // Queues the job on a worker: the one that still holds a job of the same device, else the next
  // idle one in round robin order (id order), else the next one running only scripts that end in
  // time, else the next one whose script is not stuck; for a device whose scripts outrun their
  // callers never the last worker devices whose scripts end in time can have, for one not known yet
  // only when nothing else is left. Returns the worker's id, or an error (the job is then dropped,
  // which closes its reply): an Internal one, or a Script one while an earlier job of the same
  // device is stuck or, for a device whose scripts outrun their callers, when only that last
  // worker is left.
  std::expected<std::uint64_t, ScriptError> dispatch(ScriptJob job);

  // Retires the worker and starts at most one replacement while fewer than four remain; the
  // replacement waits (with a WARN line) while kMaxLiveThreads script threads still run.
  void refill(std::uint64_t worker_id);

  const std::shared_ptr<VarsStore>& vars_store() const { return vars_; }

  // Ids of the workers that take jobs, ascending.
  std::vector<std::uint64_t> worker_ids() const;
  // Script threads of this pool that have not ended yet, retired ones included.
  std::size_t live_threads() const;
  // Replacements waiting for a thread to end.
  std::size_t held_back() const;
  // Workers abandoned because their script could not be interrupted whose thread has not ended.
  std::size_t abandoned() const;

private:
  struct State;
  explicit ScriptPool(std::shared_ptr<State> state, std::shared_ptr<VarsStore> vars);
  static std::shared_ptr<ScriptPool> make(Spawner spawner, std::chrono::milliseconds abandon_after,
                                          std::chrono::milliseconds record_memory, std::shared_ptr<VarsStore> vars);
  static void start_worker_locked(const std::shared_ptr<State>& state, std::uint64_t id);
  static void abandon_stuck_locked(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point now);

  std::shared_ptr<State> state_;
  std::shared_ptr<VarsStore> vars_;
};

// Runs one job and waits for its reply for at most `timeout` + 7 s without blocking the runtime.
// Whenever the wait ends without a reply (expiry, or the caller abandoned, e.g. by its poll's
// time limit) the engine interrupts the script; a worker that dropped the job is retired and
// replaced. A caller with a budget of its own passes `hard_deadline`: the job is then over by that
// time. `probe` marks a job of the device probe; `probe_vars` names the variables of scripts a probe
// brought, `vars_identity` the configuration a device's variables belong to (engine::Evaluation).
boost::asio::awaitable<ScriptReply> run_job(
    ScriptPayload payload, std::chrono::milliseconds timeout, ScriptPool& pool, std::string device_id,
    std::string source, ScriptPhase phase, ScriptTargets targets,
    std::optional<std::chrono::steady_clock::time_point> hard_deadline = std::nullopt, bool probe = false,
    std::optional<std::string> probe_vars = std::nullopt, std::string vars_identity = {});

}  // namespace brenvo::script
