// EtherNet/IP and CIP codec: encapsulation frames, the Unconnected Send around Read Tag and Write
// Tag, symbolic tag paths and reply decoding. Pure functions without I/O, shared by the client,
// the tests and the benchmark.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/driver/fault.hpp"

namespace brenvo::driver::eip {

inline constexpr std::size_t kHeaderSize = 24;

// Encapsulation commands.
enum class Command : std::uint16_t {
  register_session = 0x0065,
  unregister_session = 0x0066,
  send_rr_data = 0x006F,
};

// CIP services.
inline constexpr std::uint8_t kReadTag = 0x4C;
inline constexpr std::uint8_t kWriteTag = 0x4D;
inline constexpr std::uint8_t kUnconnectedSend = 0x52;

// CIP data type codes of the atomic types, and the marker of a structure (followed by its handle).
namespace cip_type {
inline constexpr std::uint16_t kBool = 0x00C1;
inline constexpr std::uint16_t kSint = 0x00C2;
inline constexpr std::uint16_t kInt = 0x00C3;
inline constexpr std::uint16_t kDint = 0x00C4;
inline constexpr std::uint16_t kLint = 0x00C5;
inline constexpr std::uint16_t kUsint = 0x00C6;
inline constexpr std::uint16_t kUint = 0x00C7;
inline constexpr std::uint16_t kUdint = 0x00C8;
inline constexpr std::uint16_t kUlint = 0x00C9;
inline constexpr std::uint16_t kReal = 0x00CA;
inline constexpr std::uint16_t kLreal = 0x00CB;
inline constexpr std::uint16_t kByte = 0x00D1;
inline constexpr std::uint16_t kWord = 0x00D2;
inline constexpr std::uint16_t kDword = 0x00D3;
inline constexpr std::uint16_t kLword = 0x00D4;
inline constexpr std::uint16_t kStructure = 0x02A0;
}  // namespace cip_type

// Bytes of one element of an atomic type; 0 for a structure or a code this codec does not know.
std::size_t cip_type_size(std::uint16_t type);
// "REAL", "STRUCT", or "0x00DA" for a code without a name.
std::string cip_type_name(std::uint16_t type);

// How an exchange failed. io and timeout come from the transport; protocol covers refusals
// before any traffic, malformed or mismatched replies and statuses the device reported.
enum class FailureKind : std::uint8_t { io, timeout, protocol };

struct ClientError {
  FailureKind kind;
  std::string category;  // "connect", "send", "receive", "encapsulation", "cip status", "reply", ...
  std::string text;
  // A status the device gave the tag's own service (an unknown tag, an index beyond its array),
  // not one of the route to it.
  bool of_tag = false;
  // The request had gone out whole and no usable reply came (a time-out, the connection lost while
  // waiting, a reply that cannot be used): the device may have carried it out.
  bool sent = false;
  // The CIP status the device answered (of the tag's service or of the route), 0 for none: its
  // general status and first extended status word.
  std::uint8_t general = 0;
  std::uint16_t extended = 0;

  bool operator==(const ClientError&) const = default;
};

template <typename T = void>
using ClientResult = std::expected<T, ClientError>;

// Parses a tag text into the request path of its symbolic segments (0x91, length, name, a pad
// byte after an odd length) and element indices (0x28 / 0x29 0x00 / 0x2A 0x00 with the index in
// 8, 16 or 32 bits, little-endian). Grammar: segments separated by dots; each segment is a name
// ([A-Za-z_][A-Za-z0-9_]*, parts joined by single colons only in the first segment, as in
// Program:Main or Local:1:I) optionally followed by [i] or [i,j,...] with decimal indices. The
// error is the text the driver shows after the tag.
std::expected<std::vector<std::uint8_t>, std::string> parse_tag_path(std::string_view tag);

// What a CIP status of a tag's Read Tag or Write Tag speaks for: the tag (no such tag or element, a
// type or size it does not take, no access) or the controller (resources, its state or mode, a
// service it lacks); and what it says of a write: an Unconnected Send that timed out (0x01,
// extended 0x0204) cannot tell, the others refuse it.
Answer status_answer(std::uint8_t general, std::uint16_t extended);
Fault status_fault(std::uint8_t general, std::uint16_t extended);

// "general status 0x04 (path segment error), extended status 0x0000" or, without extended
// status words, "general status 0x08 (service not supported)".
std::string cip_status_text(std::uint8_t general, std::span<const std::uint16_t> extended);
// "0x0064 (invalid session handle)".
std::string encapsulation_status_text(std::uint32_t status);

// Request frames, written into `out` (replaced). The sender context is sent as 8 bytes,
// little-endian; the target echoes it.
void encode_register_session(std::uint64_t context, std::vector<std::uint8_t>& out);
void encode_unregister_session(std::uint32_t session, std::uint64_t context,
                               std::vector<std::uint8_t>& out);
// SendRRData with a null address item and an unconnected data item holding an Unconnected Send
// to the Connection Manager, routed through port 1 (backplane) to slot 0, carrying `request`.
// False (nothing written) when the embedded request is too long for the Unconnected Send.
bool encode_send_rr_data(std::uint32_t session, std::uint64_t context,
                         std::span<const std::uint8_t> request, std::vector<std::uint8_t>& out);

// Embedded CIP requests for one element.
void encode_read_tag_request(std::span<const std::uint8_t> path, std::vector<std::uint8_t>& out);
void encode_write_tag_request(std::span<const std::uint8_t> path, std::uint16_t type,
                              std::span<const std::uint8_t> value, std::vector<std::uint8_t>& out);

struct Header {
  Command command;
  std::uint16_t length = 0;
  std::uint32_t session = 0;
  std::uint32_t status = 0;
  std::uint64_t context = 0;
};

Header decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

// The CIP message of a SendRRData reply's unconnected data item (the reply body is the frame after
// its header).
ClientResult<std::span<const std::uint8_t>> unconnected_item(std::span<const std::uint8_t> body);

// The answer of an embedded service: its data after the status. A failed Unconnected Send (reply
// service 0xD2) and a device status other than success become protocol errors naming the service
// and both statuses; `what` names the request in their text (e.g. "Read Tag Motor.Speed").
ClientResult<std::span<const std::uint8_t>> service_reply(std::span<const std::uint8_t> message,
                                                          std::uint8_t service, std::string_view what);

// A Read Tag answer's data split into its type and the value bytes: atomic types carry a two-byte
// type code, structures 0x02A0 and a two-byte structure handle before the value.
struct TagValue {
  std::uint16_t type = 0;
  std::uint16_t structure_handle = 0;  // structures only
  std::span<const std::uint8_t> data;
};

ClientResult<TagValue> decode_read_tag_data(std::span<const std::uint8_t> data);

}  // namespace brenvo::driver::eip
