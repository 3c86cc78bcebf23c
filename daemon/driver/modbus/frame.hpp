// Modbus frame codec: request encoding and response parsing for MBAP (Modbus TCP) and RTU framing.
// Pure functions without I/O, shared by the asynchronous client and the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::driver::modbus {

enum class Framing : std::uint8_t {
  tcp,  // MBAP header with transaction id
  rtu,  // slave address, PDU, CRC-16/MODBUS (low byte first), carried unchanged over TCP
};

enum class FunctionCode : std::uint8_t {
  read_coils = 0x01,
  read_discrete_inputs = 0x02,
  read_holding_registers = 0x03,
  read_input_registers = 0x04,
  write_single_coil = 0x05,
  write_single_register = 0x06,
  write_multiple_coils = 0x0F,
  write_multiple_registers = 0x10,
  mask_write_register = 0x16,
};

// Largest frame in either direction: MBAP header (7 bytes) + PDU (253 bytes). An RTU frame is at
// most 256 bytes.
inline constexpr std::size_t max_frame_size = 260;
inline constexpr std::size_t mbap_header_size = 7;

// Quantity limits of the Modbus application protocol.
inline constexpr std::uint16_t max_read_registers = 125;
inline constexpr std::uint16_t max_read_bits = 2000;
inline constexpr std::uint16_t max_write_registers = 123;
inline constexpr std::uint16_t max_write_coils = 1968;

// How a client operation failed. The kinds stay apart because callers react differently: a
// transport failure or a time-out is worth a reconnect, an exception is the device's answer, a
// malformed response means the peer cannot be trusted on this connection.
enum class FailureKind : std::uint8_t {
  transport,        // connect or I/O error, connection closed
  timeout,          // no (complete) answer within the time-out; the connection was closed
  exception,        // the device answered with an exception response (see exception_code)
  malformed,        // the answer does not match the request or is not a valid frame; closed
  invalid_request,  // refused before any traffic (quantity or value count out of range)
};

struct ClientError {
  FailureKind kind;
  std::uint8_t exception_code = 0;  // set for FailureKind::exception
  std::string text;                 // the exception name, the I/O error's text or a description
  // The whole request had gone out when the exchange failed: whatever the kind, the device may
  // have carried it out.
  bool sent = false;

  bool operator==(const ClientError&) const = default;
};

template <typename T = void>
using ClientResult = std::expected<T, ClientError>;

std::string_view failure_kind_name(FailureKind kind);

// Name of a Modbus exception code: "IllegalDataAddress" for 0x02, ..., "Custom(n)" (decimal) for
// codes without a name.
std::string exception_name(std::uint8_t code);

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF); sent low byte first.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// One Modbus request. Which fields count depends on the function:
//   reads (01..04):        address, quantity
//   05 write single coil:  address, value (0xFF00 ON, 0x0000 OFF)
//   06 write single reg:   address, value
//   0F write coils:        address, coils (one byte per coil, non-zero = ON)
//   10 write registers:    address, registers
//   16 mask write reg:     address, value (the AND mask), or_mask
struct Request {
  FunctionCode function;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  std::uint16_t value = 0;
  std::uint16_t or_mask = 0;
  std::span<const std::uint16_t> registers = {};
  std::span<const std::uint8_t> coils = {};
};

// Writes the complete request frame (header or slave address, PDU, CRC for RTU) into `out` and
// returns its size; invalid_request when a quantity or value count is outside the protocol's limits.
ClientResult<std::size_t> encode_request(Framing framing, std::uint8_t unit,
                                         std::uint16_t transaction_id, const Request& request,
                                         std::span<std::uint8_t, max_frame_size> out);

// What the bytes received so far say about the response to `request_frame` (the exact bytes sent).
// While `needed` exceeds the bytes received, more must be read (needed never exceeds
// max_frame_size); otherwise `result` holds the response data after the function code, or the
// exception or malformed failure. A malformed header is reported as soon as it is seen, with
// `needed` equal to the bytes received.
struct ParseOutcome {
  std::size_t needed = 0;
  ClientResult<std::span<const std::uint8_t>> result;
};

ParseOutcome parse_response(Framing framing, std::span<const std::uint8_t> request_frame,
                            std::span<const std::uint8_t> received);

// Decoders of a checked read response's data (as returned by parse_response).
std::vector<std::uint16_t> decode_registers(std::span<const std::uint8_t> data);
// One byte per bit, 0 or 1, `quantity` of them.
std::vector<std::uint8_t> decode_bits(std::span<const std::uint8_t> data, std::uint16_t quantity);

}  // namespace brenvo::driver::modbus
