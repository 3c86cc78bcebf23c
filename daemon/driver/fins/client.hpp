// Asynchronous FINS client over UDP on Asio coroutines: Memory Area Read and Write, one command in
// flight at a time, replies matched by service ID and command, every exchange bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "daemon/driver/fins/frame.hpp"

namespace brenvo::driver::fins {

struct ClientOptions {
  Node dest;
  Node source;
  // Bounds each exchange: the command sent and its reply received.
  std::chrono::milliseconds timeout{2000};
};

enum class FailureKind : std::uint8_t {
  timeout,           // no reply to the command within the time-out
  io,                // the socket failed (for example an ICMP port unreachable)
  end_code,          // the controller answered with an end code other than normal completion
  invalid_response,  // the reply is ours but cannot be used
  invalid_request,   // refused before anything was sent
};

struct ClientError {
  FailureKind kind;
  std::uint16_t end_code = 0;  // set for FailureKind::end_code, flags included
  std::string text;

  bool operator==(const ClientError&) const = default;
};

template <typename T = void>
using ClientResult = std::expected<T, ClientError>;

// A UDP socket bound to an ephemeral port on all interfaces and connected to the controller. Any
// datagram that is not the reply to the command in flight (a late reply to an earlier, abandoned
// command, a reply to another command) is dropped, so it never answers a later command.
// Operations must not overlap; the owner serialises them. The socket's I/O runs on a strand of the
// executor the client was opened with (on that executor when it is a strand, but on a strand of its
// own over an io_context's executor in place of one over an any_io_executor, whose copies would
// allocate); a caller elsewhere hops there and back for each command.
class Client {
public:
  // Opens the socket; sends nothing. Datagrams already waiting are discarded.
  static ClientResult<Client> open(boost::asio::any_io_executor executor,
                                   boost::asio::ip::udp::endpoint target, ClientOptions options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // `count` words (two bytes each, high byte first) or, with a bit area code, `count` bits (one
  // byte each, 0 or 1).
  boost::asio::awaitable<ClientResult<std::vector<std::uint8_t>>> read(std::uint8_t area_code,
                                                                       std::uint16_t word,
                                                                       std::uint8_t bit,
                                                                       std::uint16_t count,
                                                                       bool bits);
  // `count` items whose bytes are `data`. The span must outlive the co_await.
  boost::asio::awaitable<ClientResult<>> write(std::uint8_t area_code, std::uint16_t word,
                                               std::uint8_t bit, std::uint16_t count,
                                               std::span<const std::uint8_t> data);

  // The service ID of the next command: 0 for a new client, wrapping after 255.
  std::uint8_t next_sid() const;
  boost::asio::ip::udp::endpoint local_endpoint() const;
  // The strand the I/O runs on: an owner issuing many commands moves there once.
  boost::asio::any_io_executor executor() const;

private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);

  boost::asio::awaitable<ClientResult<std::span<const std::uint8_t>>> call(const Command& command);

  std::shared_ptr<Impl> impl_;
};

}  // namespace brenvo::driver::fins
