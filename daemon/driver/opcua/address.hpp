// OPC UA point addresses and values: the node-address grammar ("ns=2;i=1001"), the node of a read
// point, and the byte mapping of scalar node values (big-endian) both ways. Pure functions, shared
// with the control plane.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/driver/opcua/binary.hpp"

namespace brenvo::driver::opcua {

// A refused address, value or answer.
inline std::unexpected<DaemonError> protocol(std::string message) {
  return std::unexpected(DaemonError::protocol(std::move(message)));
}

// `db` of every OPC UA point address: no data block.
inline constexpr std::uint32_t kNodeDb = 0xFFFFFFFFU;

// Numeric node ids only; the namespace index travels in `area`, the identifier in `start`.
Result<PointAddress> parse_node_address(std::string_view text);

// The node of a read point: checks the address form, the count (1) and the namespace range.
Result<NodeId> node_id_of_point(const ReadPoint& point);

// The big-endian bytes of a scalar of a mapped type; nullopt for any other value (arrays, empty,
// strings, ...).
std::optional<Bytes> value_bytes(const Variant& value);

// The value type of a mapped built-in type (Boolean as bool, SByte as int8, Float as float32, ...);
// none for the others.
std::optional<codec::DataType> value_type(BuiltinType type);

// A scalar of `type` from its big-endian bytes; nullopt when the type is not mapped, the length is
// not the type's size, or a Boolean byte is neither 0x00 nor 0x01.
std::optional<Variant> scalar_from_bytes(BuiltinType type, std::span<const std::uint8_t> bytes);

}  // namespace brenvo::driver::opcua
