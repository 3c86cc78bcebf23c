// The one rule every stored id obeys (devices, points, groups, forwarding and alarm rules,
// accounts): ids travel into topics, file names, CSV cells and logs, where a hidden character
// either breaks the consumer or makes two ids look the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenvo::config {

inline constexpr std::string_view kIdRuleAllowed =
    "printable text without NUL or control characters and without leading or trailing blanks";

// Why `id` breaks the rule ("device id \"a\\0b\" must not contain …"), naming it by
// `what` ("device id"); none when it obeys it. The empty id is the caller's own check.
std::optional<std::string> id_rule_problem(std::string_view id, std::string_view what);

}  // namespace brenvo::config
