// The log target of every line this module writes.
#pragma once

#include <string_view>

namespace brenvo::migrations {

inline constexpr std::string_view kTarget = "daemon::migrations";

}  // namespace brenvo::migrations
