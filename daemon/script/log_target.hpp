// The log target of every line the script host writes.
#pragma once

#include <string_view>

namespace brenvo::script {

inline constexpr std::string_view kTarget = "daemon::script";

}  // namespace brenvo::script
