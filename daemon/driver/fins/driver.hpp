// FINS/UDP device driver: word and bit reads and writes of CIO, WR, HR, DM and AR points through
// the asynchronous FINS client, one command per point.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/driver/fins/client.hpp"
#include "daemon/southbound/connections.hpp"

namespace brenvo::driver::fins {

inline constexpr std::chrono::milliseconds kTimeout{2000};

// What an end code speaks for: the command's own address or data (a parameter error, an area it
// cannot read or write there) or the controller (routing, its unit or CPU, its mode or state); and
// what it says of a write: 0x0205 (the remote node's response timed out) cannot tell, the others
// refuse it.
Answer end_code_answer(std::uint16_t end_code);
Fault end_code_fault(std::uint16_t end_code);

// A time-out or a socket failure is a NetworkError, every other client failure a ProtocolError;
// the message is the client's text.
DaemonError map_client_error(const ClientError& error);

// Word points read `count` words (a 32-bit value asks for two) and write as many words as the value
// has byte pairs; bit points read and write one bit, returned as one byte 0x00 or 0x01. Reads and
// writes create the client when none is held; a failed exchange keeps it (its next command is
// matched by a new service ID).
class FinsDriver final : public DeviceDriver {
public:
  // No I/O.
  FinsDriver(boost::asio::ip::udp::endpoint target, std::uint8_t source_node, std::uint8_t dest_node,
             std::chrono::milliseconds timeout = kTimeout);

  // Always a new socket; sends nothing.
  boost::asio::awaitable<Result<void>> connect() override;
  boost::asio::awaitable<Result<std::vector<ReadResult>>> read(std::vector<ReadPoint> points) override;
  // Every point is checked before the first command is sent.
  boost::asio::awaitable<Result<void>> write(std::vector<WritePoint> points) override;
  boost::asio::awaitable<Result<void>> disconnect() override;

  bool has_client() const { return client_.has_value(); }

private:
  // read() on the caller's executor.
  boost::asio::awaitable<Result<std::vector<ReadResult>>> read_points(std::vector<ReadPoint> points);
  boost::asio::awaitable<Result<void>> ensure_client();

  boost::asio::ip::udp::endpoint target_;
  ClientOptions options_;
  std::optional<Client> client_;
};

// Factory of the connection table for "fins": the resolved IPv4 address (an IPv6 one is refused:
// FINS here is UDP over IPv4), `source_node` and `dest_node` of the device settings.
Result<DriverBox> create_driver(const southbound::DriverRequest& request);

// create, the FINS grammar for reads, and is_valid_address for control-write checks.
southbound::DriverBinding driver_binding();

}  // namespace brenvo::driver::fins
