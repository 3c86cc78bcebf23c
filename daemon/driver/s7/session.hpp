// One S7 session over ISO-on-TCP on Asio: TCP connect, COTP connection, setup communication, and
// request/answer exchanges, each bounded by one deadline so that a silent or dripping device
// cannot hold a poll beyond it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/common/error.hpp"
#include "daemon/driver/s7/frame.hpp"

namespace brenvo::driver::s7 {

// The hint shown when a controller refuses or resets the connection during the handshake.
std::string handshake_rejected(std::string_view io_error);

// A session is closed after any failure that leaves the byte stream in doubt (I/O errors,
// time-outs, malformed or unexpected answers), so a late answer can never be taken for the answer
// to a later request; device-reported failures (error class, return codes) keep it open.
class Session {
public:
  // TCP connect, then CR/CC and setup communication; each step within `timeout`.
  static boost::asio::awaitable<Result<Session>> open(boost::asio::ip::tcp::endpoint endpoint,
                                                      std::uint8_t rack_slot,
                                                      std::chrono::milliseconds timeout);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // One value per item, split into as many requests as `pdu_size` asks; fails whole.
  boost::asio::awaitable<Result<std::vector<ItemRead>>> read(std::span<const S7Item> items);
  // In requests split the same way; stops at the first failing request.
  boost::asio::awaitable<Result<void>> write(std::span<const S7Item> items,
                                             std::span<const Bytes> values);

  void close();
  bool is_open() const;
  // The controller ended the open connection (net::peer_ended); between operations only.
  bool peer_ended();
  std::uint16_t pdu_size() const;
  std::uint16_t pdu_reference() const;

private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvo::driver::s7
