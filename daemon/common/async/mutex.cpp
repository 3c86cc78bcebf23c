// Fair asynchronous mutex: ownership passes from the releasing task to the oldest waiter.
#include "daemon/common/async/mutex.hpp"

#include <mutex>
#include <utility>

#include "daemon/common/async/wait_core.hpp"

namespace brenvo::async {

// Guards share this state with the mutex, so one can still unlock after the AsyncMutex is gone.
// try_lock() claims a free lock at once, lock() parks when that fails, and Guard::release() either
// passes ownership on or clears the flag.
struct AsyncMutex::State : detail::WaitCore {
  bool locked = false;
};

AsyncMutex::Guard::Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { release(); }

void AsyncMutex::Guard::release() {
  if (!state_) return;
  // Declared before the lock guard, so it is destroyed only after the mutex is unlocked.
  detail::Wakes wakes;
  std::lock_guard lock(state_->mutex);
  // Hand-over: the woken waiter owns the lock from here on, `locked` stays set for it.
  if (!state_->wake_one_locked(wakes)) state_->locked = false;
  state_.reset();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  auto state = state_;
  // The holder may release between the failed try_lock() and parking, so the claim is tried again.
  auto acquire = [&state] {
    if (state->locked || state->waiting_locked() != 0) return false;
    state->locked = true;
    return true;
  };
  co_await detail::WaitCore::park(state, acquire);
  // `locked` is already true, set by acquire or left set by the hand-over, so the guard just
  // adopts it.
  co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked || state_->waiting_locked() != 0) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting_locked();
}

}  // namespace brenvo::async
