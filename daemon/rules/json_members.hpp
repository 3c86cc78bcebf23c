// Member checks shared by the JSON readers of conditions and actions (internal).
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brenvo::rules::detail {

// The first member, in ascending byte order of the names, that `allowed` lacks:
// "{ctx}: unknown field {quoted name} (allowed: a, b)".
std::optional<std::string> unknown_member(const nlohmann::json& object, std::string_view ctx,
                                          std::initializer_list<std::string_view> allowed);

// The member, or "{ctx}: missing field `{key}`".
std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& object,
                                                         std::string_view ctx, std::string_view key);

// A text member, or the missing-field or "{ctx}: field `{key}` must be a string, got {type}" text.
std::expected<std::string, std::string> string_member(const nlohmann::json& object,
                                                      std::string_view ctx, std::string_view key);

// The value of "kind" when it is a text.
const std::string* kind_of(const nlohmann::json& object);

}  // namespace brenvo::rules::detail
