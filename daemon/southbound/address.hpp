// The one point-address grammar: turns texts such as "40001", "DB1.DBX0.0", "IW64" or "D100" into
// the driver interface's PointAddress, the same way for polls, control writes, checks and probes.
#pragma once

#include <string_view>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"

namespace brenvo::southbound {

using driver::PointAddress;
using driver::ReadPoint;
using driver::WritePoint;

// The grammar takes no protocol: it recognises every form whatever the device speaks, and each
// driver refuses the areas it does not serve. Pure; safe on any thread.
class PointAddressParser {
public:
  // Largest S7 byte offset and numbered-area number (0x1FFFFF).
  static constexpr std::uint32_t kMaxByteOffset = 2097151;
  // Largest 1-based Modbus register or coil number.
  static constexpr std::uint32_t kMaxModbusNumber = 65536;

  // Failures are ProtocolError "invalid point address {}: {}" with the text as passed in.
  static Result<PointAddress> parse(std::string_view text);

  // Modbus coil numbers for control writes: any leading digit is taken as the area, `bit` set.
  // Failures are ProtocolError "invalid coil address {}: {}".
  static Result<PointAddress> parse_coil(std::string_view text);
};

}  // namespace brenvo::southbound
