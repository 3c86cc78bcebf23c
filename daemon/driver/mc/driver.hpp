// MC device driver: reads and writes D words and M, X and Y bits through the MC client, one
// request per point; the client is closed after any failure and connected again by its owner.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/mc_client/client.hpp"
#include "daemon/southbound/connections.hpp"

namespace brenvo::driver::mc {

// "D100", "X17" (the decimal digits of a configured X or Y start are read as hexadecimal by the
// client, so X17 is input 0x17), or the driver's refusal.
Result<std::string> device_area(const PointAddress& address);

// What an end code speaks for: the points of the request (an address beyond the device's area, a
// device the CPU does not have) or the controller (a command it does not serve, its state or
// mode). 0, an answer cut short, is the point's; of a write it does not tell what became, the other
// codes refuse it.
Answer end_code_answer(std::uint16_t end_code);
Fault end_code_fault(std::uint16_t end_code);

// The driver's error for a failed client call: transport failures are NetworkError "mc io: {}",
// everything else ProtocolError "mc protocol: {}".
DaemonError map_client_error(const mc_client::McError& error);

class McDriver final : public DeviceDriver {
public:
  // No I/O. `timeout` bounds the connect and every exchange.
  McDriver(boost::asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds timeout);

  // A client already held is closed and replaced on success and kept on failure.
  boost::asio::awaitable<Result<void>> connect() override;
  // D points read `count` words (two bytes each, low byte first); M, X and Y points `count` bits,
  // one byte 0x00 or 0x01 each.
  boost::asio::awaitable<Result<std::vector<ReadResult>>> read(std::vector<ReadPoint> points) override;
  // D points take whole words; a bit point sets exactly one bit from 1 or 2 value bytes (on when any
  // is non-zero). Every point is checked before the first is written.
  boost::asio::awaitable<Result<void>> write(std::vector<WritePoint> points) override;
  // The write's own refusal, and whether the controller keeps the connection the write would go
  // on (a new one given the time a controller serving one connection at a time takes to end it).
  boost::asio::awaitable<Result<void>> precheck_write(const WritePoint& point) override;
  boost::asio::awaitable<Result<void>> disconnect() override;
  bool connection_ended() override { return client_ && client_->peer_ended(); }

  bool is_connected() const { return client_.has_value(); }

private:
  // `client`, or a new connection in its place where the controller ended it after it served; a
  // request is never sent on a connection the controller ended. MC has no handshake and no answer
  // comes with an end: a new connection is given as long as its connect took and
  // new_connection_wait(), one that answered, once, new_connection_wait() from its answer.
  boost::asio::awaitable<Result<void>> ready_to_send(mc_client::Client& client, std::string_view device);
  std::optional<mc_client::Client> client_;
  // The connect time of the connection that outlived an answer by new_connection_wait().
  std::optional<std::chrono::steady_clock::time_point> kept_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::chrono::milliseconds timeout_;
};

// Factory of the connection table for "mc": the resolved address and time-out, KV mode off.
Result<DriverBox> create_driver(const southbound::DriverRequest& request);
southbound::DriverBinding driver_binding();

}  // namespace brenvo::driver::mc
