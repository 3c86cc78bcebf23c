// Modbus TCP and RTU-over-TCP device driver: register reads and single coil or register writes for
// point addresses, one transaction per point, with one reconnect-and-retry of a read after a lost or
// silent link (a write is never sent twice).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/driver/modbus/client.hpp"
#include "daemon/southbound/connections.hpp"

namespace brenvo::driver::modbus {

using southbound::ReconnectBackoff;

// current := min(current × factor, maximum); a product that overflows counts as the maximum.
void backoff_step(ReconnectBackoff& backoff);

// "modbus exception GatewayTargetDevice (unit id 7)": an exception as the driver words it. The two
// a gateway answers for the unit it was to pass the request on to (0x0A, 0x0B) name the unit id
// asked, as a time-out does: a device asked as a unit id it is not answers so.
std::string exception_words(std::uint8_t code, std::uint8_t unit);

// The driver's error for a failed transaction asked of `unit`. A transport failure or a time-out
// reaches this only on the retry after a reconnect, hence their texts.
DaemonError map_client_error(const ClientError& error, std::uint8_t unit);

// What a Modbus exception speaks for: the registers asked (no such function, address or quantity
// in the device's map) or the device (failing, busy, a gateway without its path or target); and
// what it says of a write: an Acknowledge took it, a gateway whose target never answered cannot
// tell, the others refuse it.
Answer exception_answer(std::uint8_t code);
Fault exception_fault(std::uint8_t code);

// "127.0.0.1:502" or "[::1]:502", as connect errors show the device's address.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Reads areas '4' (0x03) and '3' (0x04), writes area '0' (0x05) and '4' (0x06, or 0x16 for the
// part of a register a narrower point reads, WritePoint::part); 1-based numbers
// as the grammar keeps them. Connects by itself on first use. Register bytes are high byte first.
//
// The back-off grows on every failed connect, before every reconnect pause and after every failed
// retry, and is reset only by a successful connect(): a device that keeps failing is retried ever
// more slowly until the owner drops the driver. A request that finds its client closed connects
// first (no pause), as on first use.
class ModbusDriver final : public DeviceDriver {
public:
  // No I/O; the driver starts not connected. `max_outstanding` above 1 (MBAP framing only) lets a
  // poll keep up to that many of its reads sent and unanswered at once, still one transaction
  // per point: for devices that serve several transactions at a time.
  ModbusDriver(boost::asio::ip::tcp::endpoint addr, Framing framing, std::uint8_t unit,
               std::chrono::milliseconds timeout, ReconnectBackoff backoff,
               std::size_t max_outstanding = 1);

  // A client already held is closed and replaced on success and kept on failure.
  boost::asio::awaitable<Result<void>> connect() override;
  boost::asio::awaitable<Result<std::vector<ReadResult>>> read(
      std::vector<ReadPoint> points) override;
  // Reads straight into `out`'s elements: once the connection is warm and the caller runs on the
  // strand the driver connected from, a poll allocates nothing. A caller elsewhere moves to the
  // connection's strand once for the whole poll.
  boost::asio::awaitable<Result<void>> read_into(std::span<const ReadPoint> points,
                                                 std::vector<ReadResult>& out) override;
  boost::asio::awaitable<Result<void>> write(std::vector<WritePoint> points) override;
  // The write's own refusal, and whether the device keeps the connection the write would go on
  // (a new one given the time a device serving one connection at a time takes to end it).
  boost::asio::awaitable<Result<void>> precheck_write(const WritePoint& point) override;
  boost::asio::awaitable<Result<void>> disconnect() override;
  bool connection_ended() override { return client_ && client_->peer_ended(); }

  // The refusal of a write this driver would send nothing for (an area, number or value width it
  // cannot write), before any traffic.
  static Result<void> check_write(const WritePoint& point);
  // The same for a read (an area or number it cannot read, a count beyond one request).
  static Result<void> check_read(const ReadPoint& point);

  // A request's register words (none for a write), or why it failed, with the exception code when
  // the device answered it with an exception (0 otherwise).
  struct Failed {
    DaemonError error;
    std::uint8_t exception = 0;
  };
  using Words = std::expected<std::vector<std::uint16_t>, Failed>;

  const ReconnectBackoff& backoff() const { return backoff_; }
  bool is_connected() const { return client_.has_value(); }

private:
  // One Modbus transaction: `operand` is the quantity of a read, the value of a write or the AND
  // mask of a masked write, whose OR mask is `or_mask`.
  struct Operation {
    FunctionCode function;
    std::uint16_t address;
    std::uint16_t operand;
    std::uint16_t or_mask = 0;
  };

  // The register read for a point, or the error that refuses it before any traffic.
  static Result<Operation> read_operation(const ReadPoint& point);
  // The coil or register write of a point, likewise.
  static Result<Operation> write_operation(const WritePoint& point);

  boost::asio::awaitable<Result<Client>> connect_transport();
  void replace_client(Client fresh);
  // connect() unless an open client is held.
  boost::asio::awaitable<Result<void>> ensure_client();
  // read_into on the caller's executor.
  boost::asio::awaitable<Result<void>> read_points(std::span<const ReadPoint> points,
                                                   std::vector<ReadResult>& out);
  // Register words of a read, with its reconnect-and-retry.
  boost::asio::awaitable<Words> request(Operation op);
  boost::asio::awaitable<Words> reconnect_and_retry(Operation op);
  // How the device left the open connection a write's request is about to go on: kept, or ended
  // (the connection is then closed) while new or after it had served. A device that serves one
  // connection at a time ends a new one at once, and one that ends each connection after its answer
  // does so at once too, but Modbus has no handshake and no answer comes with an end: a new
  // connection is given as long as its connect took and new_connection_wait(), and one that
  // answered, once, new_connection_wait() from its answer, before a request goes out on it.
  enum class Held : std::uint8_t { kept, ended_new, ended_used };
  boost::asio::awaitable<Held> look_for_end();
  // A connection a request may go out on: the one held unless the device ended it after it served,
  // else a new one; NetworkError (kEndedBeforeRequest) when the device ends the new one too.
  boost::asio::awaitable<Result<void>> ready_to_send(const PointAddress& at);
  // batch_ for the pipelined read of points[from, to) (all valid) into `out`.
  void prepare_batch(std::span<const ReadPoint> points, std::size_t from, std::size_t to,
                     std::vector<ReadResult>& out);

  std::optional<Client> client_;
  std::chrono::milliseconds timeout_;
  boost::asio::ip::tcp::endpoint addr_;
  Framing framing_;
  std::uint8_t unit_;
  ReconnectBackoff backoff_;
  std::size_t max_outstanding_;
  std::vector<PipelinedRead> batch_;  // kept from poll to poll
  // The connect time of the connection that outlived an answer by new_connection_wait(): it is not
  // waited on again.
  std::optional<std::chrono::steady_clock::time_point> kept_;
};

// Factory of the connection table for "modbus-tcp" and "modbus-rtu": the resolved address, the
// framing from the protocol word, the device's unit identifier, time-out and back-off.
Result<DriverBox> create_driver(const southbound::DriverRequest& request);

// The binding to register under both protocol words; reads use the register grammar.
southbound::DriverBinding driver_binding();

}  // namespace brenvo::driver::modbus
