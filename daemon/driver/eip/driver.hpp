// EtherNet/IP device driver: each point names one CIP tag, read and written one request per point
// through the asynchronous client; and the tag checks the control-write side uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/driver/eip/client.hpp"
#include "daemon/southbound/connections.hpp"

namespace brenvo::driver::eip {

// The carrier of a tag: area 'E', the trimmed text as its tag; ProtocolError for a blank text.
Result<PointAddress> check_tag(std::string_view text);

// The request path of a carrier's tag; ProtocolError without a tag or for a tag the path parser
// refuses.
Result<std::vector<std::uint8_t>> tag_from_address(const PointAddress& address);

// The value type of an atomic CIP type (BOOL as bool, SINT as int8, REAL as float32, ...); none for
// structures and codes this driver does not know.
std::optional<codec::DataType> value_type(std::uint16_t cip_type);

// NetworkError "eip io (…): …" for I/O failures, ProtocolError "eip protocol (…): …" otherwise.
// Time-outs are named by the operation that ran out (see EipDriver).
DaemonError map_client_error(const ClientError& error);

// Values travel as the device holds them: little-endian bytes, without the type code. A read
// returns the value bytes of one element per point, with the tag's type; a tag the device answers
// with a status of its own (unknown, an index beyond its array) is that point's refusal. A write
// learns the tag's type with a Read Tag first and writes with that type, a device-typed value
// converted into it by value; structures, types of unknown size, values the type cannot hold and
// values whose length differs from the type's size are refused (ConfigError) before anything is
// written.
class EipDriver final : public DeviceDriver {
public:
  // No I/O; the driver starts without a client.
  // `closings` counts the sessions its dropped clients still end (none: nobody waits for them).
  EipDriver(boost::asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds timeout,
            std::shared_ptr<SessionClosings> closings = {});

  // Builds a fresh client (no traffic; the session opens on the first request), after ending the
  // session of a client held before. An IPv6 endpoint is refused and the driver keeps what it held.
  boost::asio::awaitable<Result<void>> connect() override;
  boost::asio::awaitable<Result<std::vector<ReadResult>>> read(
      std::vector<ReadPoint> points) override;
  boost::asio::awaitable<Result<void>> write(std::vector<WritePoint> points) override;
  // The tag's type, read from the controller, and the value converted into it, as write() makes
  // them: nothing is written.
  boost::asio::awaitable<Result<void>> precheck_write(const WritePoint& point) override;
  // The same, keeping each tag's type in `types`: a batch reads it once, on the session its writes
  // go on, and write_in_batch writes in it without reading the tag again.
  boost::asio::awaitable<Result<void>> precheck_in_batch(const WritePoint& point, WriteTypesBox& types) override;
  boost::asio::awaitable<Result<void>> write_in_batch(std::vector<WritePoint> points, WriteTypesBox& types) override;
  // Ends the session and the connection; the driver holds no client afterwards.
  boost::asio::awaitable<Result<void>> disconnect() override;
  bool connection_ended() override { return client_ && client_->peer_ended(); }

  bool has_client() const { return client_.has_value(); }
  // A connection with a registered session is open: the next request needs no new connection.
  bool is_open() const { return client_ && client_->is_open(); }

private:
  // read() on the caller's executor.
  boost::asio::awaitable<Result<std::vector<ReadResult>>> read_points(std::vector<ReadPoint> points);
  // A Write Tag ready to go: the tag's path, its type as the controller reported it, and the value
  // in that type.
  struct PreparedWrite {
    std::vector<std::uint8_t> path;
    std::uint16_t type = 0;
    std::vector<std::uint8_t> value;
  };
  // What a batch's checks learned of the tags they read on one session.
  struct KeptTypes;
  // The tag's type learned with a Read Tag and the point's value converted into it and checked
  // against its size; ConfigError for a value or a tag no write may take. With a batch's `types`,
  // the type is taken from them where they hold it for the open session, else read and kept there;
  // without, read.
  boost::asio::awaitable<Result<PreparedWrite>> prepare_write(const WritePoint& point, WriteTypesBox* types);
  boost::asio::awaitable<Result<void>> precheck_point(const WritePoint& point, WriteTypesBox* types);
  boost::asio::awaitable<Result<void>> write_points(std::vector<WritePoint> points, WriteTypesBox* types);
  std::optional<Client> client_;
  std::chrono::milliseconds timeout_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::shared_ptr<SessionClosings> closings_;
};

// Factory of the connection table for "ethernet-ip": the resolved address and the time-out.
Result<DriverBox> create_driver(const southbound::DriverRequest& request);

// The binding to register under "ethernet-ip"; control-write addresses are checked by check_tag.
southbound::DriverBinding driver_binding();

}  // namespace brenvo::driver::eip
