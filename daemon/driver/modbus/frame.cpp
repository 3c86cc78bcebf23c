// Modbus frame codec: request encoding and response parsing for MBAP and RTU framing.
#include "daemon/driver/modbus/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brenvo::driver::modbus {
namespace {

// Entry i is what remains of the byte i after eight shifts towards the low end, with the
// polynomial folded in whenever a 1 bit drops out. For i = 1 the steps run 0xA001, 0xF001, 0xD801,
// 0xCC01, 0xC601, 0xC301, 0xC181, 0xC0C1, so entry 1 is 0xC0C1.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1U) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001U)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto crc_table = make_crc_table();

// High byte first, as Modbus sends its 16-bit fields. There is no bounds check: the caller makes
// sure that `at + 1` lies inside the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put_be16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

// The read codes are contiguous. Their answers carry a byte count and data, while the answers to
// writes echo the request, so both parsers branch on this.
bool is_read(std::uint8_t fc) { return fc >= 0x01 && fc <= 0x04; }

std::unexpected<ClientError> invalid(std::string text) {
  return std::unexpected(ClientError{FailureKind::invalid_request, 0, std::move(text)});
}

// `needed` must not exceed the bytes received, or the caller would read on instead of looking at
// the failure. Header failures therefore pass the received size, and failures of a complete frame
// pass the frame size.
ParseOutcome malformed(std::size_t needed, std::string text) {
  return {needed, std::unexpected(ClientError{FailureKind::malformed, 0, std::move(text)})};
}

// Checks a complete response PDU (function code and the bytes after it) against the request PDU.
ParseOutcome check_pdu(std::size_t frame_size, std::span<const std::uint8_t> request_pdu,
                       std::uint8_t fc, std::span<const std::uint8_t> body) {
  const std::uint8_t sent_fc = request_pdu[0];
  // An exception answer is the request's function code with the top bit set, so a refused 0x03
  // comes back as 0x83, followed by one code byte.
  if (fc == (sent_fc | 0x80)) {
    if (body.size() != 1) {
      return malformed(frame_size, fmt::format("exception response with {} data bytes", body.size()));
    }
    return {frame_size, std::unexpected(ClientError{FailureKind::exception, body[0],
                                                    exception_name(body[0])})};
  }
  if (fc != sent_fc) {
    return malformed(frame_size,
                     fmt::format("function code 0x{:02X} in response to 0x{:02X}", fc, sent_fc));
  }
  if (is_read(sent_fc)) {
    // The answer doesn't repeat the quantity, so it is taken from the request PDU, after the
    // function code and the two address bytes. Ten coils need (10 + 7) / 8 = 2 data bytes, ten
    // registers need 20.
    const std::uint16_t quantity = be16(request_pdu, 3);
    const std::size_t expected = sent_fc <= 0x02 ? (quantity + 7U) / 8U : 2U * quantity;
    if (body.empty() || body[0] != expected) {
      return malformed(frame_size,
                       fmt::format("byte count {} for a quantity of {} (expected {})",
                                   body.empty() ? 0 : body[0], quantity, expected));
    }
    // Under MBAP the frame size comes from the header's length field, independently of the byte
    // count, so the two have to be compared. Under RTU the size was derived from the byte count
    // and they agree already.
    if (body.size() != expected + 1) {
      return malformed(frame_size, fmt::format("{} data bytes for byte count {}", body.size() - 1,
                                               expected));
    }
    // Drops the byte count. The span points into the receive buffer, so it must be decoded before
    // that buffer is reused.
    return {frame_size, body.subspan(1)};
  }
  // Writes echo the address and the value (05, 06), the quantity (0F, 10) or both masks (16).
  const std::size_t echoed = sent_fc == static_cast<std::uint8_t>(FunctionCode::mask_write_register) ? 6 : 4;
  // The size is compared first so that std::equal stays within the request PDU. The + 1 skips the
  // function code, which was matched above.
  if (body.size() != echoed || !std::equal(body.begin(), body.end(), request_pdu.begin() + 1)) {
    return malformed(frame_size, "write response does not echo the request");
  }
  return {frame_size, body};
}

// Judges the header as soon as its seven bytes are there, so an answer to another request fails at
// once instead of waiting for a body. It keeps no state: each call starts again from the first
// byte of the buffer.
ParseOutcome parse_mbap(std::span<const std::uint8_t> request_frame,
                        std::span<const std::uint8_t> received) {
  if (received.size() < mbap_header_size) return {mbap_header_size, {}};
  const std::size_t have = received.size();
  const std::uint16_t sent_tid = be16(request_frame, 0);
  const std::uint16_t tid = be16(received, 0);
  if (tid != sent_tid) {
    return malformed(have, fmt::format("transaction id mismatch: sent {}, received {}", sent_tid, tid));
  }
  if (const std::uint16_t protocol = be16(received, 2); protocol != 0) {
    return malformed(have, fmt::format("protocol id {} is not 0", protocol));
  }
  // The length counts the unit id and the PDU; the shortest valid answer (an exception) has 3.
  const std::uint16_t length = be16(received, 4);
  // The upper bound is 254, a unit id and a 253-byte PDU, which keeps the `needed` computed below
  // within max_frame_size.
  if (length < 3 || length > max_frame_size - 6) {
    return malformed(have, fmt::format("MBAP length {} out of range 3..={}", length,
                                       max_frame_size - 6));
  }
  if (received[6] != request_frame[6]) {
    return malformed(have, fmt::format("unit id mismatch: sent {}, received {}", request_frame[6],
                                       received[6]));
  }
  // The length field counts from byte 6 on. An answer with two registers has length 7 (unit id,
  // function code, byte count, four data bytes) and 13 bytes in total.
  const std::size_t total = 6U + length;
  if (have < total) return {total, {}};
  return check_pdu(total, request_frame.subspan(mbap_header_size), received[7],
                   received.subspan(8, total - 8));
}

// RTU frames carry no length, so the size is worked out from the function code and the request.
// The bytes it depends on are checked before the CRC can be, and damage to one of them is reported
// as a mismatch of that field.
ParseOutcome parse_rtu(std::span<const std::uint8_t> request_frame,
                       std::span<const std::uint8_t> received) {
  constexpr std::size_t head = 3;  // slave address, function code, byte count or exception code
  if (received.size() < head) return {head, {}};
  const std::size_t have = received.size();
  // Strips the slave address in front and the two CRC bytes behind, leaving the same PDU that the
  // MBAP path hands to check_pdu.
  const std::span<const std::uint8_t> request_pdu =
      request_frame.subspan(1, request_frame.size() - 3);
  const std::uint8_t sent_fc = request_pdu[0];
  if (received[0] != request_frame[0]) {
    return malformed(have, fmt::format("unit id mismatch: sent {}, received {}", request_frame[0],
                                       received[0]));
  }
  const std::uint8_t fc = received[1];
  std::size_t total = 0;
  if (fc == (sent_fc | 0x80)) {
    // Slave address, function code, exception code and two CRC bytes.
    total = 5;
  } else if (fc != sent_fc) {
    // Without a known function the frame length is unknown, so nothing more can be read safely.
    return malformed(have,
                     fmt::format("function code 0x{:02X} in response to 0x{:02X}", fc, sent_fc));
  } else if (is_read(sent_fc)) {
    const std::uint16_t quantity = be16(request_pdu, 3);
    const std::size_t expected = sent_fc <= 0x02 ? (quantity + 7U) / 8U : 2U * quantity;
    // Must hold before `total` is trusted: a wrong count would have the caller wait for bytes that
    // may never come.
    if (received[2] != expected) {
      return malformed(have, fmt::format("byte count {} for a quantity of {} (expected {})",
                                         received[2], quantity, expected));
    }
    // Two registers give 3 + 4 + 2 = 9 bytes.
    total = head + expected + 2;
  } else {
    // Slave address, function code, the four or six echoed bytes and the CRC.
    total = sent_fc == static_cast<std::uint8_t>(FunctionCode::mask_write_register) ? 10 : 8;
  }
  if (have < total) return {total, {}};
  const std::uint16_t computed = crc16(received.first(total - 2));
  // The CRC travels low byte first, unlike the other 16-bit fields, so be16 doesn't fit here.
  const auto sent_crc = static_cast<std::uint16_t>(received[total - 2] | (received[total - 1] << 8));
  if (computed != sent_crc) {
    return malformed(total, fmt::format("CRC mismatch: computed 0x{:04X}, received 0x{:04X}",
                                        computed, sent_crc));
  }
  return check_pdu(total, request_pdu, fc, received.subspan(2, total - 4));
}

}  // namespace

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::transport: return "transport";
    case FailureKind::timeout: return "timeout";
    case FailureKind::exception: return "exception";
    case FailureKind::malformed: return "malformed";
    case FailureKind::invalid_request: return "invalid_request";
  }
  return "unknown";
}

// Codes 0x07 and 0x09 have no name here and come out as "Custom(7)" and "Custom(9)".
std::string exception_name(std::uint8_t code) {
  switch (code) {
    case 0x01: return "IllegalFunction";
    case 0x02: return "IllegalDataAddress";
    case 0x03: return "IllegalDataValue";
    case 0x04: return "ServerDeviceFailure";
    case 0x05: return "Acknowledge";
    case 0x06: return "ServerDeviceBusy";
    case 0x08: return "MemoryParityError";
    case 0x0A: return "GatewayPathUnavailable";
    case 0x0B: return "GatewayTargetDevice";
    default: return fmt::format("Custom({})", code);
  }
}

// Takes a byte per step through the table. Empty input returns the start value 0xFFFF.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t b : bytes) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ crc_table[(crc ^ b) & 0xFF]);
  }
  return crc;
}

// Writes the PDU first, at its final offset, and the header or CRC last, because both depend on
// the PDU's size. On failure `out` may already hold part of a frame, so its contents count only
// with a returned size. RTU ignores `transaction_id`.
ClientResult<std::size_t> encode_request(Framing framing, std::uint8_t unit,
                                         std::uint16_t transaction_id, const Request& request,
                                         std::span<std::uint8_t, max_frame_size> out) {
  const std::size_t head = framing == Framing::tcp ? mbap_header_size : 1;
  const std::span<std::uint8_t> pdu = std::span<std::uint8_t>(out).subspan(head);
  const auto fc = static_cast<std::uint8_t>(request.function);
  pdu[0] = fc;
  put_be16(pdu, 1, request.address);
  // Function code, address and one 16-bit field; the longer requests below override it.
  std::size_t pdu_size = 5;
  switch (request.function) {
    case FunctionCode::read_coils:
    case FunctionCode::read_discrete_inputs:
    case FunctionCode::read_holding_registers:
    case FunctionCode::read_input_registers: {
      const std::uint16_t limit = fc <= 0x02 ? max_read_bits : max_read_registers;
      if (request.quantity == 0 || request.quantity > limit) {
        return invalid(fmt::format("read quantity {} out of range 1..={}", request.quantity, limit));
      }
      put_be16(pdu, 3, request.quantity);
      break;
    }
    case FunctionCode::write_single_coil:
      if (request.value != 0xFF00 && request.value != 0x0000) {
        return invalid(fmt::format("coil value 0x{:04X} is neither 0xFF00 nor 0x0000", request.value));
      }
      put_be16(pdu, 3, request.value);
      break;
    case FunctionCode::write_single_register:
      put_be16(pdu, 3, request.value);
      break;
    case FunctionCode::mask_write_register:
      put_be16(pdu, 3, request.value);
      put_be16(pdu, 5, request.or_mask);
      pdu_size = 7;
      break;
    case FunctionCode::write_multiple_coils: {
      const std::size_t n = request.coils.size();
      if (n == 0 || n > max_write_coils) {
        return invalid(fmt::format("write quantity {} out of range 1..={}", n, max_write_coils));
      }
      const std::size_t bytes = (n + 7) / 8;
      put_be16(pdu, 3, static_cast<std::uint16_t>(n));
      pdu[5] = static_cast<std::uint8_t>(bytes);
      // The loop below only sets bits, so whatever `out` held before must be cleared. This also
      // leaves the unused high bits of the last byte at 0.
      std::fill_n(pdu.begin() + 6, bytes, std::uint8_t{0});
      for (std::size_t i = 0; i < n; ++i) {
        // Coils fill each byte from the lowest bit: coil index 9 lands in the second data byte as
        // 0x02.
        if (request.coils[i] != 0) pdu[6 + i / 8] |= static_cast<std::uint8_t>(1U << (i % 8));
      }
      pdu_size = 6 + bytes;
      break;
    }
    case FunctionCode::write_multiple_registers: {
      const std::size_t n = request.registers.size();
      if (n == 0 || n > max_write_registers) {
        return invalid(fmt::format("write quantity {} out of range 1..={}", n, max_write_registers));
      }
      put_be16(pdu, 3, static_cast<std::uint16_t>(n));
      // The limit of 123 registers keeps this at 246 or less, so it fits the one-byte count.
      pdu[5] = static_cast<std::uint8_t>(2 * n);
      for (std::size_t i = 0; i < n; ++i) put_be16(pdu, 6 + 2 * i, request.registers[i]);
      pdu_size = 6 + 2 * n;
      break;
    }
    default:
      return invalid(fmt::format("unsupported function code 0x{:02X}", fc));
  }

  if (framing == Framing::tcp) {
    put_be16(out, 0, transaction_id);
    put_be16(out, 2, 0);
    // The extra 1 is the unit id. A read has a 5-byte PDU, hence length 6 in a frame of 12 bytes.
    put_be16(out, 4, static_cast<std::uint16_t>(pdu_size + 1));
    out[6] = unit;
    return mbap_header_size + pdu_size;
  }
  out[0] = unit;
  const std::uint16_t crc = crc16(std::span<const std::uint8_t>(out).first(1 + pdu_size));
  out[1 + pdu_size] = static_cast<std::uint8_t>(crc & 0xFF);
  out[2 + pdu_size] = static_cast<std::uint8_t>(crc >> 8);
  return 3 + pdu_size;
}

// `framing` must be the one `request_frame` was encoded with, since the parsers find the unit id
// and PDU at fixed offsets in it.
ParseOutcome parse_response(Framing framing, std::span<const std::uint8_t> request_frame,
                            std::span<const std::uint8_t> received) {
  return framing == Framing::tcp ? parse_mbap(request_frame, received)
                                 : parse_rtu(request_frame, received);
}

// The bytes 0x01 0x2C become 300. An odd last byte would be dropped.
std::vector<std::uint16_t> decode_registers(std::span<const std::uint8_t> data) {
  std::vector<std::uint16_t> out(data.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = be16(data, 2 * i);
  return out;
}

// The quantity has to be passed in because the last byte may contain padding bits. The data byte
// 0x05 with quantity 3 gives 1, 0, 1; bits beyond the end of `data` stay 0.
std::vector<std::uint8_t> decode_bits(std::span<const std::uint8_t> data, std::uint16_t quantity) {
  std::vector<std::uint8_t> out(quantity);
  for (std::size_t i = 0; i < quantity && i / 8 < data.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((data[i / 8] >> (i % 8)) & 1U);
  }
  return out;
}

}  // namespace brenvo::driver::modbus
