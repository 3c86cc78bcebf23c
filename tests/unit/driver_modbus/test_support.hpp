// Helpers of the Modbus client tests: hex bytes, a time-bounded coroutine runner and an in-process
// scripted TCP peer (never answers, closes, answers late or with crafted bytes). The peer is
// compiled once, in the test-support library (tests/unit/support), for every driver test group.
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

  explicit ScriptedPeer(Script script);
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer();

  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  int connections() const { return connections_.load(); }
  // Bytes received on all connections (requests that reached the peer).
  std::size_t bytes_received() const { return bytes_received_.load(); }

private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket, int connection);
  // False once the connection is closed.
  asio::awaitable<bool> act(asio::ip::tcp::socket& socket, PeerAction action);

  Script script_;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> bytes_received_{0};
  std::thread thread_;
};

}  // namespace brenvo::test
