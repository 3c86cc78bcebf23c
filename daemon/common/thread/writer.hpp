// A writer thread: one dedicated thread that owns a resource (a database connection) and serves
// requests from any thread one at a time, in arrival order, each answered over its own reply.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "daemon/common/thread/channel.hpp"
#include "daemon/common/thread/named_thread.hpp"

namespace brenvo::thread {

// Why a call got no answer; the owner turns each into its own error text.
enum class CallError {
  writer_gone,  // the request could not be queued: the writer has ended or was closed
  no_reply,     // the writer dropped the request without answering (it ended, or failed on it)
};

template <typename Request>
class Writer {
public:
  // The serving loop: receives requests until receive() returns nothing or it decides to stop.
  // Requests still queued when it returns are dropped, and their callers get no_reply.
  using Body = std::move_only_function<void(RequestReceiver<Request>&)>;

  static std::expected<Writer, std::error_code> start(ThreadName name, Body body,
                                                      std::size_t stack_bytes = default_stack_bytes()) {
    auto [sender, receiver] = request_channel<Request>();
    auto thread = NamedThread::start(
        std::move(name),
        [body = std::move(body), receiver = std::move(receiver)]() mutable { body(receiver); },
        stack_bytes);
    if (!thread) return std::unexpected(thread.error());
    return Writer(std::move(sender), std::move(*thread));
  }

  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&& other) noexcept {
    if (this != &other) {
      stop();
      sender_ = std::move(other.sender_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Closes the queue and waits for the writer to finish what is queued.
  ~Writer() { stop(); }

  // Builds a request around a fresh reply with `make(ReplySender<Reply>)`, queues it and blocks
  // until the writer answers. Safe from any thread; calls from one thread are served in order.
  template <typename Reply, typename Make>
  std::expected<Reply, CallError> call(Make&& make) const {
    auto [reply, answer] = reply_channel<Reply>();
    Request request = std::forward<Make>(make)(std::move(reply));
    if (!sender_ || !sender_->send(std::move(request))) return std::unexpected(CallError::writer_gone);
    auto value = answer.wait();
    if (!value) return std::unexpected(CallError::no_reply);
    return std::move(*value);
  }

  // Queues a request without waiting for anything; false when the writer takes no more requests.
  bool post(Request request) const { return sender_ && sender_->send(std::move(request)); }

  // The writer thread has not ended.
  bool is_alive() const { return thread_ && thread_->is_alive(); }

  const std::string& name() const { return thread_->name(); }
  const std::string& os_name() const { return thread_->os_name(); }

  // No new requests from now on; the writer serves what is queued and then sees the end.
  void close() {
    if (sender_) sender_->close();
  }

  // close(), then wait for the thread to end.
  void stop() {
    close();
    if (thread_) thread_->join();
  }

  // close() and let the thread end on its own.
  void detach() {
    close();
    if (thread_) thread_->detach();
  }

private:
  Writer(RequestSender<Request> sender, NamedThread thread)
      : sender_(std::make_unique<RequestSender<Request>>(std::move(sender))),
        thread_(std::make_unique<NamedThread>(std::move(thread))) {}

  std::unique_ptr<RequestSender<Request>> sender_;
  std::unique_ptr<NamedThread> thread_;
};

}  // namespace brenvo::thread
