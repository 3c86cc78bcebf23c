// The log target of every line this module writes.
#pragma once

#include <string_view>

namespace brenvo::config_store {

inline constexpr std::string_view kTarget = "daemon::config_store";

}  // namespace brenvo::config_store
