// The log target of every line this module writes.
#pragma once

#include <string_view>

namespace brenvo::mgmt {

inline constexpr std::string_view kTarget = "daemon::mgmt";

}  // namespace brenvo::mgmt
