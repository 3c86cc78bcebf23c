// FINS frame codec: Memory Area Read and Write command datagrams, reply matching by service ID and
// command, and end-code names. Pure functions without I/O, shared by the client and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brenvo::driver::fins {

// Network, node and unit of a FINS node address.
struct Node {
  std::uint8_t network = 0;
  std::uint8_t node = 0;
  std::uint8_t unit = 0;
  bool operator==(const Node&) const = default;
};

inline constexpr std::size_t header_size = 10;
// A reply: header, MRC, SRC, two end-code bytes, then data.
inline constexpr std::size_t reply_data_offset = header_size + 4;
// Words one Memory Area Read or Write may carry in a UDP datagram on every CPU series.
inline constexpr std::uint16_t max_words = 999;
// Largest datagram exchanged: header, command, parameters and max_words words.
inline constexpr std::size_t max_frame_size = reply_data_offset + 6 + 2 * max_words;

inline constexpr std::uint8_t mrc_memory_area = 0x01;
inline constexpr std::uint8_t src_read = 0x01;
inline constexpr std::uint8_t src_write = 0x02;

// One Memory Area command. `count` items from `word`.`bit` of the area code; `data` is what a
// write carries (two bytes per word, high byte first, or one byte per bit).
struct Command {
  std::uint8_t src = src_read;
  std::uint8_t area_code = 0;
  std::uint16_t word = 0;
  std::uint8_t bit = 0;
  std::uint16_t count = 1;
  std::span<const std::uint8_t> data = {};
};

// Replaces `out` with the command datagram: ICF 0x80, RSV 0, GCT 0x07, the nodes, the service ID.
void encode_command(const Node& dest, const Node& source, std::uint8_t sid, const Command& command,
                    std::vector<std::uint8_t>& out);

// What one received datagram means for the command in flight.
struct Reply {
  enum class Status : std::uint8_t {
    foreign,    // not a reply to this command (another SID or command, or no reply at all): drop it
    truncated,  // ours, but too short to carry its end code
    ok,         // ours; end_code and data are set
  };
  Status status = Status::foreign;
  std::uint16_t end_code = 0;             // as received, flag bits included
  std::span<const std::uint8_t> data{};   // after the end code
};

Reply match_reply(std::span<const std::uint8_t> datagram, std::uint8_t sid, std::uint8_t mrc,
                  std::uint8_t src);

// The end code without its flag bits (network relay error, fatal and non-fatal CPU error).
constexpr std::uint16_t masked_end_code(std::uint16_t end_code) { return end_code & 0x7F3F; }
// Normal completion once the flags are masked.
constexpr bool is_normal_completion(std::uint16_t end_code) { return masked_end_code(end_code) == 0; }
// "0x1103 address range error"-style name of a masked end code.
std::string end_code_text(std::uint16_t end_code);

}  // namespace brenvo::driver::fins
