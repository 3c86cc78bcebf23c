// The script worker pool and the round trip of one job: dispatch to an idle worker, wait for the
// reply within the budget, interrupt a script whose caller left, abandon and replace a worker whose
// script the engine could not stop.
#include "daemon/script/pool.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "daemon/common/async/oneshot.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/thread/named_thread.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/script/log_target.hpp"
#include "daemon/script/vars_store.hpp"

namespace brenvo::script {

namespace {

// Ids of the first workers of every pool of the process, from 1.
std::atomic<std::uint64_t> g_first_worker_id{1};

// The engine's own recursion limits need more stack than the default thread's 2 MiB once the
// sanitizers widen every frame; the memory is only reserved, not used.
constexpr std::size_t kWorkerStackBytes = 8 * 1024 * 1024;

constexpr std::chrono::seconds kFallbackBudget{946'080'000};  // 30 years

bool spawn_thread(std::uint64_t id, thread::RequestReceiver<ScriptJob> jobs, std::shared_ptr<VarsStore> vars,
                  std::function<void()> on_exit) {
  auto body = [jobs = std::move(jobs), vars = std::move(vars), on_exit = std::move(on_exit)]() mutable {
    try {
      engine::worker_main(std::move(jobs), std::move(vars));
    } catch (...) {
      // worker_main answers every job itself; nothing is left to tell anyone.
    }
    on_exit();
  };
  auto started = thread::NamedThread::start(
      thread::ThreadName::of(worker_thread_name(id), worker_os_thread_name(id)), std::move(body),
      std::max(thread::default_stack_bytes(), kWorkerStackBytes));
  if (!started) {
    BRENVO_LOG_ERROR(kTarget)
        .field("error", started.error().message())
        .msg("script worker thread spawn failed");
    return false;
  }
  started->detach();
  return true;
}

// Tells the job's ticket that its caller left when the waiting coroutine ends, however it ends.
struct CallerPresence {
  std::shared_ptr<JobTicket> ticket;
  explicit CallerPresence(std::shared_ptr<JobTicket> t) : ticket(std::move(t)) {}
  CallerPresence(const CallerPresence&) = delete;
  CallerPresence& operator=(const CallerPresence&) = delete;
  ~CallerPresence() { ticket->leave(); }
};

}  // namespace

std::string worker_thread_name(std::uint64_t id) { return fmt::format("brenvo-script-{}", id); }

std::string worker_os_thread_name(std::uint64_t id) {
  constexpr std::size_t kOsNameMax = 15;
  constexpr std::string_view kStem = "brenvo-script";
  const std::string digits = std::to_string(id);
  const std::size_t stem = std::min(kStem.size(), kOsNameMax - std::min(kOsNameMax, digits.size() + 1));
  return fmt::format("{}-{}", kStem.substr(0, stem), digits).substr(0, kOsNameMax);
}

namespace {

// Whose jobs a worker holds: a device, or the probes (as one), for the queueing behind a job still
// ending and the limit of one abandoned thread each.
using JobOwner = std::pair<bool, std::string>;

JobOwner owner_of(const JobTicket& ticket) {
  return ticket.probe() ? JobOwner{true, {}} : JobOwner{false, ticket.device_id()};
}

// What the pool remembers of a device's scripts that ran: how many of the last ones in a row outran
// their caller (a poll's time limit, a budget), whether one ever ended in time, and when the last
// one ended. Two misses in a row make a device late; one is forgiven (a loaded moment). Forgotten
// after an hour without news (a deleted device): a device polled every few minutes is still known
// at its next poll, late or not.
struct ScriptRecord {
  unsigned misses = 0;
  bool ended_in_time = false;
  std::chrono::steady_clock::time_point at;
};
using ScriptRecords = std::map<JobOwner, ScriptRecord>;
constexpr unsigned kLateAfterMisses = 2;

struct PoolWorker {
  thread::RequestSender<ScriptJob> sender;
  std::vector<std::shared_ptr<JobTicket>> tickets;  // jobs sent to it and not over yet

  // Drops the jobs that are over, noting whose ended in time and whose outran their caller (a job
  // skipped or cut while it waited tells nothing about its device).
  void forget_finished(ScriptRecords& records, std::chrono::steady_clock::time_point now) {
    std::erase_if(tickets, [&](const std::shared_ptr<JobTicket>& t) {
      if (t->pending()) return false;
      if (t->outran() || t->ended_in_time()) {
        ScriptRecord& r = records[owner_of(*t)];
        r.misses = t->outran() ? std::min(r.misses + 1, kLateAfterMisses) : 0;
        r.ended_in_time = r.ended_in_time || t->ended_in_time();
        r.at = now;
      }
      return true;
    });
  }
  const JobTicket* stuck(std::chrono::steady_clock::time_point now, std::chrono::milliseconds after) const {
    for (const auto& t : tickets) {
      if (t->overdue(now) > after) return t.get();
    }
    return nullptr;
  }
  bool holds(const JobOwner& owner) const {
    return std::any_of(tickets.begin(), tickets.end(), [&owner](const auto& t) { return owner_of(*t) == owner; });
  }
};

using Workers = std::map<std::uint64_t, PoolWorker>;

// The worker for a job of `owner` (none: a job without a ticket), from `order` (every worker, in
// round robin order). One clean worker (idle, or holding only scripts of devices whose last script
// ended in time, or scripts whose caller left and that are being interrupted) is kept from devices
// known to be late (their last scripts outran their callers): such a device never takes the last
// one, and is refused rather than queued behind a script that outran its caller, so the workers
// those scripts hold come free as soon as they end. Every other device always gets a worker, never
// refused for others' scripts: one not known yet (new, or not heard of for an hour) goes where it
// leaves a clean worker to the others when it can, and takes the last one when it must.
std::expected<Workers::iterator, ScriptError> choose_worker(
    const std::vector<Workers::iterator>& order, const std::optional<JobOwner>& owner,
    const ScriptRecords& records, std::chrono::steady_clock::time_point now, std::chrono::milliseconds after) {
  using WorkerIt = Workers::iterator;
  // A device is late once its last two scripts outran their callers (one of them perhaps the one
  // outrunning its caller now), in time while it is not late and one of its scripts ended in time,
  // not known yet otherwise.
  std::set<JobOwner> outrunning;
  for (const WorkerIt w : order) {
    for (const auto& t : w->second.tickets) {
      if (t->outran()) outrunning.insert(owner_of(*t));
    }
  }
  const auto late = [&](const JobOwner& o) {
    const auto it = records.find(o);
    return (it != records.end() ? it->second.misses : 0U) + (outrunning.contains(o) ? 1U : 0U) >= kLateAfterMisses;
  };
  const auto in_time = [&](const JobOwner& o) {
    const auto it = records.find(o);
    return it != records.end() && it->second.ended_in_time && !late(o);
  };
  const auto waiting = [](const auto& t) { return !t->caller_gone(); };
  const auto unstuck = [now, after](WorkerIt w) { return w->second.stuck(now, after) == nullptr; };
  const auto clean = [&](WorkerIt w) {
    return unstuck(w) && std::all_of(w->second.tickets.begin(), w->second.tickets.end(), [&](const auto& t) {
             return !waiting(t) || in_time(owner_of(*t));
           });
  };
  // Not stuck, and no script waited for there is of a late device.
  const auto behind_no_late = [&](WorkerIt w) {
    return unstuck(w) && std::none_of(w->second.tickets.begin(), w->second.tickets.end(),
                                      [&](const auto& t) { return waiting(t) && late(owner_of(*t)); });
  };
  const auto first = [&order](auto pred) { return std::find_if(order.begin(), order.end(), pred); };
  const auto same_device = first([&owner](WorkerIt w) { return owner && w->second.holds(*owner); });
  const auto idle = first([](WorkerIt w) { return w->second.tickets.empty(); });

  if (owner && !in_time(*owner)) {
    // Only where a clean worker is left to the others.
    const auto clean_count = std::count_if(order.begin(), order.end(), clean);
    const bool known_late = late(*owner);
    const auto behind_unknown = first([&](WorkerIt w) { return !known_late && behind_no_late(w) && !clean(w); });
    for (const auto it : {same_device, idle, behind_unknown, first(clean)}) {
      if (it != order.end() && clean_count - (clean(*it) ? 1 : 0) >= 1) return *it;
    }
    if (known_late) {
      return std::unexpected(ScriptError::script(
          "script workers busy: the last free one is kept for devices whose scripts end in time"));
    }
  }
  // Behind the device's own job that is still ending, else idle, else behind scripts that end in
  // time, else behind none of a late device, else anywhere not stuck.
  for (const auto it : {same_device, idle, first(clean), first(behind_no_late), first(unstuck)}) {
    if (it != order.end()) return *it;
  }
  return order.front();
}

}  // namespace

struct ScriptPool::State {
  std::mutex mutex;
  Workers workers;  // ascending ids
  // Abandoned workers whose thread still runs, with the owner of the job that held it.
  std::map<std::uint64_t, JobOwner> abandoned;
  // How each device's last script ended: one worker is kept for those whose scripts end in time.
  ScriptRecords records;
  std::atomic<std::uint64_t> next_dispatch{0};
  std::atomic<std::uint64_t> next_worker_id{0};
  std::size_t live = 0;       // threads started and not ended
  std::size_t held_back = 0;  // replacements waiting for a thread to end
  std::chrono::milliseconds abandon_after{kAbandonAfter};
  std::chrono::milliseconds record_memory{kRecordMemory};
  std::shared_ptr<VarsStore> vars;
  Spawner spawner;
};

ScriptPool::ScriptPool(std::shared_ptr<State> state, std::shared_ptr<VarsStore> vars)
    : state_(std::move(state)), vars_(std::move(vars)) {}

ScriptPool::~ScriptPool() {
  // Closing the channels lets every worker finish what it holds and end.
  std::lock_guard lock(state_->mutex);
  state_->workers.clear();
  state_->held_back = 0;
}

void ScriptPool::start_worker_locked(const std::shared_ptr<State>& state, std::uint64_t id) {
  auto [sender, receiver] = thread::request_channel<ScriptJob>();
  std::weak_ptr<State> weak = state;
  auto on_exit = [weak, id] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    --s->live;
    s->abandoned.erase(id);
    if (s->held_back > 0 && s->workers.size() < kPoolSize && s->live < kMaxLiveThreads) {
      --s->held_back;
      const std::uint64_t next = s->next_worker_id.fetch_add(1);
      BRENVO_LOG_INFO(kTarget)
          .field("worker_id", next)
          .msg("script worker replacement started after a retired worker ended");
      start_worker_locked(s, next);
    }
  };
  ++state->live;
  if (!state->spawner(id, std::move(receiver), state->vars, std::move(on_exit))) --state->live;
  state->workers.insert_or_assign(id, PoolWorker{std::move(sender), {}});
}

void ScriptPool::abandon_stuck_locked(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point now) {
  auto& workers = state->workers;
  std::erase_if(state->records,
               [now, memory = state->record_memory](const auto& entry) { return now - entry.second.at > memory; });
  for (auto it = workers.begin(); it != workers.end();) {
    it->second.forget_finished(state->records, now);
    const JobTicket* stuck = it->second.stuck(now, state->abandon_after);
    if (stuck == nullptr || state->live >= kMaxLiveThreads) {
      ++it;
      continue;
    }
    JobOwner owner = owner_of(*stuck);
    const bool owner_has_one = std::any_of(state->abandoned.begin(), state->abandoned.end(),
                                           [&owner](const auto& entry) { return entry.second == owner; });
    if (owner_has_one) {
      ++it;
      continue;
    }
    // Dropping the sender closes the channel: the thread ends once the engine lets go of it.
    const std::uint64_t id = it->first;
    BRENVO_LOG_WARN(kTarget)
        .field("device_id", stuck->device_id())
        .field("abandoned_worker_id", id)
        .msg("script worker abandoned: its script still runs {} ms after its caller left and cannot be "
             "interrupted; a replacement takes its place",
             std::chrono::duration_cast<std::chrono::milliseconds>(stuck->overdue(now)).count());
    state->records[owner].misses = kLateAfterMisses;
    state->records[owner].at = now;
    state->abandoned.insert_or_assign(id, std::move(owner));
    it = workers.erase(it);
    start_worker_locked(state, state->next_worker_id.fetch_add(1));
  }
}

std::shared_ptr<ScriptPool> ScriptPool::create(std::chrono::milliseconds record_memory) {
  return make(spawn_thread, kAbandonAfter, record_memory, process_vars_store());
}

std::shared_ptr<ScriptPool> ScriptPool::create(Spawner spawner, std::chrono::milliseconds abandon_after,
                                               std::chrono::milliseconds record_memory) {
  return make(std::move(spawner), abandon_after, record_memory, std::make_shared<VarsStore>());
}

std::shared_ptr<ScriptPool> ScriptPool::make(Spawner spawner, std::chrono::milliseconds abandon_after,
                                             std::chrono::milliseconds record_memory,
                                             std::shared_ptr<VarsStore> vars) {
  auto state = std::make_shared<State>();
  state->abandon_after = abandon_after;
  state->record_memory = record_memory;
  state->vars = vars;
  state->spawner = std::move(spawner);
  {
    std::lock_guard lock(state->mutex);
    for (std::size_t i = 0; i < kPoolSize; ++i) start_worker_locked(state, g_first_worker_id.fetch_add(1));
    state->next_dispatch = 0;
    state->next_worker_id = g_first_worker_id.load();
  }
  return std::shared_ptr<ScriptPool>(new ScriptPool(std::move(state), std::move(vars)));
}

std::expected<std::uint64_t, ScriptError> ScriptPool::dispatch(ScriptJob job) {
  std::lock_guard lock(state_->mutex);
  auto& workers = state_->workers;
  if (workers.empty()) return std::unexpected(ScriptError::internal("script worker pool is empty"));
  const auto now = std::chrono::steady_clock::now();
  abandon_stuck_locked(state_, now);

  const auto after = state_->abandon_after;
  std::shared_ptr<JobTicket> ticket = job.work.ticket;
  std::optional<JobOwner> owner;
  if (ticket) {
    // A device whose script could not be stopped gets no further worker until that script ends.
    owner = owner_of(*ticket);
    const bool abandoned = std::any_of(state_->abandoned.begin(), state_->abandoned.end(),
                                       [&owner](const auto& entry) { return entry.second == *owner; });
    const bool stuck_here = std::any_of(workers.begin(), workers.end(), [&](const auto& entry) {
      const JobTicket* stuck = entry.second.stuck(now, after);
      return stuck != nullptr && owner_of(*stuck) == *owner;
    });
    if (abandoned || stuck_here) {
      return std::unexpected(
          ScriptError::script("an earlier script of this device still runs and cannot be interrupted"));
    }
  }

  std::vector<Workers::iterator> order;
  const std::uint64_t k = state_->next_dispatch.fetch_add(1);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    order.push_back(std::next(workers.begin(), static_cast<std::ptrdiff_t>((k + i) % workers.size())));
  }
  const auto picked = choose_worker(order, owner, state_->records, now, after);
  if (!picked) return std::unexpected(picked.error());
  const auto chosen = *picked;
  const std::uint64_t id = chosen->first;
  if (!chosen->second.sender.send(std::move(job))) {
    workers.erase(chosen);
    return std::unexpected(ScriptError::internal("script worker channel closed"));
  }
  if (ticket) chosen->second.tickets.push_back(std::move(ticket));
  return id;
}

void ScriptPool::refill(std::uint64_t worker_id) {
  std::lock_guard lock(state_->mutex);
  state_->workers.erase(worker_id);
  if (state_->workers.size() >= kPoolSize) return;
  if (state_->live >= kMaxLiveThreads) {
    ++state_->held_back;
    BRENVO_LOG_WARN(kTarget)
        .field("live_threads", state_->live)
        .field("retired_worker_id", worker_id)
        .msg("script worker replacement held back: {} script threads are still running (at most {}); "
             "it starts when a retired worker ends",
             state_->live, kMaxLiveThreads);
    return;
  }
  start_worker_locked(state_, state_->next_worker_id.fetch_add(1));
}

std::vector<std::uint64_t> ScriptPool::worker_ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, worker] : state_->workers) ids.push_back(id);
  return ids;
}

std::size_t ScriptPool::live_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

std::size_t ScriptPool::held_back() const {
  std::lock_guard lock(state_->mutex);
  return state_->held_back;
}

std::size_t ScriptPool::abandoned() const {
  std::lock_guard lock(state_->mutex);
  return state_->abandoned.size();
}

boost::asio::awaitable<ScriptReply> run_job(ScriptPayload payload, std::chrono::milliseconds timeout,
                                            ScriptPool& pool, std::string device_id, std::string source,
                                            ScriptPhase phase, ScriptTargets targets,
                                            std::optional<std::chrono::steady_clock::time_point> hard_deadline,
                                            bool probe, std::optional<std::string> probe_vars,
                                            std::string vars_identity) {
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::duration budget =
      timeout > std::chrono::duration_cast<std::chrono::milliseconds>(kFallbackBudget - kBudgetGrace)
          ? SteadyClock::duration(kFallbackBudget)
          : SteadyClock::duration(timeout + kBudgetGrace);
  SteadyClock::time_point deadline = SteadyClock::now() + budget;
  // The engine interrupts a job one grace after its deadline, so the deadline moves that much ahead.
  if (hard_deadline) deadline = std::min(deadline, *hard_deadline - engine::kInterruptGrace);

  auto channel = async::oneshot<ScriptReply>();
  auto ticket = std::make_shared<JobTicket>(device_id, probe);
  // However this coroutine ends (a reply, the budget, or the caller abandoned and destroyed it),
  // the job's caller has then left: the engine interrupts the script, or the worker skips the job.
  const CallerPresence presence{ticket};
  engine::Evaluation work;
  work.device_id = std::move(device_id);
  work.source = std::move(source);
  work.payload = std::move(payload);
  work.phase = phase;
  work.targets = std::move(targets);
  work.deadline = deadline;
  work.ticket = ticket;
  work.probe_vars = std::move(probe_vars);
  work.vars_identity = std::move(vars_identity);
  ScriptJob job{std::move(work), std::move(channel.first)};
  const auto chosen = pool.dispatch(std::move(job));
  if (!chosen) co_return std::unexpected(chosen.error());

  const SteadyClock::duration remaining = std::max(deadline - SteadyClock::now(), SteadyClock::duration::zero());
  auto waited = co_await async::with_timeout(channel.second.recv(), remaining);
  if (!waited) co_return std::unexpected(ScriptError::timeout());
  if (!*waited) {
    pool.refill(*chosen);
    co_return std::unexpected(ScriptError::internal("script worker exited before replying"));
  }
  co_return std::move(**waited);
}

}  // namespace brenvo::script
