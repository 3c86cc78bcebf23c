// S7 device driver: checks every point before any traffic, sets up its session by itself on first
// use, and reads and writes in requests cut to the negotiated PDU size.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/driver/s7/session.hpp"
#include "daemon/southbound/connections.hpp"

namespace brenvo::driver::s7 {

class S7Driver final : public DeviceDriver {
public:
  // No I/O; the driver starts without a session. `rack_slot` is the called TSAP's second byte.
  S7Driver(boost::asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds timeout,
           std::uint8_t rack_slot);

  // Always a new session: a held one is closed first, so a failed connect leaves none.
  boost::asio::awaitable<Result<void>> connect() override;
  boost::asio::awaitable<Result<std::vector<ReadResult>>> read(std::vector<ReadPoint> points) override;
  boost::asio::awaitable<Result<void>> write(std::vector<WritePoint> points) override;
  boost::asio::awaitable<Result<void>> disconnect() override;
  bool connection_ended() override { return session_ && session_->peer_ended(); }

  bool is_connected() const { return session_.has_value(); }
  // The negotiated PDU size of the held session (0 without one).
  std::uint16_t pdu_size() const { return session_ ? session_->pdu_size() : 0; }

private:
  boost::asio::awaitable<Result<Session>> take_session();

  std::optional<Session> session_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::chrono::milliseconds timeout_;
  std::uint8_t rack_slot_;
};

// Factory of the connection table for "s7": resolved address, time-out, rack and slot byte.
Result<DriverBox> create_driver(const southbound::DriverRequest& request);
southbound::DriverBinding driver_binding();

}  // namespace brenvo::driver::s7
