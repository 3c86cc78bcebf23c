// User information (`user:pass@`) in an outlet's broker URL: never accepted on a write, and masked
// wherever an older stored URL that still carries it is shown, since the views are open to read.
#pragma once

#include <string>
#include <string_view>

#include "daemon/config/model.hpp"

namespace brenvo::config {

// Whether the URL holds an `@` after `scheme://` (anywhere: a password may hold `/`, `?` or `#`).
bool broker_has_userinfo(std::string_view url);

// Whether the URL holds a query or fragment (a `?` or `#` after `scheme://`): no broker connection
// takes one, and a password put there (`?password=…`) would be shown by every view of the URL.
// Asked after broker_has_userinfo, whose password may hold them too.
bool broker_has_query(std::string_view url);

// The URL with everything between `scheme://` and its last `@` replaced by the secret mask
// (`mqtt://******@host:port`); a URL without any comes back unchanged.
std::string mask_broker_userinfo(std::string_view url);

// One WARN per outlet of a loaded configuration whose broker URL carries user information.
void warn_broker_userinfo(const GatewayConfig& config);

}  // namespace brenvo::config
