// Which setting names hold secrets, so that every view of the configuration masks the same ones.
#pragma once

#include <string_view>

namespace brenvo::config {

// Written in place of a secret's value.
inline constexpr std::string_view kMaskedSecret = "******";

// A name that contains "password", "secret" or "token" in any ASCII letter case.
bool is_secret_key(std::string_view name);

}  // namespace brenvo::config
