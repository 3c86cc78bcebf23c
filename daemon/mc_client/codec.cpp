// MC 3E binary codec and KV name conversion.
#include "daemon/mc_client/codec.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace brenvo::mc_client {

namespace {

// The flag tells parse_device_address in which base the digits after a name are read: D10 is
// device 10, but B10 is device 16. The row order is free because find_device wants an exact match.
// A new two-letter name also needs adding to the list in parse_device_address, and a new letter to
// its first-letter tests.
constexpr std::array<DeviceSpec, 16> kDevices = {{
    {"X", 0x9C, true},   {"Y", 0x9D, true},   {"F", 0x93, false},  {"M", 0x90, false},
    {"L", 0x92, false},  {"D", 0xA8, false},  {"R", 0xAF, false},  {"B", 0xA0, true},
    {"SM", 0x91, false}, {"SD", 0xA9, false}, {"ZR", 0xB0, true},  {"W", 0xB4, true},
    {"TN", 0xC2, false}, {"TS", 0xC1, false}, {"CN", 0xC5, false}, {"CS", 0xC4, false},
}};

// The seven fixed bytes that a reply must start with. The two length bytes follow them at index 7
// and 8, which makes up the nine of kResponseHeader.
constexpr std::array<std::uint8_t, 7> kResponsePrefix = {0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) { return is_digit(c) || is_letter(c); }

// Returns -1 for a character that is no hexadecimal digit; callers test for a negative value
// before they use it.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

const DeviceSpec* find_device(std::string_view name) {
  for (const DeviceSpec& d : kDevices) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Reads take the count field, while writes derive the number from their data and ignore count. The
// halving drops an odd last byte, so encode_frames refuses such a word write before it asks for
// the points.
std::uint32_t point_count(const Request& r) {
  switch (r.kind) {
    case RequestKind::ReadU8s:
    case RequestKind::ReadBits: return r.count;
    case RequestKind::WriteU8s: return static_cast<std::uint32_t>(r.bytes.size() / 2);
    case RequestKind::WriteBits: return static_cast<std::uint32_t>(r.bits.size());
  }
  return 0;
}

// Low byte first; bits above the sixteenth are dropped. The caller passes at most
// kMaxPointsPerFrame, which fits.
void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// --- KV conversion helpers ------------------------------------------------------------------

std::unexpected<KvError> kv(KvErrorKind kind) { return std::unexpected(KvError{kind, {}, {}}); }

// A decimal unsigned 32-bit number of digits only.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The limit is tested after each digit, so the 64-bit value is below 2^32 before every
  // multiplication and cannot wrap, however long the text is.
  std::uint64_t v = 0;
  for (const char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// A signed 32-bit number with an optional sign, in `base`; the error text as an integer parser
// words it.
std::expected<std::int32_t, std::string> parse_i32(std::string_view s, int base) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected("invalid digit found in string");
  std::int64_t v = 0;
  bool overflow = false;
  for (const char c : s) {
    const int d = base == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0) return std::unexpected("invalid digit found in string");
    // After an overflow the value stays put, but the remaining characters are still checked. A bad
    // character late in a long number therefore reports an invalid digit and not a number out of
    // range.
    if (!overflow) {
      v = v * base + d;
      // The negative range reaches one further than the positive: -2147483648 passes, 2147483648
      // does not.
      if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0)) overflow = true;
    }
  }
  if (overflow) {
    return std::unexpected(negative ? "number too small to fit in target type"
                                    : "number too large to fit in target type");
  }
  return static_cast<std::int32_t>(negative ? -v : v);
}

// How the digits after a KV name become MC digits. The copy rule keeps the text, and dec_to_hex
// rewrites a decimal number in hexadecimal. Both relay rules take the last two decimal digits as a
// bit from 0 to 15 and the rest as a channel, then write channel * 16 + bit in hexadecimal or in
// decimal. The channel rule takes one last hexadecimal digit as the bit and a decimal channel
// before it.
enum class Rule { copy, dec_to_hex, relay_hex, relay_dec, channel };

struct KvRow {
  std::string_view kv;
  std::string_view mc;
  Rule rule;
};

// Names that convert_kv_address recognises but that have no row here, such as CM, EM or T, end as
// MapNotFound. Keep each KV name unique: the lookup runs through the whole table, so a later
// duplicate would win.
constexpr std::array<KvRow, 13> kKvTable = {{
    {"R", "X", Rule::relay_hex},  {"MR", "M", Rule::relay_dec}, {"LR", "L", Rule::relay_dec},
    {"DM", "D", Rule::copy},      {"FM", "R", Rule::copy},      {"B", "B", Rule::copy},
    {"ZF", "ZR", Rule::dec_to_hex}, {"M", "M", Rule::copy},     {"D", "D", Rule::copy},
    {"F", "R", Rule::copy},       {"L", "L", Rule::copy},       {"X", "X", Rule::channel},
    {"Y", "Y", Rule::channel},
}};

}  // namespace

std::string KvError::to_string() const {
  switch (kind) {
    case KvErrorKind::PaseError: return "Keyence PLC parse error";
    case KvErrorKind::MapNotFound: return "Keyence PLC map not found";
    case KvErrorKind::ParseNumberError: return "Parse number error";
    case KvErrorKind::AddressInvalid: return "Keyence PLC address invalid";
    case KvErrorKind::ConvertError: return "Keyence PLC convert error";
    case KvErrorKind::InvalidNumberFormat: return fmt::format("Invalid number format: {}. Error: {}", input, source);
  }
  return "Keyence PLC parse error";
}

// For a KV failure the text field is not used; the message is built from the nested error.
std::string McError::to_string() const {
  if (kind == Kind::KV) return fmt::format("Keyence-specific error: {}", kv.to_string());
  return text;
}

// ReadBits gives 01 04 01 00 and WriteU8s gives 01 14 00 00: the second byte selects read or
// write, the third selects bits or words.
std::array<std::uint8_t, 4> request_command(RequestKind kind) {
  const bool write = kind == RequestKind::WriteU8s || kind == RequestKind::WriteBits;
  const bool bits = kind == RequestKind::ReadBits || kind == RequestKind::WriteBits;
  return {0x01, static_cast<std::uint8_t>(write ? 0x14 : 0x04), static_cast<std::uint8_t>(bits ? 1 : 0), 0x00};
}

std::span<const DeviceSpec> device_table() { return kDevices; }

// Finds the device name first, then reads the rest in that device's base. TN10 gives the row of TN
// and number 10. Names are matched in upper case only, and each failure names the whole address in
// its text.
std::expected<DeviceAddress, std::string> parse_device_address(std::string_view text) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid device address {}: {}", text, why));
  };
  if (text.size() < 2) return refuse("shorter than two characters");
  const DeviceSpec* device = nullptr;
  std::size_t at = 1;
  const char first = text[0];
  // No one-letter device starts with C, T, S or Z, so these need a two-letter name and at least
  // one digit. A text of two characters such as C1 falls to the other branch and is refused there
  // as unknown.
  if (text.size() > 2 && (first == 'C' || first == 'T' || first == 'S' || first == 'Z')) {
    const std::string_view name = text.substr(0, 2);
    if (name == "CN" || name == "CS" || name == "TN" || name == "TS" || name == "SD" || name == "SM" ||
        name == "ZR") {
      device = find_device(name);
    }
    if (device == nullptr || !is_alnum(text[2])) return refuse("unknown device name");
    at = 2;
  } else {
    const bool alnum_next = first == 'B' || first == 'X' || first == 'Y' || first == 'W';
    const bool digit_next = first == 'D' || first == 'F' || first == 'L' || first == 'M' || first == 'R';
    // For the hexadecimal devices this lets any letter through; the digit loop below then refuses
    // one that is no digit, as in XG.
    if ((alnum_next && is_alnum(text[1])) || (digit_next && is_digit(text[1]))) {
      device = find_device(text.substr(0, 1));
    }
    if (device == nullptr) return refuse("unknown device name");
  }
  std::uint64_t number = 0;
  for (const char c : text.substr(at)) {
    const int d = device->hexadecimal ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0) return refuse(fmt::format("bad digit {}", c));
    number = number * (device->hexadecimal ? 16 : 10) + static_cast<std::uint64_t>(d);
    // Testing at each digit keeps the number small enough that it cannot wrap. The limit is what
    // the three address bytes of a request frame can hold.
    if (number > kMaxDeviceNumber) return refuse("device number above 0xFFFFFF");
  }
  return DeviceAddress{device->code, static_cast<std::uint32_t>(number)};
}

// All refusals come before the first insert, which is what keeps `out` unchanged on failure. Bytes
// already in `out` stay in front of the new frames.
std::expected<std::size_t, std::string> encode_frames(const Request& r, std::vector<std::uint8_t>& out) {
  const auto device = parse_device_address(r.address);
  if (!device) return std::unexpected(device.error());
  if (r.kind == RequestKind::WriteU8s && r.bytes.size() % 2 != 0) {
    return std::unexpected(fmt::format("word write to {} of {} bytes is not whole words", r.address,
                                       r.bytes.size()));
  }
  const std::uint32_t total = point_count(r);
  // Rounds up: 2000 points give (2000 + 959) / 960 = 3 frames, of 960, 960 and 80 points.
  // decode_response repeats this split, so the two must change together.
  const std::size_t frames = (std::size_t{total} + kMaxPointsPerFrame - 1) / kMaxPointsPerFrame;
  // Tests the start number of the last frame, the highest of all the frames. The test for zero
  // frames must come first, since frames - 1 would wrap.
  if (frames > 0 && std::uint64_t{device->number} + std::uint64_t{kMaxPointsPerFrame} * (frames - 1) > kMaxDeviceNumber) {
    return std::unexpected(fmt::format("device number of frame {} above 0xFFFFFF", frames));
  }
  const auto command = request_command(r.kind);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint32_t first = static_cast<std::uint32_t>(f) * kMaxPointsPerFrame;
    const std::uint32_t n = std::min(kMaxPointsPerFrame, total - first);
    const std::uint32_t head = device->number + first;
    const std::size_t start = out.size();
    // The zeros at index 7 and 8 hold the place of the length, which is filled in once the frame's
    // data is appended.
    out.insert(out.end(), {0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00});
    out.insert(out.end(), command.begin(), command.end());
    out.insert(out.end(), {static_cast<std::uint8_t>(head & 0xFF), static_cast<std::uint8_t>((head >> 8) & 0xFF),
                           static_cast<std::uint8_t>((head >> 16) & 0xFF), device->code});
    put16(out, n);
    if (r.kind == RequestKind::WriteU8s) {
      const auto begin = r.bytes.begin() + static_cast<std::ptrdiff_t>(first) * 2;
      out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(n) * 2);
    } else if (r.kind == RequestKind::WriteBits) {
      // Two points share a byte, the first in the high half: 1, 0, 1 becomes 0x10, 0x10. An odd
      // last point leaves the low half zero. As 960 is even, only the last frame can end on half a
      // byte.
      for (std::uint32_t i = 0; i < n; i += 2) {
        std::uint8_t b = r.bits[first + i] ? 0x10 : 0x00;
        if (i + 1 < n && r.bits[first + i + 1]) b |= 0x01;
        out.push_back(b);
      }
    }
    // Counts what follows the length field, and a request has its length at the same place as a
    // reply. A word read is 21 bytes long, so its length is 12. Measuring from `start` keeps
    // earlier frames out of the figure.
    const std::size_t length = out.size() - start - kResponseHeader;
    out[start + 7] = static_cast<std::uint8_t>(length & 0xFF);
    out[start + 8] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
  }
  return frames;
}

McResult<std::optional<std::vector<std::uint8_t>>> decode_frame(std::vector<std::uint8_t>& buffer) {
  // Fewer than nine bytes is no error, only a reply still arriving; the prefix and length cannot
  // be read before that.
  if (buffer.size() < kResponseHeader) return std::nullopt;
  // On a wrong prefix the buffer is left as it is, so another call would fail in the same way.
  if (!std::equal(kResponsePrefix.begin(), kResponsePrefix.end(), buffer.begin())) {
    return std::unexpected(McError::transport(
        IoKind::invalid_data,
        fmt::format("Invalid MC response prefix: [{}]",
                    fmt::join(buffer.begin(), buffer.begin() + kResponseHeader, ", "))));
  }
  // The length field does not count the header: 06 00 means six payload bytes and a frame of 15.
  const std::size_t length = kResponseHeader + (std::size_t{buffer[7]} | std::size_t{buffer[8]} << 8);
  if (buffer.size() < length) return std::nullopt;
  std::vector<std::uint8_t> payload(buffer.begin() + kResponseHeader,
                                    buffer.begin() + static_cast<std::ptrdiff_t>(length));
  // Removes this frame only. Bytes of a following reply move to the front, ready for the next
  // call.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
  return payload;
}

McResult<Response> decode_response(const Request& request,
                                   std::span<const std::vector<std::uint8_t>> payloads) {
  Response response{request.kind, {}, {}};
  const bool reads = request.kind == RequestKind::ReadU8s || request.kind == RequestKind::ReadBits;
  const std::uint32_t total = point_count(request);
  const std::size_t frames = (std::size_t{total} + kMaxPointsPerFrame - 1) / kMaxPointsPerFrame;
  // Matching the numbers here also keeps the subtraction in the loop below from wrapping. For
  // writes the number of payloads is not compared; each payload given only has to carry a zero end
  // code.
  if (reads && payloads.size() != frames) {
    return std::unexpected(McError{McError::Kind::Device, IoKind::invalid_data,
                                   fmt::format("{} reply frame(s) for {} request frame(s)", payloads.size(), frames),
                                   {}});
  }
  for (std::size_t f = 0; f < payloads.size(); ++f) {
    const auto& p = payloads[f];
    if (p.size() < 2) {
      return std::unexpected(McError{McError::Kind::Device, IoKind::invalid_data,
                                     fmt::format("response of {} byte(s) has no end code", p.size()), {}});
    }
    const unsigned end_code = p[0] | p[1] << 8;
    // The first abnormal reply fails the whole request, and values already taken from earlier
    // frames are discarded.
    if (end_code != 0) {
      return std::unexpected(McError{McError::Kind::Device, IoKind::other,
                                     fmt::format("end code 0x{:04X}", end_code), {}, false,
                                     static_cast<std::uint16_t>(end_code)});
    }
    // Frames are decoded one after the other: a frame with more or less data than its points would
    // put every later value on the wrong address.
    if (reads) {
      // With 2000 points the third frame holds 80, so it must carry 160 bytes of words or 40 bytes
      // of bits. An odd number of bits takes one more half byte, hence the rounding up.
      const std::uint32_t points = std::min(kMaxPointsPerFrame, total - static_cast<std::uint32_t>(f) * kMaxPointsPerFrame);
      const bool words = request.kind == RequestKind::ReadU8s;
      const std::size_t expected = words ? std::size_t{points} * 2 : (std::size_t{points} + 1) / 2;
      if (p.size() - 2 != expected) {
        return std::unexpected(McError{
            McError::Kind::Device, IoKind::invalid_data,
            fmt::format("reply frame {} of {} carries {} data byte(s) for {} {}, expected {}", f + 1, frames,
                        p.size() - 2, points, words ? "word(s)" : "bit(s)", expected),
            {}});
      }
    }
    if (request.kind == RequestKind::ReadU8s) {
      response.bytes.insert(response.bytes.end(), p.begin() + 2, p.end());
    } else if (request.kind == RequestKind::ReadBits) {
      // The high half comes first, as in encode_frames. An odd count leaves one extra value at the
      // end: three bits asked for give four here.
      for (auto it = p.begin() + 2; it != p.end(); ++it) {
        response.bits.push_back((*it & 0x10) != 0);
        response.bits.push_back((*it & 0x01) != 0);
      }
    }
  }
  return response;
}

// Works in four steps: split off the name, check the characters of the rest, find the table row,
// apply its rule. The result is text for parse_device_address, which still checks the digits and
// the range.
std::expected<std::string, KvError> convert_kv_address(std::string_view text) {
  if (text.size() < 2) return kv(KvErrorKind::PaseError);
  std::string_view name;
  if (text.size() > 2) {
    const std::string_view two = text.substr(0, 2);
    // Two-letter names are tried first, or DM100 would be read as device D with the rest M100.
    if (two == "CM" || two == "CR" || two == "DM" || two == "FM" || two == "LR" || two == "MR") {
      name = is_alnum(text[2]) ? two : text.substr(0, 1);
    } else if (two == "EM" || two == "ZF") {
      if (!is_alnum(text[2])) return kv(KvErrorKind::PaseError);
      name = two;
    } else if (text[0] == 'E' || text[0] == 'Z') {
      return kv(KvErrorKind::PaseError);
    }
  }
  if (name.empty()) {
    static constexpr std::string_view kSingle = "BCDFLMRTXY";
    if (kSingle.find(text[0]) == std::string_view::npos || !is_alnum(text[1])) {
      return kv(KvErrorKind::PaseError);
    }
    name = text.substr(0, 1);
  }
  const std::string_view number = text.substr(name.size());
  // Minus and point pass this check, but the rules that use parse_u32 refuse them. The copy rule
  // hands them on, so DM1.5 becomes D1.5.
  for (const char c : number) {
    if (!is_alnum(c) && c != '-' && c != '.') return kv(KvErrorKind::PaseError);
  }
  const KvRow* row = nullptr;
  for (const KvRow& r : kKvTable) {
    if (r.kv == name) row = &r;
  }
  if (row == nullptr) return kv(KvErrorKind::MapNotFound);
  const std::string mc(row->mc);
  switch (row->rule) {
    case Rule::copy: return mc + std::string(number);
    // The target ZR is read in hexadecimal, so ZF100 must become ZR64 to mean the same number.
    case Rule::dec_to_hex: {
      const auto v = parse_u32(number);
      if (!v) return kv(KvErrorKind::ParseNumberError);
      return fmt::format("{}{:X}", mc, *v);
    }
    case Rule::relay_hex:
    case Rule::relay_dec: {
      const auto v = parse_u32(number);
      if (!v) return kv(KvErrorKind::ParseNumberError);
      // MR1005 splits into channel 10 and bit 5, which gives M165. MR116 has bit 16 and is
      // refused, as a channel has bits 0 to 15.
      const std::uint32_t channel = *v / 100;
      const std::uint32_t bit = *v % 100;
      if (bit > 15) return kv(KvErrorKind::AddressInvalid);
      if (row->rule == Rule::relay_hex) {
        // Channel 0 is left out, so that R5 gives X5 and not X05.
        return channel == 0 ? fmt::format("{}{:X}", mc, bit) : fmt::format("{}{:X}{:X}", mc, channel, bit);
      }
      // The channel's hexadecimal digits followed by the bit's digit, read back: channel * 16 + bit,
      // which always fits 32 bits.
      return fmt::format("{}{}", mc, std::uint64_t{channel} * 16 + bit);
    }
    case Rule::channel: {
      // A single character is the bit alone, with no channel to convert; it is only checked and
      // put in upper case.
      if (number.size() == 1) {
        if (hex_value(number[0]) < 0) {
          return std::unexpected(KvError{KvErrorKind::InvalidNumberFormat, std::string(number),
                                         "invalid digit found in string"});
        }
        return mc + static_cast<char>(number[0] >= 'a' ? number[0] - 32 : number[0]);
      }
      // X10F splits into channel 10 and bit F; the channel becomes A, and the joined text AF gives
      // XAF.
      const std::string_view head = number.substr(0, number.size() - 1);
      const auto channel = parse_i32(head, 10);
      const std::string hex = fmt::format("{:X}{}", static_cast<std::uint32_t>(channel.value_or(0)),
                                          number.back());
      // The joined text must fit a signed 32-bit number. A negative channel turns into eight
      // hexadecimal digits of 80000000 or above, so with the bit's digit added it is refused here.
      // The error carries the joined text, not the address as given.
      const auto value = parse_i32(hex, 16);
      if (!value) return std::unexpected(KvError{KvErrorKind::InvalidNumberFormat, hex, value.error()});
      return fmt::format("{}{:X}", mc, *value);
    }
  }
  return kv(KvErrorKind::ConvertError);
}

}  // namespace brenvo::mc_client
