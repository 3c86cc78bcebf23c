// Strict Base64 (RFC 4648 §4 and §5) and hexadecimal encoding and decoding of bytes.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::text {

// Why a text does not decode.
struct DecodeError {
  enum class Kind {
    OddLength,          // hex: "Odd number of digits"
    InvalidHexChar,     // hex: "Invalid character {char literal of byte} at position {offset}"
    InvalidByte,        // base64: "Invalid symbol {byte}, offset {offset}."
    InvalidLength,      // base64: "Invalid input length: {length}" (one symbol left over)
    InvalidLastSymbol,  // base64: "Invalid last symbol {byte}, offset {offset}." (bits left over)
    InvalidPadding,     // base64: "Invalid padding" (missing, extra or forbidden "=")
  };
  Kind kind;
  std::size_t offset = 0;  // byte offset in the text; the length for InvalidLength
  std::uint8_t byte = 0;   // the offending byte

  std::string to_string() const;
  bool operator==(const DecodeError&) const = default;
};

// Base64 flavours: the alphabet and whether "=" padding is written and required.
struct Base64Variant {
  bool url_alphabet;  // false: A-Z a-z 0-9 + /   true: A-Z a-z 0-9 - _
  bool padded;
};
inline constexpr Base64Variant kBase64Standard{false, true};        // RFC 4648 §4, padded
inline constexpr Base64Variant kBase64StandardNoPad{false, false};  // as PHC strings use it
inline constexpr Base64Variant kBase64Url{true, false};  // RFC 4648 §5, no padding (JWT)

// Encoding never fails. Decoding is strict: only the variant's alphabet (no white space, no line
// breaks); with padding, the length must be a multiple of 4 with exactly the "=" that the last
// group needs; without padding, any "=" is refused; the unused low bits of the last symbol must
// be zero, so every byte string has exactly one accepted text.
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant v = kBase64Standard);
std::string base64_encode(std::string_view bytes, Base64Variant v = kBase64Standard);
void append_base64(std::string& out, std::span<const std::uint8_t> bytes,
                   Base64Variant v = kBase64Standard);
std::expected<std::vector<std::uint8_t>, DecodeError> base64_decode(
    std::string_view text, Base64Variant v = kBase64Standard);
// The decoded bytes held in a std::string (for texts such as JSON payloads).
std::expected<std::string, DecodeError> base64_decode_string(std::string_view text,
                                                             Base64Variant v = kBase64Standard);

inline std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, kBase64Url);
}
inline std::string base64url_encode(std::string_view bytes) {
  return base64_encode(bytes, kBase64Url);
}
inline std::expected<std::vector<std::uint8_t>, DecodeError> base64url_decode(
    std::string_view text) {
  return base64_decode(text, kBase64Url);
}

// Hexadecimal: two digits per byte, lower-case unless asked otherwise.
std::string hex_encode(std::span<const std::uint8_t> bytes, bool upper = false);
std::string hex_encode(std::string_view bytes, bool upper = false);
void append_hex(std::string& out, std::span<const std::uint8_t> bytes, bool upper = false);
// Accepts 0-9, a-f and A-F. An odd length is refused first (OddLength), then the first byte that
// is no hex digit, by its 0-based position (InvalidHexChar).
std::expected<std::vector<std::uint8_t>, DecodeError> hex_decode(std::string_view text);
std::expected<std::string, DecodeError> hex_decode_string(std::string_view text);

}  // namespace brenvo::text

template <>
struct fmt::formatter<brenvo::text::DecodeError> : fmt::formatter<std::string_view> {
  auto format(const brenvo::text::DecodeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
