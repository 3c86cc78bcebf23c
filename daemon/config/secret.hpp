// Which setting names hold secrets, so that every view of the configuration and every northbound
// payload leaves out or masks the same ones.
#pragma once

#include <string_view>

namespace brenvo::config {

// Written in place of a secret's value.
inline constexpr std::string_view kMaskedSecret = "******";

// A name that contains "password", "passwd", "pwd", "secret", "token", "private_key", "api_key",
// "apikey", "header" or "authorization" in any ASCII letter case. A device's HTTP "header" setting carries credentials ("Authorization: Bearer …");
// "auth" alone names a scheme, not a secret.
bool is_secret_key(std::string_view name);

}  // namespace brenvo::config
