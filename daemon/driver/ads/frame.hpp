// AMS/TCP frame codec for ADS Read, Write and ReadWrite: request encoding, AMS header parsing, and
// the descriptions and hints of ADS error codes. Pure functions without I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "daemon/driver/ads/address.hpp"

namespace brenvo::driver::ads {

inline constexpr std::size_t tcp_header_size = 6;
inline constexpr std::size_t ams_header_size = 32;
inline constexpr std::size_t frame_header_size = tcp_header_size + ams_header_size;
// Replies longer than this end the connection: no read here asks for that much.
inline constexpr std::uint32_t max_ams_length = 16u << 20;

inline constexpr std::uint16_t state_request = 0x0004;
inline constexpr std::uint16_t state_response = 0x0001;

enum class Command : std::uint16_t { read = 2, write = 3, read_write = 9 };

// Index groups of the symbol services.
inline constexpr std::uint32_t group_handle_by_name = 0xF003;
inline constexpr std::uint32_t group_value_by_handle = 0xF005;
inline constexpr std::uint32_t group_release_handle = 0xF006;
inline constexpr std::uint32_t group_symbol_info_by_name = 0xF007;
inline constexpr std::uint32_t group_symbol_entry_by_name = 0xF009;

struct AmsHeader {
  AmsAddress target;
  AmsAddress source;
  std::uint16_t command = 0;
  std::uint16_t state_flags = 0;
  std::uint32_t length = 0;
  std::uint32_t error = 0;
  std::uint32_t invoke_id = 0;
  bool operator==(const AmsHeader&) const = default;
};

// One request: Read carries group, offset and read_length; Write group, offset and data;
// ReadWrite all four.
struct Request {
  Command command = Command::read;
  std::uint32_t group = 0;
  std::uint32_t offset = 0;
  std::uint32_t read_length = 0;
  std::span<const std::uint8_t> data = {};
};

// Replaces `out` with the AMS/TCP frame of the request.
void encode_request(const AmsAddress& target, const AmsAddress& source, std::uint32_t invoke_id,
                    const Request& request, std::vector<std::uint8_t>& out);

// The whole frame's size once its AMS/TCP header (6 bytes) is in `received`; none before.
std::optional<std::size_t> frame_size(std::span<const std::uint8_t> received);

// The AMS header of a frame of at least frame_header_size bytes.
AmsHeader parse_header(std::span<const std::uint8_t> frame);

std::uint32_t le32(std::span<const std::uint8_t> bytes);

// The standard meaning of an ADS return code ("symbol not found" for 0x710); "unknown ADS error"
// for codes outside the table.
std::string_view error_description(std::uint32_t code);

// The operator's hint for 0x20, 0x40 and 0x710 (starting with "；"); empty for every other code.
std::string_view error_hint(std::uint32_t code);

}  // namespace brenvo::driver::ads
