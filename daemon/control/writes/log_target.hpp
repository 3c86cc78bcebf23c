// The log target of every line this module writes.
#pragma once

#include <string_view>

namespace brenvo::ctrl {

inline constexpr std::string_view kTarget = "daemon::ctrl";

}  // namespace brenvo::ctrl
