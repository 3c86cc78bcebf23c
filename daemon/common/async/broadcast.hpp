// Broadcast channel: a ring of the newest N values, each receiver reading at its own cursor.
// A receiver that falls more than N values behind is told how many it missed and continues with
// the oldest value still held; a slow receiver never holds up the sender or other receivers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/wait_core.hpp"

namespace brenvo::async {

// The receiver fell behind: `missed` values were overwritten before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};

// The channel is closed and the receiver has read everything it held.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <typename T>
using Received = std::variant<T, Lagged, Closed>;

template <typename T>
class BroadcastReceiver;

namespace detail {

template <typename T>
struct BroadcastState : WaitCore {
  explicit BroadcastState(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
};

}  // namespace detail

// The sending side; copies are further senders. The channel closes when the last sender is
// destroyed or close() is called. Safe to use from any thread.
template <typename T>
class Broadcast {
public:
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  Broadcast(const Broadcast& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Broadcast& operator=(const Broadcast& other) {
    if (this != &other) {
      Broadcast copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Broadcast(Broadcast&& other) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Broadcast() { release(); }

  // Sends to every current receiver and returns how many there are. With no receiver (or a closed
  // channel) the value is dropped and 0 is returned.
  std::size_t send(T value) {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0 || state_->closed) return 0;
    auto& ring = state_->ring;
    ring[state_->tail % ring.size()] = std::move(value);
    ++state_->tail;
    state_->wake_all_locked(wakes);
    return state_->receivers;
  }

  // A receiver that gets only values sent after this call.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  std::size_t capacity() const { return state_->ring.size(); }

  void close() {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all_locked(wakes);
  }

private:
  using State = detail::BroadcastState<T>;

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

// One subscription with its own cursor; movable, used by one task at a time.
template <typename T>
class BroadcastReceiver {
public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value (a copy), Lagged{n} once after falling behind, or Closed when the channel is
  // closed and drained.
  boost::asio::awaitable<Received<T>> recv() {
    auto ready = [this] { return next_ != state_->tail || state_->closed; };
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (auto item = take_locked()) co_return std::move(*item);
      }
      co_await detail::WaitCore::park(state_, ready);
    }
  }

  // As recv(), without waiting: nothing when no value is available and the channel is open.
  std::optional<Received<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

private:
  friend class Broadcast<T>;
  using State = detail::BroadcastState<T>;

  explicit BroadcastReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }

  std::optional<Received<T>> take_locked() {
    const auto tail = state_->tail;
    if (next_ == tail) {
      if (state_->closed) return Received<T>(std::in_place_type<Closed>);
      return std::nullopt;
    }
    const auto capacity = static_cast<std::uint64_t>(state_->ring.size());
    const auto oldest = tail > capacity ? tail - capacity : 0;
    if (next_ < oldest) {
      const auto missed = oldest - next_;
      next_ = oldest;
      return Received<T>(std::in_place_type<Lagged>, Lagged{missed});
    }
    const auto& slot = state_->ring[next_ % capacity];
    ++next_;
    return Received<T>(std::in_place_index<0>, *slot);
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  std::shared_ptr<State> state_;
  std::uint64_t next_ = 0;
};

}  // namespace brenvo::async
