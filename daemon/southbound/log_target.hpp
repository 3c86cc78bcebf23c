// The log target of every line this module writes.
#pragma once

#include <string_view>

namespace brenvo::southbound {

inline constexpr std::string_view kTarget = "daemon::southbound";

}  // namespace brenvo::southbound
