// Counting semaphore on the shared parking primitive; a released permit passes straight to the
// oldest waiter, so a newcomer never overtakes someone already waiting.
#include "daemon/mgmt/core/semaphore.hpp"

#include <mutex>
#include <thread>

#include "daemon/common/async/wait_core.hpp"
#include "daemon/scheduler/runtime.hpp"

namespace brenvo::mgmt {

struct AsyncSemaphore::State : async::detail::WaitCore {
  std::size_t available = 0;
};

AsyncSemaphore::Permit::Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
AsyncSemaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  if (!state_) return;
  async::detail::Wakes wakes;
  std::lock_guard lock(state_->mutex);
  // Hand-over: the woken waiter owns this permit, `available` stays as it is.
  if (!state_->wake_one_locked(wakes)) ++state_->available;
  state_.reset();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<State>()), capacity_(permits == 0 ? 1 : permits) {
  state_->available = capacity_;
}
AsyncSemaphore::~AsyncSemaphore() = default;

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto state = state_;
  auto take = [&state] {
    if (state->available == 0 || state->waiting_locked() != 0) return false;
    --state->available;
    return true;
  };
  co_await async::detail::WaitCore::park(state, take);
  co_return Permit(std::move(state));
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t default_argon2_permits() {
  const auto cores = scheduler::usable_processors();
  return cores / 2 == 0 ? 1 : cores / 2;
}

}  // namespace brenvo::mgmt
