// MC protocol, QnA-compatible 3E frames in binary code: the request and response model, device
// address parsing, request encoding into frames of at most 960 points, frame cutting, response
// decoding, and the conversion of Keyence KV device names. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::mc_client {

enum class RequestKind : std::uint8_t { ReadU8s = 0, WriteU8s = 1, ReadBits = 2, WriteBits = 3 };

struct Request {
  RequestKind kind = RequestKind::ReadU8s;
  std::string address;
  std::uint32_t count = 0;          // ReadU8s (words) and ReadBits (bits)
  std::vector<std::uint8_t> bytes;  // WriteU8s: two per word, as they go on the wire
  std::vector<bool> bits;           // WriteBits: one per point
};

struct Response {
  RequestKind kind = RequestKind::ReadU8s;
  std::vector<std::uint8_t> bytes;  // ReadU8s
  std::vector<bool> bits;           // ReadBits: two per received byte
};

// What went wrong at the I/O level; the client's own failures carry fixed texts.
enum class IoKind {
  not_connected,
  invalid_data,
  write_zero,
  unexpected_eof,
  timed_out,
  other,
  system,
};

enum class KvErrorKind {
  PaseError,
  MapNotFound,
  ParseNumberError,
  AddressInvalid,
  ConvertError,
  InvalidNumberFormat,
};

struct KvError {
  KvErrorKind kind = KvErrorKind::PaseError;
  std::string input;   // InvalidNumberFormat: the text that failed
  std::string source;  // InvalidNumberFormat: the integer-parse error's text
  std::string to_string() const;
  bool operator==(const KvError&) const = default;
};

// A failed call. Transport carries an I/O error (its text is the display text); KV a failed name
// conversion; Device an answer the controller marked abnormal (its end code) or cut short.
struct McError {
  enum class Kind { Transport, KV, Device };
  Kind kind = Kind::Transport;
  IoKind io = IoKind::other;
  std::string text;
  KvError kv;
  // Every frame of the request had gone out when the exchange failed: the controller may have
  // carried it out.
  bool sent = false;
  std::uint16_t end_code = 0;  // Device: the controller's end code; 0 for an answer cut short
  std::string to_string() const;

  static McError transport(IoKind io, std::string text) { return {Kind::Transport, io, std::move(text), {}}; }
};

template <typename T>
using McResult = std::expected<T, McError>;

inline constexpr std::uint32_t kMaxPointsPerFrame = 960;
inline constexpr std::uint32_t kMaxDeviceNumber = 0xFFFFFF;
inline constexpr std::size_t kResponseHeader = 9;

// Command and subcommand as they go on the wire (two little-endian words).
std::array<std::uint8_t, 4> request_command(RequestKind kind);

struct DeviceSpec {
  std::string_view name;
  std::uint8_t code;
  bool hexadecimal;
};
std::span<const DeviceSpec> device_table();

struct DeviceAddress {
  std::uint8_t code = 0;
  std::uint32_t number = 0;
  bool operator==(const DeviceAddress&) const = default;
};
// "D100" -> code 0xA8, number 100; "X1F" -> 0x9C, 0x1F. Failures are the codec's text.
std::expected<DeviceAddress, std::string> parse_device_address(std::string_view text);

// Appends every frame of the request to `out` and returns how many there are (0 for a request
// of zero points). Nothing is appended when the request cannot be encoded.
std::expected<std::size_t, std::string> encode_frames(const Request& request, std::vector<std::uint8_t>& out);

// Cuts one response frame from the front of `buffer` and returns its payload (end code and data);
// nothing when no whole frame is buffered yet; an invalid-data error for a wrong prefix.
McResult<std::optional<std::vector<std::uint8_t>>> decode_frame(std::vector<std::uint8_t>& buffer);

// Builds the response from the request's kind and the payloads of its reply frames in order. A
// read fails unless there is one payload per request frame, each with exactly its frame's points.
McResult<Response> decode_response(const Request& request,
                                   std::span<const std::vector<std::uint8_t>> payloads);

// Keyence KV device name to MC device name: "DM100" -> "D100", "R1005" -> "XA5".
std::expected<std::string, KvError> convert_kv_address(std::string_view text);

}  // namespace brenvo::mc_client
