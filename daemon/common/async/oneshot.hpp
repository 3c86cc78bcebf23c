// One-shot channel: one value from any thread (an OS worker thread, another task) to one awaiting
// task. A sender dropped without sending closes the channel, so the receiver never hangs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/wait_core.hpp"

namespace brenvo::async {

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;

namespace detail {

template <typename T>
struct OneShotState : WaitCore {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

template <typename T>
class OneShotSender {
public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Delivers the value; false when the receiver is gone (the value is dropped) or it was sent before.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    detail::Wakes wakes;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) {
      state->wake_all_locked(wakes);
      return false;
    }
    state->value.emplace(std::move(value));
    state->wake_all_locked(wakes);
    return true;
  }

  bool is_receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    detail::Wakes wakes;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->wake_all_locked(wakes);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { close(); }

  // The value, or nothing when the sender went away without sending. The value is taken once.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    auto ready = [&state] { return state->sender_gone; };
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->sender_gone) co_return std::exchange(state->value, std::nullopt);
      }
      co_await detail::WaitCore::park(state, ready);
    }
  }

private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace brenvo::async
