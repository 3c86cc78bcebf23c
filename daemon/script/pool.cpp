// The script worker pool and the round trip of one job: dispatch in id order, wait for the reply
// within the budget, retire and replace a worker that misses it.
#include "daemon/script/pool.hpp"

#include <algorithm>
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

}  // namespace

std::string worker_thread_name(std::uint64_t id) { return fmt::format("brenvo-script-{}", id); }

std::string worker_os_thread_name(std::uint64_t id) {
  constexpr std::size_t kOsNameMax = 15;
  constexpr std::string_view kStem = "brenvo-script";
  const std::string digits = std::to_string(id);
  const std::size_t stem = std::min(kStem.size(), kOsNameMax - std::min(kOsNameMax, digits.size() + 1));
  return fmt::format("{}-{}", kStem.substr(0, stem), digits).substr(0, kOsNameMax);
}

struct ScriptPool::State {
  std::mutex mutex;
  std::map<std::uint64_t, thread::RequestSender<ScriptJob>> workers;  // ascending ids
  std::atomic<std::uint64_t> next_dispatch{0};
  std::atomic<std::uint64_t> next_worker_id{0};
  std::size_t live = 0;       // threads started and not ended
  std::size_t held_back = 0;  // replacements waiting for a thread to end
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
  auto on_exit = [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    --s->live;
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
  state->workers.insert_or_assign(id, std::move(sender));
}

std::shared_ptr<ScriptPool> ScriptPool::create() { return create(spawn_thread); }

std::shared_ptr<ScriptPool> ScriptPool::create(Spawner spawner) {
  auto vars = std::make_shared<VarsStore>();
  auto state = std::make_shared<State>();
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
  const std::uint64_t k = state_->next_dispatch.fetch_add(1);
  auto it = std::next(workers.begin(), static_cast<std::ptrdiff_t>(k % workers.size()));
  const std::uint64_t id = it->first;
  if (!it->second.send(std::move(job))) {
    workers.erase(it);
    return std::unexpected(ScriptError::internal("script worker channel closed"));
  }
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
  for (const auto& [id, sender] : state_->workers) ids.push_back(id);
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

ScriptPool& worker_pool() {
  // Never destroyed: detached workers may still reach it while the process exits.
  static const auto* const pool = new std::shared_ptr<ScriptPool>(ScriptPool::create());
  return **pool;
}

boost::asio::awaitable<ScriptReply> run_job(ScriptPayload payload, std::chrono::milliseconds timeout,
                                            ScriptPool& pool, std::string device_id, std::string source,
                                            ScriptPhase phase, ScriptTargets targets,
                                            std::optional<std::chrono::steady_clock::time_point> hard_deadline) {
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::duration budget =
      timeout > std::chrono::duration_cast<std::chrono::milliseconds>(kFallbackBudget - kBudgetGrace)
          ? SteadyClock::duration(kFallbackBudget)
          : SteadyClock::duration(timeout + kBudgetGrace);
  SteadyClock::time_point deadline = SteadyClock::now() + budget;
  // The engine interrupts a job one grace after its deadline, so the deadline moves that much ahead.
  if (hard_deadline) deadline = std::min(deadline, *hard_deadline - engine::kInterruptGrace);

  auto channel = async::oneshot<ScriptReply>();
  engine::Evaluation work;
  work.device_id = std::move(device_id);
  work.source = std::move(source);
  work.payload = std::move(payload);
  work.phase = phase;
  work.targets = std::move(targets);
  work.deadline = deadline;
  ScriptJob job{std::move(work), std::move(channel.first)};
  const auto chosen = pool.dispatch(std::move(job));
  if (!chosen) co_return std::unexpected(chosen.error());

  const SteadyClock::duration remaining = std::max(deadline - SteadyClock::now(), SteadyClock::duration::zero());
  auto waited = co_await async::with_timeout(channel.second.recv(), remaining);
  if (!waited) {
    pool.refill(*chosen);
    co_return std::unexpected(ScriptError::timeout());
  }
  if (!*waited) {
    pool.refill(*chosen);
    co_return std::unexpected(ScriptError::internal("script worker exited before replying"));
  }
  co_return std::move(**waited);
}

}  // namespace brenvo::script
