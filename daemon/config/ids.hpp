// The one rule every stored id obeys (devices, points, groups, forwarding and alarm rules,
// accounts): ids travel into topics, file names, CSV cells and logs, where a hidden character
// either breaks the consumer or makes two ids look the same. Ids and names are also bounded in
// length: an outlet's every batch carries its device ids, the history keeps them on every row, and
// one id of megabytes multiplies into every message sent and queued.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo::config {

struct GatewayConfig;

// Characters (Unicode scalar values) an id or a name may hold; routes with a tighter rule of their
// own (groups, outlets, forwarding rules) keep it.
inline constexpr std::size_t kMaxIdChars = 256;
inline constexpr std::size_t kMaxNameChars = 256;

inline constexpr std::string_view kIdRuleAllowed =
    "printable text of at most 256 characters, without NUL or control characters and without leading or "
    "trailing blanks";

// Why `id` breaks the rule ("device id \"a\\0b\" must not contain …"), naming it by
// `what` ("device id"); none when it obeys it. The empty id is the caller's own check.
std::optional<std::string> id_rule_problem(std::string_view id, std::string_view what);

// "{what} \"{excerpt}\" is {n} characters long; at most {max} are allowed" when `text` holds more
// than `max_chars` characters; none otherwise. The text is shown only by its excerpt.
std::optional<std::string> length_problem(std::string_view text, std::string_view what, std::size_t max_chars);
// "at most {max} characters".
std::string length_allowed(std::size_t max_chars);

// An id or a name of a configuration beyond its bound: where it is ("devices", "name") and why.
struct OverlongText {
  std::string_view section;
  std::string_view member;
  std::string reason;
  std::size_t max_chars = 0;
};
// The first id or name of `next` longer than its bound, unless `before` holds the same text: a
// value an earlier build stored keeps working where it is and where new records refer to it (a
// stored device id's new points), and the changes made beside it are still taken. Every write of
// the configuration passes through it, whatever route made the change.
std::optional<OverlongText> overlong_text(const GatewayConfig& before, const GatewayConfig& next);

}  // namespace brenvo::config
