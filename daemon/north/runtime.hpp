// The north runtime: the registry of running outlets keyed by name. The data plane submits every
// encoded batch by outlet name; after every commit, whatever route made it, the runtime is handed
// the outlet list in force, which it applies in place by connection fingerprint; a retired outlet
// hands every batch it still holds to the offline queue, or to the outlet that replaces it, so
// nothing it was given is lost. An outlet whose settings cannot start still takes its batches,
// into the offline queue, as one whose broker is down does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/mutex.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/common/async/watch.hpp"
#include "daemon/common/error.hpp"
#include "daemon/config/model.hpp"
#include "daemon/north/drops.hpp"
#include "daemon/north/outlet.hpp"
#include "daemon/north/tasks.hpp"

namespace brenvo::north {

// What the runtime is built with; shared by all outlets.
struct NorthContext {
  std::shared_ptr<const clock::Clock> clock = clock::system_clock();
  BackpressureAuditSink audit_sink;
  // The shared offline queue; when absent, open_queue opens it as the first outlet starts.
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  std::function<Result<std::shared_ptr<offline_queue::OfflineQueue>>()> open_queue;
  std::chrono::milliseconds tick{200};
  // Each outlet's send queue, and what all of them hold together.
  backpressure::SendQueueLimits send_queue = kOutletSendQueue;
  std::uint64_t send_queues_budget = kSendQueuesBudget;
  // Bound of one connect attempt (resolve, TCP, TLS, CONNACK).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

// Opens the offline queue of `gateway` in `db_path` (the brenvo.db the configuration came from):
// the opener of a runtime that starts without outlets. Blocks; run it on the blocking pool.
std::function<Result<std::shared_ptr<offline_queue::OfflineQueue>>()> offline_queue_opener(
    std::filesystem::path db_path, config::GatewayConfig gateway);

struct NorthStats {
  std::uint64_t started = 0;
  std::uint64_t skipped = 0;
  std::uint64_t polls = 0;
  std::uint64_t poll_events = 0;
  std::uint64_t poll_errors = 0;
  std::uint64_t pumps = 0;
  std::uint64_t pump_failures = 0;
  std::uint64_t replayed = 0;
  std::uint64_t admitted = 0;
  std::uint64_t spilled = 0;
  std::uint64_t returned = 0;
  // Batches held for want of a stored batch number (the numbers' file refused the store, or a burst
  // outran it).
  std::uint64_t unnumbered = 0;
  std::uint64_t events_logged = 0;
  std::uint64_t events_dropped = 0;
  bool operator==(const NorthStats&) const = default;
};

struct OutletApplyReport {
  std::vector<std::string> started;
  std::vector<std::string> rebuilt;
  std::vector<std::string> retired;
  std::vector<std::string> failed;
  std::uint64_t rescued = 0;
  std::uint64_t lost = 0;
};

// One registry entry.
struct Outlet {
  std::string name;
  std::string fingerprint;
  // Why its settings cannot start (none: it runs): it only keeps its batches, in the offline
  // queue, numbered as always, until settings that start replace it.
  std::optional<DaemonError> refused;
  async::TaskHandle event_loop;
  async::TaskHandle sender;
  async::TaskHandle store;
  async::TaskHandle numbers;
  std::shared_ptr<OutletShared> shared;
  std::shared_ptr<OutletLink> link;
};

class NorthRuntime : public std::enable_shared_from_this<NorthRuntime> {
public:
  // Starts every outlet of the list that passes validation, on `executor`; a failed or repeated
  // entry is logged and counted as skipped. Never fails.
  static boost::asio::awaitable<std::shared_ptr<NorthRuntime>> build(boost::asio::any_io_executor executor,
                                                                     std::string gateway_id,
                                                                     std::vector<config::OutletConfig> outlets,
                                                                     NorthContext context,
                                                                     async::WatchReceiver<bool> shutdown);

  NorthRuntime(boost::asio::any_io_executor executor, std::string gateway_id, NorthContext context,
               async::WatchReceiver<bool> shutdown);
  ~NorthRuntime();
  NorthRuntime(const NorthRuntime&) = delete;
  NorthRuntime& operator=(const NorthRuntime&) = delete;

  // Opens the offline queue and the outlet's numbers, validates the outlet, builds its client and
  // spawns its tasks. Settings that cannot start (the ConfigError or SecurityError of validation,
  // options or TLS) give an outlet that only keeps its batches (Outlet::refused). Fails only on the
  // offline queue or the numbers (nothing left behind then). The outlet spills until its replay has
  // caught up when the offline queue holds batches of it (of an earlier run), or when it is
  // `rebuilt` (its predecessor's batches went there).
  boost::asio::awaitable<Result<Outlet>> start_outlet(const config::OutletConfig& outlet, bool rebuilt = false);

  // Queues one batch for the outlet (spilled to the offline queue above the high-water mark or
  // while the outlet spills, handed back inside the outcome when nothing can take it). The batch
  // is published under the outlet's next number (BatchNumbers), not `batch_seq`, the caller's own
  // count: the outlet's numbers go on across rebuilds and restarts. ConfigError for a name that is
  // not running, listing the running ones. Never waits: a spilled batch goes to the offline
  // queue's memory tier, and the outlet's send task writes it to disk on the blocking pool. Any
  // thread may submit, also while the outlet is rebuilt or retired.
  Result<backpressure::PushOutcome> submit(std::string_view outlet, std::uint64_t batch_seq, Payload payload);

  // The names submit takes: the running outlets in registry order, then those being rebuilt.
  std::vector<std::string> outlet_names() const;
  // The outlets that run (their settings started).
  std::size_t outlet_count() const;
  // The outlets whose settings cannot start: they take their batches into the offline queue.
  std::vector<std::string> refused_outlets() const;
  std::shared_ptr<OutletShared> find_outlet(std::string_view name) const;
  NorthStats stats() const;
  const std::string& gateway_id() const { return gateway_id_; }

  // Applies a complete new outlet list: removed outlets are retired, changed ones (by
  // fingerprint) retired and started again, new ones started; the others keep running, with their
  // session and queue. Nothing once the stop's retirement has begun.
  boost::asio::awaitable<OutletApplyReport> apply_outlets(std::vector<config::OutletConfig> outlets);
  // apply_outlets with the list `committed` gives once the changes before it are done (nothing when
  // it is the list last applied and every outlet of it runs as listed): callers racing with lists
  // of different versions end with the latest in force.
  boost::asio::awaitable<OutletApplyReport> follow(std::function<std::vector<config::OutletConfig>()> committed);
  // Every outlet of the list last applied runs as listed: none is kept from starting by its
  // settings, and no change was refused (follow tries those again).
  bool applied_whole() const;

  // Graceful stop: retires every outlet into the offline queue (in-flight batches first, after a
  // moment for the acknowledgements of those the broker has). The registry is empty afterwards.
  // Each outlet's last batch number is stored, so that the next start continues right after it.
  // A batch the offline queue cannot take yet, or a held one that gets no number yet, is tried
  // again until the time set by stop_by. Returns the rescued and lost counts.
  boost::asio::awaitable<OutletApplyReport> retire_all();
  // Until when a stop's retirement tries again (none set: kRetireTriesFor from its start). From
  // then on a change of the outlets still under way waits no longer either.
  void stop_by(std::chrono::steady_clock::time_point until);
  // The time stop_by set (none: no stop is under way).
  std::optional<std::chrono::steady_clock::time_point> stop_deadline() const;
  // Batches the stop's retirement could not hand to the offline queue, and those a change of the
  // outlets under way at the stop could not hand over while it retired an outlet.
  std::uint64_t lost_at_stop() const;
  // After the stop's last flush: a WARN for each outlet whose next start will leave numbers out
  // (its last number could not be stored in the numbers' file or in brenvo.db's copy), naming them.
  void warn_numbers_not_stored() const;
  // Where batches the outlets could not keep are counted and told (submit's callers count the
  // batches handed back to them there).
  DroppedBatches& drops() { return *drops_; }

  // The offline queue every outlet spills into and replays from: the one the runtime was built
  // with, or the one its first outlet opened (none before that).
  std::shared_ptr<offline_queue::OfflineQueue> offline_queue() const;
  // The offline queue, opened when no outlet did yet (its batches outlive their outlets).
  boost::asio::awaitable<Result<std::shared_ptr<offline_queue::OfflineQueue>>> open_offline_queue();
  // Batches of the outlet (running or not) waiting in the offline queue. Waits for its writer.
  boost::asio::awaitable<Result<std::uint64_t>> queued_batches(std::string name);
  // Moves the offline queue's memory tier to disk (nothing to do before the queue was opened).
  boost::asio::awaitable<Result<std::uint64_t>> flush_offline_queue();

  // Aborts both tasks of every outlet; the outlets stay in the registry.
  void abort_all();
  // Waits until every task of the registered outlets has ended.
  boost::asio::awaitable<void> join_all();

private:
  // apply_outlets under changes_.
  boost::asio::awaitable<OutletApplyReport> apply_locked(std::vector<config::OutletConfig> outlets);
  // Ends the outlet's tasks, waits until `settle_by` for the acknowledgements of its open
  // publishes, ends its session, and hands every batch it still holds to the offline queue, trying
  // again while the queue refuses them or held ones get no number: until `give_up_at` (the stop's
  // own retirement), else for as long as it takes while no stop is under way and until the stop's
  // deadline once one is.
  boost::asio::awaitable<void> retire_outlet(Outlet outlet, OutletApplyReport& report,
                                             std::chrono::steady_clock::time_point settle_by,
                                             std::optional<std::chrono::steady_clock::time_point> give_up_at);
  // Until when a retirement given `give_up_at` waits (none: as long as it takes).
  std::optional<std::chrono::steady_clock::time_point> waits_until(
      std::optional<std::chrono::steady_clock::time_point> give_up_at) const;
  // Waits for `task` as waits_until says; true when it ended.
  boost::asio::awaitable<bool> wait_retiring(const async::TaskHandle& task,
                                             std::optional<std::chrono::steady_clock::time_point> give_up_at);
  // A blocking call of a retirement, waited for as waits_until says; none when the wait was cut
  // (the call runs on to its end).
  template <typename Job>
  boost::asio::awaitable<std::optional<Result<std::invoke_result_t<Job&>>>> retiring_call(
      Job job, std::string_view what, std::optional<std::chrono::steady_clock::time_point> give_up_at);
  // The outlet's numbers, loaded from the offline queue (and a block stored ahead) the first time
  // the name starts in this process.
  boost::asio::awaitable<Result<std::shared_ptr<BatchNumbers>>> numbers_for(
      const std::string& name, const std::shared_ptr<offline_queue::OfflineQueue>& queue);
  void append(Outlet outlet);
  // Logs the refusal of an outlet's settings or start (ERROR, DEBUG when it is the one logged last
  // for it), counts it as skipped and notes it in `now`, what not_applied_ becomes.
  void note_refused(std::map<std::string, std::string, std::less<>>& now, const std::string& name,
                    const DaemonError& error, std::string_view what);
  // Queues the batches held unnumbered while the outlet was rebuilt into it (registry_mutex_ held).
  void hand_over_unnumbered(const Outlet& outlet);
  void unpark(const std::string& name);
  // An outlet deleted (or not started again) while batches of it waited for a number: they stay
  // parked under its name, for an outlet added again under it, and a task of their own numbers
  // them once the numbers' file takes a store, into the offline queue. The change that parked
  // them never waits for that file (a disk that refuses every sync would hold every later change
  // of the outlets).
  void keep_parked(const std::string& name);
  static boost::asio::awaitable<void> number_parked(std::weak_ptr<NorthRuntime> weak, std::string name);
  // The store of numbers for the batches parked under `name` (none: none is parked, an outlet of
  // the name runs or is rebuilt and takes them, or a stop is under way and `at_stop` is not set).
  std::optional<StoreNumbersAhead> parked_store(const std::string& name, bool at_stop = false) const;
  // Numbers the batches parked under `name` as far as its stored block reaches and hands them to
  // the offline queue's memory tier, unless an outlet of the name runs or is rebuilt (it takes
  // them). Returns how many went.
  std::uint64_t queue_parked(const std::string& name);
  // Whether an outlet of the name runs or is being rebuilt (registry_mutex_ held).
  bool present_locked(std::string_view name) const;
  // The stop: the parked batches of outlets that no longer run are numbered while the deadline
  // allows and handed to the offline queue; the rest are counted lost. Returns how many were lost.
  boost::asio::awaitable<std::uint64_t> retire_parked(std::chrono::steady_clock::time_point give_up_at);

  boost::asio::any_io_executor executor_;
  std::string gateway_id_;
  NorthContext context_;
  async::WatchReceiver<bool> shutdown_;
  std::shared_ptr<NorthCounters> counters_;
  std::shared_ptr<backpressure::SendBudget> budget_;
  // Serialises start, apply and retire: each spans awaits.
  async::AsyncMutex changes_;
  // Serialises the opening of the offline queue (an outlet's start, a status read).
  async::AsyncMutex opening_;
  mutable std::mutex registry_mutex_;
  std::vector<Outlet> outlets_;
  // Outlets between their retirement and their restart in a rebuild, with their offline queue:
  // batches submitted meanwhile go there, so that the new outlet replays them.
  struct Rebuilding {
    std::string name;
    std::shared_ptr<offline_queue::OfflineQueue> queue;
    // The seqs of the first and the last batch it took (0: none). The new outlet's replay reads
    // through them before a batch of its own goes out live: its own spills never saw them.
    std::uint64_t first_seq = 0;
    std::uint64_t last_seq = 0;
  };
  std::vector<Rebuilding> rebuilding_;
  // Batches of an outlet being rebuilt that have no number yet, in the order made: those its
  // predecessor held for one, then those submitted since its stored number block was used up (or
  // since it held any: none passes them). Held unnumbered (registry_mutex_) and handed to the new
  // outlet, which numbers them in order. Those of an outlet deleted, or not started again, wait
  // here for one added under its name, or for keep_parked's task.
  std::map<std::string, std::deque<NorthBatch>, std::less<>> parked_unnumbered_;
  // The tasks numbering the batches parked under names no outlet runs under (registry_mutex_).
  std::map<std::string, async::TaskHandle, std::less<>> keepers_;
  // Every outlet name started in this process, with its numbers (kept across rebuilds and removals).
  std::map<std::string, std::shared_ptr<BatchNumbers>, std::less<>> numbers_;
  // Where the numbers are stored ahead: beside the offline queue's brenvo.db, made with it.
  std::shared_ptr<NumberFile> number_file_;
  std::shared_ptr<DroppedBatches> drops_;
  std::optional<std::chrono::steady_clock::time_point> stop_by_;
  std::atomic<std::uint64_t> lost_at_stop_{0};
  std::atomic<bool> stopping_{false};
  // The list the runtime was built with or last handed (changes_).
  std::vector<config::OutletConfig> last_applied_;
  // Outlets of that list not running as listed: kept from starting by their settings, or whose
  // change was refused; with the refusal logged last (registry_mutex_).
  std::map<std::string, std::string, std::less<>> not_applied_;
  // Outlets retired by the stop: their last numbers are stored.
  std::vector<std::string> kept_last_;
};

}  // namespace brenvo::north
