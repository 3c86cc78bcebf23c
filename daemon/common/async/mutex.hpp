// Asynchronous mutex for critical sections that span a co_await: fair (first come, first served),
// released when its guard goes out of scope.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace brenvo::async {

class AsyncMutex {
  struct State;

public:
  // Holds the lock until destroyed (or moved from).
  class Guard {
  public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

  private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state);
    void release();
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits in arrival order. Unlocking hands the lock straight to the oldest waiter, so a task that
  // arrives later can never overtake one that waits. An aborted waiter leaves the queue.
  boost::asio::awaitable<Guard> lock();

  // The lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock();

  bool is_locked() const;
  // Tasks waiting for the lock (diagnostics).
  std::size_t waiting() const;

private:
  std::shared_ptr<State> state_;
};

}  // namespace brenvo::async
