// Asynchronous Modbus client over one TCP connection, with MBAP (Modbus TCP) or RTU framing, on
// Asio coroutines. One request at a time per connection, except register reads sent several at
// once on MBAP when the caller asks; every request bounded by the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/driver/modbus/frame.hpp"

namespace brenvo::driver::modbus {

// The most requests a client keeps sent and unanswered on one connection.
inline constexpr std::size_t max_outstanding_limit = 16;

// One register read (0x03 or 0x04) of a pipelined batch: what to read, where the answer's
// register bytes go (replacing the contents of *out, high byte first) and how the read ended.
struct PipelinedRead {
  FunctionCode function = FunctionCode::read_holding_registers;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  std::vector<std::uint8_t>* out = nullptr;
  ClientResult<> outcome;
};

struct ClientOptions {
  Framing framing = Framing::tcp;
  // MBAP unit identifier or RTU slave address; any value is sent as given (0 is an RTU broadcast,
  // which no device answers, so it ends in a time-out).
  std::uint8_t unit = 255;
  // Bounds the TCP connect and each request (send and complete answer).
  std::chrono::milliseconds timeout{3000};
};

// A connected client. Failures come back as ClientError values, never as exceptions:
//   transport, timeout  the connection is closed; build a new client to go on;
//   malformed           the connection is closed, so a late or stray answer can never be taken
//                       for the answer to a later request;
//   exception           the device's own answer; the connection stays usable;
//   invalid_request     nothing was sent; the connection stays usable.
// Operations must not overlap (the owner serialises them; an overlap throws std::logic_error).
// The client's I/O runs on a strand of the executor it was connected with (or on that executor
// when it already is a strand); a caller whose coroutine runs on executor() skips two executor
// hops per request.
class Client {
public:
  static boost::asio::awaitable<ClientResult<Client>> connect(
      boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint endpoint,
      ClientOptions options = {});

  // Not connected: every operation fails with a transport error "not connected".
  Client() = default;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // 0x03 and 0x04: `quantity` registers (1..125) from `address` (0-based).
  boost::asio::awaitable<ClientResult<std::vector<std::uint16_t>>> read_holding_registers(
      std::uint16_t address, std::uint16_t quantity);
  boost::asio::awaitable<ClientResult<std::vector<std::uint16_t>>> read_input_registers(
      std::uint16_t address, std::uint16_t quantity);
  // 0x03 or 0x04 for a caller that already runs on executor() (the caller checks; elsewhere the
  // client's I/O would race its deadline timer). The answer's register bytes as received, high
  // byte first, replace the contents of `out`, which must outlive the co_await. One request
  // without a coroutine or a buffer of its own and without an executor hop, so that a device's
  // poll in steady state allocates nothing here. Fails as read_holding_registers does; `out` is
  // left unspecified on failure.
  boost::asio::awaitable<ClientResult<>> read_registers_here(FunctionCode function,
                                                             std::uint16_t address,
                                                             std::uint16_t quantity,
                                                             std::vector<std::uint8_t>& out);
  // Register reads on an MBAP connection with up to `window` (1..max_outstanding_limit) of them
  // sent and unanswered at once, for a caller on executor() as read_registers_here. The reads are
  // sent in order, several in one write, each with its own transaction id and its own time-out
  // counted from its send; answers are matched by transaction id in whatever order they come.
  // The first failure stops further sends: an exception answer settles its own read and leaves
  // the connection usable (the reads already sent are still awaited); a failure of the connection
  // (transport, time-out, an answer that matches no read awaited, a malformed answer) closes it
  // and settles every read still awaited with that failure. Returns how many reads, from the
  // first, were settled (each has its outcome); the others were not sent. Every span and vector
  // must outlive the co_await.
  boost::asio::awaitable<std::size_t> read_registers_pipelined_here(
      std::span<PipelinedRead> reads, std::size_t window);
  // 0x01 and 0x02: `quantity` bits (1..2000), one byte (0 or 1) per bit.
  boost::asio::awaitable<ClientResult<std::vector<std::uint8_t>>> read_coils(
      std::uint16_t address, std::uint16_t quantity);
  boost::asio::awaitable<ClientResult<std::vector<std::uint8_t>>> read_discrete_inputs(
      std::uint16_t address, std::uint16_t quantity);
  // 0x05: ON is sent as 0xFF00, OFF as 0x0000.
  boost::asio::awaitable<ClientResult<>> write_single_coil(std::uint16_t address, bool on);
  // 0x06.
  boost::asio::awaitable<ClientResult<>> write_single_register(std::uint16_t address,
                                                              std::uint16_t value);
  // 0x16: the register becomes (current AND and_mask) OR (or_mask AND NOT and_mask), in the
  // device, in one request: the bits outside the masks keep whatever the device holds.
  boost::asio::awaitable<ClientResult<>> mask_write_register(std::uint16_t address, std::uint16_t and_mask,
                                                             std::uint16_t or_mask);
  // 0x0F: one byte per coil (non-zero = ON), 1..1968 coils. The span must outlive the co_await.
  boost::asio::awaitable<ClientResult<>> write_multiple_coils(std::uint16_t address,
                                                             std::span<const std::uint8_t> coils);
  // 0x10: 1..123 registers. The span must outlive the co_await.
  boost::asio::awaitable<ClientResult<>> write_multiple_registers(
      std::uint16_t address, std::span<const std::uint16_t> registers);

  // Closes the connection (idempotent); the error carries the I/O error's text.
  ClientResult<> close();
  bool is_open() const;
  // The device ended the open connection (net::peer_ended); between operations only.
  bool peer_ended();
  // No request went out on this connection yet.
  bool untried() const;
  // How long the TCP connect of this connection took, and when it was made.
  std::chrono::steady_clock::duration connect_time() const;
  std::chrono::steady_clock::time_point connected_at() const;
  // When the last answer on this connection came (a device's exception included); the epoch
  // before the first.
  std::chrono::steady_clock::time_point answered_at() const;
  // Whether the device ends the open connection within `window` (net::peer_ends_within); the
  // connection is then closed. Between operations only; false when not connected.
  boost::asio::awaitable<bool> ended_within(std::chrono::steady_clock::duration window);
  const ClientOptions& options() const;
  boost::asio::any_io_executor executor() const;

private:
  struct Impl;
  struct ReadAnswer;
  struct Pipeline;
  explicit Client(std::shared_ptr<Impl> impl);

  template <typename Decode>
  boost::asio::awaitable<std::invoke_result_t<Decode, std::span<const std::uint8_t>>> call(
      Request request, Decode decode);

  std::shared_ptr<Impl> impl_;
};

}  // namespace brenvo::driver::modbus
