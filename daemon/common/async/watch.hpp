// Watch channel: one latest value with a version counter, observed by any number of receivers.
// Receivers see the latest value, not every value; several sends between two looks are one change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/wait_core.hpp"

namespace brenvo::async {

template <typename T>
class WatchReceiver;

namespace detail {

template <typename T>
struct WatchState : WaitCore {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
};

}  // namespace detail

// The sending side. Copies are further senders of the same channel; the channel closes when the
// last sender is destroyed or close() is called, which wakes every waiting receiver.
// Sending never fails and needs no receiver: the value is stored for later subscribers, and a
// value equal to the current one still counts as a change. Safe to use from any thread.
template <typename T>
class Watch {
public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  Watch(const Watch& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Watch& operator=(const Watch& other) {
    if (this != &other) {
      Watch copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Watch(Watch&& other) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Watch() { release(); }

  // Stores the value, advances the version and wakes every waiting receiver.
  void send(T value) {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all_locked(wakes);
  }

  // Changes the value in place under the channel's lock; always counts as a change.
  template <typename F>
  void send_modify(F&& modify) {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    std::forward<F>(modify)(state_->value);
    ++state_->version;
    state_->wake_all_locked(wakes);
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that counts the value present now as already seen.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // Closes the channel for every holder, also while other senders exist.
  void close() {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all_locked(wakes);
  }

private:
  using State = detail::WatchState<T>;

  void release() {
    if (!state_) return;
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->closed = true;
      state_->wake_all_locked(wakes);
    }
  }

  std::shared_ptr<State> state_;
};

// One subscription. Each receiver keeps the version it has seen; copies start from the copied
// receiver's seen version. A receiver is used by one task at a time.
template <typename T>
class WatchReceiver {
public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) {
      WatchReceiver copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // A send happened since the last look.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Waits for a send the receiver has not seen, marks it seen and returns true; returns false once
  // the channel is closed and nothing unseen is left.
  // Inside a race with another operation (awaitable operators, first_of) use pending() and then
  // consume_change() instead: a changed() that loses the race may still have marked the change seen.
  boost::asio::awaitable<bool> changed() {
    co_await pending();
    co_return consume_change();
  }

  // Waits until changed() would complete at once (an unseen send, or the channel closed); takes
  // nothing, so it is safe to abandon.
  boost::asio::awaitable<void> pending() {
    auto ready = [this] { return state_->version != seen_ || state_->closed; };
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (ready()) co_return;
      }
      co_await detail::WaitCore::park(state_, ready);
    }
  }

  // Marks the latest send seen; true when there was an unseen one.
  bool consume_change() {
    std::lock_guard lock(state_->mutex);
    if (state_->version == seen_) return false;
    seen_ = state_->version;
    return true;
  }

private:
  friend class Watch<T>;
  using State = detail::WatchState<T>;

  explicit WatchReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  std::shared_ptr<State> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace brenvo::async
