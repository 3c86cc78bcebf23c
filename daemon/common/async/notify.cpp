// One-permit notification on top of the parking core.
#include "daemon/common/async/notify.hpp"

#include <mutex>

#include "daemon/common/async/wait_core.hpp"

namespace brenvo::async {

struct Notify::State : detail::WaitCore {
  bool permit = false;
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  detail::Wakes wakes;
  std::lock_guard lock(state_->mutex);
  // A picked waiter receives the signal directly, so the permit is only stored for nobody.
  if (!state_->wake_one_locked(wakes)) state_->permit = true;
}

bool Notify::try_take() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

boost::asio::awaitable<void> Notify::notified() {
  if (try_take()) co_return;
  auto state = state_;
  auto take = [&state] { return std::exchange(state->permit, false); };
  co_await detail::WaitCore::park(state, take);
}

}  // namespace brenvo::async
