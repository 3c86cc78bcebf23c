// ADS point-address and NetId grammars, address texts and carrier conversion.
#include "daemon/driver/ads/address.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/unicode.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::driver::ads {

namespace {

// Turns configured texts into ADS addresses and back, sharing no state between calls.
// parse_address is the one grammar: is_valid_address, read_address and from_point_address all go
// through it. A point id travels through the carrier as text: read_address parses it and stores
// the form address_text writes, and from_point_address parses that tag again to the same address.
// NetIds have their own parser, whose refusals are ConfigErrors where the address functions give
// ProtocolErrors.
constexpr std::string_view kNetIdRefusal =
    "ads: ams_net_id missing or malformed in device custom; collection/probe refused (fail-closed); "
    "expected 6-octet dotted NetId, e.g. 192.168.1.10.1.1";

std::unexpected<DaemonError> refuse(std::string message) {
  return std::unexpected(DaemonError::protocol(std::move(message)));
}

// True for an empty text as well, so the caller checks the length first.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Steps by decoded character, so a white space of several bytes is tested as one scalar.
bool has_white_space(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const text::Decoded d = text::decode_utf8(s, at);
    if (text::is_white_space(d.scalar)) return true;
    at += d.length;
  }
  return false;
}

// Hexadecimal needs its prefix: 0x4020 and 16416 are the same group, while 4020 is read as
// decimal.
std::optional<std::uint32_t> index_group(std::string_view s) {
  if (s.starts_with("0x") || s.starts_with("0X")) {
    const auto v = text::parse_int<std::uint32_t>(s.substr(2), 16);
    return v ? std::optional(*v) : std::nullopt;
  }
  const auto v = text::parse_int<std::uint32_t>(s);
  return v ? std::optional(*v) : std::nullopt;
}

}  // namespace

std::string net_id_text(const NetId& id) { return fmt::format("{}", fmt::join(id, ".")); }

std::string ams_address_text(const AmsAddress& address) {
  return fmt::format("{}:{}", net_id_text(address.net_id), address.port);
}

Result<Address> parse_address(std::string_view input) {
  const std::string_view text = text::trim(input);
  if (text.empty()) return refuse("ads: empty ADS address");
  // The length check leaves a bare M to be a symbol. A letter followed only by digits is settled
  // here: it becomes a range or is refused, so a symbol named M1 cannot be addressed by that name.
  if (text.size() >= 2 && (text[0] == 'M' || text[0] == 'I' || text[0] == 'Q') &&
      all_digits(text.substr(1))) {
    const auto offset = text::parse_int<std::uint32_t>(text.substr(1));
    if (!offset) return refuse(fmt::format("ads: invalid memory offset in {}", text));
    const std::uint32_t group = text[0] == 'M' ? 0x4020 : text[0] == 'I' ? 0xF020 : 0xF030;
    return MemoryRange{group, *offset, 4};
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (has_white_space(text)) {
      return refuse(fmt::format("ads: symbol address must not contain whitespace: {}", text));
    }
    return Symbol{std::string(text)};
  }
  const std::string_view rest = text.substr(colon + 1);
  // For 0x4020:0:8 the rest is 0:8, giving offset 0 and size 8. Without a second colon, substr up
  // to npos takes the whole rest as the offset.
  const auto second = rest.find(':');
  const std::string_view offset_part = rest.substr(0, second);
  const auto group = index_group(text.substr(0, colon));
  if (!group) return refuse(fmt::format("ads: invalid index group in {}", text));
  const auto offset = text::parse_int<std::uint32_t>(offset_part);
  if (!offset) return refuse(fmt::format("ads: invalid index offset in {}", text));
  MemoryRange range{*group, *offset, 4};
  if (second != std::string_view::npos) {
    const auto size = text::parse_int<std::uint32_t>(rest.substr(second + 1));
    if (!size) return refuse(fmt::format("ads: invalid size in {}", text));
    // The message spells out the limits, so a change of kMaxRangeSize must change it too.
    if (*size < 1 || *size > kMaxRangeSize) {
      return refuse(fmt::format("ads: memory size must be 1..=8192, got {}", *size));
    }
    range.size = *size;
  }
  return range;
}

bool is_valid_address(std::string_view text) { return parse_address(text).has_value(); }

Result<AmsAddress> parse_ams_net_id(const std::optional<std::string>& text, std::uint16_t port) {
  if (!text) return fail(ErrorKind::ConfigError, std::string(kNetIdRefusal));
  std::vector<std::string_view> parts;
  std::string_view rest = text::trim(*text);
  for (;;) {
    // Empty parts are kept: 1.2.3.4.5. counts as six, and its empty last part is left to the octet
    // parse.
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 6) return fail(ErrorKind::ConfigError, std::string(kNetIdRefusal));
  AmsAddress address;
  address.port = port;
  for (std::size_t i = 0; i < 6; ++i) {
    // White space around an octet is accepted; the 8-bit type bounds it to 255.
    const auto octet = text::parse_int<std::uint8_t>(text::trim(parts[i]));
    if (!octet) return fail(ErrorKind::ConfigError, std::string(kNetIdRefusal));
    address.net_id[i] = *octet;
  }
  return address;
}

// Writes one spelling per range: M10, 16416:10 and 0x4020:10:4 all become 0x4020:10. The size is
// left out only when it is 4, the default parse_address fills in, so the text parses back to an
// equal range.
std::string address_text(const Address& address) {
  if (const auto* symbol = std::get_if<Symbol>(&address)) return symbol->name;
  const auto& range = std::get<MemoryRange>(address);
  if (range.size == 4) return fmt::format("0x{:x}:{}", range.group, range.offset);
  return fmt::format("0x{:x}:{}:{}", range.group, range.offset, range.size);
}

Result<PointAddress> read_address(std::string_view point_id) {
  auto parsed = parse_address(point_id);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  PointAddress carrier;
  carrier.area = U'A';
  carrier.tag = address_text(*parsed);
  return carrier;
}

Result<Address> from_point_address(const PointAddress& carrier) {
  if (carrier.area != U'A') {
    return refuse(fmt::format(
        "ads: point address is not an ADS carrier (area={}); expected area='A' with a tag",
        area_text(carrier.area)));
  }
  if (!carrier.tag) return refuse("ads: ADS carrier point address carries no tag");
  // Tested before parsing so that the error names the carrier's tag rather than a plain empty
  // address.
  if (text::trim(*carrier.tag).empty()) return refuse("ads: empty ADS tag in carrier address");
  return parse_address(*carrier.tag);
}

}  // namespace brenvo::driver::ads
