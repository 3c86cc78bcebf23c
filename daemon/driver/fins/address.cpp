// FINS point-address grammar and carrier conversion.
#include "daemon/driver/fins/address.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/trim.hpp"

namespace brenvo::driver::fins {

namespace {

// Moves a FINS point between three forms: the text an operator writes, an Address of area, word
// and optional bit, and the driver interface's PointAddress carrier. Text goes through
// parse_address and then to_point_address, joined in read_address. On the way back
// from_point_address checks each range again, since the carrier's fields hold values an Address
// cannot. The area code functions then give the byte a command carries, which differs between word
// and bit access. The functions share only the constant prefix table, so calls need no order.
struct AreaRow {
  std::string_view prefix;
  Area area;
};

// DM before CIO: the order the grammar tries them in.
constexpr std::array<AreaRow, 5> kAreas{{
    {"DM", Area::dm}, {"CIO", Area::cio}, {"WR", Area::wr}, {"HR", Area::hr}, {"AR", Area::ar}}};

std::unexpected<DaemonError> invalid(std::string_view text, std::string_view reason) {
  return std::unexpected(DaemonError::protocol(
      fmt::format("invalid fins point address {}: {}", text, reason)));
}

// True for an empty string as well, so parse_address rules out a missing word address before it
// asks.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view area_name(Area area) {
  switch (area) {
    case Area::cio: return "CIO";
    case Area::wr: return "WR";
    case Area::hr: return "HR";
    case Area::dm: return "DM";
    case Area::ar: return "AR";
  }
  return "?";
}

// The 0 after the switch is reached only by a value outside the enum; from_point_address bounds
// the carrier's db before its cast, so it yields none.
std::uint8_t word_area_code(Area area) {
  switch (area) {
    case Area::cio: return 0xB0;
    case Area::wr: return 0xB1;
    case Area::hr: return 0xB2;
    case Area::dm: return 0x82;
    case Area::ar: return 0xB3;
  }
  return 0;
}

// Each bit code is the word code less 0x80, as 0xB0 becomes 0x30 for CIO. The empty result for DM
// is what makes plan_item in the driver refuse a bit there.
std::optional<std::uint8_t> bit_area_code(Area area) {
  switch (area) {
    case Area::cio: return 0x30;
    case Area::wr: return 0x31;
    case Area::hr: return 0x32;
    case Area::dm: return std::nullopt;
    case Area::ar: return 0x33;
  }
  return std::nullopt;
}

// Works on a trimmed, upper-case copy but passes the original text to invalid for the message. "
// cio0.15 " becomes "CIO0.15", matches CIO, leaves "0.15" and gives word 0, bit 15.
Result<Address> parse_address(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return invalid(text, "empty address");
  const std::string upper = text::to_ascii_upper(trimmed);
  const AreaRow* row = nullptr;
  if (upper.size() > 1) {
    // No prefix in the table begins another, so at most one row can match; a new prefix that
    // overlapped one would make the order matter.
    for (const AreaRow& r : kAreas) {
      if (upper.starts_with(r.prefix)) {
        row = &r;
        break;
      }
    }
  }
  if (row == nullptr) {
    return invalid(text, fmt::format("unknown fins memory area in {} (expected DM/CIO/WR/HR/AR)", upper));
  }
  const std::string_view rest = std::string_view(upper).substr(row->prefix.size());
  if (rest.empty()) return invalid(text, "missing word address");

  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) {
    // Checked before the parse so that the two failures get their own reasons: DM1X is an invalid
    // word address, while DM65536 is all digits and is reported as out of range.
    if (!all_digits(rest)) return invalid(text, fmt::format("invalid word address {}", rest));
    const auto word = text::parse_int<std::uint16_t>(rest);
    if (!word) return invalid(text, fmt::format("word address out of u16 range: {}", rest));
    return Address{row->area, *word, std::nullopt};
  }
  // Comes before either number is parsed, so DM100.99 is refused for its area and not for its bit
  // index.
  if (row->area == Area::dm) {
    return invalid(text, fmt::format(
                             "{} area does not support bit access (only CIO/WR/HR/AR); DM is word-only",
                             area_name(Area::dm)));
  }
  const std::string_view word_part = rest.substr(0, dot);
  const std::string_view bit_part = rest.substr(dot + 1);
  const auto word = text::parse_int<std::uint16_t>(word_part);
  if (!word) return invalid(text, fmt::format("invalid word address {}", word_part));
  const auto bit = text::parse_int<std::uint8_t>(bit_part);
  if (!bit) return invalid(text, fmt::format("invalid bit index {}", bit_part));
  // A u8 holds up to 255, so 16 parses as a number and has to be refused here: a word has bits 0
  // to 15.
  if (*bit > 15) return invalid(text, fmt::format("fins bit index {} must be 0-15", *bit));
  return Address{row->area, *word, *bit};
}

bool is_valid_address(std::string_view text) { return parse_address(text).has_value(); }

// The bit flag is what tells CIO5 from CIO5.0: both carry start 5 and bit_index 0.
PointAddress to_point_address(const Address& address) {
  PointAddress carrier;
  carrier.area = U'F';
  carrier.db = static_cast<std::uint32_t>(address.area);
  carrier.start = address.word;
  carrier.bit = address.bit.has_value();
  carrier.bit_index = address.bit.value_or(0);
  return carrier;
}

// A DM carrier with its bit flag set passes here and is refused later, by plan_item.
Result<Address> from_point_address(const PointAddress& carrier) {
  if (carrier.area != U'F') {
    return fail(ErrorKind::ProtocolError,
                fmt::format("fins driver received a non-fins point address carrier {} (expected area 'F')",
                            debug_text(carrier)));
  }
  // Relies on the areas being numbered from 0 without gaps and on ar being the last; an area added
  // after it must move this bound, or its carriers are refused.
  if (carrier.db > static_cast<std::uint32_t>(Area::ar)) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("fins driver: unknown memory area discriminant {} in {}", carrier.db,
                            debug_text(carrier)));
  }
  // Must precede the narrowing cast below, which would turn word 65536 into word 0.
  if (carrier.start > 0xFFFF) {
    return fail(ErrorKind::ProtocolError, fmt::format("fins address {} out of u16 range for {}",
                                                      carrier.start, debug_text(carrier)));
  }
  if (carrier.bit && carrier.bit_index > 15) {
    return fail(ErrorKind::ProtocolError, fmt::format("fins bit index {} must be 0-15 for {}",
                                                      carrier.bit_index, debug_text(carrier)));
  }
  Address address{static_cast<Area>(carrier.db), static_cast<std::uint16_t>(carrier.start),
                  std::nullopt};
  if (carrier.bit) address.bit = carrier.bit_index;
  return address;
}

Result<PointAddress> read_address(std::string_view point_id) {
  auto parsed = parse_address(point_id);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return to_point_address(*parsed);
}

}  // namespace brenvo::driver::fins
