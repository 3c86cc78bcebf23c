// The log target of every line this module writes.
#pragma once

#include <string_view>

namespace brenvo::bootstrap {

inline constexpr std::string_view kTarget = "daemon::bootstrap";

}  // namespace brenvo::bootstrap
