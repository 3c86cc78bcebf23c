// Helpers of the HTTP client and driver tests: a time-bounded coroutine runner and an in-process
// HTTP peer that records each request's bytes and answers with canned bytes, or stays silent.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/run_io.hpp"

namespace brenvo::test {

namespace asio = boost::asio;

// A peer on 127.0.0.1 with its own io thread. For each connection it reads one request (head and
// Content-Length body), records it, then calls `answer` with the request and the connection number
// (from 0): the returned bytes are sent and the connection closed; nullopt keeps it open and silent.
class HttpPeer {
public:
  using Answer = std::function<std::optional<std::string>(const std::string& request, int n)>;

  // With `keep_open`, a connection stays open after its answer, until the client ends it.
  explicit HttpPeer(Answer answer, bool keep_open = false)
      : answer_(std::move(answer)), keep_open_(keep_open), acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  // Always the same answer.
  explicit HttpPeer(std::string reply, bool keep_open = false)
      : HttpPeer([reply](const std::string&, int) -> std::optional<std::string> { return reply; }, keep_open) {}
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;
  ~HttpPeer() {
    ctx_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The remote end of every accepted connection, in accept order.
  std::vector<asio::ip::tcp::endpoint> peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
  }

private:
  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  asio::awaitable<void> accept_loop() {
    for (int n = 0;; ++n) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        boost::system::error_code pec;
        peers_.push_back(socket.remote_endpoint(pec));
      }
      asio::co_spawn(ctx_, serve(std::make_shared<asio::ip::tcp::socket>(std::move(socket)), n),
                     asio::detached);
    }
  }

  static std::size_t wanted_length(const std::string& data) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return std::string::npos;
    std::size_t body = 0;
    const std::string key = "\r\nContent-Length: ";
    if (const std::size_t at = data.find(key); at != std::string::npos && at < end) {
      body = std::stoul(data.substr(at + key.size()));
    }
    return end + 4 + body;
  }

  asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::socket> socket, int n) {
    std::string data;
    char buf[4096];
    while (data.size() < wanted_length(data) || wanted_length(data) == std::string::npos) {
      auto [ec, got] = co_await socket->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      data.append(buf, got);
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(data);
    }
    const std::optional<std::string> reply = answer_(data, n);
    if (!reply) {
      held_.push_back(socket);  // silent: kept open until the peer ends
      co_return;
    }
    co_await asio::async_write(*socket, asio::buffer(*reply), kTuple);
    if (keep_open_) {
      held_.push_back(socket);
      co_return;
    }
    boost::system::error_code ignored;
    socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }

  Answer answer_;
  bool keep_open_ = false;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;                         // guarded by mutex_
  std::vector<asio::ip::tcp::endpoint> peers_;                // guarded by mutex_
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held_;  // io thread only
};

// A loopback port with nothing listening (bound, then released).
inline std::uint16_t closed_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace brenvo::test
