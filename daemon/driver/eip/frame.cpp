// EtherNet/IP encapsulation and CIP request/reply codec for tag reads and writes.
#include "daemon/driver/eip/frame.hpp"

#include <fmt/format.h>

namespace brenvo::driver::eip {

namespace {

// Unconnected Send: the Connection Manager (class 0x06, instance 1) forwards the embedded request
// along the route path. Priority/time tick 0x0A and 2 ticks give it about 2 s, inside the
// client's 3 s, so a lost route is reported by the bridge rather than as a silent time-out.
constexpr std::uint8_t kPriorityTimeTick = 0x0A;
// Both tick bytes go into each Unconnected Send, while the encapsulation's own time-out field is
// sent as zero, so this pair is what bounds the wait at the bridge.
constexpr std::uint8_t kTimeoutTicks = 0x02;
// Class segment 0x20 and instance segment 0x24, each followed by an 8-bit id. The size is sent in
// 16-bit words, so the length here must stay even: 4 bytes go out as 2.
constexpr std::uint8_t kConnectionManagerPath[] = {0x20, 0x06, 0x24, 0x01};
// Port 1 (backplane), link address 0 (slot 0).
constexpr std::uint8_t kRoutePath[] = {0x01, 0x00};
// An unconnected message needs no address, so this item is sent with length 0 and comes first in
// the list.
constexpr std::uint16_t kNullAddressItem = 0x0000;
constexpr std::uint16_t kUnconnectedDataItem = 0x00B2;
// A CIP reply carries the request's service code with the top bit set: 0x52 becomes 0xD2.
constexpr std::uint8_t kUnconnectedSendReply = kUnconnectedSend | 0x80;
// A request states its path size in one byte that counts 16-bit words, so 255 words, or 510 bytes,
// is the longest path that can be sent.
constexpr std::size_t kMaxPathBytes = 255 * 2;

// The put functions append the low byte first whatever the host's byte order: 0x1234 goes out as
// 34 12.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The get functions check no bounds: the caller must have made sure that the bytes from `at` on
// are there. The result does not depend on the host's byte order.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Clears `out`, so it must run before anything else is appended. `length` counts the bytes that
// follow the 24-byte header, and the caller must then append exactly that many.
void put_header(std::vector<std::uint8_t>& out, Command command, std::uint16_t length,
                std::uint32_t session, std::uint64_t context) {
  out.clear();
  put16(out, static_cast<std::uint16_t>(command));
  put16(out, length);
  put32(out, session);
  put32(out, 0);  // status
  put64(out, context);
  put32(out, 0);  // options
}

// A reply came and cannot be used: it tells nothing of what the request did.
std::unexpected<ClientError> reply_error(std::string text) {
  // The two flags are of_tag = false and sent = true: the request had gone out, so after a write
  // the caller cannot assume that nothing changed. The status fields stay 0 because no usable
  // status came.
  return std::unexpected(ClientError{FailureKind::protocol, "reply", std::move(text), false, true});
}

// Plain ASCII ranges rather than std::isalpha, whose answer depends on the locale and which is
// undefined for negative char values.
bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes the shortest form that holds the index. The 16-bit and 32-bit forms have a zero byte after
// the segment code, which keeps the path at an even length. Index 5 gives 28 05, index 300
// (0x012C) gives 29 00 2C 01.
void put_element(std::vector<std::uint8_t>& out, std::uint32_t index) {
  if (index <= 0xFF) {
    out.push_back(0x28);
    out.push_back(static_cast<std::uint8_t>(index));
  } else if (index <= 0xFFFF) {
    out.push_back(0x29);
    out.push_back(0x00);
    put16(out, static_cast<std::uint16_t>(index));
  } else {
    out.push_back(0x2A);
    out.push_back(0x00);
    put32(out, index);
  }
}

// For message text only; which side a status speaks for is decided by status_answer. Codes without
// an entry, such as 0x23, read as "unknown status".
std::string_view general_status_name(std::uint8_t status) {
  switch (status) {
    case 0x00: return "success";
    case 0x01: return "connection failure";
    case 0x02: return "resource unavailable";
    case 0x03: return "invalid parameter value";
    case 0x04: return "path segment error";
    case 0x05: return "path destination unknown";
    case 0x06: return "partial transfer";
    case 0x07: return "connection lost";
    case 0x08: return "service not supported";
    case 0x09: return "invalid attribute value";
    case 0x0A: return "attribute list error";
    case 0x0B: return "already in requested mode or state";
    case 0x0C: return "object state conflict";
    case 0x0D: return "object already exists";
    case 0x0E: return "attribute not settable";
    case 0x0F: return "privilege violation";
    case 0x10: return "device state conflict";
    case 0x11: return "reply data too large";
    case 0x12: return "fragmentation of a primitive value";
    case 0x13: return "not enough data";
    case 0x14: return "attribute not supported";
    case 0x15: return "too much data";
    case 0x16: return "object does not exist";
    case 0x17: return "service fragmentation sequence not in progress";
    case 0x18: return "no stored attribute data";
    case 0x19: return "store operation failure";
    case 0x1A: return "routing failure, request packet too large";
    case 0x1B: return "routing failure, response packet too large";
    case 0x1C: return "missing attribute list entry data";
    case 0x1D: return "invalid attribute value list";
    case 0x1E: return "embedded service error";
    case 0x1F: return "vendor specific error";
    case 0x20: return "invalid parameter";
    case 0x21: return "write-once value or medium already written";
    case 0x22: return "invalid reply received";
    case 0x25: return "key failure in path";
    case 0x26: return "path size invalid";
    case 0x27: return "unexpected attribute in list";
    case 0x28: return "invalid member id";
    case 0x29: return "member not settable";
    case 0xFF: return "general error";
    default: return "unknown status";
  }
}

}  // namespace

// A result of 0 means that the size cannot be checked, not that the value is empty:
// decode_read_tag_data skips its length comparison for it.
std::size_t cip_type_size(std::uint16_t type) {
  switch (type) {
    case cip_type::kBool:
    case cip_type::kSint:
    case cip_type::kUsint:
    case cip_type::kByte: return 1;
    case cip_type::kInt:
    case cip_type::kUint:
    case cip_type::kWord: return 2;
    case cip_type::kDint:
    case cip_type::kUdint:
    case cip_type::kReal:
    case cip_type::kDword: return 4;
    case cip_type::kLint:
    case cip_type::kUlint:
    case cip_type::kLreal:
    case cip_type::kLword: return 8;
    default: return 0;
  }
}

std::string cip_type_name(std::uint16_t type) {
  switch (type) {
    case cip_type::kBool: return "BOOL";
    case cip_type::kSint: return "SINT";
    case cip_type::kInt: return "INT";
    case cip_type::kDint: return "DINT";
    case cip_type::kLint: return "LINT";
    case cip_type::kUsint: return "USINT";
    case cip_type::kUint: return "UINT";
    case cip_type::kUdint: return "UDINT";
    case cip_type::kUlint: return "ULINT";
    case cip_type::kReal: return "REAL";
    case cip_type::kLreal: return "LREAL";
    case cip_type::kByte: return "BYTE";
    case cip_type::kWord: return "WORD";
    case cip_type::kDword: return "DWORD";
    case cip_type::kLword: return "LWORD";
    case cip_type::kStructure: return "STRUCT";
    default: return fmt::format("0x{:04X}", type);
  }
}

// Walks the text once with `at`, one pass of the outer loop per dotted segment, and appends the
// bytes as it goes. "Motor.Speed[3]" becomes 91 05 "Motor" 00, 91 05 "Speed" 00, 28 03: 18 bytes,
// or 9 words. Each piece appended has an even length, so the whole path can be counted in words.
// Positions in the error texts start at 1.
std::expected<std::vector<std::uint8_t>, std::string> parse_tag_path(std::string_view tag) {
  if (tag.empty()) return std::unexpected("empty tag");
  std::vector<std::uint8_t> path;
  std::size_t at = 0;
  for (int segment = 0;; ++segment) {
    const std::size_t begin = at;
    // The empty text was refused above, so the end can be met here only just after a dot, as in
    // "Motor.".
    if (at >= tag.size()) return std::unexpected("tag ends with '.'");
    // A number after a dot, as in "Status.5", gets its own message. A digit at the very start of
    // the tag falls through to the name check instead.
    if (is_digit(tag[at]) && segment > 0) {
      while (at < tag.size() && is_digit(tag[at])) ++at;
      return std::unexpected(fmt::format(
          "bit member .{} is not supported (read the whole integer tag)", tag.substr(begin, at - begin)));
    }
    if (!is_name_start(tag[at])) {
      return std::unexpected(fmt::format("a name must start with a letter or '_' at position {}", at + 1));
    }
    // Colons stay part of the name, so "Local:1:I" is one segment of 9 characters, not three.
    while (at < tag.size()) {
      if (is_name_char(tag[at])) {
        ++at;
      } else if (tag[at] == ':') {
        if (segment > 0) {
          return std::unexpected(fmt::format(
              "':' at position {} is allowed only in the first name (a scope such as Program:Main)",
              at + 1));
        }
        // A digit may follow a colon, although a name cannot start with one: "Local:1:I" needs
        // that. A second colon in a row or one at the end of the text is refused here.
        if (at + 1 >= tag.size() || !is_name_char(tag[at + 1])) {
          return std::unexpected(fmt::format("':' at position {} is not followed by a name", at + 1));
        }
        ++at;
      } else {
        break;
      }
    }
    const std::size_t length = at - begin;
    // The length has to fit the single byte written below.
    if (length > 255) return std::unexpected("a name is longer than 255 characters");
    path.push_back(0x91);
    path.push_back(static_cast<std::uint8_t>(length));
    path.insert(path.end(), tag.begin() + static_cast<std::ptrdiff_t>(begin),
                tag.begin() + static_cast<std::ptrdiff_t>(at));
    // The pad byte is not counted in the length byte: "Motor" is sent with length 5 and takes 6
    // bytes.
    if (length % 2 != 0) path.push_back(0x00);

    if (at < tag.size() && tag[at] == '[') {
      ++at;
      // One element segment per index, in the order written: "[1,2]" gives 28 01 28 02.
      for (;;) {
        const std::size_t digits = at;
        std::uint64_t index = 0;
        while (at < tag.size() && is_digit(tag[at])) {
          index = index * 10 + static_cast<std::uint64_t>(tag[at] - '0');
          // Tested after each digit, so the index is at most 4294967295 before the next
          // multiplication by ten and the 64-bit sum cannot overflow, however many digits follow.
          if (index > 0xFFFFFFFFULL) {
            return std::unexpected(fmt::format("index at position {} is beyond 4294967295", digits + 1));
          }
          ++at;
        }
        // No digit was consumed: "[]", "[1,]", "[-1]" and a space before the number all end here.
        if (at == digits) {
          return std::unexpected(fmt::format("expected an index at position {}", at + 1));
        }
        put_element(path, static_cast<std::uint32_t>(index));
        if (at < tag.size() && tag[at] == ',') {
          ++at;
          continue;
        }
        if (at < tag.size() && tag[at] == ']') {
          ++at;
          break;
        }
        return std::unexpected(fmt::format("expected ',' or ']' at position {}", at + 1));
      }
    }
    // Checked once per segment, after its indices, so a long index list counts as well. The
    // encoders rely on this limit when they narrow the word count to one byte.
    if (path.size() > kMaxPathBytes) return std::unexpected("tag path is longer than 510 bytes");
    if (at == tag.size()) return path;
    // Only a dot may follow a finished segment. A second bracket group is refused: "A[1][2]" fails
    // at position 5, and the indices have to be written as "A[1,2]".
    if (tag[at] != '.') {
      return std::unexpected(fmt::format("unexpected character '{}' at position {}", tag[at], at + 1));
    }
    ++at;
  }
}

// `extended` is the first extended status word, or 0 when the device sent none. It matters for
// 0x01 and 0xFF only: 0xFF with 0x2105 is the tag's fault, 0xFF without an extended word the
// device's.
Answer status_answer(std::uint8_t general, std::uint16_t extended) {
  switch (general) {
    case 0x01:  // connection failure; 0x0204: the Unconnected Send timed out, its target never answered
      return {Fault::device, extended == 0x0204 ? WriteOutcome::unknown : WriteOutcome::refused};
    case 0x03:  // invalid parameter value
    case 0x04:  // path segment error: no such tag
    case 0x05:  // path destination unknown: no such tag or element
    case 0x06:  // partial transfer: more than one answer carries
    case 0x09:  // invalid attribute value
    case 0x0E:  // attribute not settable
    case 0x0F:  // privilege violation
    case 0x11:  // reply data too large
    case 0x13:  // not enough data
    case 0x14:  // attribute not supported
    case 0x15:  // too much data
    case 0x16:  // object does not exist
    case 0x20:  // invalid parameter
    case 0x26:  // path size invalid
      return {Fault::point};
    case 0xFF:
      // A controller's own codes: an offset or element count beyond the tag, a type it does not
      // have, are the tag's; the others are the controller's.
      return {extended == 0x2104 || extended == 0x2105 || extended == 0x2107 ? Fault::point : Fault::device};
    default:  // 0x02 resource unavailable, 0x08 service not supported, 0x0C object state conflict,
              // 0x10 device state conflict, ...
      return {Fault::device};
  }
}

Fault status_fault(std::uint8_t general, std::uint16_t extended) { return status_answer(general, extended).fault; }

// Lists all the extended words, although ClientError keeps just the first, so the message can tell
// more than the error's fields.
std::string cip_status_text(std::uint8_t general, std::span<const std::uint16_t> extended) {
  std::string text =
      fmt::format("general status 0x{:02X} ({})", general, general_status_name(general));
  if (!extended.empty()) {
    text += ", extended status";
    for (const std::uint16_t word : extended) text += fmt::format(" 0x{:04X}", word);
  }
  return text;
}

// The width of four digits is a minimum: a 32-bit status above 0xFFFF is printed in full.
std::string encapsulation_status_text(std::uint32_t status) {
  std::string_view name = "unknown status";
  switch (status) {
    case 0x0001: name = "invalid or unsupported command"; break;
    case 0x0002: name = "insufficient memory"; break;
    case 0x0003: name = "incorrect data"; break;
    case 0x0064: name = "invalid session handle"; break;
    case 0x0065: name = "invalid length"; break;
    case 0x0069: name = "unsupported protocol revision"; break;
    default: break;
  }
  return fmt::format("0x{:04X} ({})", status, name);
}

// The session is 0 because the target assigns the handle in its reply. Length 4 covers the two
// 16-bit fields that follow the header.
void encode_register_session(std::uint64_t context, std::vector<std::uint8_t>& out) {
  put_header(out, Command::register_session, 4, 0, context);
  put16(out, 1);  // protocol version
  put16(out, 0);  // options
}

// A bare header with no body; the session handle in it says which session ends.
void encode_unregister_session(std::uint32_t session, std::uint64_t context,
                               std::vector<std::uint8_t>& out) {
  put_header(out, Command::unregister_session, 0, session, context);
}

// `request` must not view `out`, because put_header clears `out` before the request is copied in.
// All sizes are worked out first, since the length fields go out ahead of what they measure.
bool encode_send_rr_data(std::uint32_t session, std::uint64_t context,
                         std::span<const std::uint8_t> request, std::vector<std::uint8_t>& out) {
  // An odd request needs a filler byte so that the route path after it starts on an even offset.
  const std::size_t pad = request.size() % 2;
  // In order: service and path size, path, the two tick bytes, request length, request, pad, route
  // size and reserved byte, route. That is 14 bytes plus the padded request, so a 12-byte request
  // makes an item of 26.
  const std::size_t item = 2 + sizeof kConnectionManagerPath + 2 + 2 + request.size() + pad + 2 +
                           sizeof kRoutePath;
  // Interface handle, time-out, item count, the empty address item and the data item's header add
  // 16 bytes: an item of 26 gives a body of 42.
  const std::size_t body = 4 + 2 + 2 + 4 + 4 + item;
  // The item and the request are both smaller than the body, so this one test also covers their
  // 16-bit length fields. It comes before `out` is touched, which leaves the buffer as it was on
  // failure. The longest request that passes is 65504 bytes.
  if (body > 0xFFFF) return false;
  out.reserve(kHeaderSize + body);
  put_header(out, Command::send_rr_data, static_cast<std::uint16_t>(body), session, context);
  put32(out, 0);  // interface handle: CIP
  put16(out, 0);  // time-out: the Unconnected Send carries its own
  put16(out, 2);  // item count
  put16(out, kNullAddressItem);
  put16(out, 0);
  put16(out, kUnconnectedDataItem);
  put16(out, static_cast<std::uint16_t>(item));
  out.push_back(kUnconnectedSend);
  out.push_back(sizeof kConnectionManagerPath / 2);
  out.insert(out.end(), std::begin(kConnectionManagerPath), std::end(kConnectionManagerPath));
  out.push_back(kPriorityTimeTick);
  out.push_back(kTimeoutTicks);
  // The length without the pad byte, so the receiver can tell the request from its filler.
  put16(out, static_cast<std::uint16_t>(request.size()));
  out.insert(out.end(), request.begin(), request.end());
  if (pad != 0) out.push_back(0x00);
  // The route size is counted in words too: 2 bytes go out as 1.
  out.push_back(sizeof kRoutePath / 2);
  out.push_back(0x00);  // reserved
  out.insert(out.end(), std::begin(kRoutePath), std::end(kRoutePath));
  return true;
}

// Needs a path as parse_tag_path makes it, even and at most 510 bytes, since its size is sent as
// words in one byte. For "Speed" the request is 4C 04, the 8 path bytes, then 01 00.
void encode_read_tag_request(std::span<const std::uint8_t> path, std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(kReadTag);
  out.push_back(static_cast<std::uint8_t>(path.size() / 2));
  out.insert(out.end(), path.begin(), path.end());
  put16(out, 1);  // elements
}

// Copies type and value as given and compares nothing: the caller must pass exactly one element,
// little-endian, in the size of `type`. Neither `path` nor `value` may view `out`, which is
// cleared first.
void encode_write_tag_request(std::span<const std::uint8_t> path, std::uint16_t type,
                              std::span<const std::uint8_t> value, std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(kWriteTag);
  out.push_back(static_cast<std::uint8_t>(path.size() / 2));
  out.insert(out.end(), path.begin(), path.end());
  put16(out, type);
  put16(out, 1);  // elements
  out.insert(out.end(), value.begin(), value.end());
}

// Splits the fields without judging them: the command may hold a value outside the enum, and the
// caller has to check status, session and length.
Header decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  Header h{static_cast<Command>(get16(bytes, 0)), get16(bytes, 2), get32(bytes, 4), get32(bytes, 8), 0};
  // Runs from byte 19 down to byte 12, so the last byte received becomes the highest: the reverse
  // of put64, which lets an echoed context compare equal to the one sent.
  for (int i = 7; i >= 0; --i) h.context = h.context << 8 | bytes[12 + static_cast<std::size_t>(i)];
  return h;
}

// The result is a view into `body` and lives only as long as that buffer. In a reply whose first
// item is an empty address item, the item list starts at 8, the data item's header at 12 and its
// data at 16.
ClientResult<std::span<const std::uint8_t>> unconnected_item(std::span<const std::uint8_t> body) {
  if (body.size() < 8) return reply_error("SendRRData reply is shorter than its item list");
  const std::uint16_t count = get16(body, 6);
  std::size_t at = 8;
  for (std::uint16_t i = 0; i < count; ++i) {
    // `at` never passes the end of the body, so this subtraction and the one below cannot wrap
    // around. Both checks keep that true for the next pass.
    if (body.size() - at < 4) return reply_error("SendRRData reply ends inside an item header");
    const std::uint16_t type = get16(body, at);
    const std::uint16_t length = get16(body, at + 2);
    at += 4;
    if (body.size() - at < length) {
      return reply_error(fmt::format("SendRRData reply item 0x{:04X} claims {} bytes, {} remain",
                                     type, length, body.size() - at));
    }
    // The first unconnected data item wins; items of other types are stepped over by their length,
    // and what follows the match is not read.
    if (type == kUnconnectedDataItem) return body.subspan(at, length);
    at += length;
  }
  return reply_error("SendRRData reply has no unconnected data item");
}

// Reads a CIP reply: service, a reserved byte, general status, the number of extended status
// words, those words, then the data. The outcome is the data, a status the device gave, or an
// unusable reply; the last is marked as sent, the statuses are not. The returned view points into
// `message`.
ClientResult<std::span<const std::uint8_t>> service_reply(std::span<const std::uint8_t> message,
                                                          std::uint8_t service, std::string_view what) {
  if (message.size() < 4) {
    return reply_error(fmt::format("{}: reply of {} bytes is shorter than a CIP reply header", what,
                                   message.size()));
  }
  const std::uint8_t reply_service = message[0];
  const std::uint8_t general = message[2];
  const std::size_t words = message[3];
  if (message.size() < 4 + 2 * words) {
    return reply_error(fmt::format("{}: reply ends inside its {} extended status word(s)", what, words));
  }
  // The word count comes from one byte, so 255 entries hold whatever a reply can claim.
  std::array<std::uint16_t, 255> extended{};
  for (std::size_t i = 0; i < words; ++i) extended[i] = get16(message, 4 + 2 * i);
  const std::span<const std::uint16_t> ext(extended.data(), words);
  // The bridge answered in place of the tag's service, so the failure lies on the route. The
  // second test keeps this branch from taking the normal answer when the service asked for is
  // Unconnected Send itself.
  if (reply_service == kUnconnectedSendReply && reply_service != (service | 0x80)) {
    // Success from the bridge without the embedded service's reply says nothing about the tag, so
    // it counts as an unusable reply.
    if (general == 0) {
      return reply_error(fmt::format("{}: Unconnected Send reply without an embedded answer", what));
    }
    // Both flags are false: this status is of the route, not of the tag. The codes are passed on,
    // so status_answer can still pick out 0x01 with 0x0204, where a write may have been carried
    // out.
    return std::unexpected(ClientError{FailureKind::protocol, "cip status",
                                       fmt::format("{}: Unconnected Send failed: {}", what,
                                                   cip_status_text(general, ext)),
                                       false, false, general, words > 0 ? extended[0] : std::uint16_t{0}});
  }
  if (reply_service != (service | 0x80)) {
    return reply_error(fmt::format("{}: reply service 0x{:02X} does not answer service 0x{:02X}", what,
                                   reply_service, service));
  }
  // Anything but 0 is an error, including 0x06, partial transfer, even though such a reply may
  // carry data. Here of_tag is true because the tag's own service answered.
  if (general != 0) {
    return std::unexpected(ClientError{FailureKind::protocol, "cip status",
                                       fmt::format("{}: {}", what, cip_status_text(general, ext)), true, false,
                                       general, words > 0 ? extended[0] : std::uint16_t{0}});
  }
  // May be empty: a reply that holds just the status is a success without data.
  return message.subspan(4 + 2 * words);
}

// Expects what service_reply returned for a Read Tag, and `data` in the result still views that
// buffer. CA 00 00 00 20 41 gives type REAL and the value bytes 00 00 20 41, which is 10.0.
ClientResult<TagValue> decode_read_tag_data(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return reply_error("Read Tag reply carries no data type");
  TagValue value;
  value.type = get16(data, 0);
  std::size_t at = 2;
  // The handle sits between the type code and the value, so a structure's value starts at byte 4
  // instead of 2.
  if (value.type == cip_type::kStructure) {
    if (data.size() < 4) return reply_error("Read Tag reply of a structure carries no structure handle");
    value.structure_handle = get16(data, 2);
    at = 4;
  }
  value.data = data.subspan(at);
  const std::size_t size = cip_type_size(value.type);
  // One element was requested, so an atomic value must have exactly its type's size. Structures
  // and unknown codes have size 0 here and pass with whatever length came.
  if (size != 0 && value.data.size() != size) {
    return reply_error(fmt::format("Read Tag reply of type {} carries {} value bytes, expected {}",
                                   cip_type_name(value.type), value.data.size(), size));
  }
  // Matters for structures and unknown codes; an atomic type without bytes was already refused by
  // the size check.
  if (value.data.empty()) return reply_error("Read Tag reply carries no value bytes");
  return value;
}

}  // namespace brenvo::driver::eip
