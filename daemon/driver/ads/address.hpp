// ADS point addresses (symbols and index-group memory ranges), AMS NetIds, and the conversion to
// and from the driver interface's carrier. Pure functions, shared by the driver, control-write
// checks and device probes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"

namespace brenvo::driver::ads {

struct Symbol {
  std::string name;  // non-empty, no white space, no ':'
  bool operator==(const Symbol&) const = default;
};

struct MemoryRange {
  std::uint32_t group = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 4;  // 1..=8192
  bool operator==(const MemoryRange&) const = default;
};

using Address = std::variant<Symbol, MemoryRange>;

inline constexpr std::uint32_t kMaxRangeSize = 8192;

using NetId = std::array<std::uint8_t, 6>;

struct AmsAddress {
  NetId net_id{};
  std::uint16_t port = 0;
  bool operator==(const AmsAddress&) const = default;
};

// "192.168.1.10.1.1".
std::string net_id_text(const NetId& id);
// "192.168.1.10.1.1:851".
std::string ams_address_text(const AmsAddress& address);

// M<n>, I<n>, Q<n> (4 bytes at 0x4020, 0xF020, 0xF030), group:offset[:size] (group decimal or
// 0x-hex, offset and size decimal) or a symbol name. Failures are ProtocolErrors "ads: ...".
Result<Address> parse_address(std::string_view text);
bool is_valid_address(std::string_view text);

// Six dot-separated octets with the AMS port; ConfigError with the fixed fail-closed text for an
// absent or malformed NetId.
Result<AmsAddress> parse_ams_net_id(const std::optional<std::string>& text, std::uint16_t port);

// 0x4020:0 for a 4-byte range, 0x4020:0:8 otherwise, the name for a symbol.
std::string address_text(const Address& address);

// The carrier: area 'A', tag = the symbol name or address_text of the range.
Result<PointAddress> read_address(std::string_view point_id);
Result<Address> from_point_address(const PointAddress& carrier);

}  // namespace brenvo::driver::ads
