// Blocking channels between threads: the unbounded request queue of a writer thread, and the
// one-shot reply that each request carries back to its caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brenvo::thread {

template <typename T>
class RequestSender;
template <typename T>
class RequestReceiver;
template <typename T>
class ReplySender;
template <typename T>
class ReplyReceiver;

namespace detail {

template <typename T>
struct RequestState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;         // no further requests are taken
  bool receiver_gone = false;  // nobody will serve what is queued
};

template <typename T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <typename T>
std::pair<RequestSender<T>, RequestReceiver<T>> request_channel();

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel();

// Sending side of a request queue: copyable, safe from any thread, never blocks.
template <typename T>
class RequestSender {
public:
  RequestSender(const RequestSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  RequestSender& operator=(const RequestSender& other) {
    if (this != &other) {
      RequestSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  RequestSender(RequestSender&&) noexcept = default;
  RequestSender& operator=(RequestSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~RequestSender() { release(); }

  // Queues the request and returns true, or returns false and leaves `request` untouched when the
  // queue is closed or its receiver is gone.
  bool send(T&& request) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || state_->receiver_gone) return false;
      state_->queue.push_back(std::move(request));
    }
    state_->ready.notify_one();
    return true;
  }

  // Takes no further requests; the receiver still gets what is queued, then the end.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->ready.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed || state_->receiver_gone;
  }

private:
  friend std::pair<RequestSender<T>, RequestReceiver<T>> request_channel<T>();
  explicit RequestSender(std::shared_ptr<detail::RequestState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) state_->closed = true;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::RequestState<T>> state_;
};

// Receiving side, owned by the serving thread. Destroying it refuses further requests and drops
// the queued ones unserved, which closes their replies: no caller is left waiting.
template <typename T>
class RequestReceiver {
public:
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  RequestReceiver(const RequestReceiver&) = delete;
  RequestReceiver& operator=(const RequestReceiver&) = delete;
  ~RequestReceiver() { release(); }

  // The oldest request, waiting for one; nothing once the queue is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [this] { return !state_->queue.empty() || state_->closed; });
    return pop_locked();
  }

  // As receive, waiting no later than `deadline`: nothing when it passes with the queue empty.
  std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, deadline, [this] { return !state_->queue.empty() || state_->closed; });
    return pop_locked();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

private:
  friend std::pair<RequestSender<T>, RequestReceiver<T>> request_channel<T>();
  explicit RequestReceiver(std::shared_ptr<detail::RequestState<T>> state)
      : state_(std::move(state)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return item;
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);
    }
    state_.reset();
    // `dropped` goes last, outside the lock: destroying a request closes its reply.
  }

  std::shared_ptr<detail::RequestState<T>> state_;
};

// The reply end a request carries; destroying it unsent tells the caller there is no reply.
template <typename T>
class ReplySender {
public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Delivers the reply; false when the caller stopped waiting or a reply was already sent.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (!state->receiver_gone) {
        state->value.emplace(std::move(value));
        delivered = true;
      }
    }
    state->ready.notify_all();
    return delivered;
  }

private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel<T>();
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
    }
    state->ready.notify_all();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
class ReplyReceiver {
public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() { release(); }

  // Blocks until the reply arrives (returned) or its sender is gone without one (nothing).
  std::optional<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [this] { return state_->sender_gone; });
    return std::exchange(state_->value, std::nullopt);
  }

private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel<T>();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
std::pair<RequestSender<T>, RequestReceiver<T>> request_channel() {
  auto state = std::make_shared<detail::RequestState<T>>();
  return {RequestSender<T>(state), RequestReceiver<T>(state)};
}

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace brenvo::thread
