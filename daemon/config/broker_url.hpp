// User information (`user:pass@`) in an outlet's broker URL: never accepted on a write, and masked
// wherever an older stored URL that still carries it is shown, since the views are open to read.
#pragma once

#include <string>
#include <string_view>

#include "daemon/config/model.hpp"

namespace brenvo::config {

// Whether the URL holds an `@` after `scheme://` (anywhere: a password may hold `/`, `?` or `#`).
bool broker_has_userinfo(std::string_view url);

// The URL with everything between `scheme://` and its last `@` replaced by the secret mask
// (`mqtt://******@host:port`); a URL without any comes back unchanged.
std::string mask_broker_userinfo(std::string_view url);

// Whether two URLs (or `host:port` endpoints) name the same target: the same scheme and host, both
// in any letter case, and the same port as written, whatever their path or query; a URL with user
// information only itself. A stored secret goes only to the target it was given for: where this is
// false, it is asked for again.
bool same_target(std::string_view a, std::string_view b);

// One WARN per outlet of a loaded configuration whose broker URL carries user information.
void warn_broker_userinfo(const GatewayConfig& config);

}  // namespace brenvo::config
