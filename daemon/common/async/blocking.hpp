// Blocking work off the io threads: SQLite writes, password hashing, blocking protocol clients and
// file copies run on a separate pool while the awaiting task stays free to be aborted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "daemon/common/async/wait_core.hpp"
#include "daemon/common/error.hpp"

namespace brenvo::async {

// How a blocking call whose result cannot be collected is reported: the error kind and a message
// format with one "{}" for the failure's text (the exception's text, or "task was cancelled" when
// the pool dropped the call unrun).
struct JoinFailure {
  ErrorKind kind;
  std::string format;

  // "{what} task join failed: {}", as in "s7 read task join failed: {}".
  static JoinFailure task(ErrorKind kind, std::string_view what) {
    return {kind, fmt::format("{} task join failed: {{}}", what)};
  }
};

namespace detail {

// A pool of threads for blocking calls. A job goes to an idle thread, else to a new one while the
// pool has fewer than `max_threads`, else it queues: a burst of calls never holds more threads
// than that, and submitting never waits. A thread idle for `idle_limit` ends. No job may wait for a
// job queued after it: once every thread is busy, that one would never run.
class BlockingPool {
public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit);
  ~BlockingPool();  // runs what is queued, then joins every thread
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Returns false when no thread could be started or the pool is shutting down (the job is then
  // destroyed unrun).
  bool submit(std::move_only_function<void()> job);
  std::size_t threads() const;
  std::size_t busy() const;  // queued and running jobs

private:
  struct State;
  static void work(const std::shared_ptr<State>& state, std::uint64_t id);
  std::shared_ptr<State> state_;
};

// Queues a job on the process-wide blocking pool.
bool submit_blocking(std::move_only_function<void()> job);

template <typename R>
struct BlockingCall : WaitCore {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::string failure;
};

template <typename R>
Result<R> joined(std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value,
                 const std::string& failure, const JoinFailure& on_failure) {
  if (!value) {
    return std::unexpected(
        DaemonError(on_failure.kind, fmt::format(fmt::runtime(on_failure.format), failure)));
  }
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*value);
  }
}

}  // namespace detail

// Threads of the blocking pool that exist now (diagnostics).
std::size_t blocking_pool_threads();

// Calls queued or running on the blocking pool now.
std::size_t blocking_calls_pending();

// Queues fn() on the blocking pool without awaiting it: work nobody waits for, which a later call
// does itself when it was not done. false: not queued (the pool shutting down). An exception fn
// throws is dropped.
bool spawn_blocking_detached(std::move_only_function<void()> fn);

// Runs fn() on the blocking pool and awaits its result. An exception thrown by fn becomes the
// DaemonError described by `on_failure`. Aborting the awaiting task (or a time-out around it) only
// stops the wait: a call already running finishes on its pool thread and its result is dropped.
template <typename F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>> spawn_blocking(F fn, JoinFailure on_failure) {
  using R = std::invoke_result_t<F&>;
  using Call = detail::BlockingCall<R>;
  auto call = std::make_shared<Call>();

  // Runs fn and publishes its outcome; a job destroyed unrun publishes a cancellation instead, so
  // the awaiting task never hangs.
  struct Job {
    std::shared_ptr<Call> call;
    F fn;
    Job(std::shared_ptr<Call> c, F f) : call(std::move(c)), fn(std::move(f)) {}
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) = delete;
    ~Job() {
      if (call) publish({}, "task was cancelled");
    }
    void operator()() {
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
      std::string failure;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace(true);
        } else {
          value.emplace(fn());
        }
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      publish(std::move(value), std::move(failure));
    }
    void publish(std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value,
                 std::string failure) {
      auto target = std::move(call);
      detail::Wakes wakes;
      std::lock_guard lock(target->mutex);
      target->value = std::move(value);
      target->failure = std::move(failure);
      target->done = true;
      target->wake_all_locked(wakes);
    }
  };

  // A refused job has published "task was cancelled" by the time this returns.
  detail::submit_blocking(Job(call, std::move(fn)));

  auto done = [&call] { return call->done; };
  for (;;) {
    {
      std::lock_guard lock(call->mutex);
      if (call->done) break;
    }
    co_await detail::WaitCore::park(call, done);
  }

  std::unique_lock lock(call->mutex);
  auto value = std::move(call->value);
  auto failure = std::move(call->failure);
  lock.unlock();
  co_return detail::joined<R>(std::move(value), failure, on_failure);
}

}  // namespace brenvo::async
