// The log target of every line this module writes.
#pragma once

#include <string_view>

namespace brenvo::control_mqtt {

inline constexpr std::string_view kTarget = "daemon::control_mqtt";

}  // namespace brenvo::control_mqtt
