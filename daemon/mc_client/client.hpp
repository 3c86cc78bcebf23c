// MC protocol client over one TCP connection (3E binary frames) on Asio: batch reads and writes of
// word and bit devices, one exchange at a time, every exchange bounded by the reply time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/mc_client/codec.hpp"

namespace brenvo::mc_client {

struct ClientOptions {
  // Convert Keyence KV device names before encoding (the gateway's driver leaves it off).
  bool kv_mode = false;
  // Bounds one exchange (all frames sent, all replies received); then the connection is closed.
  std::chrono::milliseconds reply_timeout{3000};
};

// Failures close nothing by themselves except after a time-out; the owner closes a client after
// any failure (its reader may have stopped mid-frame). Operations must not overlap.
class Client {
public:
  // Connects within `timeout` ("Connection timeout" otherwise).
  static boost::asio::awaitable<McResult<Client>> connect(boost::asio::ip::tcp::endpoint endpoint,
                                                          std::chrono::milliseconds timeout,
                                                          ClientOptions options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Two bytes per word, low byte first, as received.
  boost::asio::awaitable<McResult<std::vector<std::uint8_t>>> read_u8s(std::string address, std::uint32_t count);
  // Two values per received byte (count rounded up to even); the caller keeps the first count.
  boost::asio::awaitable<McResult<std::vector<bool>>> read_bits(std::string address, std::uint32_t count);
  boost::asio::awaitable<McResult<void>> write_u8s(std::string address, std::vector<std::uint8_t> data);
  boost::asio::awaitable<McResult<void>> write_bits(std::string address, std::vector<bool> bits);

  // Closes the connection; never fails. Every later call fails with "disconnected".
  void disconnect();
  bool is_connected() const;
  // The controller ended the open connection (net::peer_ended); between operations only.
  bool peer_ended();
  // No request went out on this connection yet.
  bool untried() const;
  // How long the TCP connect of this connection took, and when it was made.
  std::chrono::steady_clock::duration connect_time() const;
  std::chrono::steady_clock::time_point connected_at() const;
  // When the last exchange on this connection was answered whole; the epoch before the first.
  std::chrono::steady_clock::time_point answered_at() const;
  // Whether the controller ends the open connection within `window` (net::peer_ends_within); it
  // is then closed. Between operations only; false when not connected.
  boost::asio::awaitable<bool> ended_within(std::chrono::steady_clock::duration window);

  // One exchange: every frame of the request, then one reply per frame.
  boost::asio::awaitable<McResult<Response>> call(Request request);

private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvo::mc_client
