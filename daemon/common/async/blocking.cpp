// The process-wide blocking pool: threads started on demand up to a bound, handed jobs most recently
// idle first, so that the threads a burst left behind stay idle and end.
#include "daemon/common/async/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <vector>

#include "daemon/common/thread/named_thread.hpp"

namespace brenvo::async {

namespace {

// Blocking calls are short store writes, name lookups and file copies: a few dozen at once
// already wait on each other's locks and disks, and more threads only hold memory.
constexpr std::size_t kBlockingMaxThreads = 64;
constexpr std::chrono::seconds kBlockingIdleLimit{10};
// The stack the pool's calls always had (a plain thread's): parsers and SQLite run there, with
// every frame widened under the sanitizers. Only reserved, not used.
constexpr std::size_t kBlockingStackBytes = 8 * 1024 * 1024;

}  // namespace

namespace detail {

using Job = std::move_only_function<void()>;

struct BlockingPool::State {
  // A thread parked without work; a job is handed to it directly.
  struct Idle {
    std::condition_variable wake;
    Job job;
    bool stop = false;
  };

  State(std::size_t max, std::chrono::milliseconds limit) : max_threads(std::max<std::size_t>(max, 1)), idle_limit(limit) {}

  const std::size_t max_threads;
  const std::chrono::milliseconds idle_limit;
  std::mutex mutex;
  std::condition_variable all_ended;
  std::deque<Job> queued;               // waiting for a thread
  std::vector<Idle*> idle;              // most recently idle last
  std::size_t running = 0;              // jobs handed to a thread and not yet finished
  std::map<std::uint64_t, thread::NamedThread> threads;
  std::vector<thread::NamedThread> ended;  // joined by the next submit or the destructor
  std::uint64_t next_id = 0;
  bool stopping = false;
};

// A new thread finds its first job queued.
void BlockingPool::work(const std::shared_ptr<State>& state, std::uint64_t id) {
  auto& s = *state;
  std::unique_lock lock(s.mutex);
  Job job;
  for (;;) {
    if (!s.queued.empty()) {
      job = std::move(s.queued.front());
      s.queued.pop_front();
      ++s.running;
    } else if (s.stopping) {
      break;
    } else {
      State::Idle me;
      s.idle.push_back(&me);
      me.wake.wait_for(lock, s.idle_limit, [&me] { return me.job != nullptr || me.stop; });
      if (!me.job) {  // idle too long, or the pool stops
        std::erase(s.idle, &me);
        break;
      }
      job = std::move(me.job);  // whoever handed it took this thread off the idle list
    }
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job that reports nothing to anyone (detached) is its own loss: thrown out of here, it
      // would end this thread still listed and counted running, and the pool's end would wait
      // for it forever.
    }
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    --s.running;
  }
  // Joined later: a thread cannot join itself.
  if (auto self = s.threads.find(id); self != s.threads.end()) {
    s.ended.push_back(std::move(self->second));
    s.threads.erase(self);
  }
  s.all_ended.notify_all();
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>(max_threads, idle_limit)) {}

BlockingPool::~BlockingPool() {
  std::vector<thread::NamedThread> ended;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    for (State::Idle* parked : state_->idle) {
      parked->stop = true;
      parked->wake.notify_one();
    }
    // Busy threads run what is queued first.
    state_->all_ended.wait(lock, [this] { return state_->threads.empty(); });
    ended.swap(state_->ended);
  }
  for (auto& t : ended) t.join();
}

bool BlockingPool::submit(Job job) {
  std::vector<thread::NamedThread> ended;
  Job refused;  // destroyed after the lock is released: it reports its cancellation to its caller
  {
    std::lock_guard lock(state_->mutex);
    ended.swap(state_->ended);
    if (state_->stopping) {
      refused = std::move(job);
    } else if (!state_->idle.empty()) {
      State::Idle* parked = state_->idle.back();
      state_->idle.pop_back();
      parked->job = std::move(job);
      ++state_->running;
      parked->wake.notify_one();
    } else {
      state_->queued.push_back(std::move(job));
      if (state_->threads.size() < state_->max_threads) {
        // Started under the lock: the thread cannot end before it is listed.
        const std::uint64_t id = state_->next_id++;
        auto started = thread::NamedThread::start(thread::ThreadName::of("brenvo-blocking"),
                                                  [state = state_, id] { work(state, id); },
                                                  std::max(thread::default_stack_bytes(), kBlockingStackBytes));
        if (started) {
          state_->threads.emplace(id, std::move(*started));
        } else if (state_->threads.empty()) {
          // Without any thread the job would wait forever.
          refused = std::move(state_->queued.back());
          state_->queued.pop_back();
        }
        // Else a busy thread takes it once done.
      }
    }
  }
  for (auto& t : ended) t.join();
  return refused == nullptr;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

std::size_t BlockingPool::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued.size() + state_->running;
}

}  // namespace detail

namespace {

detail::BlockingPool& pool() {
  static detail::BlockingPool instance(kBlockingMaxThreads, kBlockingIdleLimit);
  return instance;
}

}  // namespace

namespace detail {

bool submit_blocking(std::move_only_function<void()> job) { return pool().submit(std::move(job)); }

}  // namespace detail

std::size_t blocking_pool_threads() { return pool().threads(); }

bool spawn_blocking_detached(std::move_only_function<void()> fn) { return detail::submit_blocking(std::move(fn)); }

std::size_t blocking_calls_pending() { return pool().busy(); }

}  // namespace brenvo::async
