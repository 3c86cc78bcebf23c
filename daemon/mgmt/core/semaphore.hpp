// A counting semaphore for coroutines: bounds how many memory-hungry jobs (Argon2) run at once;
// callers beyond the bound wait in arrival order without holding a thread.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace brenvo::mgmt {

class AsyncSemaphore {
  struct State;

public:
  class Permit {
  public:
    Permit(Permit&&) noexcept;
    Permit& operator=(Permit&&) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

  private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> state);
    void release();
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  boost::asio::awaitable<Permit> acquire();
  std::size_t available() const;
  std::size_t capacity() const { return capacity_; }

private:
  std::shared_ptr<State> state_;
  std::size_t capacity_;
};

// About half the cores, at least one.
std::size_t default_argon2_permits();

}  // namespace brenvo::mgmt
