// Helpers of the Modbus client tests: hex bytes, a time-bounded coroutine runner and an in-process
// scripted TCP peer (never answers, closes, answers late or with crafted bytes).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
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

#include "tests/support/hex.hpp"
#include "tests/support/run_io.hpp"

namespace brenvo::test {

namespace asio = boost::asio;

// What the scripted peer does with one event of a connection.
struct PeerAction {
  std::vector<std::uint8_t> reply = {};  // sent after `delay`
  std::chrono::milliseconds delay{0};    // before the reply (before each piece when chunked)
  std::size_t chunk = 0;                 // > 0: the reply goes out in pieces of this size
  bool close = false;                    // close the connection after the reply
};

// A TCP peer on 127.0.0.1 with its own io thread. The script is called with an empty request when
// a connection is accepted, then with every chunk of bytes received (a request of ours arrives in
// one chunk on loopback); `connection` counts from 0 in accept order.
class ScriptedPeer {
public:
  using Script = std::function<PeerAction(int connection, std::span<const std::uint8_t> request)>;

  explicit ScriptedPeer(Script script)
      : script_(std::move(script)),
        acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer() {
    ctx_.stop();
    thread_.join();
  }

  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  int connections() const { return connections_.load(); }
  // Bytes received on all connections (requests that reached the peer).
  std::size_t bytes_received() const { return bytes_received_.load(); }

private:
  static constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(ctx_, serve(std::move(socket), connections_++), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket, int connection) {
    if (!co_await act(socket, script_(connection, {}))) co_return;
    std::vector<std::uint8_t> buf(1024);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple);
      if (ec) co_return;
      bytes_received_ += n;
      if (!co_await act(socket, script_(connection, std::span<const std::uint8_t>(buf.data(), n)))) {
        co_return;
      }
    }
  }

  // False once the connection is closed.
  asio::awaitable<bool> act(asio::ip::tcp::socket& socket, PeerAction action) {
    const std::size_t piece = action.chunk > 0 ? action.chunk : action.reply.size();
    for (std::size_t at = 0; at < action.reply.size(); at += piece) {
      if (action.delay.count() > 0) {
        asio::steady_timer timer(ctx_, action.delay);
        co_await timer.async_wait(tuple);
      }
      const std::size_t n = std::min(piece, action.reply.size() - at);
      auto [ec, written] = co_await asio::async_write(
          socket, asio::buffer(action.reply.data() + at, n), tuple);
      (void)written;
      if (ec) co_return false;
    }
    if (action.close) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return false;
    }
    co_return true;
  }

  Script script_;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> bytes_received_{0};
  std::thread thread_;
};

}  // namespace brenvo::test
