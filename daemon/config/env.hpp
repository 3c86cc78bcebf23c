// Environment overrides of a loaded configuration (the update client's settings).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/config/model.hpp"

namespace brenvo::config {

// The trimmed environment value when present and not blank; else the trimmed configuration
// value when present and not blank; else absent.
std::optional<std::string> override_string(std::optional<std::string_view> configured,
                                           std::optional<std::string_view> env);

// Puts the built-in update settings back on configurations that still carry the factory ones,
// then applies BRENVO_OTA_ENABLED, BRENVO_OTA_MANIFEST_URL, BRENVO_OTA_SIGNING_KEY_B64 and
// BRENVO_OTA_CURRENT_VERSION to gateway.ota. Never fails: invalid values are logged and ignored.
GatewayConfig apply_env_overrides(GatewayConfig config);

}  // namespace brenvo::config
