// OPC UA node-address grammar and the byte mapping of scalar values.
#include "daemon/driver/opcua/address.hpp"

#include <vector>

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/common/text/trim.hpp"

namespace brenvo::driver::opcua {

// Translates between textual node addresses, the generic point address and numeric node ids, and
// between scalar values and big-endian bytes. Parsing reads segments separated by semicolons in
// either order, the last of a repeated kind winning, and stores the namespace in area and the id
// in start; node_id_of_point reads them back from there. "ns=2;i=1001" gives area 2 and start
// 1001. An empty segment, as after a trailing semicolon, is an error.
Result<PointAddress> parse_node_address(std::string_view text) {
  const std::string_view address = text::trim(text);
  if (address.empty()) return protocol("opc ua: empty node address");
  std::optional<std::uint16_t> ns;
  std::optional<std::uint32_t> id;
  std::optional<std::string_view> string_id;
  std::size_t from = 0;
  for (;;) {
    const std::size_t semicolon = address.find(';', from);
    // Without a further semicolon the count is larger than what is left, and substr cuts it to the
    // end of the address.
    const std::string_view segment = text::trim(address.substr(from, semicolon - from));
    if (segment.size() > 2 && segment.starts_with("ns=")) {
      const auto value = text::parse_int<std::uint16_t>(text::trim(segment.substr(3)));
      if (!value) return protocol(fmt::format("opc ua: invalid namespace index in {}", address));
      ns = *value;
    } else if (segment.starts_with("i=")) {
      const auto value = text::parse_int<std::uint32_t>(text::trim(segment.substr(2)));
      if (!value) return protocol(fmt::format("opc ua: invalid numeric node id in {}", address));
      id = *value;
    } else if (segment.starts_with("s=")) {
      string_id = text::trim(segment.substr(2));
    } else {
      return protocol(fmt::format("opc ua: unrecognized node id segment {} in {}", segment, address));
    }
    if (semicolon == std::string_view::npos) break;
    from = semicolon + 1;
  }
  // Refused only after the loop, so a malformed segment elsewhere in the address is reported
  // first.
  if (string_id) {
    return protocol(fmt::format(
        "opc ua: string node id {} is not supported for V1 polling (use ns=<u16>;i=<u32>)", *string_id));
  }
  if (!id) return protocol(fmt::format("opc ua: node address {} missing numeric id (i=)", address));
  PointAddress a;
  a.db = kNodeDb;
  // A missing "ns=" means namespace 0, the same default node_id_of_point uses for an absent area.
  a.area = static_cast<char32_t>(ns.value_or(0));
  a.start = *id;
  return a;
}

// The counterpart of parse_node_address. Points can also be built in other ways, so the form is
// checked again, and area, a 32-bit character, must fit the 16-bit namespace index.
Result<NodeId> node_id_of_point(const ReadPoint& point) {
  const PointAddress& a = point.address;
  if (a.db != kNodeDb || a.bit || a.bit_index != 0) {
    return protocol(fmt::format("opc ua point address must use ns(start) form only, got {}", debug_text(a)));
  }
  if (point.count != 1) {
    return protocol(fmt::format("opc ua read count must be 1 (one Value attribute per node), got {}",
                                point.count));
  }
  const std::uint32_t ns = a.area ? static_cast<std::uint32_t>(*a.area) : 0;
  if (ns > 0xFFFF) return protocol(fmt::format("opc ua namespace index {} exceeds u16", ns));
  return NodeId{.ns = static_cast<std::uint16_t>(ns), .kind = NodeId::Kind::numeric, .numeric = a.start, .text = {}};
}

std::optional<Bytes> value_bytes(const Variant& value) {
  const std::size_t size = mapped_size(value.type);
  // Size 0 marks a type without a byte mapping; arrays and values without exactly one number give
  // no bytes either.
  if (size == 0 || value.is_array || value.numbers.size() != 1) return std::nullopt;
  Bytes out(size);
  const std::uint64_t bits = value.numbers.front();
  // Highest byte first: a 16-bit 258 (0x0102) is shifted by 8 for 01, then by 0 for 02.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * (size - 1 - i)));
  return out;
}

std::optional<codec::DataType> value_type(BuiltinType type) {
  using codec::DataType;
  switch (type) {
    case BuiltinType::Boolean: return DataType::Bool;
    case BuiltinType::SByte: return DataType::Int8;
    case BuiltinType::Byte: return DataType::Uint8;
    case BuiltinType::Int16: return DataType::Int16;
    case BuiltinType::UInt16: return DataType::Uint16;
    case BuiltinType::Int32: return DataType::Int32;
    case BuiltinType::UInt32: return DataType::Uint32;
    case BuiltinType::Int64: return DataType::Int64;
    case BuiltinType::UInt64: return DataType::Uint64;
    case BuiltinType::Float: return DataType::Float32;
    case BuiltinType::Double: return DataType::Float64;
    default: return std::nullopt;
  }
}

// Reverses value_bytes: 01 02 becomes 1 << 8 | 2 = 258. The length must match the type exactly,
// and a Boolean byte must be 0 or 1. The bits are not sign-extended, so a single 0xFF is passed on
// as 255 even for a signed type.
std::optional<Variant> scalar_from_bytes(BuiltinType type, std::span<const std::uint8_t> bytes) {
  const std::size_t size = mapped_size(type);
  if (size == 0 || bytes.size() != size) return std::nullopt;
  if (type == BuiltinType::Boolean && bytes[0] > 1) return std::nullopt;
  std::uint64_t bits = 0;
  for (const std::uint8_t b : bytes) bits = bits << 8 | b;
  return Variant::scalar(type, bits);
}

}  // namespace brenvo::driver::opcua
