// FINS point addresses: the text grammar (DM100, CIO0.15, ...) and the conversion to and from the
// driver interface's carrier. Pure functions, shared by the driver, control-write checks and probes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"

namespace brenvo::driver::fins {

// Memory areas; the value is the area's code in the carrier's `db`.
enum class Area : std::uint8_t { cio = 0, wr = 1, hr = 2, dm = 3, ar = 4 };

struct Address {
  Area area = Area::dm;
  std::uint16_t word = 0;
  std::optional<std::uint8_t> bit;  // 0..=15; absent for word access

  bool operator==(const Address&) const = default;
};

// "CIO", "WR", "HR", "DM", "AR".
std::string_view area_name(Area area);
// Memory area codes of the FINS Memory Area Read/Write commands.
std::uint8_t word_area_code(Area area);
// None for DM, which is word access only.
std::optional<std::uint8_t> bit_area_code(Area area);

// Trimmed, case-insensitive: <area><word> or <area><word>.<bit>. Failures are ProtocolErrors
// "invalid fins point address <text as given>: <reason>".
Result<Address> parse_address(std::string_view text);
bool is_valid_address(std::string_view text);

// The carrier: area 'F', db = area code, start = word, bit and bit_index, no tag.
PointAddress to_point_address(const Address& address);
Result<Address> from_point_address(const PointAddress& carrier);

// parse_address then to_point_address: how a polled FINS point id becomes its read address.
Result<PointAddress> read_address(std::string_view point_id);

}  // namespace brenvo::driver::fins
